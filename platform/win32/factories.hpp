#pragma once
// The Windows API's facilities, one factory per member of platform::Platform (make_ + the member's name);
// install_default puts what they make into the installed set.
#include <memory>

#include "platform/platform.hpp"

namespace ostrel::platform::win32 {

std::shared_ptr<Folders> make_folders();
std::shared_ptr<Display> make_display();
std::shared_ptr<Dialogs> make_dialogs();
std::shared_ptr<Random> make_random();
std::shared_ptr<Windowing> make_windowing();
std::shared_ptr<Ocr> make_ocr();
std::shared_ptr<Messages> make_messages();
std::shared_ptr<ErrorText> make_errors();
std::shared_ptr<SingleInstance> make_single_instance();
std::shared_ptr<Input> make_input();
std::shared_ptr<Hotkeys> make_hotkeys();
std::shared_ptr<Audio> make_audio();
std::shared_ptr<Processes> make_processes();
std::shared_ptr<Overlay> make_overlay();
std::shared_ptr<Shell> make_shell();
std::shared_ptr<Clipboard> make_clipboard();
std::shared_ptr<Automation> make_automation();
std::shared_ptr<SystemStatus> make_system_status();
std::shared_ptr<Network> make_network();
std::shared_ptr<Registry> make_registry();
std::shared_ptr<ScreenCapture> make_screen_capture();
std::shared_ptr<MediaSessions> make_media_sessions();

}  // namespace ostrel::platform::win32
