#include "files/settings_file.h"

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "base/text.h"
#include "platform/platform.h"
#include "script/lines.h"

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

const char* const kHeader = "# Console variables kept by quarlen-sandbox between runs.\n";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";  // UTF-8's, as some editors write it

}  // namespace

namespace {

namespace fs = std::filesystem;

[[noreturn]] void settingsFail(const std::string& file, const std::string& what) {
  throw SettingsError("settings file '" + file + "': " + what);
}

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
    if (kind.is == Is::Other) settingsFail(path, "it is " + kind.kind + ", not a settings file");
    if (kind.is == Is::Unknown) settingsFail(path, "cannot use it: " + kind.reason);
    if (kind.is == Is::Regular) {
      text = platform::readFile(file.target_);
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
      warn("settings file '" + path_ + "': '" + shownName(name) + "' is not kept: " + why);
  }
  if (kept.empty()) return;
  try {
    platform::replaceLocked(target_, [&](const std::string& now) {
      SettingsFile current;
      current.path_ = path_;
      current.parse(now, nullptr);
      return current.merged(kept);
    });
  } catch (const platform::Failure& e) {
    settingsFail(path_, e.what());
  }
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
std::string lineProblem(const std::string& line, std::vector<std::string>& words) {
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

void SettingsFile::parse(const std::string& text, const TextSink& warn) {
  lines_.clear();
  values_.clear();
  std::map<std::string, int> firstLine;
  std::set<std::string> reported;
  std::string_view body = text;
  byteOrderMark_ = body.substr(0, kByteOrderMark.size()) == kByteOrderMark;
  if (byteOrderMark_) body.remove_prefix(kByteOrderMark.size());
  // Another encoding would be mangled by the merge at exit: refused, untouched.
  if (body.starts_with("\xff\xfe") || body.starts_with("\xfe\xff"))
    settingsFail(path_, "it is UTF-16 text (its byte-order mark says so); a settings file is UTF-8");
  forEachLine(body, [&](int n, std::string_view view) {
    if (!utf8OutsideQuotes(view))
      throw SettingsError(located(path_, n) + "this line is not UTF-8 text; a settings file is UTF-8");
    Line line{std::string(view), {}};
    std::vector<std::string> words;
    const std::string problem = lineProblem(line.text, words);
    if (!problem.empty()) {
      if (warn) warn(located(path_, n) + problem + "; line skipped, kept in the file");
    } else if (words.size() == 2) {
      line.name = words[0];
      auto [first, fresh] = firstLine.emplace(words[0], n);
      if (!fresh && warn && reported.insert(words[0]).second)
        warn(located(path_, n) + "'" + words[0] + "' is set again (first on line " + std::to_string(first->second) +
             "); the last line counts, both are kept");
      values_[words[0]] = words[1];
    }
    lines_.push_back(std::move(line));
  });
}

std::string SettingsFile::merged(const std::map<std::string, std::string>& changes) const {
  // Each changed name's counting line is rewritten; new names are appended.
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (!lines_[i].name.empty()) last[lines_[i].name] = i;
  // A rewritten line keeps its own ending; an appended one takes the last line's.
  auto endingOf = [](const std::string& text) { return !text.empty() && text.back() == '\r' ? "\r\n" : "\n"; };
  const char* appendEnding = lines_.empty() ? "\n" : endingOf(lines_.back().text);
  std::string out = byteOrderMark_ ? std::string(kByteOrderMark) : std::string();
  if (lines_.empty()) out += kHeader;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const auto& line = lines_[i];
    auto change = line.name.empty() ? changes.end() : changes.find(line.name);
    if (change != changes.end() && last.at(line.name) == i)
      out += nameInFile(change->first) + ' ' + quoted(change->second) + endingOf(line.text);
    else
      out += line.text + '\n';
  }
  for (const auto& [name, value] : changes)
    if (!last.count(name)) out += nameInFile(name) + ' ' + quoted(value) + appendEnding;
  return out;
}

}  // namespace sandbox
