// The platform layer on Windows: this process, the children it starts,
// and the system loader. Files: files_windows.cpp.
#include <windows.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "platform/neutral.h"
#include "platform/platform.h"
#include "platform/spawn_windows.h"

namespace sandbox::platform {

namespace fs = std::filesystem;

namespace win {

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

// Worded as the system words its errors.
std::string lastErrorText() { return std::system_category().message(static_cast<int>(GetLastError())); }

}  // namespace win

using namespace win;

// [SECTION] This process

fs::path selfPath() {
  std::vector<wchar_t> buf(32768);
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  return std::wstring(buf.data(), n);
}

unsigned long ownPid() { return GetCurrentProcessId(); }

bool processGone(unsigned long pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h) {
    const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
  }
  return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
}

// The C runtime gives a closed stream no descriptor to take.
bool hasDisplay() { return true; }

StandardStreams prepareStandardStreams() { return {}; }

void watchStopSignals(void (*onStop)(int)) {
  std::signal(SIGINT, onStop);
  std::signal(SIGTERM, onStop);
}

// [SECTION] Child processes

namespace win {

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

// An unhandled exception ends the child with its code (see prepareChild).
ChildEnd::How howItEnded(DWORD code) {
  return (code & 0xC0000000u) == 0xC0000000u || code == 0x80000003u ? ChildEnd::How::Exception : ChildEnd::How::Exited;
}

void drain(HANDLE pipe, const std::function<void(std::string_view)>& take) {
  DWORD available = 0;
  while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    char buf[4096];
    DWORD got = 0;
    if (!ReadFile(pipe, buf, available < sizeof buf ? available : sizeof buf, &got, nullptr) || got == 0) return;
    take({buf, got});
  }
}

}  // namespace win

namespace {

bool blank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Past the program's name: quoted or up to the first blank, no escapes.
const wchar_t* skipProgramName(const wchar_t* p) {
  if (*p != L'"') {
    while (*p && !blank(*p)) ++p;
    return p;
  }
  for (++p; *p && *p != L'"'; ++p) {
  }
  return *p ? p + 1 : p;
}

// One argument from `p` on, as appendQuoted wrote it; `p` moves past it.
std::wstring readArgument(const wchar_t*& p) {
  std::wstring arg;
  bool quoted = false;
  while (*p && (quoted || !blank(*p))) {
    std::size_t slashes = 0;
    while (*p == L'\\') ++slashes, ++p;
    if (*p == L'"') {
      // An odd count escapes the quote; an even one leaves it a delimiter.
      arg.append(slashes / 2, L'\\');
      if (slashes % 2)
        arg += L'"';
      else
        quoted = !quoted;
      ++p;
      continue;
    }
    arg.append(slashes, L'\\');
    if (!*p || (!quoted && blank(*p))) break;
    arg += *p++;
  }
  return arg;
}

// The inverse of appendQuoted for the arguments after the program's name.
std::vector<std::wstring> splitCommandLine(const wchar_t* line) {
  std::vector<std::wstring> args;
  const wchar_t* p = skipProgramName(line);
  for (;;) {
    while (blank(*p)) ++p;
    if (!*p) return args;
    args.push_back(readArgument(p));
  }
}

LONG WINAPI endByException(EXCEPTION_POINTERS* info) {
  TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

ChildEnd runSelf(const std::vector<std::string>& args, const std::function<bool()>& stopping) {
  ChildEnd end;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr, linkRead = nullptr, linkWrite = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0) || !CreatePipe(&linkRead, &linkWrite, &inherit, 0)) {
    end.why = lastErrorText();
    for (HANDLE h : {readEnd, writeEnd})
      if (h) CloseHandle(h);
    return end;
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(linkRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul =
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  const std::wstring exe = selfPath().wstring();
  std::wstring line = L"\"" + exe + L"\"";
  for (const auto& arg : args) appendQuoted(line, widen(arg));
  // The environment it starts with names its link; this process's own is
  // put back at once.
  SetEnvironmentVariableW(win::kLinkVariable, std::to_wstring(reinterpret_cast<std::uintptr_t>(linkWrite)).c_str());
  PROCESS_INFORMATION pi{};
  const BOOL started =
      CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  if (!started) end.why = lastErrorText();
  SetEnvironmentVariableW(win::kLinkVariable, nullptr);
  CloseHandle(writeEnd);
  CloseHandle(linkWrite);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    CloseHandle(readEnd);
    CloseHandle(linkRead);
    return end;
  }
  CloseHandle(pi.hThread);

  // Read while waiting, so that a child with much to say never blocks on a
  // full pipe; for as long as it takes.
  auto drainBoth = [&] {
    win::drain(readEnd, [&](std::string_view bytes) { keepTail(end.output, bytes); });
    win::drain(linkRead, [&](std::string_view bytes) { keepTail(end.link, bytes); });
  };
  bool finished = false;
  while (!stopping()) {
    drainBoth();
    if (WaitForSingleObject(pi.hProcess, 10) == WAIT_OBJECT_0) {
      finished = true;
      break;
    }
  }
  if (finished) {
    drainBoth();
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    end.code = code;
    end.how = howItEnded(code);
  } else {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    end.how = ChildEnd::How::Stopped;
  }
  CloseHandle(pi.hProcess);
  CloseHandle(readEnd);
  CloseHandle(linkRead);
  return end;
}

void prepareChild() {
  // No error dialog; an unhandled exception ends the process with its code.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(endByException);
  _set_abort_behavior(0, _WRITE_ABORT_MSG | _CALL_REPORTFAULT);
}

// Read wide from the command line the parent wrote, whatever `argv`'s code
// page made of them.
std::vector<std::string> childArguments(int, char**) {
  std::vector<std::string> args;
  for (const auto& arg : splitCommandLine(GetCommandLineW())) args.push_back(narrow(arg));
  return args;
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

// The MSVC ABI's names are readable already, with the kind of type first.
std::string typeName(const std::type_info& type) {
  std::string name = type.name();
  for (const char* kind : {"class ", "struct ", "enum "})
    if (name.rfind(kind, 0) == 0) return name.substr(std::char_traits<char>::length(kind));
  return name;
}

// Not asked of the MSVC ABI: a catch (...) names no type there.
const std::type_info* typeInFlight() { return nullptr; }

// [SECTION] Libraries

void* openLibrary(const fs::path& file) { return LoadLibraryW(file.wstring().c_str()); }

void* findSymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void closeLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

std::string libraryError() { return lastErrorText(); }

bool libraryMapped(const fs::path& file) { return GetModuleHandleW(file.wstring().c_str()) != nullptr; }

// The import table of the image as the loader mapped it: the module handle
// is its base address.
std::vector<std::string> importedLibraries(void* library) {
  std::vector<std::string> names;
  const auto* base = static_cast<const unsigned char*>(library);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return names;
  for (const auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d)
    names.emplace_back(reinterpret_cast<const char*>(base + d->Name));
  return names;
}

ImageFormat nativeImageFormat() { return ImageFormat::Pe; }

}  // namespace sandbox::platform
