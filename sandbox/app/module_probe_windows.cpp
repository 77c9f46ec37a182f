// The probe's child on Windows: this very program, its stdin NUL, its stdout
// and stderr one pipe, read until it ends. The paths travel on the command
// line in the system's own quoting and are read back wide, so that any file
// name survives.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "module_probe.h"
#include "module_probe_internal.h"
#include "stop_request.h"

namespace sandbox {

namespace {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n, nullptr, nullptr);
  return utf8;
}

// One argument as the C runtime's parser reads it back: quoted, each quote
// and the backslashes before it (or before the closing quote) doubled.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  line += L" \"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    line.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    line += c;
  }
  line.append(slashes * 2, L'\\');
  line += L'"';
}

// The inverse of appendQuoted for the arguments after the program's name.
std::vector<std::wstring> splitCommandLine(const wchar_t* line) {
  std::vector<std::wstring> args;
  const wchar_t* p = line;
  // The program's name: quoted or up to the first blank, no escapes.
  if (*p == L'"') {
    for (++p; *p && *p != L'"'; ++p) {
    }
    if (*p) ++p;
  } else {
    while (*p && *p != L' ' && *p != L'\t') ++p;
  }
  while (*p) {
    while (*p == L' ' || *p == L'\t') ++p;
    if (!*p) break;
    std::wstring arg;
    bool quoted = false;
    for (; *p && (quoted || (*p != L' ' && *p != L'\t')); ++p) {
      std::size_t slashes = 0;
      while (*p == L'\\') ++slashes, ++p;
      if (*p == L'"') {
        arg.append(slashes / 2, L'\\');
        if (slashes % 2) {
          arg += L'"';
          continue;
        }
        quoted = !quoted;
        continue;
      }
      arg.append(slashes, L'\\');
      if (!*p) break;
      if (!quoted && (*p == L' ' || *p == L'\t')) break;
      arg += *p;
    }
    args.push_back(arg);
    if (!*p) break;
  }
  return args;
}

std::wstring selfPath() {
  std::vector<wchar_t> buf(32768);
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  return std::wstring(buf.data(), n);
}

// Worded as the loader words the system's errors.
std::string lastErrorText() { return std::system_category().message(static_cast<int>(GetLastError())); }

void drain(HANDLE pipe, std::string& output) {
  DWORD available = 0;
  while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    char buf[4096];
    DWORD got = 0;
    if (!ReadFile(pipe, buf, available < sizeof buf ? available : sizeof buf, &got, nullptr) || got == 0) return;
    keepTail(output, buf, got);
  }
}

LONG WINAPI endByException(EXCEPTION_POINTERS* info) {
  TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

ProbeEnd runProbeChild(const std::filesystem::path& file, const std::string& shownAs) {
  ProbeEnd end;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    end.why = lastErrorText();
    return end;
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul =
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  const std::wstring exe = selfPath();
  std::wstring line = L"\"" + exe + L"\"";
  appendQuoted(line, widen(kProbeArgument));
  appendQuoted(line, file.wstring());
  appendQuoted(line, widen(shownAs));
  PROCESS_INFORMATION pi{};
  const BOOL started =
      CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  if (!started) end.why = lastErrorText();
  CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    CloseHandle(readEnd);
    return end;
  }
  CloseHandle(pi.hThread);

  // Read while waiting, so that a child with much to say never blocks on a
  // full pipe; for as long as it takes: a slow load is the module's right, a
  // hang the user's to stop.
  std::string output;
  bool finished = false;
  while (stopRequested() == 0) {
    drain(readEnd, output);
    if (WaitForSingleObject(pi.hProcess, 10) == WAIT_OBJECT_0) {
      finished = true;
      break;
    }
  }
  if (finished) {
    drain(readEnd, output);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    end.code = code;
    // An unhandled exception ends the child with its code (see prepareProbeChild).
    end.how =
        (code & 0xC0000000u) == 0xC0000000u || code == 0x80000003u ? ProbeEnd::How::Exception : ProbeEnd::How::Exited;
  } else {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    end.how = ProbeEnd::How::Stopped;
  }
  end.output = std::move(output);
  CloseHandle(pi.hProcess);
  CloseHandle(readEnd);
  return end;
}

std::string signalName(unsigned long sig) { return "signal " + std::to_string(sig); }

std::string exceptionName(unsigned long code) {
  struct Known {
    unsigned long code;
    const char* name;
  };
  static const Known known[] = {
      {0xC0000005, "access violation"},
      {0xC000001D, "illegal instruction"},
      {0xC0000094, "integer division by zero"},
      {0xC00000FD, "stack overflow"},
      {0xC0000409, "stack buffer overrun"},
      {0xC0000135, "a DLL it needs was not found"},
      {0xC0000139, "an entry point it needs was not found"},
      {0xC0000142, "a DLL failed to initialise"},
      {0x80000003, "breakpoint"},
      {0xE06D7363, "C++ exception"},
  };
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", code);
  for (const auto& k : known)
    if (k.code == code) return std::string(hex) + " (" + k.name + ")";
  return hex;
}

void prepareProbeChild() {
  // No error dialog; an unhandled exception ends the process with its code.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(endByException);
  _set_abort_behavior(0, _WRITE_ABORT_MSG | _CALL_REPORTFAULT);
}

// The child's arguments, read wide from the command line the parent wrote.
bool probeArguments(int, char**, std::filesystem::path& file, std::string& shownAs) {
  const auto args = splitCommandLine(GetCommandLineW());
  if (args.size() != 3) return false;
  file = args[1];
  shownAs = narrow(args[2]);
  return true;
}

}  // namespace sandbox
