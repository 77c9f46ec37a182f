// Console variables kept between runs, as the host keeps them: read before
// the plugin registers its variables, merged back at exit.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/named_file.h"
#include "base/text_sink.h"

namespace sandbox {

// A settings file that cannot be used; the message names the file and says
// why, with the system's own reason where there is one.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A settings file may hold at most this much, as a script may: it is read
// whole, at the start and again at the end.
inline constexpr std::size_t kMaxSettingsFileBytes = std::size_t(16) << 20;

// One `NAME VALUE` a line (either may be double-quoted); '#' comments. The
// file is kept as its user wrote it: comments, blank lines, lines that cannot
// be read and the order of lines stay; a symlink stays a symlink (its target
// is written); the file keeps its permission bits and owner.
class SettingsFile {
 public:
  // Checks everything before anything runs, and reads the file: the path, or
  // what a symlink leads to, must be a regular file that can be read, or not
  // exist yet, and its directory must take new files; it holds at most
  // kMaxSettingsFileBytes. A missing file is an empty one. Unreadable lines and repeated names are reported through
  // `warn` as "FILE:LINE: ...", once each. Messages name the file as given;
  // it is read and kept at its absolute path. Throws SettingsError.
  static SettingsFile open(const NamedFile& file, const TextSink& warn);

  // The value each name has in the file (for a repeated name, its last line).
  const std::map<std::string, std::string>& values() const { return values_; }

  // Writes `changes` (name -> value) into the file as it is now on disk:
  // under an advisory lock, the file is read again, each changed name's line
  // rewritten (or a line appended), and the result written to a fresh
  // temporary file beside it, flushed, and renamed over it. Everything else
  // in the file, other runs' changes included, stays. Nothing is written
  // when there are no changes. A change no line can hold as it stands (a
  // name that is not UTF-8 text or holds a blank, a value with a line
  // break) is said through `warn`, naming it, and left out; a name with a
  // '#' or a quote is written quoted. The lock is waited for at most
  // platform::kLockWaitSeconds, and no longer once a stop signal comes. Throws
  // SettingsError, whose message lists the changes not kept; the file is
  // then left as it was.
  void update(const std::map<std::string, std::string>& changes, const TextSink& warn) const;
  // The line that says a change is not kept, and why ("its value is longer
  // than 1 MiB"), its name shown escaped.
  std::string notKept(const std::string& name, const std::string& why) const;

 private:
  // Each line of `body` (the text past a byte-order mark) that sets a
  // variable: its number and its two words. What keeps a line from being
  // one is said through `warn`; throws SettingsError for text the merge
  // would mangle.
  void eachSetting(std::string_view body, const TextSink& warn,
                   const std::function<void(int, std::vector<std::string>&)>& setting) const;
  void parse(std::string_view text, const TextSink& warn);
  // `text`, the file as it is now, with `changes` written in.
  std::string merged(std::string_view text, const std::map<std::string, std::string>& changes) const;

  std::string path_;              // as the user named it
  std::filesystem::path target_;  // the file itself, past any symlinks
  std::map<std::string, std::string> values_;
};

}  // namespace sandbox
