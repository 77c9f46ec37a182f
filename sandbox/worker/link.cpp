#include "worker/link.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "base/exit_status.h"
#include "files/trace.h"
#include "platform/platform.h"
#include "worker/records.h"

namespace sandbox {

namespace {

// How long a line the worker says waits for the sandbox to write it.
constexpr int kSaidWithinMs = 2000;

// A sandbox that is gone ends the worker with it; nothing to do here.
void send(RecordKind kind, const std::vector<std::string>& fields) {
  platform::writeToSupervisor(recordLine(kind, fields));
}

}  // namespace

void WorkerLink::attach(World& world, SettingsHost& host, MatchRunner& runner) {
  world.setCallSink([this, &world, &host](const Call& call) {
    // One write a call: a traced call carries its line.
    if (tracing_) {
      const TraceMark mark{line_.empty() ? std::string_view(phase_) : std::string_view(line_), host.ownDraw()};
      send(RecordKind::Trace, {call.via, call.op, traceLine(world, call, mark)});
    } else {
      send(RecordKind::Call, {call.via, call.op});
    }
  });
  auto entry = [](const std::string& what) {
    send(RecordKind::InModule, what.empty() ? std::vector<std::string>{} : std::vector<std::string>{what});
  };
  world.setEntrySink(entry);
  host.setEntrySink(entry);
  runner.setWatch({[this](const std::string& where) { playing(where); },
                   [this](const std::string& line) { line_ = line; }, [this, &world] { settled(world); },
                   [](const std::optional<FileStamp>& stamp) { send(RecordKind::Tried, stampFields(stamp)); }});
}

void WorkerLink::playing(const std::string& where) const { send(RecordKind::Playing, {where}); }

void WorkerLink::baseline(const World& world) const {
  std::vector<std::string> fields;
  for (const auto& cv : world.cvars()) {
    fields.push_back(cv.name);
    fields.push_back(cv.value);
  }
  send(RecordKind::Baseline, fields);
}

void WorkerLink::settled(const World& world) {
  std::map<std::string, std::string> kept;
  for (const auto& cv : world.cvars())
    if (cv.saveToCfg) kept[cv.name] = cv.value;
  if (sentOnce_ && kept == sent_) return;
  std::vector<std::string> fields;
  for (const auto& [name, value] : kept) {
    fields.push_back(name);
    fields.push_back(value);
  }
  send(RecordKind::Kept, fields);
  sent_ = std::move(kept);
  sentOnce_ = true;
}

void WorkerLink::end(int code) const { send(RecordKind::End, {std::to_string(code)}); }

void WorkerLink::moduleThrew() {
  const std::string what = platform::exceptionInFlight();
  std::cout.flush();
  std::fflush(stdout);
  send(RecordKind::Threw, {what});
  std::_Exit(kExitModuleCrashed);
}

bool WorkerLink::say(const std::string& text) {
  // The module's own stdio too: a printf of its own comes out where it was made.
  std::cout.flush();
  std::fflush(stdout);
  if (!platform::writeToSupervisor(recordLine(RecordKind::Says, {text}))) return false;
  // Bounded: a module that reads the worker's stdin may take the answer.
  platform::awaitSupervisor(kSaidWithinMs);
  return true;
}

}  // namespace sandbox
