#pragma once
// The desktop facilities the daemon calls. One set is installed per process at start-up (tests install a
// fresh stand-in desktop per test); nothing above this folder knows which implementation it talks to.
#include <memory>

#include "platform/audio.hpp"
#include "platform/automation.hpp"
#include "platform/clipboard.hpp"
#include "platform/dialogs.hpp"
#include "platform/display.hpp"
#include "platform/errors.hpp"
#include "platform/folders.hpp"
#include "platform/hotkeys.hpp"
#include "platform/input.hpp"
#include "platform/media.hpp"
#include "platform/messages.hpp"
#include "platform/network.hpp"
#include "platform/ocr.hpp"
#include "platform/overlay.hpp"
#include "platform/processes.hpp"
#include "platform/random.hpp"
#include "platform/registry.hpp"
#include "platform/screen_capture.hpp"
#include "platform/shell.hpp"
#include "platform/single_instance.hpp"
#include "platform/system_status.hpp"
#include "platform/windowing.hpp"

namespace ostrel::platform {

struct Platform {
  std::shared_ptr<Folders> folders;
  std::shared_ptr<Display> display;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<Random> random;
  // Facilities of later subsystems are added below, one member each.
  std::shared_ptr<Windowing> windowing;
  std::shared_ptr<Ocr> ocr;
  std::shared_ptr<Messages> messages;
  std::shared_ptr<ErrorText> errors;
  // The named mutex of the single daemon.
  std::shared_ptr<SingleInstance> single_instance;
  // Keyboard hook and registered hotkeys.
  std::shared_ptr<Input> input;
  std::shared_ptr<Hotkeys> hotkeys;
  // The microphone and speaker endpoints.
  std::shared_ptr<Audio> audio;
  // Who owns a window and which executable it runs.
  std::shared_ptr<Processes> processes;
  // Software-drawn overlay surfaces, their text and presentation.
  std::shared_ptr<Overlay> overlay;
  // Open with the associated application, the Recycle Bin.
  std::shared_ptr<Shell> shell;
  // The system clipboard.
  std::shared_ptr<Clipboard> clipboard;
  // The UI Automation client.
  std::shared_ptr<Automation> automation;
  // Power, memory, CPU times, clock and time zone, the workstation lock.
  std::shared_ptr<SystemStatus> system_status;
  // Adapters, WLAN, the connectivity probe.
  std::shared_ptr<Network> network;
  // The registry, read only.
  std::shared_ptr<Registry> registry;
  // Copies of screen areas.
  std::shared_ptr<ScreenCapture> screen_capture;
  // The system media transport controls' current session.
  std::shared_ptr<MediaSessions> media_sessions;
};

// The installed set; an empty set (every member null) before anything was installed.
std::shared_ptr<Platform> current();
void install(std::shared_ptr<Platform> p);

// Installs the desktop this build drives (the stand-in, in the state a scene file names, if any).
// Returns an error text when the scene could not be applied; the desktop is installed all the same.
std::string install_default();

// Shorthands for the members of the installed set.
inline std::shared_ptr<Folders> folders() { return current()->folders; }
inline std::shared_ptr<Dialogs> dialogs() { return current()->dialogs; }
inline std::shared_ptr<Display> display() { return current()->display; }
inline std::shared_ptr<Random> random() { return current()->random; }
inline std::shared_ptr<Windowing> windowing() { return current()->windowing; }
inline std::shared_ptr<Ocr> ocr() { return current()->ocr; }
inline std::shared_ptr<Messages> messages() { return current()->messages; }
inline std::shared_ptr<ErrorText> errors() { return current()->errors; }
inline std::shared_ptr<SingleInstance> single_instance() { return current()->single_instance; }
inline std::shared_ptr<Input> input() { return current()->input; }
inline std::shared_ptr<Hotkeys> hotkeys() { return current()->hotkeys; }
inline std::shared_ptr<Audio> audio() { return current()->audio; }
inline std::shared_ptr<Processes> processes() { return current()->processes; }
inline std::shared_ptr<Overlay> overlay() { return current()->overlay; }
inline std::shared_ptr<Shell> shell() { return current()->shell; }
inline std::shared_ptr<Clipboard> clipboard() { return current()->clipboard; }
inline std::shared_ptr<Automation> automation() { return current()->automation; }
inline std::shared_ptr<SystemStatus> system_status() { return current()->system_status; }
inline std::shared_ptr<Network> network() { return current()->network; }
inline std::shared_ptr<Registry> registry() { return current()->registry; }
inline std::shared_ptr<ScreenCapture> screen_capture() { return current()->screen_capture; }
inline std::shared_ptr<MediaSessions> media_sessions() { return current()->media_sessions; }

}  // namespace ostrel::platform
