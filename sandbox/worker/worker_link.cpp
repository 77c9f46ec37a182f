#include "worker/worker_link.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "base/exit_status.h"
#include "files/run_files.h"
#include "files/trace.h"
#include "platform/platform.h"
#include "worker/records.h"

namespace sandbox {

namespace {

// How long a line the worker says waits for the sandbox to write it.
constexpr int kSaidWithinMs = 2000;

// A sandbox that is gone ends the worker with it; nothing to do here.
bool send(FromWorker kind, const std::vector<std::string>& fields) {
  const auto wrote = platform::writeToSupervisor(recordLine(kind, fields));
  if (wrote == platform::LinkWrite::MadeNonBlocking) WorkerLink::broken("it made it non-blocking");
  return wrote == platform::LinkWrite::Written;
}

}  // namespace

void WorkerLink::attach(World& world, SettingsHost& host, MatchRunner& runner) {
  world.setCallSink([this, &world, &host](const Call& call) {
    // One write a call: a traced call carries its line.
    if (tracing_) {
      const TraceMark mark{line_.empty() ? std::string_view(phase_) : std::string_view(line_), host.ownDraw()};
      send(FromWorker::Trace, {call.via, call.op, traceLine(world, call, mark)});
    } else {
      send(FromWorker::Call, {call.via, call.op});
    }
  });
  // Entries may nest (a hook set off by the module's own call): back from
  // the inner one, the outer one is running again.
  auto entry = [this](const std::string& what) {
    if (!what.empty())
      entered_.push_back(what);
    else if (!entered_.empty())
      entered_.pop_back();
    send(FromWorker::InModule,
         entered_.empty() ? std::vector<std::string>{} : std::vector<std::string>{entered_.back()});
  };
  world.setEntrySink(entry);
  host.setEntrySink(entry);
  runner.setWatch({[this](const std::string& where) { playing(where); },
                   [this](const std::string& line) { line_ = line; }, [this, &world] { settled(world); },
                   [](const std::optional<FileStamp>& stamp) { send(FromWorker::Tried, stampFields(stamp)); }});
}

void WorkerLink::playing(const std::string& where, Phase phase) const {
  send(FromWorker::Playing, {where, std::string(1, static_cast<char>(phase))});
}

void WorkerLink::baseline(const World& world) {
  baseline_.clear();
  for (const auto& cv : world.cvars()) baseline_[cv.name] = cv.value;
  send(FromWorker::Baseline, {});
}

void WorkerLink::settled(const World& world) {
  Settings kept;
  for (const auto& cv : world.cvars())
    if (cv.saveToCfg) kept[cv.name] = cv.value;
  std::map<std::string, Sent> now;
  for (auto& [name, value] : changedSettings(baseline_, kept)) {
    if (name.size() > kMaxKeptName)
      now[name.substr(0, 64) + "..."] = {"its name is longer than " + std::to_string(kMaxKeptName >> 10) + " KiB",
                                         true};
    else if (value.size() > kMaxKeptValue)
      now[name] = {"its value is longer than " + std::to_string(kMaxKeptValue >> 20) + " MiB", true};
    else
      now[name] = {std::move(value), false};
  }
  if (now == sent_) return;
  for (const auto& [name, change] : now) {
    if (auto was = sent_.find(name); was != sent_.end() && was->second == change) continue;
    if (change.refused) {
      send(FromWorker::KeptLong, {name, change.value});
      continue;
    }
    const std::string_view value = change.value;
    send(FromWorker::Kept, {name, std::string(value.substr(0, kKeptPieceBytes))});
    for (std::size_t at = kKeptPieceBytes; at < value.size(); at += kKeptPieceBytes)
      send(FromWorker::KeptMore, {std::string(value.substr(at, kKeptPieceBytes))});
  }
  for (const auto& [name, change] : sent_)
    if (!now.count(name)) send(FromWorker::Kept, {name});
  send(FromWorker::KeptEnd, {});
  sent_ = std::move(now);
}

void WorkerLink::end(int code) const { send(FromWorker::End, {std::to_string(code)}); }

void WorkerLink::moduleThrew() {
  const std::string what = platform::exceptionInFlight();
  std::cout.flush();
  std::fflush(stdout);
  send(FromWorker::Threw, {what});
  std::_Exit(kExitModuleCrashed);
}

void WorkerLink::broken(const std::string& how) {
  std::cout.flush();
  std::fflush(stdout);
  platform::writeToSupervisor(recordLine(FromWorker::Broke, {how}));
  std::_Exit(kExitModuleCrashed);
}

bool WorkerLink::say(const std::string& text) {
  // The module's own stdio too: a printf of its own comes out where it was made.
  std::cout.flush();
  std::fflush(stdout);
  if (!send(FromWorker::Says, {text})) return false;
  // Bounded: a module that reads the worker's stdin may take the answer.
  platform::awaitSupervisor(kSaidWithinMs);
  return true;
}

}  // namespace sandbox
