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

bool knownKind(char c) { return senderOf(static_cast<RecordKind>(c)) != Sender::None; }

std::vector<std::string> fieldsOf(std::string_view text) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < text.size()) {
      const char e = text[++i];
      fields.back() += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

}  // namespace

std::string recordLine(RecordKind kind, const std::vector<std::string>& fields) {
  std::string line(1, static_cast<char>(kind));
  for (const auto& field : fields) {
    line += '\t';
    appendEscaped(line, field);
  }
  return line + '\n';
}

std::optional<int> documentedStatus(const std::string& field) {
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
    return !field.empty() && read.ec == std::errc() && read.ptr == end;
  };
  std::filesystem::file_time_type::rep time = 0;
  std::uintmax_t size = 0;
  if (!number(fields[0], time) || !number(fields[1], size)) return std::nullopt;
  return FileStamp{std::filesystem::file_time_type(std::filesystem::file_time_type::duration(time)), size};
}

std::optional<Record> RecordReader::next() {
  for (;;) {
    const std::size_t end = pending_.find('\n', std::max(at_, scanned_));
    if (end == std::string::npos) {
      pending_.erase(0, at_);
      at_ = 0;
      if (pending_.size() > bound_) {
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
    if (line.empty() || !knownKind(line[0])) continue;
    Record record{static_cast<RecordKind>(line[0]), {}};
    if (line.size() > 1 && line[1] == '\t') record.fields = fieldsOf(line.substr(2));
    return record;
  }
}

}  // namespace sandbox
