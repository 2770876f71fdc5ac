#pragma once
// Windows and monitors: the geometry the daemon reads of the desktop, the program's own top-level windows (their
// classes, procedures, visibility and timers) and the foreground window with its change hook.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::platform {

// A rectangle in physical screen pixels; right and bottom are exclusive, as the system reports them.
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

// The bounding rectangle of all monitors; its origin may be negative.
struct VirtualScreen {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const VirtualScreen&) const = default;
};

// Window messages the program's own windows handle.
inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmGetMinMaxInfo = 0x0024;
// The monitors changed: wParam the bits per pixel, lParam the primary monitor's size packed as a point.
inline constexpr std::uint32_t kWmDisplayChange = 0x007E;
inline constexpr std::uint32_t kWmNcHitTest = 0x0084;
inline constexpr std::uint32_t kWmTimer = 0x0113;
inline constexpr std::uint32_t kWmMouseMove = 0x0200;
inline constexpr std::uint32_t kWmLButtonDown = 0x0201;
inline constexpr std::uint32_t kWmLButtonUp = 0x0202;
inline constexpr std::uint32_t kWmEnterSizeMove = 0x0231;
inline constexpr std::uint32_t kWmExitSizeMove = 0x0232;
// wParam of the mouse messages: the left button is down.
inline constexpr std::uint64_t kMkLButton = 0x0001;

// WM_NCHITTEST answers.
enum class HitTest : std::int32_t {
  Nowhere = 0, Client = 1, Caption = 2, Left = 10, Right = 11, Top = 12, TopLeft = 13, TopRight = 14,
  Bottom = 15, BottomLeft = 16, BottomRight = 17,
};

// A point packed into lParam as the system packs it: x in the low 16 bits, y in the next 16, both signed.
inline std::intptr_t point_lparam(std::int32_t x, std::int32_t y) {
  return static_cast<std::intptr_t>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(x))) |
                                    (static_cast<std::uint32_t>(static_cast<std::uint16_t>(y)) << 16));
}
inline std::int32_t lparam_x(std::intptr_t l) { return static_cast<std::int16_t>(l & 0xFFFF); }
inline std::int32_t lparam_y(std::intptr_t l) { return static_cast<std::int16_t>((l >> 16) & 0xFFFF); }

// What WM_GETMINMAXINFO's lParam points at; the procedure may raise the minimum tracking size.
struct MinMaxInfo {
  std::int32_t min_track_width = 0;
  std::int32_t min_track_height = 0;
};

// A window procedure: called on the window's own thread for every message dispatched to it.
using WindowProc =
    std::function<std::intptr_t(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::intptr_t lparam)>;

// Extended window styles.
inline constexpr std::uint32_t kWsExTopmost = 0x00000008;
inline constexpr std::uint32_t kWsExTransparent = 0x00000020;
inline constexpr std::uint32_t kWsExToolWindow = 0x00000080;
inline constexpr std::uint32_t kWsExLayered = 0x00080000;
inline constexpr std::uint32_t kWsExNoActivate = 0x08000000;
// Window styles.
inline constexpr std::uint32_t kWsPopup = 0x80000000;

// SetWindowDisplayAffinity: leave the window out of every screen capture.
inline constexpr std::uint32_t kWdaExcludeFromCapture = 0x11;

// SetWinEventHook.
inline constexpr std::uint32_t kEventSystemForeground = 0x0003;
inline constexpr std::uint32_t kWinEventOutOfContext = 0x0000;
inline constexpr std::uint32_t kWinEventSkipOwnProcess = 0x0002;

// A WinEvent callback (WINEVENTPROC): hook, event, window, object id, child id, event thread, event time.
using WinEventProc = std::function<void(std::uint64_t hook, std::uint32_t event, std::uint64_t hwnd,
                                        std::int32_t object_id, std::int32_t child_id, std::uint32_t thread_id,
                                        std::uint32_t time_ms)>;

struct CreateWindowRequest {
  std::string class_name;
  std::string title;
  std::uint32_t ex_style = 0;
  std::uint32_t style = kWsPopup;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  // A message-only window (parent HWND_MESSAGE): never shown, it only receives messages.
  bool message_only = false;
};

// WM_CLOSE: what a window's close button sends.
inline constexpr std::uint32_t kWmClose = 0x0010;

// ShowWindow commands; GetWindowPlacement's show state uses the same numbers.
inline constexpr std::int32_t kSwShowNormal = 1;
inline constexpr std::int32_t kSwShowMinimized = 2;
inline constexpr std::int32_t kSwShowMaximized = 3;
inline constexpr std::int32_t kSwMinimize = 6;
inline constexpr std::int32_t kSwRestore = 9;

// SetWindowPos flags.
inline constexpr std::uint32_t kSwpNoSize = 0x0001;
inline constexpr std::uint32_t kSwpNoMove = 0x0002;
inline constexpr std::uint32_t kSwpNoZOrder = 0x0004;
inline constexpr std::uint32_t kSwpNoActivate = 0x0010;

// GetMonitorInfoW: the monitor's rectangle, its work area (without the taskbar) and whether it is the primary.
struct MonitorInfo {
  Rect monitor;
  Rect work;
  bool primary = false;
  bool operator==(const MonitorInfo&) const = default;
};

// EnumDisplayMonitors callback: the monitor, its rectangle and the caller's data; false stops the enumeration.
using MonitorEnumProc = bool (*)(std::uint64_t monitor, const Rect& rect, std::intptr_t data);
// EnumWindows callback: a top-level window and the caller's data; false stops the enumeration.
using WindowEnumProc = bool (*)(std::uint64_t hwnd, std::intptr_t data);

// GetSystemMetrics(SM_CXSCREEN, SM_CYSCREEN): the primary monitor's size; 0 when the system cannot tell.
struct ScreenSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ScreenSize&) const = default;
};

class Windowing {
 public:
  virtual ~Windowing() = default;
  // Read afresh on every call (monitors come and go).
  virtual VirtualScreen virtual_screen() = 0;
  // The top-level window's rectangle; none when the handle names no window or the read fails.
  virtual std::optional<Rect> window_rect(std::uint64_t hwnd) = 0;

  // --- the program's own windows ---
  // GetModuleHandleW(null) and LoadCursorW(IDC_ARROW) as one step: the Win32 error code when either fails.
  virtual std::expected<void, std::uint32_t> window_resources() = 0;
  // RegisterClassExW; false when the class exists already or cannot be registered (callers may ignore it).
  virtual bool register_class(const std::string& class_name, WindowProc procedure) = 0;
  // CreateWindowExW of a registered class, hidden; the window belongs to the calling thread, whose message loop
  // dispatches its messages. The Win32 error code on failure.
  virtual std::expected<std::uint64_t, std::uint32_t> create_window(const CreateWindowRequest& request) = 0;
  // DestroyWindow: the procedure gets WM_DESTROY; false when the window is gone.
  virtual bool destroy_window(std::uint64_t hwnd) = 0;
  // DefWindowProcW: the system's answer (for WM_NCHITTEST, the client area inside the window).
  virtual std::intptr_t default_window_proc(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam,
                                            std::intptr_t lparam) = 0;
  // ShowWindow with SW_SHOWNOACTIVATE / SW_HIDE: true when the window was visible before, as the system answers.
  virtual bool show_no_activate(std::uint64_t hwnd) = 0;
  virtual bool hide(std::uint64_t hwnd) = 0;
  // SetWindowPos(HWND_TOPMOST) without moving, sizing, redrawing or activating: back on top of the z-order.
  virtual bool raise_topmost(std::uint64_t hwnd) = 0;
  // IsWindowVisible.
  virtual bool is_visible(std::uint64_t hwnd) = 0;
  // SetWindowPos(HWND_TOPMOST, rect, SWP_NOACTIVATE | SWP_NOREDRAW): false when the window is gone.
  virtual bool set_window_pos(std::uint64_t hwnd, const Rect& rect) = 0;
  // SetTimer / KillTimer: WM_TIMER with wParam = id every `period_ms` on the window's thread; a second SetTimer
  // with the same id replaces the first.
  virtual bool set_timer(std::uint64_t hwnd, std::uint64_t id, std::uint32_t period_ms) = 0;
  virtual bool kill_timer(std::uint64_t hwnd, std::uint64_t id) = 0;
  // SetWindowDisplayAffinity.
  virtual bool set_display_affinity(std::uint64_t hwnd, std::uint32_t affinity) = 0;
  // DwmEnableBlurBehindWindow over the whole window.
  virtual bool enable_blur_behind(std::uint64_t hwnd) = 0;
  // MonitorFromPoint(MONITOR_DEFAULTTONEAREST); 0 when no monitor comes back.
  virtual std::uint64_t monitor_from_point(std::int32_t x, std::int32_t y) = 0;
  // EnumDisplayMonitors(no device context, no clip): `proc` for each monitor in the system's order; false when
  // the call fails.
  virtual bool enum_display_monitors(MonitorEnumProc proc, std::intptr_t data) = 0;
  // EnumDisplayMonitors collected: each monitor's rectangle in the system's order; none when the call fails.
  std::optional<std::vector<Rect>> monitor_rects() {
    std::vector<Rect> out;
    if (!enum_display_monitors(
            [](std::uint64_t, const Rect& rect, std::intptr_t data) {
              reinterpret_cast<std::vector<Rect>*>(data)->push_back(rect);
              return true;
            },
            reinterpret_cast<std::intptr_t>(&out)))
      return std::nullopt;
    return out;
  }
  // GetDpiForMonitor(MDT_EFFECTIVE_DPI): horizontal and vertical DPI; none when the call fails.
  virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> effective_dpi(std::uint64_t monitor) = 0;
  // SystemParametersInfoW(SPI_GETWORKAREA): the primary monitor's work area; none when the call fails.
  virtual std::optional<Rect> work_area() = 0;
  // The primary monitor's size, read afresh on every call.
  virtual ScreenSize primary_size() = 0;

  // --- any top-level window ---
  // GetClassNameW: the class name as UTF-8 (at most `max_units` UTF-16 units, as the system truncates it); none
  // when the call fails.
  virtual std::optional<std::string> class_name(std::uint64_t hwnd, std::size_t max_units) = 0;
  // GetWindowLongW(GWL_EXSTYLE); 0 when the handle names no window.
  virtual std::uint32_t ex_style(std::uint64_t hwnd) = 0;
  // IsIconic: the window is minimised.
  virtual bool is_iconic(std::uint64_t hwnd) = 0;
  // EnumWindows: `proc` for each top-level window in Z order, topmost first; false when the enumeration failed
  // (a callback that stops it early does not count as a failure).
  virtual bool enum_windows(WindowEnumProc proc, std::intptr_t data) = 0;

  // --- the foreground ---
  // GetForegroundWindow; 0 when no window is in front.
  virtual std::uint64_t foreground_window() = 0;
  // GetWindowThreadProcessId: the owning process's id, 0 when the handle names no window.
  virtual std::uint32_t window_process_id(std::uint64_t hwnd) = 0;
  // SetWinEventHook(event_min, event_max, no module, proc, all processes, all threads, flags): the hook, or 0
  // when the system refuses it. The system calls `proc` on the calling thread while it waits for messages.
  virtual std::uint64_t set_win_event_hook(std::uint32_t event_min, std::uint32_t event_max, WinEventProc proc,
                                           std::uint32_t flags) = 0;
  virtual bool unhook_win_event(std::uint64_t hook) = 0;

  // --- every top-level window, other programs' included ---
  // EnumWindows collected: the handles, top of the Z order first; empty when the call fails.
  std::vector<std::uint64_t> enum_windows() {
    std::vector<std::uint64_t> out;
    if (!enum_windows(
            [](std::uint64_t hwnd, std::intptr_t data) {
              reinterpret_cast<std::vector<std::uint64_t>*>(data)->push_back(hwnd);
              return true;
            },
            reinterpret_cast<std::intptr_t>(&out)))
      out.clear();
    return out;
  }
  // GetWindowTextLengthW; 0 for no title or a handle that names no window.
  virtual std::int32_t window_text_length(std::uint64_t hwnd) = 0;
  // GetWindowTextW into a buffer of `capacity` units (its terminating NUL included): the units copied, at most
  // capacity - 1 of them.
  virtual std::u16string window_text(std::uint64_t hwnd, std::size_t capacity) = 0;
  // GetWindowThreadProcessId: the owning thread's id, 0 when the handle names no window.
  virtual std::uint32_t window_thread_id(std::uint64_t hwnd) = 0;
  // ShowWindow with a kSw* command: whether the window was visible before.
  virtual bool show_window(std::uint64_t hwnd, std::int32_t command) = 0;
  // GetWindowPlacement (length field 44): the show state; none when the call fails.
  virtual std::optional<std::int32_t> placement_show_state(std::uint64_t hwnd) = 0;
  // GetWindowPlacement's restored rectangle (rcNormalPosition): where a minimised or maximised window goes back
  // to; none when the call fails.
  virtual std::optional<Rect> restored_rect(std::uint64_t hwnd) = 0;
  // SetWindowPos(hwnd, insert_after, x, y, cx, cy, flags): false on failure, with the last error set.
  virtual bool position_window(std::uint64_t hwnd, std::uint64_t insert_after, std::int32_t x, std::int32_t y,
                               std::int32_t cx, std::int32_t cy, std::uint32_t flags) = 0;
  // MonitorFromWindow(MONITOR_DEFAULTTONEAREST); 0 when no monitor comes back.
  virtual std::uint64_t monitor_from_window(std::uint64_t hwnd) = 0;
  // GetMonitorInfoW (structure size 40); none when the call fails.
  virtual std::optional<MonitorInfo> monitor_info(std::uint64_t monitor) = 0;
  // DwmGetWindowAttribute(DWMWA_CLOAKED) into a 4-byte value; none when the call fails.
  virtual std::optional<std::uint32_t> cloaked(std::uint64_t hwnd) = 0;
  // AttachThreadInput(from, to, attach).
  virtual bool attach_thread_input(std::uint32_t from_thread, std::uint32_t to_thread, bool attach) = 0;
  // BringWindowToTop.
  virtual bool bring_window_to_top(std::uint64_t hwnd) = 0;
  // SetForegroundWindow: false when the system refused the change (the foreground lock).
  virtual bool set_foreground_window(std::uint64_t hwnd) = 0;
  // PostMessageW(WM_CLOSE, 0, 0) to any window; false on failure, with the last error set.
  virtual bool post_close(std::uint64_t hwnd) = 0;
  // GetLastError of the calling thread, as the calls above left it.
  virtual std::uint32_t last_error() = 0;
};

}  // namespace ostrel::platform
