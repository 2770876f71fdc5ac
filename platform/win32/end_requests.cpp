// Ctrl+C, Ctrl+Break and a closed console end the program with status 0. The console's default handling calls
// ExitProcess, which runs the C runtime's and every library's teardown (static destructors, the audio drivers'
// detach) on the console's thread while the hook, audio, window and runtime threads still run in them: the
// process then died of an access violation now and then, or did not end at all. The handler itself takes no lock
// another thread may hold (a thread in the middle of a write holds the C runtime's stream lock): the end runs on
// a thread of its own, and the process ends at its limit whatever that thread waits for.
#include <windows.h>

#include <atomic>

#include "platform/end_requests.hpp"

namespace ostrel::platform::end_requests {

namespace {

std::atomic<std::function<void()>*> g_end{nullptr};
std::atomic<DWORD> g_limit_ms{0};
std::atomic<bool> g_ending{false};

DWORD WINAPI run_end(void*) {
  if (auto* end = g_end.load(); end && *end) (*end)();
  return 0;
}

BOOL WINAPI end_on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  // A second request waits here for the first one's end: returning would let a closing console end the process
  // before the first is through.
  if (g_ending.exchange(true)) {
    ::Sleep(INFINITE);
    return TRUE;
  }
  if (auto* end = g_end.load(); end && *end) {
    if (HANDLE thread = ::CreateThread(nullptr, 0, &run_end, nullptr, 0, nullptr)) {
      ::WaitForSingleObject(thread, g_limit_ms.load());
    }
  }
  ::TerminateProcess(::GetCurrentProcess(), 0);
  return TRUE;
}

}  // namespace

void install(std::function<void()> end, std::chrono::milliseconds limit) {
  // The old function stays: a request may be running it.
  g_end.store(new std::function<void()>(std::move(end)));
  g_limit_ms.store(static_cast<DWORD>(limit.count()));
  static const bool registered = ::SetConsoleCtrlHandler(end_on_console_event, TRUE) != 0;
  (void)registered;
}

}  // namespace ostrel::platform::end_requests
