// What process_windows.cpp and worker_windows.cpp share of starting this
// program again and reading its pipes. Private to its room: only those two
// files include it.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace sandbox::platform::win {

// Where a child of the sandbox finds the link it writes its records on, and
// the worker the sandbox's answers: the variables name inherited handles.
inline constexpr const wchar_t* kLinkVariable = L"QUARLEN_SANDBOX_LINK";
inline constexpr const wchar_t* kAnswersVariable = L"QUARLEN_SANDBOX_ANSWERS";

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& wide);
// The last error, worded as the system words it.
std::string lastErrorText();
// One argument appended to a command line as the C runtime reads it back.
void appendQuoted(std::wstring& line, const std::wstring& arg);
// Whether an exit code is an exception's (see prepareChild) or a status.
ChildEnd::How howItEnded(DWORD code);
// Hands `take` what the pipe holds now, piece by piece, without waiting.
void drain(HANDLE pipe, const std::function<void(std::string_view)>& take);

}  // namespace sandbox::platform::win
