// The desktop's geometry, other programs' windows, the foreground and its change hook on the Windows API.
#include <windows.h>
#include <dwmapi.h>
#include <shellscalingapi.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <mutex>

#include "platform/win32/factories.hpp"
#include "platform/win32/utf.hpp"
#include "platform/win32/windowing.hpp"

namespace ostrel::platform::win32 {

namespace winman {
namespace {

HWND to_hwnd(std::uint64_t hwnd) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(hwnd)); }
std::uint64_t from_handle(const void* h) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h)); }
HMONITOR to_hmonitor(std::uint64_t monitor) {
  return reinterpret_cast<HMONITOR>(static_cast<std::uintptr_t>(monitor));
}
Rect to_rect(const RECT& r) { return Rect{r.left, r.top, r.right, r.bottom}; }

// The enumerations report a callback's early stop as a failure; the interface does not.
struct MonitorWalk {
  MonitorEnumProc proc;
  std::intptr_t data;
  bool stopped = false;
};

BOOL CALLBACK each_monitor(HMONITOR monitor, HDC, LPRECT rect, LPARAM param) {
  auto* walk = reinterpret_cast<MonitorWalk*>(param);
  const Rect r = rect != nullptr ? to_rect(*rect) : Rect{};
  if (walk->proc(from_handle(monitor), r, walk->data)) return TRUE;
  walk->stopped = true;
  return FALSE;
}

struct WindowWalk {
  WindowEnumProc proc;
  std::intptr_t data;
  bool stopped = false;
};

BOOL CALLBACK each_window(HWND hwnd, LPARAM param) {
  auto* walk = reinterpret_cast<WindowWalk*>(param);
  if (walk->proc(from_handle(hwnd), walk->data)) return TRUE;
  walk->stopped = true;
  return FALSE;
}

// WINEVENTPROC is a plain function: the hooks' callbacks are found by their handle. The table outlives every
// hook thread.
struct HookTable {
  std::mutex mu;
  std::map<HWINEVENTHOOK, std::shared_ptr<const WinEventProc>> procs;
};
HookTable& hook_table() {
  static auto* table = new HookTable;
  return *table;
}

void CALLBACK win_event_trampoline(HWINEVENTHOOK hook, DWORD event, HWND hwnd, LONG object_id, LONG child_id,
                                   DWORD thread_id, DWORD time_ms) {
  std::shared_ptr<const WinEventProc> proc;
  {
    auto& table = hook_table();
    std::lock_guard lock(table.mu);
    // An event queued before its hook went, or before the table learnt of it, has nobody to go to.
    auto it = table.procs.find(hook);
    if (it == table.procs.end()) return;
    proc = it->second;
  }
  // The callback runs outside the lock: it may unhook. Nothing may unwind through the system's frames.
  try {
    (*proc)(from_handle(hook), event, from_handle(hwnd), object_id, child_id, thread_id, time_ms);
  } catch (...) {
  }
}

}  // namespace
}  // namespace winman

VirtualScreen Win32Windowing::virtual_screen() {
  return VirtualScreen{::GetSystemMetrics(SM_XVIRTUALSCREEN), ::GetSystemMetrics(SM_YVIRTUALSCREEN),
                       ::GetSystemMetrics(SM_CXVIRTUALSCREEN), ::GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

std::optional<Rect> Win32Windowing::window_rect(std::uint64_t hwnd) {
  RECT r{};
  if (!::GetWindowRect(winman::to_hwnd(hwnd), &r)) return std::nullopt;
  return winman::to_rect(r);
}

std::uint64_t Win32Windowing::monitor_from_point(std::int32_t x, std::int32_t y) {
  return winman::from_handle(::MonitorFromPoint(POINT{x, y}, MONITOR_DEFAULTTONEAREST));
}

bool Win32Windowing::enum_display_monitors(MonitorEnumProc proc, std::intptr_t data) {
  if (proc == nullptr) return false;
  winman::MonitorWalk walk{proc, data};
  const BOOL done = ::EnumDisplayMonitors(nullptr, nullptr, &winman::each_monitor, reinterpret_cast<LPARAM>(&walk));
  return done != FALSE || walk.stopped;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> Win32Windowing::effective_dpi(std::uint64_t monitor) {
  UINT x = 0;
  UINT y = 0;
  if (FAILED(::GetDpiForMonitor(winman::to_hmonitor(monitor), MDT_EFFECTIVE_DPI, &x, &y))) return std::nullopt;
  return std::pair<std::uint32_t, std::uint32_t>{x, y};
}

std::optional<Rect> Win32Windowing::work_area() {
  RECT r{};
  if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0)) return std::nullopt;
  return winman::to_rect(r);
}

ScreenSize Win32Windowing::primary_size() {
  return ScreenSize{::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
}

std::optional<std::string> Win32Windowing::class_name(std::uint64_t hwnd, std::size_t max_units) {
  if (max_units == 0) return std::nullopt;
  std::wstring units(std::min<std::size_t>(max_units, INT_MAX), L'\0');
  const int n = ::GetClassNameW(winman::to_hwnd(hwnd), units.data(), static_cast<int>(units.size()));
  if (n <= 0) return std::nullopt;
  units.resize(static_cast<std::size_t>(n));
  return win32::narrow(units, win32::Utf::Lossy);
}

std::uint32_t Win32Windowing::ex_style(std::uint64_t hwnd) {
  return static_cast<std::uint32_t>(::GetWindowLongW(winman::to_hwnd(hwnd), GWL_EXSTYLE));
}

bool Win32Windowing::is_iconic(std::uint64_t hwnd) { return ::IsIconic(winman::to_hwnd(hwnd)) != FALSE; }

bool Win32Windowing::enum_windows(WindowEnumProc proc, std::intptr_t data) {
  if (proc == nullptr) return false;
  winman::WindowWalk walk{proc, data};
  return ::EnumWindows(&winman::each_window, reinterpret_cast<LPARAM>(&walk)) || walk.stopped;
}

std::uint64_t Win32Windowing::foreground_window() { return winman::from_handle(::GetForegroundWindow()); }

std::uint32_t Win32Windowing::window_process_id(std::uint64_t hwnd) {
  DWORD process = 0;
  if (::GetWindowThreadProcessId(winman::to_hwnd(hwnd), &process) == 0) return 0;
  return process;
}

std::uint64_t Win32Windowing::set_win_event_hook(std::uint32_t event_min, std::uint32_t event_max, WinEventProc proc,
                                                 std::uint32_t flags) {
  if (!proc) return 0;
  auto shared = std::make_shared<const WinEventProc>(std::move(proc));
  // Out of context, the system calls back on this thread and only while it waits for messages, so the table
  // learns of the hook before any event can look for it.
  HWINEVENTHOOK hook = ::SetWinEventHook(event_min, event_max, nullptr, &winman::win_event_trampoline, 0, 0, flags);
  if (hook == nullptr) return 0;
  auto& table = winman::hook_table();
  std::lock_guard lock(table.mu);
  table.procs[hook] = std::move(shared);
  return winman::from_handle(hook);
}

bool Win32Windowing::unhook_win_event(std::uint64_t hook) {
  const auto h = reinterpret_cast<HWINEVENTHOOK>(static_cast<std::uintptr_t>(hook));
  const bool ok = ::UnhookWinEvent(h) != FALSE;
  auto& table = winman::hook_table();
  std::lock_guard lock(table.mu);
  table.procs.erase(h);
  return ok;
}

std::int32_t Win32Windowing::window_text_length(std::uint64_t hwnd) {
  return ::GetWindowTextLengthW(winman::to_hwnd(hwnd));
}

std::u16string Win32Windowing::window_text(std::uint64_t hwnd, std::size_t capacity) {
  if (capacity == 0) return {};
  std::u16string units(std::min<std::size_t>(capacity, INT_MAX), u'\0');
  const int n =
      ::GetWindowTextW(winman::to_hwnd(hwnd), reinterpret_cast<LPWSTR>(units.data()), static_cast<int>(units.size()));
  units.resize(static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(units.size()) - 1)));
  return units;
}

std::uint32_t Win32Windowing::window_thread_id(std::uint64_t hwnd) {
  return ::GetWindowThreadProcessId(winman::to_hwnd(hwnd), nullptr);
}

bool Win32Windowing::show_window(std::uint64_t hwnd, std::int32_t command) {
  return ::ShowWindow(winman::to_hwnd(hwnd), command) != FALSE;
}

std::optional<std::int32_t> Win32Windowing::placement_show_state(std::uint64_t hwnd) {
  WINDOWPLACEMENT placement{};
  placement.length = sizeof placement;
  if (!::GetWindowPlacement(winman::to_hwnd(hwnd), &placement)) return std::nullopt;
  return static_cast<std::int32_t>(placement.showCmd);
}

std::optional<Rect> Win32Windowing::restored_rect(std::uint64_t hwnd) {
  WINDOWPLACEMENT placement{};
  placement.length = sizeof placement;
  if (!::GetWindowPlacement(winman::to_hwnd(hwnd), &placement)) return std::nullopt;
  return winman::to_rect(placement.rcNormalPosition);
}

bool Win32Windowing::position_window(std::uint64_t hwnd, std::uint64_t insert_after, std::int32_t x, std::int32_t y,
                                     std::int32_t cx, std::int32_t cy, std::uint32_t flags) {
  return ::SetWindowPos(winman::to_hwnd(hwnd), winman::to_hwnd(insert_after), x, y, cx, cy, flags) != FALSE;
}

std::uint64_t Win32Windowing::monitor_from_window(std::uint64_t hwnd) {
  return winman::from_handle(::MonitorFromWindow(winman::to_hwnd(hwnd), MONITOR_DEFAULTTONEAREST));
}

std::optional<MonitorInfo> Win32Windowing::monitor_info(std::uint64_t monitor) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!::GetMonitorInfoW(winman::to_hmonitor(monitor), &info)) return std::nullopt;
  return MonitorInfo{winman::to_rect(info.rcMonitor), winman::to_rect(info.rcWork),
                     (info.dwFlags & MONITORINFOF_PRIMARY) != 0};
}

std::optional<std::uint32_t> Win32Windowing::cloaked(std::uint64_t hwnd) {
  DWORD value = 0;
  if (FAILED(::DwmGetWindowAttribute(winman::to_hwnd(hwnd), DWMWA_CLOAKED, &value, sizeof value)))
    return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

bool Win32Windowing::attach_thread_input(std::uint32_t from_thread, std::uint32_t to_thread, bool attach) {
  return ::AttachThreadInput(from_thread, to_thread, attach ? TRUE : FALSE) != FALSE;
}

bool Win32Windowing::bring_window_to_top(std::uint64_t hwnd) {
  return ::BringWindowToTop(winman::to_hwnd(hwnd)) != FALSE;
}

bool Win32Windowing::set_foreground_window(std::uint64_t hwnd) {
  return ::SetForegroundWindow(winman::to_hwnd(hwnd)) != FALSE;
}

bool Win32Windowing::post_close(std::uint64_t hwnd) {
  return ::PostMessageW(winman::to_hwnd(hwnd), WM_CLOSE, 0, 0) != FALSE;
}

std::uint32_t Win32Windowing::last_error() { return ::GetLastError(); }

std::shared_ptr<Windowing> make_windowing() { return std::make_shared<Win32Windowing>(); }

}  // namespace ostrel::platform::win32
