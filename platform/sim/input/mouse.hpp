#pragma once
// The stand-in mouse: SendInput, GetCursorPos and the low-level mouse hooks. Every mouse event (the user's
// moves and clicks through SimWindowing or here, another program's injected input, the program's own SendInput)
// runs the installed hooks on their own threads, inside those threads' message waits, newest hook first.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/input.hpp"
#include "platform/sim/input/hook_chain.hpp"
#include "platform/sim/screen/messages.hpp"
#include "platform/sim/timeline.hpp"
#include "platform/sim/screen/windowing.hpp"

namespace ostrel::platform::sim {

enum class SimButton { Left, Right, Middle };

// Who sent a mouse event: the user's hand (not injected), or a program's SendInput with its extra information.
struct MouseSource {
  bool injected = false;
  std::uintptr_t extra_info = 0;
};

// One mouse event as the hooks were offered it.
struct MouseRecord {
  std::uint32_t message = 0;
  ScreenPoint pt;
  std::uint32_t mouse_data = 0;
  std::uint32_t flags = 0;
  std::uintptr_t extra_info = 0;
  int hooks_called = 0;
  bool operator==(const MouseRecord&) const = default;
};

class SimMouse {
 public:
  SimMouse(std::shared_ptr<SimMessages> queues, std::shared_ptr<SimWindowing> windowing);

  // --- what the program calls (through SimKeyboard, the desktop's Input) ---
  std::expected<HookHandle, std::uint32_t> install_hook(MouseHookProc proc);
  // The stand-in is the end of the chain: 0.
  std::intptr_t call_next(int code, std::uintptr_t message, const MouseEvent* event);
  bool unhook(HookHandle hook);
  // Injects the records in order (at most the scripted limit) and answers how many it injected. An absolute
  // move maps 0..65535 onto the virtual screen; a relative one moves by dx, dy; either way the pointer stays on
  // a monitor, as the system keeps it (SimWindowing::on_a_monitor); button and wheel records act where the
  // pointer is. The left button and moves reach the windows as the user's would.
  std::uint32_t send_input(std::span<const MouseInput> records);
  std::optional<ScreenPoint> cursor_pos();

  // --- what a test or the timeline does ---
  // Moves, presses, releases or clicks as the user (default source) or as another program that injects.
  void move(Point to, MouseSource source = {});
  void press(SimButton button, Point at, MouseSource source = {});
  void release(SimButton button, Point at, MouseSource source = {});
  void click(SimButton button, Point at, MouseSource source = {});
  // Each SendInput call injects at most `n` records (none: all), as when an elevated window blocks input.
  void limit_injection(std::optional<std::uint32_t> n);
  // While set, GetCursorPos fails.
  void refuse_cursor_pos(bool refuse);
  // While set, mouse hooks are refused with this Win32 error code.
  void refuse_hooks(std::optional<std::uint32_t> error);
  // While held, installing a mouse hook waits until released; `installs_waiting()` counts the waiting ones.
  void hold_hook_installs(bool on);
  std::size_t installs_waiting() const;

  // The records SendInput injected, oldest first, and the number of SendInput calls.
  std::vector<MouseInput> injected() const;
  std::size_t send_calls() const;
  // Every mouse event offered to the hooks, oldest first.
  std::vector<MouseRecord> events() const;
  // The live hooks' threads, newest first.
  std::vector<std::uint32_t> hook_threads() const;

  // Called by SimWindowing for each of its mouse events (source: the thread's current one).
  void deliver(std::uint32_t message, Point at, std::uint32_t mouse_data = 0);

  // The scene's "mouse" key; the timeline's "mouse_move" and "mouse_click" actions and the "mouse_hook" condition.
  void apply_scene(const nlohmann::json& scene);
  void add_to(Timeline& timeline);

 private:
  void apply(const MouseInput& record);

  std::shared_ptr<SimWindowing> windowing_;
  HookChain<MouseHookProc> hooks_;
  std::mutex deliver_mu_;  // one mouse event at a time, hooks included
  mutable std::mutex mu_;
  std::optional<std::uint32_t> limit_;
  std::condition_variable installs_released_;
  bool hold_installs_ = false;
  std::size_t installs_waiting_ = 0;
  bool refuse_cursor_ = false;
  std::vector<MouseInput> injected_;
  std::size_t send_calls_ = 0;
  std::vector<MouseRecord> events_;
};

}  // namespace ostrel::platform::sim
