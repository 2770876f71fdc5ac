#pragma once
// The stand-in keyboard: a test or the scene's timeline presses keys. Each key event runs the installed
// low-level hooks on their own threads, inside those threads' message waits, and a registered combination's
// key-down posts WM_HOTKEY to the thread that registered it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/hotkeys.hpp"
#include "platform/input.hpp"
#include "platform/sim/screen/automation.hpp"
#include "platform/sim/input/clipboard.hpp"
#include "platform/sim/input/hook_chain.hpp"
#include "platform/sim/screen/messages.hpp"
#include "platform/sim/input/mouse.hpp"
#include "platform/sim/timeline.hpp"

namespace ostrel::platform::sim {

// A key with the modifiers held around it.
struct KeyStroke {
  std::uint32_t vk = 0;
  bool ctrl = false;      // left Ctrl goes down before the key and up after it
  bool shift = false;     // likewise left Shift
  bool injected = false;  // sent by a program, not typed
};

// One key event as the desktop delivered it.
struct KeyRecord {
  std::uint32_t vk = 0;
  std::uint32_t message = 0;  // kWmKeyDown, kWmKeyUp, kWmSysKeyDown or kWmSysKeyUp
  std::uint32_t flags = 0;
  int hooks_called = 0;
  bool reached_application = true;  // no hook swallowed it
  bool operator==(const KeyRecord&) const = default;
};

class SimKeyboard : public Input, public Hotkeys {
 public:
  explicit SimKeyboard(std::shared_ptr<SimMessages> queues);

  std::expected<HookHandle, std::uint32_t> install_keyboard_hook(KeyboardHookProc proc) override;
  // The stand-in is the end of the chain: it returns 0, which lets the key through.
  std::intptr_t call_next_hook(int code, std::uintptr_t message, const KeyboardEvent* key) override;
  bool unhook(HookHandle hook) override;
  // The mouse half of Input goes to the desktop's mouse.
  std::uint32_t send_input(std::span<const MouseInput> records) override;
  std::optional<ScreenPoint> cursor_pos() override;
  std::expected<HookHandle, std::uint32_t> install_mouse_hook(MouseHookProc proc) override;
  std::intptr_t call_next_mouse_hook(int code, std::uintptr_t message, const MouseEvent* event) override;
  void attach_mouse(std::shared_ptr<SimMouse> mouse);
  // Keyboard records: each passes the low-level hooks as injected input, then edits the focused element.
  std::uint32_t send_key_input(std::span<const KeyInput> records) override;
  std::uint32_t last_input_error() override;
  // Whether the key is held now (the user's presses and the program's injected keys alike).
  bool key_held(std::uint32_t vk) override;
  // A US English layout.
  std::int16_t vk_key_scan(char16_t c) override;
  // The element that typed keys edit and the clipboard that Ctrl+V pastes; set once, before the desktop is
  // installed.
  void attach_text_targets(std::shared_ptr<SimAutomation> automation, std::shared_ptr<SimClipboard> clipboard);
  // Each keyboard SendInput injects at most `n` records (none: all), as input blocked by an elevated window.
  void limit_key_injection(std::optional<std::size_t> n);
  // Every keyboard record injected, in order, and the number of keyboard SendInput calls.
  std::vector<KeyInput> key_inputs() const;
  std::size_t key_send_calls() const;
  // What Alt+Tab does on this desktop (the window manager brings the next window to the front).
  void on_alt_tab(std::function<void()> switcher);
  std::expected<void, std::uint32_t> register_hotkey(int id, std::uint32_t modifiers, std::uint32_t vk) override;

  // Presses the key (Ctrl and Shift first when asked and not held yet). Pressing a key that is held already is
  // the keyboard's auto-repeat. Returns once every hook has seen the key.
  void key_down(const KeyStroke& k);
  // Releases the key, then Shift and Ctrl when asked. A key that is not held is released all the same, as one
  // held since before the program started.
  void key_up(const KeyStroke& k);
  void key_tap(const KeyStroke& k);
  // Presses the key, repeats its key-down `repeats` times and releases it.
  void hold(const KeyStroke& k, int repeats);

  // While set, hooks are refused with this Win32 error code.
  void refuse_hooks(std::optional<std::uint32_t> error);
  // Another program holds the combination: registering it fails with ERROR_HOTKEY_ALREADY_REGISTERED.
  void take_hotkey(std::uint32_t modifiers, std::uint32_t vk);

  // Whether a low-level hook is installed, and the thread that owns the newest.
  bool hook_installed() const;
  std::optional<std::uint32_t> hook_thread() const;
  // Every key event so far, oldest first.
  std::vector<KeyRecord> keys() const;

  // Names as in the system's VK_ constants without the prefix ("RMENU", "F9"), and letters and digits.
  static std::optional<std::uint32_t> key_code(std::string_view name);
  // "Ctrl+Shift+T" as modifiers and virtual key.
  static std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_combination(std::string_view text);

  // The scene's "keyboard" key, and a check of the timeline's key entries (throws on a malformed one).
  void apply_scene(const nlohmann::json& scene);
  // The timeline's key actions and the keyboard_hook condition.
  void add_to(Timeline& timeline);

 private:
  struct Registration {
    int id;
    std::uint32_t modifiers;  // without kModNoRepeat
    bool repeat;
    std::uint32_t vk;
    std::uint32_t thread;
  };
  void deliver(std::uint32_t vk, bool down, bool injected, std::uintptr_t extra_info = 0);
  std::uint32_t held_modifiers_locked() const;
  bool held_locked(std::uint32_t vk) const { return pressed_.contains(vk); }

  std::shared_ptr<SimMessages> queues_;
  std::shared_ptr<SimMouse> mouse_;  // set once, before the desktop is installed
  std::shared_ptr<SimAutomation> automation_;  // likewise
  std::shared_ptr<SimClipboard> clipboard_;    // likewise
  void apply_to_focus(const KeyInput& record);
  std::optional<std::size_t> key_limit_;
  std::vector<KeyInput> key_inputs_;
  std::size_t key_send_calls_ = 0;
  HookChain<KeyboardHookProc> hooks_;
  std::mutex deliver_mu_;  // one key event at a time, hooks included
  mutable std::mutex mu_;
  std::vector<Registration> registrations_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> taken_;
  std::set<std::uint32_t> pressed_;
  std::vector<KeyRecord> keys_;
  std::function<void()> alt_tab_;
};

}  // namespace ostrel::platform::sim
