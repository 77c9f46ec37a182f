/*
 * Tries a module out in a child process, so that a crash while it loads or unloads ends the child
 * and not the caller. probeModule() runs in the parent: it starts the child, then judges it by how
 * it ended and by the verdict line in its output. runProbe() is the child's side, which loads and
 * unloads the module and prints that verdict. A pass returns silently; everything else becomes a
 * LoadError.
 */
#include "module_probe.h"

#include <iostream>

#include "module_loader.h"
#include "module_probe_internal.h"
#include "world.h"

namespace sandbox {

namespace {

// The child's verdict starts its own line, after anything the module printed.
constexpr const char* kVerdict = "\nquarlen-sandbox probe: ";
constexpr const char* kPassed = "passed";
constexpr const char* kRefused = "refused: ";
constexpr std::size_t kMaxDetail = 240;

// Trailing line ends are skipped first: "a\nb\r\n" gives "b". Output of nothing but line ends
// gives an empty string.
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
  // The last match counts, since the child prints its verdict after the module's own output.
  const std::size_t at = output.rfind(kVerdict);
  if (at == std::string::npos) return {};
  const std::string rest = output.substr(at + std::char_traits<char>::length(kVerdict));
  return rest.substr(0, rest.find_first_of("\r\n"));
}

}  // namespace

// Drops the oldest bytes beyond 65536, so a verdict printed at the end survives a talkative
// module.
void keepTail(std::string& output, const char* bytes, std::size_t count) {
  constexpr std::size_t kKeep = std::size_t(64) << 10;
  output.append(bytes, count);
  if (output.size() > kKeep) output.erase(0, output.size() - kKeep);
}

void probeModule(const std::filesystem::path& file, const std::string& shownAs) {
  const ProbeEnd end = runProbeChild(file, shownAs);
  const std::string verdict = verdictOf(end.output);
  using How = ProbeEnd::How;
  // Status 0 alone is not enough: a module that calls exit(0) while loading leaves no verdict.
  if (end.how == How::Exited && end.code == 0 && verdict == kPassed) return;
  // The child's text is already a complete LoadError message, so it is rethrown without further
  // wording.
  if (end.how == How::Exited && verdict.rfind(kRefused, 0) == 0)
    throw LoadError(verdict.substr(std::char_traits<char>::length(kRefused)));
  const std::string child = "its trial load in a child process ";
  switch (end.how) {
    case How::NotStarted:
      throw refused(shownAs, child + "could not be started: " + end.why);
    case How::Signal:
      throw refused(shownAs, child + "was killed by " + signalName(end.code));
    case How::Exception:
      throw refused(shownAs, child + "ended by exception " + exceptionName(end.code));
    case How::Stopped:
      throw refused(shownAs, child + "was cut short: the run is stopping");
    case How::Exited:
      break;
  }
  const std::string line = lastLine(end.output);
  throw refused(shownAs, child + "ended with status " + std::to_string(end.code) +
                             (line.empty() ? " and no message" : ": " + line));
}

int runProbe(int argc, char** argv) {
  prepareProbeChild();
  std::filesystem::path file;
  std::string shownAs;
  if (!probeArguments(argc, argv, file, shownAs)) {
    std::cerr << "quarlen-sandbox: " << kProbeArgument << " takes a module file and its name\n";
    return 2;
  }
  try {
    World& world = World::get();
    world.reset();
    world.setJournaling(false);
    auto plugin = LoadedPlugin::load(ModuleLibrary::open(file, shownAs), world, shownAs);
    // Unloading belongs to the trial, so it comes before the passing verdict.
    plugin->unload();
  } catch (const LoadError& e) {
    std::cout << kVerdict << kRefused << e.what() << std::endl;
    return 1;
  }
  std::cout << kVerdict << kPassed << std::endl;
  return 0;
}

}  // namespace sandbox
