#include "worker/trial_load.h"

#include <iostream>

#include "base/exit_status.h"
#include "loader/module_loader.h"
#include "platform/platform.h"
#include "platform/stop.h"
#include "pluginsdk/world.h"

namespace sandbox {

namespace {

// The child's verdict starts its own line, after anything the module printed.
constexpr const char* kVerdict = "\nquarlen-sandbox probe: ";
constexpr const char* kPassed = "passed";
constexpr const char* kRefused = "refused: ";
constexpr std::size_t kMaxDetail = 240;

std::string lastLine(const std::string& output) {
  const std::size_t end = output.find_last_not_of("\r\n");
  if (end == std::string::npos) return {};
  const std::size_t newline = output.rfind('\n', end);
  const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
  std::string line = output.substr(start, end + 1 - start);
  if (line.size() > kMaxDetail) line = line.substr(0, kMaxDetail) + "...";
  return line;
}

// What the child said as its verdict, if it got that far.
std::string verdictOf(const std::string& output) {
  const std::size_t at = output.rfind(kVerdict);
  if (at == std::string::npos) return {};
  const std::string rest = output.substr(at + std::char_traits<char>::length(kVerdict));
  return rest.substr(0, rest.find_first_of("\r\n"));
}

}  // namespace

void trialLoad(const std::filesystem::path& file, const std::string& shownAs) {
  const platform::ChildEnd end =
      platform::runSelf({kTrialArgument, platform::utf8Of(file), shownAs}, [] { return stopRequested() != 0; });
  const std::string verdict = verdictOf(end.output);
  using How = platform::ChildEnd::How;
  if (end.how == How::Exited && end.code == kExitDone && verdict == kPassed) return;
  if (end.how == How::Exited && verdict.rfind(kRefused, 0) == 0)
    throw LoadError(verdict.substr(std::char_traits<char>::length(kRefused)));
  const std::string child = "its trial load in a child process ";
  switch (end.how) {
    case How::NotStarted:
      throw refused(shownAs, child + "could not be started: " + end.why);
    case How::Signal:
      throw refused(shownAs, child + "was killed by " + platform::signalName(end.code));
    case How::Exception:
      throw refused(shownAs, child + "ended by exception " + platform::exceptionName(end.code));
    case How::Stopped:
      throw refused(shownAs, child + "was cut short: the run is stopping");
    case How::Exited:
      break;
  }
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
    std::cout << kVerdict << kRefused << e.what() << std::endl;
    return kExitLoadFailed;
  }
  std::cout << kVerdict << kPassed << std::endl;
  return kExitDone;
}

}  // namespace sandbox
