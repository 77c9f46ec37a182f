// What the sandbox and its worker process say to each other: records, one a
// line, each a kind and its fields. The brief goes to the worker on its
// stdin; the worker's records come back on the link as they happen, each in
// one write, so that the sandbox holds every record the worker finished
// writing whatever ends it. The worker's trial child (trial_load.h) says
// only its end, as the last line of its stdout.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loader/module_loader.h"

namespace sandbox {

enum class RecordKind : char {
  // The brief, sandbox to worker.
  Option = 'o',       // name, value: the run's command line, as parsed
  Script = 's',       // name, text: the script as the sandbox read it
  Stored = 'v',       // name, value: a console variable kept from earlier runs
  ConsoleLost = 'l',  // stdout was closed when the sandbox started
  Note = 'n',         // text: a line the live window's console shows first
  BriefEnd = 'b',     // the brief is whole; after it, the sandbox's answers
  Said = 'y',         // the line of the last Says is on the sandbox's stderr
  // The link, worker to sandbox.
  Call = 'K',      // via, op: the SDK call the module made last
  Trace = 'T',     // via, op, line: that call and its trace line, as --trace writes it
  Playing = 'P',   // where: what the worker plays now ("match.qsc:4 (kickoff)")
  InModule = 'M',  // what: the module's code running now (a hook, a timer); none: back in the host
  Baseline = 'B',  // name, value, ...: every console variable once the module loaded
  Kept = 'S',      // name, value, ...: the kept variables after a finished command
  End = 'E',       // status[, why]: the run ended, with this exit status; a trial
                   // child that refused the module adds the refusal
  Threw = 'X',     // what: an exception left the module's code, as platform::exceptionInFlight()
                   // names it; the worker ends at once, as at a crash
  Says = 'Y',      // text: what the worker says; it waits for Said, so that
                   // its stdout and the sandbox's stderr keep their order
  Tried = 'F',     // time, size: the module file as the worker is about to try it (a load or a
                   // reload, loaded or refused); no field: a file it could not read
};

// Which end sends a kind; None: a byte that is no kind. A switch
// without a default: a new kind does not compile until it has its sender,
// and each end's switch over the kinds (briefOf, Follow::take) its case.
enum class Sender { Sandbox, Worker, None };
constexpr Sender senderOf(RecordKind kind) {
  switch (kind) {
    case RecordKind::Option:
    case RecordKind::Script:
    case RecordKind::Stored:
    case RecordKind::ConsoleLost:
    case RecordKind::Note:
    case RecordKind::BriefEnd:
    case RecordKind::Said:
      return Sender::Sandbox;
    case RecordKind::Call:
    case RecordKind::Trace:
    case RecordKind::Playing:
    case RecordKind::InModule:
    case RecordKind::Baseline:
    case RecordKind::Kept:
    case RecordKind::End:
    case RecordKind::Threw:
    case RecordKind::Says:
    case RecordKind::Tried:
      return Sender::Worker;
  }
  return Sender::None;
}

struct Record {
  RecordKind kind;
  std::vector<std::string> fields;
};

// One record as its line, the line break included. Fields may hold any byte.
std::string recordLine(RecordKind kind, const std::vector<std::string>& fields = {});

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

// Records from a stream of bytes that arrive in pieces: a record is taken
// only once its whole line is there. Each byte is looked at once, and no
// more than `bound` bytes of a record are held.
class RecordReader {
 public:
  explicit RecordReader(std::size_t bound = std::string::npos) : bound_(bound) {}
  void feed(std::string_view bytes) { pending_.append(bytes); }
  // The next whole record; nothing when none is whole yet. A line of no
  // known kind is skipped, and so is one longer than the bound.
  std::optional<Record> next();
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

}  // namespace sandbox
