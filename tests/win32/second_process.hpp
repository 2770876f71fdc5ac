#pragma once
// The test program started a second time in a role: "<exe> --ostrel-role=NAME ARG...". A role runs from a
// static initialiser of the file that owns it and ends the process before the tests' main ever runs.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::testing::win32 {

// The role and its arguments when this process was started as a second process.
inline std::optional<std::vector<std::wstring>> role_arguments(const std::wstring& role) {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return std::nullopt;
  const std::wstring flag = L"--ostrel-role=" + role;
  std::optional<std::vector<std::wstring>> out;
  if (argc >= 2 && std::wstring_view(argv[1]) == flag) {
    out.emplace();
    for (int i = 2; i < argc; ++i) out->emplace_back(argv[i]);
  }
  ::LocalFree(argv);
  return out;
}

inline std::wstring own_executable() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// A name no other test run uses, for mutexes and events.
inline std::wstring unique_name(const std::wstring& stem) {
  static LONG counter = 0;
  return stem + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(::InterlockedIncrement(&counter)) + L"-" + std::to_wstring(::GetTickCount64());
}

// A second process in a role, with an event it sets once ready and one that lets it end. Ended on drop.
class SecondProcess {
 public:
  SecondProcess(const std::wstring& role, std::vector<std::wstring> args) {
    const std::wstring ready = unique_name(L"Local\\ostrel-test-ready");
    const std::wstring release = unique_name(L"Local\\ostrel-test-release");
    ready_ = ::CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
    release_ = ::CreateEventW(nullptr, TRUE, FALSE, release.c_str());
    std::wstring command = L"\"" + own_executable() + L"\" --ostrel-role=" + role + L" " + ready + L" " + release;
    for (const auto& a : args) command += L" \"" + a + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
      process_ = info.hProcess;
      id_ = info.dwProcessId;
      ::CloseHandle(info.hThread);
    }
  }
  ~SecondProcess() {
    if (process_ != nullptr) {
      end();
      if (::WaitForSingleObject(process_, 60'000) != WAIT_OBJECT_0) ::TerminateProcess(process_, 1);
      ::CloseHandle(process_);
    }
    if (ready_ != nullptr) ::CloseHandle(ready_);
    if (release_ != nullptr) ::CloseHandle(release_);
  }
  SecondProcess(const SecondProcess&) = delete;
  SecondProcess& operator=(const SecondProcess&) = delete;

  bool started() const { return process_ != nullptr; }
  DWORD id() const { return id_; }
  // Whether the process reached its ready point; a loaded machine gets a generous minute.
  bool wait_ready() const {
    HANDLE both[2] = {ready_, process_};
    return ::WaitForMultipleObjects(2, both, FALSE, 60'000) == WAIT_OBJECT_0;
  }
  void end() { ::SetEvent(release_); }
  // The exit code once it ended within a minute.
  std::optional<DWORD> wait_exit() {
    end();
    if (::WaitForSingleObject(process_, 60'000) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  HANDLE process_ = nullptr;
  DWORD id_ = 0;
  HANDLE ready_ = nullptr;
  HANDLE release_ = nullptr;
};

// In the second process: the events named by the first two arguments.
inline void signal_ready(const std::vector<std::wstring>& args) {
  if (args.empty()) return;
  HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, args[0].c_str());
  if (ready != nullptr) {
    ::SetEvent(ready);
    ::CloseHandle(ready);
  }
}
inline void wait_release(const std::vector<std::wstring>& args) {
  if (args.size() < 2) return;
  HANDLE release = ::OpenEventW(SYNCHRONIZE, FALSE, args[1].c_str());
  if (release == nullptr) return;
  // Bounded: an abandoned second process still ends.
  ::WaitForSingleObject(release, 5 * 60'000);
  ::CloseHandle(release);
}

// In a role started by run_role_in_wine_process: hands `answer` back (the file its second argument names) and
// tells the first process (the event its first names); the process ends.
[[noreturn]] inline void answer_role(const std::vector<std::wstring>& args, const std::string& answer) {
  if (args.size() >= 2) {
    HANDLE out = ::CreateFileW(args[1].c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    ::WriteFile(out, answer.data(), static_cast<DWORD>(answer.size()), &written, nullptr);
    ::CloseHandle(out);
  }
  signal_ready(args);
  ::ExitProcess(0);
}

// Under Wine: this test program in `role` as a Wine process of its own, started by env(1) with `assignment`
// ("NAME=value") added to its Unix environment, which is what Wine's drivers read and what its Windows
// environment starts from. The role gets an event, a file for its answer (answer_role), then `args`. The answer,
// once given within two minutes; otherwise why there is none. Nothing at all when not under Wine (no WINELOADER).
inline std::optional<std::expected<std::string, std::string>> run_role_in_wine_process(
    const std::wstring& assignment, const std::wstring& role, const std::vector<std::wstring>& args = {}) {
  wchar_t loader[MAX_PATH + 1] = {};
  const DWORD n = ::GetEnvironmentVariableW(L"WINELOADER", loader, MAX_PATH);
  if (n == 0 || n > MAX_PATH) return std::nullopt;
  const std::wstring ready_name = unique_name(L"Local\\ostrel-test-role-ready");
  HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
  if (ready == nullptr) return std::unexpected("no event, error " + std::to_string(::GetLastError()));
  wchar_t temp[MAX_PATH + 1] = {};
  ::GetTempPathW(MAX_PATH, temp);
  const std::wstring answer_file = std::wstring(temp) + unique_name(L"ostrel-role") + L".txt";
  std::wstring command = L"env \"" + assignment + L"\" \"" + loader + L"\" \"" + own_executable() + L"\" --ostrel-role=" +
                         role + L" " + ready_name + L" \"" + answer_file + L"\"";
  for (const auto& a : args) command += L" \"" + a + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // A Unix program: Wine starts it without a process handle, so the event tells when it is done.
  if (!::CreateProcessW(L"Z:\\usr\\bin\\env", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
    const DWORD e = ::GetLastError();
    ::CloseHandle(ready);
    return std::unexpected("env(1) did not start, error " + std::to_string(e));
  }
  if (info.hProcess) ::CloseHandle(info.hProcess);
  if (info.hThread) ::CloseHandle(info.hThread);
  const DWORD w = ::WaitForSingleObject(ready, 120'000);
  ::CloseHandle(ready);
  if (w != WAIT_OBJECT_0) return std::unexpected(std::string("the role did not answer within two minutes"));
  std::string answer(4096, '\0');
  HANDLE in = ::CreateFileW(answer_file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return std::unexpected(std::string("the role left no answer"));
  DWORD got = 0;
  ::ReadFile(in, answer.data(), static_cast<DWORD>(answer.size()), &got, nullptr);
  ::CloseHandle(in);
  ::DeleteFileW(answer_file.c_str());
  answer.resize(got);
  return answer;
}

}  // namespace ostrel::testing::win32
