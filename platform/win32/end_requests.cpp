// Ctrl+C, Ctrl+Break, a closed console, the user's log-off and the system's shutdown end the program with status 0.
// The console's default handling calls ExitProcess, which runs the C runtime's and every library's teardown
// (static destructors, the audio drivers' detach) on the console's thread while the hook, audio, window and runtime
// threads still run in them: the process then died of an access violation now and then, or did not end at all. The
// handler itself takes no lock another thread may hold (a thread in the middle of a write holds the C runtime's
// stream lock): the end runs on a thread of its own, and the process ends at its limit whatever that thread waits
// for. Windows ends a process a few seconds after a closed console or a session's end told it, so the limit
// stays well below that.
//
// A process that uses windows hears of a log-off or shutdown only through its top-level windows
// (WM_QUERYENDSESSION, WM_ENDSESSION), not through the console's handler: a hidden window of its own listens.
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

// Runs the end for its limit at most, then ends the process; never returns.
[[noreturn]] void end_now() {
  // A second request waits here for the first one's end: returning would let a closing console (or an ending
  // session) end the process before the first is through.
  if (g_ending.exchange(true)) {
    for (;;) ::Sleep(INFINITE);
  }
  if (auto* end = g_end.load(); end && *end) {
    if (HANDLE thread = ::CreateThread(nullptr, 0, &run_end, nullptr, 0, nullptr)) {
      ::WaitForSingleObject(thread, g_limit_ms.load());
    }
  }
  ::TerminateProcess(::GetCurrentProcess(), 0);
  for (;;) ::Sleep(INFINITE);
}

BOOL WINAPI end_on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      end_now();
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK session_window(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      // The program never holds up the end of a session.
      return TRUE;
    case WM_ENDSESSION:
      // Once every window has answered, Windows may end the process at any moment: the end runs before this
      // answer does.
      if (wparam) end_now();
      return 0;
    default:
      return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

DWORD WINAPI listen_for_session_end(void*) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = session_window;
  wc.hInstance = instance;
  wc.lpszClassName = L"TamrivoSessionEnd";
  if (!::RegisterClassExW(&wc)) return 0;
  // Top-level and never shown: a message-only window is not told of a session's end.
  HWND hwnd = ::CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, wc.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0,
                                nullptr, nullptr, instance, nullptr);
  if (!hwnd) return 0;
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
  return 0;
}

}  // namespace

void install(std::function<void()> end, std::chrono::milliseconds limit) {
  const bool has_end = static_cast<bool>(end);
  // The old function stays: a request may be running it.
  g_end.store(new std::function<void()>(std::move(end)));
  g_limit_ms.store(static_cast<DWORD>(limit.count()));
  static const bool registered = ::SetConsoleCtrlHandler(end_on_console_event, TRUE) != 0;
  (void)registered;
  // The window once there is an end to run: until then nothing of the program's needs ending.
  if (has_end) {
    static const bool listening = [] {
      HANDLE thread = ::CreateThread(nullptr, 0, &listen_for_session_end, nullptr, 0, nullptr);
      if (thread) ::CloseHandle(thread);
      return thread != nullptr;
    }();
    (void)listening;
  }
}

}  // namespace ostrel::platform::end_requests
