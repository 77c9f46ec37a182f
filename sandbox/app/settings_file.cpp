#include "settings_file.h"

// The settings file's format, the same on every platform: reading it and
// merging changes into it. Opening and writing are per platform
// (settings_file_posix.cpp, settings_file_windows.cpp).
#include <cstring>
#include <set>
#include <stdexcept>
#include <string_view>

#include "lines.h"
#include "settings_file_internal.h"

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

const char* const kHeader = "# Console variables kept by quarlen-sandbox between runs.\n";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";  // UTF-8's, as some editors write it

}  // namespace

void settingsFail(const std::string& file, const std::string& what) {
  throw SettingsError("settings file '" + file + "': " + what);
}
void settingsFailErrno(const std::string& file, const std::string& what, int err) {
  settingsFail(file, what + ": " + std::strerror(err));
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

void SettingsFile::parse(const std::string& text, const Warn& warn) {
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
      out += change->first + ' ' + quoted(change->second) + endingOf(line.text);
    else
      out += line.text + '\n';
  }
  for (const auto& [name, value] : changes)
    if (!last.count(name)) out += name + ' ' + quoted(value) + appendEnding;
  return out;
}

}  // namespace sandbox
