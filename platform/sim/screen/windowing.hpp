#pragma once
// The stand-in window manager. It holds the program's own windows (classes, procedures, visibility, position,
// timers, display affinity and blur-behind), the windows of other programs that a scene or a test puts on
// the desktop, and the foreground with its WinEvent hooks; and it offers a mouse that a test moves over the
// windows as the user would. A window belongs to the thread that created it: posts queue to that thread and
// its message loop runs the procedure there (SimMessages).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sim/screen/messages.hpp"
#include "platform/sim/system/processes.hpp"
#include "platform/sim/timeline.hpp"
#include "platform/windowing.hpp"

namespace ostrel::platform::sim {

// How another program's window is shown.
enum class SimShow { Normal, Minimized, Maximized };
// What another program's window does with WM_CLOSE: goes at once, goes after a few enumerations (a program
// that takes a moment), ignores it, or keeps its window and shows a save prompt of the same process on top.
enum class SimClose { AtOnce, Late, Never, SavePrompt };
// Whether SetForegroundWindow may take the front: always, never (the foreground lock holds), or only while the
// program's own process owns the foreground, the target's process owns it, or the caller shares its input.
enum class FocusPolicy { Allow, Refuse, SameProcess };

// A top-level window of another program.
struct ForeignWindow {
  std::uint64_t hwnd = 0;
  std::string title{};
  std::string class_name{};
  Rect rect{};  // the normal (restored) rectangle
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
  // The title as UTF-16 units, which may be invalid text; when set it replaces `title`.
  std::optional<std::u16string> title_units{};
  bool visible = true;
  SimShow show = SimShow::Normal;
  bool cloaked = false;
  // The smallest size the program lets SetWindowPos give it.
  std::int32_t min_width = 0;
  std::int32_t min_height = 0;
  // A tiling tool holds the window in place: SetWindowPos succeeds and changes nothing.
  bool locked = false;
  std::uint32_t ex_style = 0;
  // A PNG file the screen shows as the window's content; empty: painted plainly with its elements.
  std::string content{};
  SimClose close = SimClose::AtOnce;
  int close_after_enums = 3;  // SimClose::Late: the window goes at this enumeration after WM_CLOSE
  // A paint program: while the left button is held on it, its canvas keeps what the pointer traces.
  bool paint = false;
  bool operator==(const ForeignWindow&) const = default;
};

// How another program's window shows: its extended style, visibility, minimised state and content.
struct WindowLook {
  std::uint32_t ex_style = 0;
  bool visible = true;
  bool minimized = false;
  // A PNG file the screen shows as the window's content (top-left aligned, clipped); empty: the window is
  // painted plainly with its UI Automation elements.
  std::string content;
  bool operator==(const WindowLook&) const = default;
};

// What the desktop knows of one of the program's own windows.
struct OwnWindow {
  std::uint64_t hwnd = 0;
  std::string class_name;
  std::string title;
  std::uint32_t ex_style = 0;
  std::uint32_t style = 0;
  std::uint32_t thread = 0;  // the creating thread, whose loop dispatches its messages
  bool message_only = false;
  Rect rect;
  bool visible = false;
  int shows = 0;  // show_no_activate calls
  int hides = 0;  // hide calls
  int raises = 0;  // raise_topmost calls
  std::uint32_t display_affinity = 0;
  bool blur_behind = false;
  std::map<std::uint64_t, std::uint32_t> timers;  // id → period in ms
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// What a paint program's window holds: 0xAARRGGBB words, row by row, white until the pointer traces on it.
struct SimCanvas {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint32_t> pixels;
};

// A monitor of the stand-in desktop.
struct SimMonitor {
  std::uint64_t handle = 0;
  Rect rect;
  std::optional<std::uint32_t> dpi = 96;  // effective DPI, both axes; none makes GetDpiForMonitor fail
  // The work area; none: the whole monitor (the primary monitor's is the desktop's work area).
  std::optional<Rect> work{};
};

// The calling thread's last error, as a failing stand-in call leaves it for Windowing::last_error.
void set_thread_last_error(std::uint32_t code);

class SimWindowing : public Windowing {
 public:
  // ERROR_INVALID_WINDOW_HANDLE, ERROR_CANNOT_FIND_WND_CLASS, ERROR_ACCESS_DENIED.
  static constexpr std::uint32_t kInvalidWindowHandle = 1400;
  static constexpr std::uint32_t kClassNotFound = 1407;
  // The minimum tracking size the system offers in WM_GETMINMAXINFO before the procedure changes it.
  static constexpr std::int32_t kSystemMinTrackWidth = 136;
  static constexpr std::int32_t kSystemMinTrackHeight = 39;
  // SetTimer raises shorter periods to USER_TIMER_MINIMUM.
  static constexpr std::uint32_t kMinTimerPeriodMs = 10;

  explicit SimWindowing(std::shared_ptr<SimMessages> messages);
  ~SimWindowing() override;

  VirtualScreen virtual_screen() override;
  std::optional<Rect> window_rect(std::uint64_t hwnd) override;

  std::expected<void, std::uint32_t> window_resources() override;
  bool register_class(const std::string& class_name, WindowProc procedure) override;
  std::expected<std::uint64_t, std::uint32_t> create_window(const CreateWindowRequest& request) override;
  // Only the window's own thread may destroy it; the procedure gets WM_DESTROY first.
  bool destroy_window(std::uint64_t hwnd) override;
  std::intptr_t default_window_proc(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam,
                                    std::intptr_t lparam) override;
  bool show_no_activate(std::uint64_t hwnd) override;
  bool raise_topmost(std::uint64_t hwnd) override;
  bool hide(std::uint64_t hwnd) override;
  bool is_visible(std::uint64_t hwnd) override;
  bool set_window_pos(std::uint64_t hwnd, const Rect& rect) override;
  bool set_timer(std::uint64_t hwnd, std::uint64_t id, std::uint32_t period_ms) override;
  bool kill_timer(std::uint64_t hwnd, std::uint64_t id) override;
  bool set_display_affinity(std::uint64_t hwnd, std::uint32_t affinity) override;
  bool enable_blur_behind(std::uint64_t hwnd) override;
  std::optional<Rect> work_area() override;
  std::uint64_t monitor_from_point(std::int32_t x, std::int32_t y) override;
  bool enum_display_monitors(MonitorEnumProc proc, std::intptr_t data) override;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> effective_dpi(std::uint64_t monitor) override;
  ScreenSize primary_size() override;
  std::optional<std::string> class_name(std::uint64_t hwnd, std::size_t max_units) override;
  std::uint32_t ex_style(std::uint64_t hwnd) override;
  bool is_iconic(std::uint64_t hwnd) override;
  bool enum_windows(WindowEnumProc proc, std::intptr_t data) override;
  using Windowing::enum_windows;
  std::uint64_t foreground_window() override;
  std::uint32_t window_process_id(std::uint64_t hwnd) override;
  std::uint64_t set_win_event_hook(std::uint32_t event_min, std::uint32_t event_max, WinEventProc proc,
                                   std::uint32_t flags) override;
  bool unhook_win_event(std::uint64_t hook) override;
  std::int32_t window_text_length(std::uint64_t hwnd) override;
  std::u16string window_text(std::uint64_t hwnd, std::size_t capacity) override;
  std::uint32_t window_thread_id(std::uint64_t hwnd) override;
  bool show_window(std::uint64_t hwnd, std::int32_t command) override;
  std::optional<std::int32_t> placement_show_state(std::uint64_t hwnd) override;
  std::optional<Rect> restored_rect(std::uint64_t hwnd) override;
  bool position_window(std::uint64_t hwnd, std::uint64_t insert_after, std::int32_t x, std::int32_t y,
                       std::int32_t cx, std::int32_t cy, std::uint32_t flags) override;
  std::uint64_t monitor_from_window(std::uint64_t hwnd) override;
  std::optional<MonitorInfo> monitor_info(std::uint64_t monitor) override;
  std::optional<std::uint32_t> cloaked(std::uint64_t hwnd) override;
  bool attach_thread_input(std::uint32_t from_thread, std::uint32_t to_thread, bool attach) override;
  bool bring_window_to_top(std::uint64_t hwnd) override;
  bool set_foreground_window(std::uint64_t hwnd) override;
  bool post_close(std::uint64_t hwnd) override;
  std::uint32_t last_error() override;

  // Timers fire by themselves, in real time (the program's own desktop). Otherwise only fire_timer moves them.
  void set_real_time(bool on);

  // --- the desktop and other programs' windows ---
  // One 1920×1080 monitor at the origin until a test says otherwise.
  void set_virtual_screen(VirtualScreen vs);
  // The monitors change, as when one is plugged in: the new virtual screen, then WM_DISPLAYCHANGE posted to
  // every window of the program. With `wait`, returns once their threads have handled it; call it from a
  // thread other than theirs when waiting. The number of windows told.
  int change_display(VirtualScreen vs, bool wait = true);
  // Monitors in enumeration order; the virtual screen becomes their bounding rectangle. Until then one monitor
  // (handle kPrimaryMonitor, 96 DPI) covers the virtual screen.
  void set_monitors(std::vector<SimMonitor> monitors);
  static constexpr std::uint64_t kPrimaryMonitor = 0x10001;
  // While set, MonitorFromPoint returns no monitor and EnumDisplayMonitors fails.
  void refuse_monitor_lookup(bool refuse);
  // The work area; none makes the call fail. {0, 0, 1920, 1040} until a test says otherwise.
  void set_work_area(std::optional<Rect> area);
  // Adds (or replaces) a window of another program. The first added lies on top.
  void add_window(ForeignWindow window);
  // A window another program shows on top once the desktop's clock reaches `due_ms` (the first look at the
  // desktop from then on finds it), as a program that was just started shows its first window.
  void show_window_at(ForeignWindow window, std::int64_t due_ms);
  // The clock (milliseconds) that windows shown later wait for; real time until a test sets one.
  void set_time_source(std::function<std::int64_t()> steady_ms);
  std::int64_t now_ms() const;
  // A `windows` entry of a scene without its process keys ("image", "image_utf16", "image_error").
  static ForeignWindow window_from_scene(const nlohmann::json& w);
  // A window of another program with only a rectangle.
  void put_window(std::uint64_t hwnd, Rect rect);
  void remove_window(std::uint64_t hwnd);
  // Changes how another program's window shows; false when it is not one.
  bool set_look(std::uint64_t hwnd, WindowLook look);
  WindowLook look(std::uint64_t hwnd) const;
  // Another program's window as the desktop holds it now (its rectangle the normal one).
  std::optional<ForeignWindow> foreign_window(std::uint64_t hwnd) const;
  // Other programs' windows, top of the Z order first.
  std::vector<ForeignWindow> foreign_windows() const;
  // A free handle for a window the desktop makes itself (a save prompt, an application the shell starts).
  std::uint64_t new_foreign_handle();

  // Alt+Tab: the next titled, visible, uncloaked window of another program after the one in front comes to the
  // front (restored when minimised).
  void alt_tab();

  // --- the foreground lock ---
  void set_focus_policy(FocusPolicy policy);
  // Each refused SetForegroundWindow flashes the window's taskbar button: the handles, oldest first.
  std::vector<std::uint64_t> flashed() const;
  // Every SetForegroundWindow asked for, oldest first, and the input attachments still in place.
  std::vector<std::uint64_t> foreground_requests() const;
  std::size_t attachments() const;
  // Every WM_CLOSE posted to another program's window, oldest first.
  std::vector<std::uint64_t> close_requests() const;

  // --- the program's own windows ---
  // While set, create_window / window_resources fail with the code.
  void refuse_windows(std::optional<std::uint32_t> code);
  void refuse_window_resources(std::optional<std::uint32_t> code);
  // The window while it and its thread live.
  std::optional<OwnWindow> own_window(std::uint64_t hwnd) const;
  // The live windows of a class, oldest first.
  std::vector<std::uint64_t> own_windows(std::string_view class_name = {}) const;
  // Moves and sizes a window, as a layered window's presentation or SetWindowPos does; false when it is gone.
  bool move_window(std::uint64_t hwnd, Rect rect);
  // Whether a screen capture leaves the window out (its display affinity excludes it from capture).
  bool excluded_from_capture(std::uint64_t hwnd) const;
  // Queues WM_TIMER for the window's timer (if it is set) and, with `wait`, returns once the window's thread
  // has handled everything queued for it. Call it from a thread other than the window's when waiting.
  bool fire_timer(std::uint64_t hwnd, std::uint64_t id, bool wait = true);
  // Every timer of the window once, in id order; the number fired.
  int fire_timers(std::uint64_t hwnd, bool wait = true);

  // --- the foreground ---
  // Brings the window to the front and tells the WinEvent hooks (EVENT_SYSTEM_FOREGROUND) on their threads,
  // inside their message waits, one after the other; returns once they have run. A hook that asked to skip
  // its own process is not told of the program's own windows. 0 leaves nothing in front and tells nobody.
  void switch_foreground(std::uint64_t hwnd);
  // While set, set_win_event_hook refuses (returns 0).
  void refuse_win_event_hooks(bool refuse);
  // The thread of the newest live hook for EVENT_SYSTEM_FOREGROUND.
  std::optional<std::uint32_t> foreground_hook_thread() const;

  // --- the user's mouse (left button) ---
  // The system asks the window under the point WM_NCHITTEST (the point in lParam, screen coordinates).
  // Client: WM_LBUTTONDOWN / WM_MOUSEMOVE / WM_LBUTTONUP with client coordinates. Caption: a drag moves the
  // window. An edge or corner: a drag resizes it, no smaller than the minimum tracking size the procedure
  // gives in WM_GETMINMAXINFO. A move or resize begins with WM_ENTERSIZEMOVE and ends with WM_EXITSIZEMOVE.
  // Windows with WS_EX_TRANSPARENT let the mouse through; a press on a window without WS_EX_NOACTIVATE
  // brings it to the front, another program's window included. Each call returns once the window's thread
  // has answered.
  void mouse_move(Point to);
  void mouse_down(Point at);
  void mouse_up(Point at);
  void click(Point at);
  // Press at `from`, move in `steps` equal steps, release at `to`.
  void drag(Point from, Point to, int steps = 4);
  Point cursor() const;
  // Where the system lets the pointer go when a program sends it to `p`: there when a monitor shows it, else the
  // nearest point of the nearest monitor (past the desktop's edge, or in the gap between monitors of different
  // sizes, it stays at the edge of a monitor).
  Point on_a_monitor(Point p) const;
  // The canvas of a paint program's window (ForeignWindow::paint), as big as the window when it was first
  // painted on; none before the first stroke.
  std::optional<SimCanvas> canvas(std::uint64_t hwnd) const;
  // Called with every mouse event above (the message and the point) before any window sees it: the low-level
  // mouse hooks (SimMouse) hang here.
  using LowLevelMouse = std::function<void(std::uint32_t message, Point at)>;
  void set_low_level_mouse(LowLevelMouse observer);
  // Called when the left button goes down on another program's window, after it came to the front: the
  // application's own answer to the click (its UI Automation elements hang here).
  using ForeignClick = std::function<void(std::uint64_t hwnd, Point at)>;
  void set_foreign_click(ForeignClick observer);

  // The scene's "windows", "foreground" and "work_area" keys (processes go to `processes`), and a check of
  // the timeline's window entries; throws on a malformed one.
  void apply_scene(const nlohmann::json& scene, SimProcesses& processes);
  // The timeline's "foreground", "click" and "drag" actions and the "foreground_hook" condition.
  void add_to(Timeline& timeline);

 private:
  struct Own {
    OwnWindow info;
    std::map<std::uint64_t, std::chrono::steady_clock::time_point> due;  // next real-time firing per timer
  };
  struct Hook {
    std::uint64_t handle;
    std::uint32_t event_min;
    std::uint32_t event_max;
    WinEventProc proc;
    std::uint32_t flags;
    std::uint32_t thread;
  };
  // A press that started a move or resize.
  struct Tracking {
    std::uint64_t hwnd;
    HitTest hit;
    Rect start;
    Point from;
    MinMaxInfo min;
  };
  struct Target {
    std::uint64_t hwnd;
    bool own;
  };

  Own* live_locked(std::uint64_t hwnd);
  const Own* live_locked(std::uint64_t hwnd) const;
  std::optional<Target> window_at_locked(Point p) const;
  std::optional<Target> window_at(Point p) const;
  // The program's windows in Z order: top-most ones first, newer above older.
  WindowLook look_locked(std::uint64_t hwnd) const;
  bool activates(const Target& t) const;
  void run_timers(std::stop_token stop);
  void track_to(Point p);

  std::shared_ptr<SimMessages> messages_;
  mutable std::mutex mu_;
  std::condition_variable_any timers_changed_;
  std::uint64_t timer_generation_ = 0;
  VirtualScreen screen_{0, 0, 1920, 1080};
  std::optional<Rect> work_area_ = Rect{0, 0, 1920, 1040};
  std::vector<SimMonitor> monitors_;  // empty: one monitor over screen_
  bool refuse_monitors_ = false;
  LowLevelMouse low_level_;
  ForeignClick foreign_click_;
  std::vector<ForeignWindow> foreign_;  // top first
  // Enumeration order, top first; a late close counts this look at the desktop.
  std::vector<std::uint64_t> enum_order();
  // Closes that wait for more enumerations (SimClose::Late): handle → enumerations left.
  std::map<std::uint64_t, int> closing_;
  // Windows started programs show later: due time → window.
  std::vector<std::pair<std::int64_t, ForeignWindow>> due_windows_;
  std::function<std::int64_t()> time_;
  FocusPolicy focus_policy_ = FocusPolicy::Allow;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> attached_;
  std::vector<std::uint64_t> flashed_;
  std::vector<std::uint64_t> foreground_requests_;
  std::vector<std::uint64_t> close_requests_;
  std::uint64_t next_foreign_ = 0x70000;
  ForeignWindow* foreign_locked(std::uint64_t hwnd);
  Rect shown_rect_locked(const ForeignWindow& f) const;
  std::uint64_t monitor_for_rect_locked(const Rect& r) const;
  std::vector<SimMonitor> monitors_locked() const;
  std::map<std::string, WindowProc> classes_;
  std::map<std::uint64_t, Own> own_;
  std::uint64_t next_hwnd_ = 0x20010;
  std::optional<std::uint32_t> refuse_create_;
  std::optional<std::uint32_t> refuse_resources_;
  std::uint64_t foreground_ = 0;
  std::vector<Hook> hooks_;
  std::uint64_t next_hook_ = 0x9000;
  bool refuse_hooks_ = false;
  bool real_time_ = false;
  std::jthread ticker_;
  // Under mu_: starts the ticker in real time once a timer is set.
  void start_ticker_locked();

  // One user action, and one foreground change with its hook calls, at a time.
  std::recursive_mutex mouse_mu_;
  std::mutex switch_mu_;
  Point cursor_;
  bool button_down_ = false;
  std::optional<Tracking> tracking_;
  // The stroke on a paint window while the left button is held: the window and the last traced point.
  std::optional<std::pair<std::uint64_t, Point>> stroke_;
  std::map<std::uint64_t, SimCanvas> canvases_;
  void trace_locked(Point to);
};

}  // namespace ostrel::platform::sim
