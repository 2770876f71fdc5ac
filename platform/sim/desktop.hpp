#pragma once
// The stand-in desktop: one model of a Windows desktop that tests script and inspect. It records what the
// program did and answers as the test (or a scene file) tells it to.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"
#include "platform/sim/sound/audio.hpp"
#include "platform/sim/screen/automation.hpp"
#include "platform/sim/input/clipboard.hpp"
#include "platform/sim/errors.hpp"
#include "platform/sim/input/keyboard.hpp"
#include "platform/sim/sound/media.hpp"
#include "platform/sim/screen/messages.hpp"
#include "platform/sim/system/network.hpp"
#include "platform/sim/screen/ocr.hpp"
#include "platform/sim/screen/overlay.hpp"
#include "platform/sim/system/processes.hpp"
#include "platform/sim/system/registry.hpp"
#include "platform/sim/system/shell.hpp"
#include "platform/sim/system/single_instance.hpp"
#include "platform/sim/system/system_status.hpp"
#include "platform/sim/timeline.hpp"
#include "platform/sim/screen/screen.hpp"
#include "platform/sim/screen/windowing.hpp"

namespace ostrel::platform::sim {

class SimFolders : public Folders {
 public:
  // Profile: an explicit override, else platform::profile_from_environment(). Other folders lie below the profile
  // (LocalAppData as AppData/Local, Public as the PUBLIC variable or a "Public" folder beside the profile).
  std::optional<std::filesystem::path> known_folder(KnownFolder f) override;
  void set_profile(std::optional<std::filesystem::path> p);
  // Makes every known folder unresolvable, as a broken shell would.
  void set_unresolvable(bool v);

 private:
  std::mutex mu_;
  std::optional<std::filesystem::path> profile_;
  bool overridden_ = false;
  bool unresolvable_ = false;
};

class SimDisplay : public Display {
 public:
  bool set_per_monitor_dpi_awareness() override;
  int dpi_awareness_calls() const;
  bool dpi_aware() const;

 private:
  mutable std::mutex mu_;
  int calls_ = 0;
  bool aware_ = false;
};

class SimDialogs : public Dialogs {
 public:
  BoxAnswer show(const MessageBoxRequest& box) override;
  // Answers are taken in order; once they run out every box gets the default answer.
  void script(std::vector<BoxAnswer> answers);
  void set_default_answer(BoxAnswer a);
  // Runs on the showing thread while each later box is up, before it is answered (none: answered at once).
  void set_while_shown(std::function<void()> action);
  // While on, each later box stays up until the program withdraws it (answered No) or the switch goes off (then
  // answered as scripted).
  void set_held(bool on);
  // Boxes up right now.
  std::size_t up() const;
  std::vector<MessageBoxRequest> shown() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable held_cv_;
  bool held_ = false;
  std::size_t up_ = 0;
  std::function<void()> while_shown_;
  std::deque<BoxAnswer> answers_;
  BoxAnswer default_ = BoxAnswer::Ok;
  std::vector<MessageBoxRequest> shown_;
};

class SimRandom : public Random {
 public:
  bool fill(std::span<std::uint8_t> out) override;
  void set_failing(bool v) { failing_ = v; }

 private:
  bool failing_ = false;
};

// The whole stand-in desktop.
class Desktop {
 public:
  Desktop();
  std::shared_ptr<SimFolders> folders;
  std::shared_ptr<SimDisplay> display;
  std::shared_ptr<SimDialogs> dialogs;
  std::shared_ptr<SimRandom> random;
  // The window manager: the program's own windows, other programs' windows, the foreground, the mouse.
  std::shared_ptr<SimWindowing> windowing;
  std::shared_ptr<SimOcr> ocr;
  std::shared_ptr<SimMessages> messages;
  std::shared_ptr<SimErrorText> errors;
  std::shared_ptr<SimSingleInstance> single_instance;
  // The keyboard: hooks, registered hotkeys, keys pressed by the test or the timeline.
  std::shared_ptr<SimKeyboard> keyboard;
  // The mouse: SendInput, the cursor position, low-level mouse hooks, the user's and other programs' input.
  std::shared_ptr<SimMouse> mouse;
  // UI Automation: the elements at screen points.
  std::shared_ptr<SimAutomation> automation;
  // Microphone and speaker; the engine moves when a test steps it (in real time on the program's desktop).
  std::shared_ptr<SimAudio> audio;
  // The executables behind windows.
  std::shared_ptr<SimProcesses> processes;
  // Overlay surfaces, their text, and what each window was last shown.
  std::shared_ptr<SimOverlay> overlay;
  // Open requests and the Recycle Bin, with a folder of its own for recycled items.
  std::shared_ptr<SimShell> shell;
  // The clipboard: what is copied, and whether another program holds it open.
  std::shared_ptr<SimClipboard> clipboard;
  // The registry's keys and values.
  std::shared_ptr<SimRegistry> registry = std::make_shared<SimRegistry>();
  // The screen picture that captures copy, composed from the windows.
  std::shared_ptr<SimScreen> screen;
  // What the scene's user and hardware do over time; facilities add their actions in the constructor.
  std::shared_ptr<Timeline> timeline;
  // Power, memory, CPU times, the clock and time zone, the workstation lock.
  std::shared_ptr<SimSystemStatus> system_status;
  // Adapters, WLAN, and where the connectivity probe's public address goes.
  std::shared_ptr<SimNetwork> network;
  // The current media session's playback status, or a failing session manager.
  std::shared_ptr<SimMediaSessions> media = std::make_shared<SimMediaSessions>();

  // The clock (milliseconds) that CPU times and the tick count advance with, and that started programs' windows
  // wait for.
  void set_time_source(const std::function<std::int64_t()>& steady_ms);

  // The facility set that points at this desktop.
  std::shared_ptr<Platform> platform() const;
  // Applies a scene (see scene.md-style keys in apply_scene's implementation); throws on a malformed scene.
  void apply_scene(const nlohmann::json& scene);
};

// Installs a fresh desktop as the process-wide platform and returns it for scripting.
std::shared_ptr<Desktop> install_fresh();
// The environment variable naming a JSON scene file for the program's own start-up.
inline constexpr const char* kSceneEnv = "OSTREL_SIM_SCENE";
// A fresh desktop, with the scene named by OSTREL_SIM_SCENE applied when it is set. Returns the error text
// when the scene file cannot be read or is malformed.
std::shared_ptr<Desktop> install_from_env(std::string* error = nullptr);

}  // namespace ostrel::platform::sim
