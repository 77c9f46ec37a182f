// What the sandbox hands its worker process: the run's options as parsed,
// the script and the live window's input as the sandbox read them (each
// file is read once), the kept values, and lines the live window's console
// shows first.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "files/run_files.h"

namespace sandbox {

struct Brief {
  // Each option given, as optionFields() gives it.
  std::vector<std::vector<std::string>> options;
  std::string scriptName, scriptText;
  std::optional<std::string> guiInput;  // the text of --gui-input's file
  Settings stored;
  bool consoleLost = false;
  std::vector<std::string> notes;
};

// As records (records.h), one per option, value and note.
std::string briefText(const Brief& brief);
// Throws InternalError on what briefText() cannot have written.
Brief briefOf(const std::string& text);

}  // namespace sandbox
