// The Windows build installs the Windows API's facilities.
#include <windows.h>

#include <mutex>
#include <thread>

#include "platform/platform.hpp"
#include "platform/win32/factories.hpp"

namespace ostrel::platform {

std::string install_default() {
  // The program writes UTF-8 to the console.
  SetConsoleOutputCP(CP_UTF8);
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
  // overlaps the start-up instead of falling into the first turn's world snapshot. The thread holds nothing of
  // ours and the process's end stops it.
  static std::once_flag asked;
  std::call_once(asked, [] { std::thread([] { ::GetSystemMetrics(SM_CXVIRTUALSCREEN); }).detach(); });
  // No scene file on Windows: the desktop is the real one.
  return {};
}

}  // namespace ostrel::platform
