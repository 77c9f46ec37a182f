#include "files/settings_file.h"

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "base/lines.h"
#include "base/text.h"
#include "platform/platform.h"
#include "platform/stop.h"

namespace sandbox {

namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A name as a line of the file holds it: bare unless a bare word would not
// read back (a '#' starts a comment, a quote only begins a word).
std::string nameInFile(const std::string& name) {
  return name.find_first_of("#\"\\") == std::string::npos ? name : quoted(name);
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Why a line of the file cannot hold this setting as the module gave it;
// "" when it can.
std::string cannotHold(const std::string& name, const std::string& value) {
  if (name.empty()) return "its name is empty";
  for (std::size_t i = 0; i < name.size(); ++i) {
    const std::size_t n = utf8Length(name, i);
    if (n == 0) return "its name is not UTF-8 text";
    if (isControl(static_cast<unsigned char>(name[i])) || name[i] == ' ')
      return "its name holds a blank or a control character";
    i += n - 1;
  }
  if (value.find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
    return "its value holds a line break or a NUL byte";
  return {};
}

// A setting as a line of the file would hold it, for a message.
std::string shownSetting(const std::string& name, const std::string& value) {
  return shownName(nameInFile(name)) + ' ' + shownName(quoted(value));
}

const char* const kHeader = "# Console variables kept by quarlen-sandbox between runs.\n";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";  // UTF-8's, as some editors write it

// The text past UTF-8's byte-order mark, which the file keeps at its start.
std::string_view withoutByteOrderMark(std::string_view text) {
  return text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text;
}

}  // namespace

namespace {

namespace fs = std::filesystem;

[[noreturn]] void settingsFail(const std::string& file, const std::string& what) {
  throw SettingsError("settings file '" + file + "': " + what);
}

// At the start or, put in its place during the run, at the end.
std::string notASettingsFile(const std::string& kind) { return "it is " + kind + ", not a settings file"; }

// The file a chain of symlinks leads to (the path itself when it is none);
// messages name the file as given.
fs::path resolveLinks(const NamedFile& file) {
  const std::string& path = file.given;
  fs::path at = file.path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(at, ec))) return at;
    fs::path next = fs::read_symlink(at, ec);
    if (ec) settingsFail(path, "cannot follow the symlink '" + (hops ? at.string() : path) + "': " + ec.message());
    if (next.is_relative()) next = at.parent_path() / next;
    at = next;
  }
  settingsFail(
      path, "cannot follow its symlinks: " + std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
}

}  // namespace

// [SECTION] Opening and keeping

SettingsFile SettingsFile::open(const NamedFile& named, const TextSink& warn) {
  const std::string& path = named.given;
  SettingsFile file;
  file.path_ = path;
  file.target_ = resolveLinks(named);
  std::string text;
  try {
    const platform::FileKind kind = platform::kindOf(file.target_);
    using Is = platform::FileKind::Is;
    if (kind.is == Is::Other) settingsFail(path, notASettingsFile(kind.kind));
    if (kind.is == Is::Unknown) settingsFail(path, "cannot use it: " + kind.reason);
    if (kind.is == Is::Regular) {
      text = platform::readFile(file.target_, kMaxSettingsFileBytes);
      // Kept at exit: a file that cannot be written is found out now, not after the match.
      platform::checkWritable(file.target_);
    }
    platform::prepareReplace(file.target_);
  } catch (const platform::Failure& e) {
    settingsFail(path, e.what());
  }
  file.parse(text, warn);
  return file;
}

void SettingsFile::update(const std::map<std::string, std::string>& changes, const TextSink& warn) const {
  std::map<std::string, std::string> kept;
  for (const auto& [name, value] : changes) {
    if (const std::string why = cannotHold(name, value); why.empty())
      kept.emplace(name, value);
    else if (warn)
      warn(notKept(name, why));
  }
  if (kept.empty()) return;
  // What could not be written is said, never lost without a word: the
  // person can set it again.
  auto notKept = [&](const std::string& failure) {
    std::string list;
    for (const auto& [name, value] : kept) list += (list.empty() ? "" : ", ") + shownSetting(name, value);
    throw SettingsError(failure + "; this run's changes are not kept: " + list);
  };
  const std::string file = "settings file '" + path_ + "': ";
  // A stop signal that came before (Ctrl+C ends a run as the host ends at
  // exit, settings kept) does not end the wait; one that comes during it does.
  const int asked = stopRequests();
  try {
    platform::replaceLocked(
        target_, kMaxSettingsFileBytes, [asked] { return stopRequests() > asked; },
        [&](const std::string& now) { return merged(now, kept); });
  } catch (const platform::NotRegular& e) {
    notKept(file + notASettingsFile(e.kind));
  } catch (const platform::Failure& e) {
    notKept(file + e.what());
  } catch (const SettingsError& e) {
    notKept(e.what());
  }
}

std::string SettingsFile::notKept(const std::string& name, const std::string& why) const {
  return "settings file '" + path_ + "': '" + shownName(name) + "' is not kept: " + why;
}

// [SECTION] Reading

namespace {

// Whether the line's text outside quoted values is UTF-8 (a quoted value
// keeps whatever bytes a module gave it).
bool utf8OutsideQuotes(std::string_view line) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (quoted) {
      i += c == '\\' ? 2 : 1;
      quoted = c != '"';
      continue;
    }
    if (c == '"') quoted = true;
    const std::size_t n = quoted ? 1 : utf8Length(line, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// What keeps a line from being a setting ("" for none), and its words.
std::string lineProblem(std::string_view line, std::vector<std::string>& words) {
  try {
    if (line.find('\0') != std::string::npos)
      throw std::invalid_argument("a NUL byte in the line: a settings file is text");
    words = splitWords(line);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  if (words.size() == 1) return "a setting needs a name and a value";
  if (words.size() > 2) return "a setting is one name and one value (quote a value with blanks)";
  if (words.size() == 2 && (words[0].empty() || words[0].find_first_of(" \t\n") != std::string::npos))
    return "a setting's name is one word";
  return {};
}

}  // namespace

void SettingsFile::eachSetting(std::string_view body, const TextSink& warn,
                               const std::function<void(int, std::vector<std::string>&)>& setting) const {
  // Another encoding would be mangled by the merge at exit: refused, untouched.
  if (body.starts_with("\xff\xfe") || body.starts_with("\xfe\xff"))
    settingsFail(path_, "it is UTF-16 text (its byte-order mark says so); a settings file is UTF-8");
  forEachLine(body, [&](int n, std::string_view line) {
    if (!utf8OutsideQuotes(line))
      throw SettingsError(located(path_, n) + "this line is not UTF-8 text; a settings file is UTF-8");
    std::vector<std::string> words;
    if (const std::string problem = lineProblem(line, words); !problem.empty()) {
      if (warn) warn(located(path_, n) + problem + "; line skipped, kept in the file");
    } else if (words.size() == 2) {
      setting(n, words);
    }
  });
}

// Only the values are kept: the text is read again, under the lock, when
// the run's changes are merged into it.
void SettingsFile::parse(std::string_view text, const TextSink& warn) {
  values_.clear();
  std::map<std::string, int> firstLine;
  std::set<std::string> reported;
  eachSetting(withoutByteOrderMark(text), warn, [&](int n, std::vector<std::string>& words) {
    auto [first, fresh] = firstLine.emplace(words[0], n);
    if (!fresh && warn && reported.insert(words[0]).second)
      warn(located(path_, n) + "'" + words[0] + "' is set again (first on line " + std::to_string(first->second) +
           "); the last line counts, both are kept");
    values_[words[0]] = std::move(words[1]);
  });
}

std::string SettingsFile::merged(std::string_view text, const std::map<std::string, std::string>& changes) const {
  const std::string_view body = withoutByteOrderMark(text);
  // Each changed name's counting line is rewritten; new names are appended.
  std::map<std::string, int> last;
  eachSetting(body, nullptr, [&](int n, std::vector<std::string>& words) {
    if (changes.count(words[0])) last[words[0]] = n;
  });
  std::map<int, const std::string*> rewritten;  // line -> the name it sets
  for (const auto& [name, n] : last) rewritten.emplace(n, &name);
  // A rewritten line keeps its own ending; an appended one takes the last line's.
  auto endingOf = [](std::string_view line) { return line.ends_with('\r') ? "\r\n" : "\n"; };
  std::string out(text.substr(0, text.size() - body.size()));  // its byte-order mark, if any
  out.reserve(text.size() + 64 * changes.size());
  if (body.empty()) out += kHeader;
  const char* appendEnding = "\n";
  forEachLine(body, [&](int n, std::string_view line) {
    if (auto at = rewritten.find(n); at != rewritten.end()) {
      const std::string& name = *at->second;
      out += nameInFile(name) + ' ' + quoted(changes.at(name)) + endingOf(line);
    } else {
      out.append(line) += '\n';
    }
    appendEnding = endingOf(line);
  });
  for (const auto& [name, value] : changes)
    if (!last.count(name)) out += nameInFile(name) + ' ' + quoted(value) + appendEnding;
  return out;
}

}  // namespace sandbox
