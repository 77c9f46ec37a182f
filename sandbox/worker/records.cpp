/*
 * Turns records into lines of text and back. On the way out a record's fields are escaped and
 * joined by tabs behind its kind byte; on the way in RecordReader cuts the fed bytes at line
 * breaks, drops lines that are too long or of no known kind, and splits and unescapes the rest.
 * Cutting at raw tabs and line breaks works because escaping leaves none inside a field. Text that
 * does not parse as a phase, status or stamp gives a fallback or nothing, not an error.
 */
#include "worker/records.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "base/exit_status.h"

namespace sandbox {

namespace {

// Fields are separated by tabs, the line ends in a line break; neither
// appears inside a field, nor a lone backslash.
void appendEscaped(std::string& out, const std::string& field) {
  for (char c : field) {
    const char* escaped = c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\r' ? "\\r" : nullptr;
    if (escaped)
      out += escaped;
    else
      out += c;
  }
}

std::vector<std::string> fieldsOf(std::string_view text) {
  // One field exists from the start, so a tab at the end yields a last empty field: "a\t" gives
  // "a" and "".
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < text.size()) {
      // Taking the escaped byte together with its backslash keeps the pairs aligned: two
      // backslashes and an n read as a backslash and an n, not as a line break.
      const char e = text[++i];
      fields.back() += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::string lineOf(char kind, const std::vector<std::string>& fields) {
  std::string line(1, kind);
  for (const auto& field : fields) {
    line += '\t';
    appendEscaped(line, field);
  }
  return line + '\n';
}

}  // namespace

template <>
bool isKind<ToWorker>(char c) {
  switch (static_cast<ToWorker>(c)) {
    case ToWorker::Option:
    case ToWorker::Script:
    case ToWorker::Input:
    case ToWorker::Stored:
    case ToWorker::ConsoleLost:
    case ToWorker::Note:
    case ToWorker::BriefEnd:
    case ToWorker::Said:
      return true;
  }
  return false;
}

template <>
bool isKind<FromWorker>(char c) {
  switch (static_cast<FromWorker>(c)) {
    case FromWorker::Call:
    case FromWorker::Trace:
    case FromWorker::Playing:
    case FromWorker::InModule:
    case FromWorker::Baseline:
    case FromWorker::Kept:
    case FromWorker::KeptMore:
    case FromWorker::KeptLong:
    case FromWorker::KeptEnd:
    case FromWorker::End:
    case FromWorker::Threw:
    case FromWorker::Says:
    case FromWorker::Broke:
    case FromWorker::Tried:
      return true;
  }
  return false;
}

std::string recordLine(ToWorker kind, const std::vector<std::string>& fields) {
  return lineOf(static_cast<char>(kind), fields);
}
std::string recordLine(FromWorker kind, const std::vector<std::string>& fields) {
  return lineOf(static_cast<char>(kind), fields);
}

Phase phaseOf(const std::string& field) {
  if (field.size() != 1) return Phase::Starting;
  switch (static_cast<Phase>(field[0])) {
    case Phase::Starting:
    case Phase::FirstLoad:
    case Phase::Playing:
    case Phase::Unloading:
      return static_cast<Phase>(field[0]);
  }
  return Phase::Starting;
}

std::optional<int> documentedStatus(const std::string& field) {
  // Compared as text, so only the exact decimal form matches: a leading zero or a space makes it
  // no status.
  for (const auto& row : exitStatusTable())
    if (field == std::to_string(row.code)) return row.code;
  return std::nullopt;
}

std::vector<std::string> stampFields(const std::optional<FileStamp>& stamp) {
  if (!stamp) return {};
  return {std::to_string(stamp->first.time_since_epoch().count()), std::to_string(stamp->second)};
}

std::optional<FileStamp> stampFrom(const std::vector<std::string>& fields) {
  if (fields.size() != 2) return std::nullopt;
  auto number = [](const std::string& field, auto& value) {
    const char* end = field.data() + field.size();
    const auto read = std::from_chars(field.data(), end, value);
    // from_chars stops without an error at the first byte after the digits, so "12x" is refused
    // only because the read must reach the end.
    return !field.empty() && read.ec == std::errc() && read.ptr == end;
  };
  std::filesystem::file_time_type::rep time = 0;
  std::uintmax_t size = 0;
  if (!number(fields[0], time) || !number(fields[1], size)) return std::nullopt;
  return FileStamp{std::filesystem::file_time_type(std::filesystem::file_time_type::duration(time)), size};
}

template <class Kind>
std::optional<Record<Kind>> RecordReader<Kind>::next() {
  for (;;) {
    // Bytes before scanned_ were searched by an earlier call, so a long line that arrives in small
    // pieces is not searched from its start each time.
    const std::size_t end = pending_.find('\n', std::max(at_, scanned_));
    if (end == std::string::npos) {
      pending_.erase(0, at_);
      at_ = 0;
      if (pending_.size() > bound_) {
        // Counted once per record. With a bound of 4, "Kabcd" is counted and dropped here; a later
        // "ef\nK\n" drops "ef" uncounted, clears skipping_ and returns the K record.
        overlong_ += skipping_ ? 0 : 1;
        skipping_ = true;
        pending_.clear();
      }
      scanned_ = pending_.size();
      return std::nullopt;
    }
    const std::string_view line(pending_.data() + at_, end - at_);
    at_ = end + 1;
    scanned_ = at_;
    if (skipping_ || line.size() > bound_) {
      overlong_ += skipping_ ? 0 : 1;
      skipping_ = false;
      continue;
    }
    if (line.empty() || !isKind<Kind>(line[0])) continue;
    Record<Kind> record{static_cast<Kind>(line[0]), {}};
    // A bare kind has no fields, while a kind and a tab has one empty field.
    if (line.size() > 1 && line[1] == '\t') record.fields = fieldsOf(line.substr(2));
    return record;
  }
}

template class RecordReader<ToWorker>;
template class RecordReader<FromWorker>;

}  // namespace sandbox
