// --trace FILE: every host SDK call the module makes, in order, one JSON
// object a line, for a plugin author reading why a car got no boost.
//
//   {"t":0.125,"via":"cvarMgr#1","op":"log","args":["Kickoff car name: Ava"],
//    "line":"match.qsc:7"}
//   {"t":0.125,"via":"BoostWrapper","op":"SetBoostAmount","on":"boost of Ava",
//    "args":[{"float":1,"bits":"0x3f800000"}],"line":"match.qsc:7"}
//
// t: the match time in seconds; via: the manager or game the call went
// through (its label) or the handle's class; op: the operation; on: who the
// handle designates ("car NAME", "boost of NAME", "game event", "cvar NAME",
// or its address in hex), absent for managers; args: texts as strings,
// integers and flags as numbers and booleans, floats with their exact bits;
// line: the script line the call belongs to ("match.qsc:7"), or the part of
// the run outside the script ("load", "end", "live", "unload"); draw, only
// in a draw of the page that the host makes of its own: which ("check",
// "probe", "picture").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform.h"
#include "world.h"

namespace sandbox {

// Where a call was made: the script line it belongs to, and the host's own
// draw it came from (null in none).
struct TraceMark {
  std::string_view line;
  const char* draw = nullptr;
};

// One call as one line of the trace, without the line break.
std::string traceLine(const World& world, const Call& call, const TraceMark& mark);

// Whether `line` is one whole JSON object as traceLine() writes them (no
// line break, valid UTF-8), and so fit for the trace.
bool wholeTraceLine(std::string_view line);

class TraceFile {
 public:
  // Throws std::runtime_error naming the file and the system's reason.
  explicit TraceFile(const std::string& path);
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  // One line as traceLine() makes it, without its line break; it reaches
  // the file by the next flush() at the latest.
  void write(const std::string& line);
  // Hands the lines written so far to the system, whole.
  void flush();
  // Flushes and closes; throws std::runtime_error when the data did not land.
  void close();

 private:
  static constexpr std::size_t kPendingBytes = std::size_t(64) << 10;
  std::string failure(const std::string& reason) const;

  std::string path_;
  platform::OutputFile file_;
  std::string pending_;
};

}  // namespace sandbox
