/*
 * Finds out whether a module loads and unloads by doing both in a child process, so that a crash
 * or a hang there becomes an exception here. trialLoad starts the child with kTrialArgument, the
 * file and its name; runTrialChild takes these, does the work and writes an end record on its
 * link. Once the child is gone, trialLoad reads that record and returns only if it and the exit
 * status both say done. Otherwise it throws the child's own refusal, or a text made from how the
 * process ended.
 */
#include "worker/trial_load.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/exit_status.h"
#include "loader/module_loader.h"
#include "platform/platform.h"
#include "platform/stop.h"
#include "pluginsdk/world.h"
#include "worker/records.h"

namespace sandbox {

namespace {

constexpr std::size_t kMaxDetail = 240;

// Gives the last line that holds more than line breaks: "a\nb\r\n\n" gives "b". Output of nothing
// but line breaks gives an empty string, which trialLoad reports as no message.
std::string lastLine(const std::string& output) {
  const std::size_t end = output.find_last_not_of("\r\n");
  if (end == std::string::npos) return {};
  const std::size_t newline = output.rfind('\n', end);
  const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
  std::string line = output.substr(start, end + 1 - start);
  if (line.size() > kMaxDetail) line = line.substr(0, kMaxDetail) + "...";
  return line;
}

// The child's verdict: its end record on its link, in the status it exits
// with, and for a module it refused the refusal.
void writeVerdict(int code, const std::string& refusal = {}) {
  std::vector<std::string> fields{std::to_string(code)};
  if (!refusal.empty()) fields.push_back(refusal);
  platform::writeToSupervisor(recordLine(FromWorker::End, fields));
}

struct TrialVerdict {
  int code;
  std::string refusal;
};

// The verdict on the child's link, if it got that far: of end records, the
// last, as the child writes its own last (a module can write there too, as
// it can in the worker; nothing it prints is taken for one).
std::optional<TrialVerdict> verdictOf(const std::string& link) {
  RecordReader<FromWorker> reader(kMaxRecordBytes);
  reader.feed(link);
  std::optional<TrialVerdict> verdict;
  while (auto record = reader.next()) {
    const auto& f = record->fields;
    if (record->kind != FromWorker::End || f.empty()) continue;
    // An end record with an undocumented status is passed over and leaves an earlier verdict
    // standing.
    if (const auto code = documentedStatus(f[0])) verdict = TrialVerdict{*code, f.size() > 1 ? f[1] : ""};
  }
  return verdict;
}

}  // namespace

void trialLoad(const std::filesystem::path& file, const std::string& shownAs, double hangAfter) {
  const auto start = std::chrono::steady_clock::now();
  bool hung = false;
  const platform::ChildEnd end = platform::runSelf({kTrialArgument, platform::utf8Of(file), shownAs}, [&] {
    // Kept outside the callback because a hang and a stop request both end the child as
    // How::Stopped; this tells them apart afterwards. A hangAfter of 0 sets no bound.
    hung =
        hangAfter > 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= hangAfter;
    return hung || stopRequested() != 0;
  });
  const auto verdict = verdictOf(end.link);
  using How = platform::ChildEnd::How;
  if (end.how == How::Exited && verdict) {
    // The record alone is not enough: a child that wrote done but then exited with another status
    // is refused further down, with that status.
    if (end.code == kExitDone && verdict->code == kExitDone && verdict->refusal.empty()) return;
    if (!verdict->refusal.empty()) throw LoadError(verdict->refusal);
  }
  const std::string child = "its trial load in a child process ";
  switch (end.how) {
    case How::NotStarted:
      throw refused(shownAs, child + "could not be started: " + end.why);
    case How::Signal:
      throw refused(shownAs, child + "was killed by " + platform::signalName(end.code));
    case How::Exception:
      throw refused(shownAs, child + "ended by exception " + platform::exceptionName(end.code));
    case How::Stopped:
      // A stop request outranks the hang, so a module is not blamed for a run that was being
      // stopped anyway.
      if (hung && stopRequested() == 0) {
        std::ostringstream seconds;
        seconds << hangAfter;
        throw refused(shownAs, child + "hung: no return for " + seconds.str() + " s");
      }
      throw refused(shownAs, child + "was cut short: the run is stopping");
    case How::Exited:
      break;
  }
  // Reached by a child that exited by itself without a refusal or an agreed success, even with
  // status kExitDone if it left no verdict, as when the module calls exit() while loading.
  const std::string line = lastLine(end.output);
  throw refused(shownAs, child + "ended with status " + std::to_string(end.code) +
                             (line.empty() ? " and no message" : ": " + line));
}

int runTrialChild(int argc, char** argv) {
  platform::prepareChild();
  const auto args = platform::childArguments(argc, argv);
  if (args.size() != 3) {
    std::cerr << "quarlen-sandbox: " << kTrialArgument << " takes a module file and its name\n";
    return kExitBadInput;
  }
  const std::filesystem::path file = platform::pathOfUtf8(args[1]);
  const std::string& shownAs = args[2];
  try {
    World& world = World::get();
    world.reset();
    world.setJournaling(false);
    auto plugin = LoadedPlugin::load(ModuleLibrary::open(file, shownAs), world, shownAs);
    plugin->unload();
  } catch (const LoadError& e) {
    writeVerdict(kExitLoadFailed, e.what());
    return kExitLoadFailed;
  }
  // Written only after the unload, so a module that dies while unloading leaves no verdict of
  // success.
  writeVerdict(kExitDone);
  return kExitDone;
}

}  // namespace sandbox
