// The worker on Windows: started suspended into a job object that ends
// everything in it when the sandbox lets go of it, with the brief on a pipe
// at its stdin, its stderr a pipe, and the link and the answers pipe handles
// it inherits and is told of.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/spawn_windows.h"

namespace sandbox::platform {

namespace {

using win::kAnswersVariable;
using win::kLinkVariable;
// Room for a burst of records while the sandbox looks elsewhere.
constexpr DWORD kPipeBytes = 1u << 20;

// False when the reader is gone.
bool writeAll(HANDLE pipe, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 16));
    if (!WriteFile(pipe, bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0) return false;
    done += wrote;
  }
  return true;
}

// A pipe whose one end (`inherited`) the worker gets.
bool makePipe(HANDLE& read, HANDLE& write, bool childReads) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (!CreatePipe(&read, &write, &inherit, kPipeBytes)) return false;
  SetHandleInformation(childReads ? write : read, HANDLE_FLAG_INHERIT, 0);
  return true;
}

}  // namespace

struct Worker::Impl {
  HANDLE process = nullptr, job = nullptr, link = nullptr, errors = nullptr;
  HANDLE answers = nullptr;
  bool reaped = false;
  bool exited() const { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }
};

Worker::Worker(const std::vector<std::string>& args, const std::string& brief) : impl_(std::make_unique<Impl>()) {
  HANDLE briefRead = nullptr, briefWrite = nullptr, linkRead = nullptr, linkWrite = nullptr, errorRead = nullptr,
         errorWrite = nullptr, answerRead = nullptr, answerWrite = nullptr;
  if (!makePipe(briefRead, briefWrite, true) || !makePipe(linkRead, linkWrite, false) ||
      !makePipe(errorRead, errorWrite, false) || !makePipe(answerRead, answerWrite, true)) {
    const std::string why = win::lastErrorText();
    for (HANDLE h : {briefRead, briefWrite, linkRead, linkWrite, errorRead, errorWrite, answerRead, answerWrite})
      if (h) CloseHandle(h);
    throw Failure("cannot start the worker process", why);
  }
  impl_->job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (impl_->job) SetInformationJobObject(impl_->job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = briefRead;
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = errorWrite;
  const std::wstring exe = selfPath().wstring();
  std::wstring line = L"\"" + exe + L"\"";
  for (const auto& arg : args) win::appendQuoted(line, win::widen(arg));
  // The environment it starts with names the link; this process's own is
  // put back at once.
  SetEnvironmentVariableW(kLinkVariable, std::to_wstring(reinterpret_cast<std::uintptr_t>(linkWrite)).c_str());
  SetEnvironmentVariableW(kAnswersVariable, std::to_wstring(reinterpret_cast<std::uintptr_t>(answerRead)).c_str());
  PROCESS_INFORMATION pi{};
  const BOOL started =
      CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi);
  const std::string why = started ? std::string() : win::lastErrorText();
  SetEnvironmentVariableW(kLinkVariable, nullptr);
  SetEnvironmentVariableW(kAnswersVariable, nullptr);
  for (HANDLE h : {briefRead, linkWrite, errorWrite, answerRead}) CloseHandle(h);
  if (!started) {
    for (HANDLE h : {briefWrite, linkRead, errorRead, answerWrite}) CloseHandle(h);
    if (impl_->job) CloseHandle(impl_->job);
    throw Failure("cannot start the worker process", why);
  }
  if (impl_->job) AssignProcessToJobObject(impl_->job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  impl_->process = pi.hProcess;
  impl_->link = linkRead;
  impl_->errors = errorRead;
  writeAll(briefWrite, brief);  // the worker reads it whole before it writes
  // Its stdin ends with the brief: a module that reads it meets its end.
  CloseHandle(briefWrite);
  impl_->answers = answerWrite;
}

Worker::~Worker() {
  if (!impl_->reaped) end();
}

bool Worker::read(std::string& link, std::string& errors, int ms) {
  // Its end first, then what it wrote: everything written before it ended
  // is in the pipes by then.
  const bool ended = impl_->exited();
  win::drain(impl_->link, [&](std::string_view bytes) { link.append(bytes); });
  win::drain(impl_->errors, [&](std::string_view bytes) { errors.append(bytes); });
  if (ended) return false;
  DWORD waiting = 0, erring = 0;
  PeekNamedPipe(impl_->link, nullptr, 0, nullptr, &waiting, nullptr);
  PeekNamedPipe(impl_->errors, nullptr, 0, nullptr, &erring, nullptr);
  // An anonymous pipe cannot be waited on: its end can, with a short look.
  if (waiting == 0 && erring == 0) WaitForSingleObject(impl_->process, static_cast<DWORD>(ms < 10 ? ms : 10));
  return true;
}

bool Worker::endIfCutOff() {
  DWORD available = 0;
  if (impl_->exited() || PeekNamedPipe(impl_->link, nullptr, 0, nullptr, &available, nullptr) ||
      GetLastError() != ERROR_BROKEN_PIPE)
    return false;
  // A worker that dies (ended from outside too) closes its link a moment
  // before its end shows; one cut off waits to be ended.
  if (WaitForSingleObject(impl_->process, 200) == WAIT_OBJECT_0) return false;
  constexpr UINT kCutOff = 0xE0C0FFEEu;
  TerminateProcess(impl_->process, kCutOff);
  WaitForSingleObject(impl_->process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(impl_->process, &code);
  return code == kCutOff;
}

void Worker::answer(std::string_view bytes) {
  if (impl_->answers && !writeAll(impl_->answers, bytes)) {
    CloseHandle(impl_->answers);
    impl_->answers = nullptr;
  }
}

// No signal reaches another process here: the worker is ended at once, and
// the settings of its last finished command are kept.
bool Worker::passStop(int sig) {
  if (impl_->job) TerminateJobObject(impl_->job, static_cast<UINT>(128 + sig));
  TerminateProcess(impl_->process, static_cast<UINT>(128 + sig));
  return false;
}

ChildEnd Worker::end() {
  const bool running = !impl_->exited();
  if (running) TerminateProcess(impl_->process, 1);
  if (impl_->job) {
    TerminateJobObject(impl_->job, 1);  // whatever it started
    CloseHandle(impl_->job);
  }
  WaitForSingleObject(impl_->process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(impl_->process, &code);
  for (HANDLE h : {impl_->process, impl_->link, impl_->errors}) CloseHandle(h);
  if (impl_->answers) CloseHandle(impl_->answers);
  impl_->reaped = true;
  ChildEnd end;
  if (running) {
    end.how = ChildEnd::How::Stopped;
    return end;
  }
  end.code = code;
  end.how = win::howItEnded(code);
  return end;
}

namespace {

// A handle the sandbox handed the worker, as its variable names it, taken
// before the module loads (readBrief): not for the children the worker
// starts (a trial load) or the module's. Null when there is none.
HANDLE handedHandle(const wchar_t* variable) {
  wchar_t text[32] = {};
  if (GetEnvironmentVariableW(variable, text, 32) == 0) return nullptr;
  const auto value = static_cast<std::uintptr_t>(std::wcstoull(text, nullptr, 10));
  SetEnvironmentVariableW(variable, nullptr);
  const HANDLE h = reinterpret_cast<HANDLE>(value);
  SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  return h;
}

HANDLE answersHandle() {
  static const HANDLE answers = handedHandle(kAnswersVariable);
  return answers;
}

HANDLE linkHandle() {
  static const HANDLE link = handedHandle(kLinkVariable);
  return link;
}

}  // namespace

std::string readBrief(std::string_view last) {
  answersHandle();
  linkHandle();
  // Nothing follows the brief until the worker first speaks, so it ends
  // where a read ends.
  std::string brief;
  const std::string ending = "\n" + std::string(last);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
    brief.append(buf, got);
    if (brief.ends_with(ending) || brief == ending.substr(1)) break;
  }
  return brief;
}

bool awaitSupervisor(int ms) {
  // An anonymous pipe cannot be waited on with a bound: it is looked at.
  const HANDLE in = answersHandle();
  if (!in) return false;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(ms);
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available > 0) {
      char c = 0;
      DWORD got = 0;
      if (!ReadFile(in, &c, 1, &got, nullptr) || got == 0) return false;
      if (c == '\n') return true;
      continue;
    }
    if (GetTickCount64() >= deadline) return false;
    Sleep(1);
  }
}

void writeStderr(std::string_view bytes) { writeAll(GetStdHandle(STD_ERROR_HANDLE), bytes); }

bool startedAsWorker() {
  wchar_t text[32] = {};
  if (GetEnvironmentVariableW(kLinkVariable, text, 32) == 0) return false;
  const auto value = static_cast<std::uintptr_t>(std::wcstoull(text, nullptr, 10));
  return GetFileType(reinterpret_cast<HANDLE>(value)) == FILE_TYPE_PIPE;
}

LinkWrite writeToSupervisor(std::string_view bytes) {
  const HANDLE link = linkHandle();
  if (!link) return LinkWrite::Gone;
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    if (!WriteFile(link, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &wrote, nullptr) || wrote == 0)
      return LinkWrite::Gone;
    done += wrote;
  }
  return LinkWrite::Written;
}

}  // namespace sandbox::platform
