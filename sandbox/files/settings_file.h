// Console variables kept between runs, as the host keeps them: read before
// the plugin registers its variables, merged back at exit.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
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

// One `NAME VALUE` a line (either may be double-quoted); '#' comments. The
// file is kept as its user wrote it: comments, blank lines, lines that cannot
// be read and the order of lines stay; a symlink stays a symlink (its target
// is written); the file keeps its permission bits and owner.
class SettingsFile {
 public:
  // Checks everything before anything runs, and reads the file: the path, or
  // what a symlink leads to, must be a regular file that can be read, or not
  // exist yet, and its directory must take new files. A missing file is an
  // empty one. Unreadable lines and repeated names are reported through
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
  // '#' or a quote is written quoted. Throws SettingsError.
  void update(const std::map<std::string, std::string>& changes, const TextSink& warn) const;
  // The line that says a change is not kept, and why ("its value is longer
  // than 1 MiB"), its name shown escaped.
  std::string notKept(const std::string& name, const std::string& why) const;

 private:
  struct Line {
    std::string text;  // as written
    std::string name;  // empty for anything but a setting
  };
  void parse(const std::string& text, const TextSink& warn);
  std::string merged(const std::map<std::string, std::string>& changes) const;

  std::string path_;              // as the user named it
  std::filesystem::path target_;  // the file itself, past any symlinks
  std::vector<Line> lines_;
  bool byteOrderMark_ = false;  // the file began with one, and keeps it
  std::map<std::string, std::string> values_;
};

}  // namespace sandbox
