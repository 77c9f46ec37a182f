#!/usr/bin/env bash
# Builds and runs the benchmarks from the default build (GCC, -O2 with debug
# info: the build the suite tests); prints a short table and writes
# build/default/bench/summary.json. Every figure is a ratio or a count
# measured in this one run, never an absolute time. The runs are interleaved
# (Google Benchmark's random interleaving: each repetition of each benchmark
# in a shuffled order), so that a load that comes and goes weighs on Kelvora
# and its baseline alike, and each side is read at its fastest repetition of
# 40: another process only ever adds time, so the fastest is the one it
# disturbed least (a median still moved the 64-car runs by a tenth).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target kelvora_bench >/dev/null
out=build/default/bench
mkdir -p $out
build/default/bin/kelvora_bench --benchmark_enable_random_interleaving=true --benchmark_repetitions=40 \
  --benchmark_min_time=0.05 --benchmark_display_aggregates_only=true \
  --benchmark_out=$out/raw.json --benchmark_out_format=json >/dev/null

python3 - $out/raw.json $out/summary.json <<'PY'
import json, sys
raw = json.load(open(sys.argv[1]))["benchmarks"]
runs = {}
for b in raw:
    if b.get("run_type") == "iteration":
        runs.setdefault(b["run_name"], []).append(b)
med = {b["run_name"]: b for b in raw if b.get("aggregate_name") == "median"}
# CPU time: what the process itself spent, which a busy machine's other
# processes move far less than the wall clock (rates below are CPU time too);
# the fastest repetition of each.
t = lambda name: min(r["cpu_time"] for r in runs[name])
# Per update, where a run times a batch of them.
u = lambda name: min(1.0 / r["items_per_second"] for r in runs[name])
k1, k8, k64 = (u(f"BM_KickoffUpdate_Kelvora/{n}") for n in (1, 8, 64))
b1, b64 = (u(f"BM_KickoffUpdate_Baseline/{n}") for n in (1, 64))
summary = {
    "draw_ratio": t("BM_DrawFrame_Kelvora") / t("BM_DrawFrame_Baseline"),
    "draw_allocs": med["BM_DrawFrame_Kelvora"]["allocs_per_frame"],
    "update_per_car_ratio": (k64 - k1) / (b64 - b1),
    "update_scaling_64_8": k64 / k8,
    "cycle_growth_bytes": med["BM_LoadCycles/iterations:1/repeats:3"]["growth_bytes"],
    "timeouts_100k_10k": t("BM_PendingTimeouts/100000") / t("BM_PendingTimeouts/10000"),
}
goals = {
    "draw_ratio": "<= 1.10",
    "draw_allocs": "== 1",
    "update_per_car_ratio": "<= 1.20",
    "update_scaling_64_8": "8 +- 15% (6.8 to 9.2)",
    "cycle_growth_bytes": "== 0",
    "timeouts_100k_10k": "<= 20",
}
json.dump(summary, open(sys.argv[2], "w"), indent=2)
print(f"{'figure':<22} {'measured':>12}   goal")
for key, value in summary.items():
    print(f"{key:<22} {value:>12.3f}   {goals[key]}")
PY
