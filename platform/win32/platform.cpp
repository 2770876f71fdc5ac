// The Windows build installs the Windows API's facilities.
#include <windows.h>

#include <cstdio>

#include "platform/platform.hpp"
#include "platform/win32/factories.hpp"
#include "platform/win32/windows_version.hpp"

namespace ostrel::platform {

namespace {

// Ctrl+C, Ctrl+Break and a closed console end the program at once, with status 0. The console's default
// handling calls ExitProcess, which runs the C runtime's and every library's teardown (static destructors, the
// audio drivers' detach) on the console's thread while the hook, audio, window and runtime threads still run
// in them: the process then died of an access violation now and then, or did not end at all.
BOOL WINAPI end_on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  std::fflush(stdout);
  std::fflush(stderr);
  ::TerminateProcess(::GetCurrentProcess(), 0);
  return TRUE;
}

// The thread that asks the first question about the screens. The program's end waits for it, a while at most:
// ExitProcess ends the threads still running wherever they are, and one ended inside the window manager's code
// (under Wine, inside the X library, in the middle of an allocation) holds a lock that the rest of the exit then
// waits for. Wine kills such a process half a second later, so a program that had done all it should ended as
// killed now and then.
class ScreensQuestion {
 public:
  ScreensQuestion() : thread_(::CreateThread(nullptr, 0, &ask, nullptr, 0, nullptr)) {}
  ScreensQuestion(const ScreensQuestion&) = delete;
  ScreensQuestion& operator=(const ScreensQuestion&) = delete;
  ~ScreensQuestion() {
    if (!thread_) return;
    ::WaitForSingleObject(thread_, kEndWaitMs);
    ::CloseHandle(thread_);
  }

 private:
  // Long enough for Wine to start its desktop on a loaded machine; a desktop that never answers does not keep the
  // program from ending.
  static constexpr DWORD kEndWaitMs = 10'000;
  static DWORD WINAPI ask(void*) {
    ::GetSystemMetrics(SM_CXVIRTUALSCREEN);
    return 0;
  }
  HANDLE thread_;
};

}  // namespace

std::string install_default() {
  // The program writes UTF-8 to the console.
  SetConsoleOutputCP(CP_UTF8);
  if (auto refusal = win32::too_old_message(win32::running_windows_version(), win32::running_under_wine())) {
    std::fprintf(stderr, "[Tamrivo] %s\n", refusal->c_str());
    std::fflush(stderr);
    ::ExitProcess(1);
  }
  ::SetConsoleCtrlHandler(end_on_console_event, TRUE);
  auto p = std::make_shared<Platform>();
  p->folders = win32::make_folders();
  p->display = win32::make_display();
  p->dialogs = win32::make_dialogs();
  p->random = win32::make_random();
  p->windowing = win32::make_windowing();
  p->ocr = win32::make_ocr();
  p->messages = win32::make_messages();
  p->errors = win32::make_errors();
  p->single_instance = win32::make_single_instance();
  p->input = win32::make_input();
  p->hotkeys = win32::make_hotkeys();
  p->audio = win32::make_audio();
  p->processes = win32::make_processes();
  p->overlay = win32::make_overlay();
  p->shell = win32::make_shell();
  p->clipboard = win32::make_clipboard();
  p->automation = win32::make_automation();
  p->system_status = win32::make_system_status();
  p->network = win32::make_network();
  p->registry = win32::make_registry();
  p->screen_capture = win32::make_screen_capture();
  p->media_sessions = win32::make_media_sessions();
  install(std::move(p));
  // The first question about the screens waits for the desktop to be ready: under Wine that starts Wine's own
  // desktop process when none runs, which takes about half a second. Asked here, off the main thread, that wait
  // overlaps the start-up instead of falling into the first turn's world snapshot.
  static ScreensQuestion asked;
  // No scene file on Windows: the desktop is the real one.
  return {};
}

}  // namespace ostrel::platform
