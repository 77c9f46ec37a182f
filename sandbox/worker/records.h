// What the sandbox and its worker process say to each other: records, one a
// line, each a kind and its fields. The brief goes to the worker on its
// stdin, the sandbox's answers on a pipe of their own; the worker's records
// come back on the link as they happen, each in one write, so that the
// sandbox holds every record the worker finished writing whatever ends it.
// No record is longer than kMaxRecordBytes, whatever the module holds: a
// long kept value comes in pieces. The worker's trial child (trial_load.h)
// says only its end, on a link of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loader/module_loader.h"

namespace sandbox {

// Sandbox to worker: the brief on its stdin, the answers on their pipe.
enum class ToWorker : char {
  Option = 'o',       // name, value: the run's command line, as parsed
  Script = 's',       // name, text: the script as the sandbox read it
  Input = 'i',        // text: the live window's input as the sandbox read it
  Stored = 'v',       // name, value: a console variable kept from earlier runs
  ConsoleLost = 'l',  // stdout was closed when the sandbox started
  Note = 'n',         // text: a line the live window's console shows first
  BriefEnd = 'b',     // the brief is whole
  Said = 'y',         // the line of the last Says is on the sandbox's stderr
};

// Worker to sandbox, on the link (a trial child's link carries its End).
enum class FromWorker : char {
  Call = 'K',      // via, op: the SDK call the module made last
  Trace = 'T',     // via, op, line: that call and its trace line, as --trace writes it
  Playing = 'P',   // where, phase: what the worker plays now ("match.qsc:4 (kickoff)"), in which Phase
  InModule = 'M',  // what: the module's code running now (a hook, a timer); none: back in the host
  Baseline = 'B',  // the module's first load finished: the run's changes are counted from here
  // The kept settings, as changes from their values at the load, sent as
  // they change after a finished command and taken once KeptEnd comes:
  Kept = 'S',      // name[, value]: its value now, or none: back to its value at the load
  KeptMore = 'A',  // text: the next piece of the value the last Kept began
  KeptLong = 'O',  // name, why: a change no record can carry (kMaxKeptValue), not kept
  KeptEnd = 'Q',   // the changes above are whole
  End = 'E',       // status[, why]: the run ended, with this exit status; a trial
                   // child that refused the module adds the refusal
  Threw = 'X',     // what: an exception left the module's code, as platform::exceptionInFlight()
                   // names it; the worker ends at once, as at a crash
  Says = 'Y',      // text: what the worker says; it waits for Said, so that
                   // its stdout and the sandbox's stderr keep their order
  Broke = 'Z',     // how: the module broke the link (made it non-blocking); the worker ends at once
  Tried = 'F',     // time, size: the module file as the worker is about to try it (a load or a
                   // reload, loaded or refused); no field: a file it could not read
};

// Whether a byte is a kind of that direction: a switch without a default
// each, so that a new kind does not compile until it is known here, and
// the reading end's switch over its kinds (briefOf, Follow::take) has its
// case. Neither end lists the other's kinds.
template <class Kind>
bool isKind(char c);
template <>
bool isKind<ToWorker>(char c);
template <>
bool isKind<FromWorker>(char c);

// The part of a run the worker is in, as its Playing records say it: what
// its end means depends on it (a crash in the first load is a failed load).
enum class Phase : char {
  Starting = 's',   // before the module's first load: the brief
  FirstLoad = 'l',  // the module's first load
  Playing = 'p',    // the script, the check before it, the live window
  Unloading = 'u',  // the module's unload at exit
};
// The phase a Playing record's field names; Starting for any other text.
Phase phaseOf(const std::string& field);

template <class Kind>
struct Record {
  Kind kind;
  std::vector<std::string> fields;
};

// One record as its line, the line break included. Fields may hold any byte.
std::string recordLine(ToWorker kind, const std::vector<std::string>& fields = {});
std::string recordLine(FromWorker kind, const std::vector<std::string>& fields = {});

// The exit status an End record's field names, when this sandbox documents
// it: any other is no end of ours, but bytes a module wrote.
std::optional<int> documentedStatus(const std::string& field);

// A module file's state as a Tried record's fields, and back; a field that
// is no such state reads as none.
std::vector<std::string> stampFields(const std::optional<FileStamp>& stamp);
std::optional<FileStamp> stampFrom(const std::vector<std::string>& fields);

// The longest record the sandbox takes from its worker: a module's text
// in an SDK call may be long, but not without bound.
inline constexpr std::size_t kMaxRecordBytes = std::size_t(1) << 20;
// The longest kept value and name the link carries (a value in pieces of
// kKeptPieceBytes, each escaped at most twice its size): a longer one is
// refused by name, and the rest kept.
inline constexpr std::size_t kMaxKeptValue = std::size_t(1) << 20;
inline constexpr std::size_t kMaxKeptName = std::size_t(64) << 10;
inline constexpr std::size_t kKeptPieceBytes = std::size_t(256) << 10;

// Records of one direction from a stream of bytes that arrive in pieces: a
// record is taken only once its whole line is there. Each byte is looked
// at once, and no more than `bound` bytes of a record are held.
template <class Kind>
class RecordReader {
 public:
  explicit RecordReader(std::size_t bound = std::string::npos) : bound_(bound) {}
  void feed(std::string_view bytes) { pending_.append(bytes); }
  // The next whole record; nothing when none is whole yet. A line of no
  // known kind is skipped, and so is one longer than the bound.
  std::optional<Record<Kind>> next();
  // How many records were skipped for their length.
  int overlong() const { return overlong_; }

 private:
  std::size_t bound_;
  std::string pending_;
  std::size_t at_ = 0;
  std::size_t scanned_ = 0;  // pending_ has no line break before this
  bool skipping_ = false;    // inside a record past the bound, dropped to its end
  int overlong_ = 0;
};
extern template class RecordReader<ToWorker>;
extern template class RecordReader<FromWorker>;

}  // namespace sandbox
