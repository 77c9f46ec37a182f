#include "worker/brief.h"

#include "base/exit_status.h"
#include "worker/records.h"

namespace sandbox {

std::string briefText(const Brief& brief) {
  std::string out;
  for (const auto& option : brief.options) out += recordLine(ToWorker::Option, option);
  out += recordLine(ToWorker::Script, {brief.scriptName, brief.scriptText});
  if (brief.guiInput) out += recordLine(ToWorker::Input, {*brief.guiInput});
  for (const auto& [name, value] : brief.stored) out += recordLine(ToWorker::Stored, {name, value});
  if (brief.consoleLost) out += recordLine(ToWorker::ConsoleLost);
  for (const auto& note : brief.notes) out += recordLine(ToWorker::Note, {note});
  return out + recordLine(ToWorker::BriefEnd);
}

Brief briefOf(const std::string& text) {
  Brief brief;
  bool script = false;
  RecordReader<ToWorker> reader;
  reader.feed(text);
  while (auto r = reader.next()) {
    const auto& f = r->fields;
    switch (r->kind) {
      case ToWorker::Option:
        if (f.empty()) SANDBOX_INTERNAL_ERROR("a brief with an option of no known kind");
        brief.options.push_back(f);
        break;
      case ToWorker::Script:
        if (f.size() != 2) SANDBOX_INTERNAL_ERROR("a brief whose script has no name or text");
        brief.scriptName = f[0];
        brief.scriptText = f[1];
        script = true;
        break;
      case ToWorker::Input:
        if (f.size() != 1) SANDBOX_INTERNAL_ERROR("a brief whose live input has no text");
        brief.guiInput = f[0];
        break;
      case ToWorker::Stored:
        if (f.size() == 2) brief.stored[f[0]] = f[1];
        break;
      case ToWorker::ConsoleLost:
        brief.consoleLost = true;
        break;
      case ToWorker::Note:
        if (!f.empty()) brief.notes.push_back(f[0]);
        break;
      case ToWorker::BriefEnd:
      case ToWorker::Said:
        break;
    }
  }
  if (!script) SANDBOX_INTERNAL_ERROR("a brief without its script");
  return brief;
}

}  // namespace sandbox
