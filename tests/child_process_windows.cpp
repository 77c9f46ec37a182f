// run() on Windows (child_process.h): the program's standard streams are
// files of the test's scratch folder, its command line quoted as the C
// runtime splits it.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>

#include "child_process.h"

namespace harness {
namespace {

// One argument as CommandLineToArgvW and the C runtime read it back.
std::string quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  return out + "\"";
}

HANDLE inheritable(const std::string& file, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileA(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Sets the variables for the child and puts the old values back after.
class AddedEnvironment {
 public:
  explicit AddedEnvironment(const std::vector<std::string>& env) {
    for (const auto& v : env) {
      const std::string name = v.substr(0, v.find('='));
      char old[32768];
      const DWORD n = GetEnvironmentVariableA(name.c_str(), old, sizeof old);
      saved_.push_back({name, n > 0 && n < sizeof old ? std::optional<std::string>(old) : std::nullopt});
      SetEnvironmentVariableA(name.c_str(), v.substr(name.size() + 1).c_str());
    }
  }
  ~AddedEnvironment() {
    for (const auto& [name, value] : saved_) SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
  }
  AddedEnvironment(const AddedEnvironment&) = delete;
  AddedEnvironment& operator=(const AddedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

Result run(std::vector<std::string> argv, const std::string& input, const std::vector<std::string>& env,
           int boundSeconds) {
  const std::string base = testing::TempDir() + "run_" + std::to_string(GetCurrentProcessId());
  spit(base + ".in", input);
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + quoted(a);
  HANDLE in = inheritable(base + ".in", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = inheritable(base + ".out", GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = inheritable(base + ".err", GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOA start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = in;
  start.hStdOutput = out;
  start.hStdError = err;
  PROCESS_INFORMATION child{};
  BOOL started = FALSE;
  {
    AddedEnvironment added(env);
    started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child);
  }
  for (HANDLE h : {in, out, err}) CloseHandle(h);
  Result r;
  if (!started) {
    ADD_FAILURE() << "cannot start " << line << ": error " << GetLastError();
    return r;
  }
  if (WaitForSingleObject(child.hProcess, static_cast<DWORD>(boundSeconds) * 1000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << argv.front() << " did not end within " << boundSeconds << " s";
    TerminateProcess(child.hProcess, 1);
    WaitForSingleObject(child.hProcess, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  r.status = static_cast<int>(code);
  r.out = slurp(base + ".out");
  r.err = slurp(base + ".err");
  return r;
}

}  // namespace harness
#endif
