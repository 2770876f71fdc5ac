// The Windows build installs the Windows API's facilities.
#include <windows.h>

#include <cstdio>

#include "platform/end_requests.hpp"
#include "platform/platform.hpp"
#include "platform/win32/factories.hpp"
#include "platform/win32/windows_version.hpp"

namespace ostrel::platform {

namespace {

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
  // Until the program says what its end does, Ctrl+C ends it at once with status 0.
  end_requests::install({}, std::chrono::milliseconds(0));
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
