/*
 * Turns a Brief into one text of records and back, so both functions must agree on each record's
 * kind and the order of its fields. Reading is strict about the script and the options, and throws
 * on record kinds that belong to the worker's side.
 */
#include "worker/brief.h"

#include "base/exit_status.h"
#include "worker/records.h"

namespace sandbox {

std::string briefText(const Brief& brief) {
  std::string out;
  for (const auto& option : brief.options) out += recordLine(RecordKind::Option, option);
  out += recordLine(RecordKind::Script, {brief.scriptName, brief.scriptText});
  for (const auto& [name, value] : brief.stored) out += recordLine(RecordKind::Stored, {name, value});
  // Only true is written; without the record briefOf() leaves the default, false.
  if (brief.consoleLost) out += recordLine(RecordKind::ConsoleLost);
  for (const auto& note : brief.notes) out += recordLine(RecordKind::Note, {note});
  return out + recordLine(RecordKind::BriefEnd);
}

Brief briefOf(const std::string& text) {
  Brief brief;
  // Kept apart from the text, since an empty script is a valid one and must not be taken for a
  // missing record.
  bool script = false;
  RecordReader reader;
  reader.feed(text);
  while (auto r = reader.next()) {
    const auto& f = r->fields;
    switch (r->kind) {
      case RecordKind::Option:
        if (f.empty()) SANDBOX_INTERNAL_ERROR("a brief with an option of no known kind");
        brief.options.push_back(f);
        break;
      case RecordKind::Script:
        if (f.size() != 2) SANDBOX_INTERNAL_ERROR("a brief whose script has no name or text");
        brief.scriptName = f[0];
        brief.scriptText = f[1];
        script = true;
        break;
      case RecordKind::Stored:
        // A record without exactly a name and a value is passed over rather than refused.
        if (f.size() == 2) brief.stored[f[0]] = f[1];
        break;
      case RecordKind::ConsoleLost:
        brief.consoleLost = true;
        break;
      case RecordKind::Note:
        if (!f.empty()) brief.notes.push_back(f[0]);
        break;
      // The end mark does not stop the loop, which runs until the reader has no more records.
      case RecordKind::BriefEnd:
      case RecordKind::Said:
        break;
      case RecordKind::Trace:
      case RecordKind::Call:
      case RecordKind::Playing:
      case RecordKind::InModule:
      case RecordKind::Baseline:
      case RecordKind::Kept:
      case RecordKind::End:
      case RecordKind::Says:
      case RecordKind::Threw:
      case RecordKind::Tried:
        SANDBOX_INTERNAL_ERROR("a brief holding a record of the worker's own");
    }
  }
  if (!script) SANDBOX_INTERNAL_ERROR("a brief without its script");
  return brief;
}

}  // namespace sandbox
