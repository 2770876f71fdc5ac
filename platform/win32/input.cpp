// The keyboard and the pointer on the Windows API: SendInput, VkKeyScanW, GetCursorPos and the low-level hooks.
#include <windows.h>

#include <array>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/input.hpp"
#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {
namespace input_detail {
namespace {

// A HOOKPROC carries no context, so every installed hook gets a slot of its own and a trampoline that reads the
// procedure from that slot. Far more than the program installs (one keyboard hook, two mouse hooks).
constexpr std::size_t kHookSlots = 16;
// When every slot is taken by a live hook.
constexpr std::uint32_t kNoHookSlot = ERROR_NOT_ENOUGH_QUOTA;

template <class Proc>
struct HookSlot {
  // Read by the trampoline without the lock; written under it.
  std::atomic<Proc> proc{nullptr};
  HHOOK hook = nullptr;
  // The installing thread: the system drops its hooks when it ends, and the slot is taken back then.
  HANDLE thread = nullptr;
};

template <class Proc>
struct HookTable {
  std::mutex mu;
  std::array<HookSlot<Proc>, kHookSlots> slots;
};

struct KeyboardKind {
  using Proc = KeyboardHookProc;
  using Raw = KBDLLHOOKSTRUCT;
  static constexpr int kHookId = WH_KEYBOARD_LL;
  static HookTable<Proc>& table() {
    static auto& t = *new HookTable<Proc>;
    return t;
  }
  static KeyboardEvent event_of(const Raw& k) {
    return {k.vkCode, k.scanCode, k.flags, k.time, static_cast<std::uintptr_t>(k.dwExtraInfo)};
  }
};

struct MouseKind {
  using Proc = MouseHookProc;
  using Raw = MSLLHOOKSTRUCT;
  static constexpr int kHookId = WH_MOUSE_LL;
  static HookTable<Proc>& table() {
    static auto& t = *new HookTable<Proc>;
    return t;
  }
  static MouseEvent event_of(const Raw& m) {
    return {{m.pt.x, m.pt.y}, static_cast<std::uint32_t>(m.mouseData), m.flags, m.time,
            static_cast<std::uintptr_t>(m.dwExtraInfo)};
  }
};

template <class Kind, std::size_t N>
LRESULT CALLBACK trampoline(int code, WPARAM wparam, LPARAM lparam) {
  const auto proc = Kind::table().slots[N].proc.load(std::memory_order_acquire);
  // A call that races the unhook still hands the event on.
  if (proc == nullptr) return ::CallNextHookEx(nullptr, code, wparam, lparam);
  if (lparam == 0) return proc(code, static_cast<std::uintptr_t>(wparam), nullptr);
  const auto event = Kind::event_of(*reinterpret_cast<const typename Kind::Raw*>(lparam));
  return proc(code, static_cast<std::uintptr_t>(wparam), &event);
}

template <class Kind, std::size_t... I>
constexpr std::array<HOOKPROC, sizeof...(I)> trampolines_of(std::index_sequence<I...>) {
  return {&trampoline<Kind, I>...};
}

template <class Kind>
constexpr auto kTrampolines = trampolines_of<Kind>(std::make_index_sequence<kHookSlots>{});

// Frees a slot under the table's lock.
template <class Proc>
void clear_slot(HookSlot<Proc>& slot) {
  slot.proc.store(nullptr, std::memory_order_release);
  slot.hook = nullptr;
  if (slot.thread != nullptr) ::CloseHandle(slot.thread);
  slot.thread = nullptr;
}

// Both kinds name the program's module: a hook for every thread of the desktop may need it (ERROR_HOOK_NEEDS_HMOD
// where a system insists), and the trampolines live there.
template <class Kind>
std::expected<HookHandle, std::uint32_t> install_hook(typename Kind::Proc proc) {
  HINSTANCE module = ::GetModuleHandleW(nullptr);
  auto& table = Kind::table();
  std::lock_guard lock(table.mu);
  auto free_slot = [&]() -> std::size_t {
    for (std::size_t i = 0; i < kHookSlots; ++i)
      if (table.slots[i].hook == nullptr) return i;
    return kHookSlots;
  };
  std::size_t at = free_slot();
  if (at == kHookSlots) {
    // Hooks whose thread ended without unhooking: Windows drops them with the thread, Wine keeps them until
    // unhooked, so the slot's hook is removed before the trampoline serves another.
    for (auto& slot : table.slots) {
      if (slot.thread == nullptr || ::WaitForSingleObject(slot.thread, 0) != WAIT_OBJECT_0) continue;
      (void)::UnhookWindowsHookEx(slot.hook);
      clear_slot(slot);
    }
    at = free_slot();
    if (at == kHookSlots) return std::unexpected(kNoHookSlot);
  }
  auto& slot = table.slots[at];
  slot.proc.store(proc, std::memory_order_release);
  HHOOK hook = ::SetWindowsHookExW(Kind::kHookId, kTrampolines<Kind>[at], module, 0);
  if (hook == nullptr) {
    const DWORD error = ::GetLastError();
    slot.proc.store(nullptr, std::memory_order_release);
    return std::unexpected(static_cast<std::uint32_t>(error));
  }
  slot.hook = hook;
  slot.thread = ::OpenThread(SYNCHRONIZE, FALSE, ::GetCurrentThreadId());
  return reinterpret_cast<HookHandle>(hook);
}

template <class Kind>
bool forget_hook(HHOOK hook) {
  auto& table = Kind::table();
  std::lock_guard lock(table.mu);
  for (auto& slot : table.slots) {
    if (slot.hook == hook) {
      clear_slot(slot);
      return true;
    }
  }
  return false;
}

// The last error of the calling thread's last SendInput that fell short, read at once: anything called between
// the SendInput and the caller's question could overwrite the system's.
thread_local std::uint32_t t_last_input_error = 0;

std::uint32_t send(std::vector<INPUT>& inputs) {
  if (inputs.empty()) return 0;
  const UINT sent = ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  if (sent < inputs.size()) t_last_input_error = static_cast<std::uint32_t>(::GetLastError());
  return sent;
}

class Win32Input final : public Input {
 public:
  std::expected<HookHandle, std::uint32_t> install_keyboard_hook(KeyboardHookProc proc) override {
    return install_hook<KeyboardKind>(proc);
  }

  std::intptr_t call_next_hook(int code, std::uintptr_t message, const KeyboardEvent* key) override {
    if (key == nullptr) return ::CallNextHookEx(nullptr, code, static_cast<WPARAM>(message), 0);
    KBDLLHOOKSTRUCT k{key->vk_code, key->scan_code, key->flags, key->time, static_cast<ULONG_PTR>(key->extra_info)};
    return ::CallNextHookEx(nullptr, code, static_cast<WPARAM>(message), reinterpret_cast<LPARAM>(&k));
  }

  bool unhook(HookHandle hook) override {
    auto* h = reinterpret_cast<HHOOK>(hook);
    const bool removed = h != nullptr && ::UnhookWindowsHookEx(h) != FALSE;
    // A hook whose thread ended is gone already; its slot is freed all the same.
    if (!forget_hook<KeyboardKind>(h)) (void)forget_hook<MouseKind>(h);
    return removed;
  }

  std::uint32_t send_key_input(std::span<const KeyInput> records) override {
    std::vector<INPUT> inputs(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const KeyInput& r = records[i];
      KEYBDINPUT ki{r.vk, r.scan, r.flags, r.time, static_cast<ULONG_PTR>(r.extra_info)};
      // Applications that read scan codes get the key's own; without the extended flag an arrow, Home or Insert
      // would reach them as its twin on the numeric keypad, and the Windows key or right Ctrl as nothing they know.
      if ((r.flags & (KEYEVENTF_UNICODE | KEYEVENTF_SCANCODE)) == 0) {
        if (is_extended_key(r.vk)) ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
        if (ki.wScan == 0) ki.wScan = static_cast<WORD>(::MapVirtualKeyW(r.vk, MAPVK_VK_TO_VSC));
      }
      inputs[i].type = INPUT_KEYBOARD;
      inputs[i].ki = ki;
    }
    return send(inputs);
  }

  bool key_held(std::uint32_t vk) override { return (::GetAsyncKeyState(static_cast<int>(vk)) & 0x8000) != 0; }

  std::uint32_t last_input_error() override { return t_last_input_error; }

  std::int16_t vk_key_scan(char16_t c) override { return ::VkKeyScanW(static_cast<WCHAR>(c)); }

  std::uint32_t send_input(std::span<const MouseInput> records) override {
    std::vector<INPUT> inputs(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      inputs[i].type = INPUT_MOUSE;
      inputs[i].mi = MOUSEINPUT{records[i].dx, records[i].dy, static_cast<DWORD>(records[i].mouse_data),
                                records[i].flags, records[i].time, static_cast<ULONG_PTR>(records[i].extra_info)};
    }
    return send(inputs);
  }

  std::optional<ScreenPoint> cursor_pos() override {
    POINT p{};
    if (!::GetCursorPos(&p)) return std::nullopt;
    return ScreenPoint{p.x, p.y};
  }

  std::expected<HookHandle, std::uint32_t> install_mouse_hook(MouseHookProc proc) override {
    return install_hook<MouseKind>(proc);
  }

  std::intptr_t call_next_mouse_hook(int code, std::uintptr_t message, const MouseEvent* event) override {
    if (event == nullptr) return ::CallNextHookEx(nullptr, code, static_cast<WPARAM>(message), 0);
    MSLLHOOKSTRUCT m{{event->pt.x, event->pt.y}, static_cast<DWORD>(event->mouse_data), event->flags, event->time,
                     static_cast<ULONG_PTR>(event->extra_info)};
    return ::CallNextHookEx(nullptr, code, static_cast<WPARAM>(message), reinterpret_cast<LPARAM>(&m));
  }
};

}  // namespace
}  // namespace input_detail

std::shared_ptr<Input> make_input() { return std::make_shared<input_detail::Win32Input>(); }

}  // namespace ostrel::platform::win32
