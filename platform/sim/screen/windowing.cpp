#include "platform/sim/screen/windowing.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ostrel::platform::sim {

namespace {

using SteadyClock = std::chrono::steady_clock;

bool contains(const Rect& r, Point p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

bool is_sizing_edge(HitTest hit) {
  switch (hit) {
    case HitTest::Left:
    case HitTest::Right:
    case HitTest::Top:
    case HitTest::TopLeft:
    case HitTest::TopRight:
    case HitTest::Bottom:
    case HitTest::BottomLeft:
    case HitTest::BottomRight:
      return true;
    default:
      return false;
  }
}

// Where a move or resize that started at `start` stands when the pointer has moved by (dx, dy).
Rect tracked_rect(HitTest hit, const Rect& start, std::int32_t dx, std::int32_t dy, const MinMaxInfo& min) {
  if (hit == HitTest::Caption) return {start.left + dx, start.top + dy, start.right + dx, start.bottom + dy};
  const std::int32_t min_w = std::max(1, min.min_track_width);
  const std::int32_t min_h = std::max(1, min.min_track_height);
  const bool left = hit == HitTest::Left || hit == HitTest::TopLeft || hit == HitTest::BottomLeft;
  const bool right = hit == HitTest::Right || hit == HitTest::TopRight || hit == HitTest::BottomRight;
  const bool top = hit == HitTest::Top || hit == HitTest::TopLeft || hit == HitTest::TopRight;
  const bool bottom = hit == HitTest::Bottom || hit == HitTest::BottomLeft || hit == HitTest::BottomRight;
  Rect r = start;
  if (left) r.left = std::min(start.left + dx, start.right - min_w);
  if (right) r.right = std::max(start.right + dx, start.left + min_w);
  if (top) r.top = std::min(start.top + dy, start.bottom - min_h);
  if (bottom) r.bottom = std::max(start.bottom + dy, start.top + min_h);
  return r;
}

std::uint32_t event_time_ms() {
  static const auto origin = SteadyClock::now();
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - origin).count());
}

Rect rect_from_json(const nlohmann::json& j, const char* what) {
  if (!j.is_array() || j.size() != 4 || !std::ranges::all_of(j, [](const auto& v) { return v.is_number_integer(); }))
    throw std::runtime_error(std::string(what) + " must be [left, top, right, bottom]");
  return {j[0].get<std::int32_t>(), j[1].get<std::int32_t>(), j[2].get<std::int32_t>(), j[3].get<std::int32_t>()};
}

Point point_from_json(const nlohmann::json& j, const char* what) {
  if (!j.is_array() || j.size() != 2 || !j[0].is_number_integer() || !j[1].is_number_integer())
    throw std::runtime_error(std::string("timeline: ") + what + " must be [x, y]");
  return {j[0].get<std::int32_t>(), j[1].get<std::int32_t>()};
}

std::uint64_t hwnd_from_json(const nlohmann::json& entry, const char* what) {
  auto it = entry.find("hwnd");
  if (it == entry.end() || !it->is_number_unsigned())
    throw std::runtime_error(std::string(what) + ": \"hwnd\" must be a window handle number");
  return it->get<std::uint64_t>();
}

}  // namespace

SimWindowing::SimWindowing(std::shared_ptr<SimMessages> messages) : messages_(std::move(messages)) {}

SimWindowing::~SimWindowing() {
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
}

VirtualScreen SimWindowing::virtual_screen() {
  std::lock_guard lock(mu_);
  return screen_;
}

std::optional<Rect> SimWindowing::window_rect(std::uint64_t hwnd) {
  std::lock_guard lock(mu_);
  if (auto* w = live_locked(hwnd)) return w->info.rect;
  for (const auto& f : foreign_)
    if (f.hwnd == hwnd) return shown_rect_locked(f);
  return std::nullopt;
}

SimWindowing::Own* SimWindowing::live_locked(std::uint64_t hwnd) {
  auto it = own_.find(hwnd);
  if (it == own_.end() || !messages_->window_thread(hwnd)) return nullptr;
  return &it->second;
}

const SimWindowing::Own* SimWindowing::live_locked(std::uint64_t hwnd) const {
  auto it = own_.find(hwnd);
  if (it == own_.end() || !messages_->window_thread(hwnd)) return nullptr;
  return &it->second;
}

std::expected<void, std::uint32_t> SimWindowing::window_resources() {
  std::lock_guard lock(mu_);
  if (refuse_resources_) return std::unexpected(*refuse_resources_);
  return {};
}

bool SimWindowing::register_class(const std::string& class_name, WindowProc procedure) {
  std::lock_guard lock(mu_);
  if (class_name.empty() || !procedure) return false;
  return classes_.emplace(class_name, std::move(procedure)).second;
}

std::expected<std::uint64_t, std::uint32_t> SimWindowing::create_window(const CreateWindowRequest& request) {
  WindowProc procedure;
  std::uint64_t hwnd = 0;
  {
    std::lock_guard lock(mu_);
    if (refuse_create_) return std::unexpected(*refuse_create_);
    auto cls = classes_.find(request.class_name);
    if (cls == classes_.end()) return std::unexpected(kClassNotFound);
    procedure = cls->second;
    // Handles of other programs' windows are the scene's to choose.
    do {
      hwnd = next_hwnd_;
      next_hwnd_ += 2;
    } while (std::ranges::any_of(foreign_, [&](const ForeignWindow& f) { return f.hwnd == hwnd; }));
  }
  // The window belongs to the calling thread from here on.
  messages_->adopt_window(hwnd, procedure);
  Own w;
  w.info.hwnd = hwnd;
  w.info.class_name = request.class_name;
  w.info.title = request.title;
  w.info.ex_style = request.ex_style;
  w.info.style = request.style;
  w.info.thread = messages_->current_thread_id();
  w.info.message_only = request.message_only;
  w.info.rect = {request.x, request.y, request.x + request.width, request.y + request.height};
  std::lock_guard lock(mu_);
  own_[hwnd] = std::move(w);
  return hwnd;
}

bool SimWindowing::destroy_window(std::uint64_t hwnd) {
  {
    std::lock_guard lock(mu_);
    auto* w = live_locked(hwnd);
    // The system lets only the window's own thread destroy it.
    if (w == nullptr || w->info.thread != messages_->current_thread_id()) return false;
  }
  messages_->send(hwnd, kWmDestroy, 0, 0);
  {
    std::lock_guard lock(mu_);
    own_.erase(hwnd);
    if (foreground_ == hwnd) foreground_ = 0;
  }
  messages_->forget_window(hwnd);
  return true;
}

std::intptr_t SimWindowing::default_window_proc(std::uint64_t hwnd, std::uint32_t message, std::uint64_t,
                                                std::intptr_t lparam) {
  if (message != kWmNcHitTest) return 0;
  auto rect = window_rect(hwnd);
  if (!rect) return static_cast<std::intptr_t>(HitTest::Nowhere);
  const Point p{lparam_x(lparam), lparam_y(lparam)};
  return static_cast<std::intptr_t>(contains(*rect, p) ? HitTest::Client : HitTest::Nowhere);
}

bool SimWindowing::show_no_activate(std::uint64_t hwnd) {
  std::lock_guard lock(mu_);
  auto* w = live_locked(hwnd);
  if (w == nullptr) return false;
  ++w->info.shows;
  return std::exchange(w->info.visible, true);
}

bool SimWindowing::raise_topmost(std::uint64_t hwnd) {
  std::lock_guard lock(mu_);
  auto* w = live_locked(hwnd);
  if (w == nullptr) return false;
  ++w->info.raises;
  return true;
}

bool SimWindowing::hide(std::uint64_t hwnd) {
  std::lock_guard lock(mu_);
  auto* w = live_locked(hwnd);
  if (w == nullptr) return false;
  ++w->info.hides;
  return std::exchange(w->info.visible, false);
}

bool SimWindowing::is_visible(std::uint64_t hwnd) {
  std::lock_guard lock(mu_);
  if (auto* w = live_locked(hwnd)) return w->info.visible;
  return std::ranges::any_of(foreign_, [&](const ForeignWindow& f) { return f.hwnd == hwnd && f.visible; });
}

ScreenSize SimWindowing::primary_size() {
  std::lock_guard lock(mu_);
  // The primary monitor is the one whose top-left corner is the origin.
  for (const auto& m : monitors_)
    if (m.rect.left == 0 && m.rect.top == 0) return {m.rect.width(), m.rect.height()};
  if (!monitors_.empty()) return {monitors_.front().rect.width(), monitors_.front().rect.height()};
  return {screen_.width, screen_.height};
}

std::optional<std::string> SimWindowing::class_name(std::uint64_t hwnd, std::size_t max_units) {
  std::string name;
  {
    std::lock_guard lock(mu_);
    if (auto* w = live_locked(hwnd)) {
      name = w->info.class_name;
    } else {
      auto f = std::ranges::find_if(foreign_, [&](const ForeignWindow& x) { return x.hwnd == hwnd; });
      if (f == foreign_.end()) return std::nullopt;
      name = f->class_name;
    }
  }
  if (max_units == 0 || name.empty()) return std::nullopt;  // a zero length is the call's failure
  // The system copies at most max_units - 1 units and a terminating NUL; count UTF-16 units per character.
  std::size_t units = 0;
  std::size_t end = 0;
  while (end < name.size()) {
    const auto lead = static_cast<unsigned char>(name[end]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t need = len == 4 ? 2 : 1;
    if (units + need > max_units - 1) break;
    units += need;
    end += len;
  }
  name.resize(std::min(end, name.size()));
  return name;
}

std::uint32_t SimWindowing::ex_style(std::uint64_t hwnd) {
  std::lock_guard lock(mu_);
  if (auto* w = live_locked(hwnd)) return w->info.ex_style;
  for (const auto& f : foreign_)
    if (f.hwnd == hwnd) return f.ex_style;
  return 0;
}

bool SimWindowing::enum_windows(WindowEnumProc proc, std::intptr_t data) {
  const auto order = enum_order();
  // The callback runs without the desktop's lock, as it may ask about the windows.
  for (auto hwnd : order)
    if (!proc(hwnd, data)) break;
  return true;
}

bool SimWindowing::set_look(std::uint64_t hwnd, WindowLook look) {
  std::lock_guard lock(mu_);
  auto* f = foreign_locked(hwnd);
  if (f == nullptr) return false;
  f->ex_style = look.ex_style;
  f->visible = look.visible;
  if (look.minimized) f->show = SimShow::Minimized;
  else if (f->show == SimShow::Minimized) f->show = SimShow::Normal;
  f->content = std::move(look.content);
  return true;
}

WindowLook SimWindowing::look(std::uint64_t hwnd) const {
  std::lock_guard lock(mu_);
  return look_locked(hwnd);
}

WindowLook SimWindowing::look_locked(std::uint64_t hwnd) const {
  for (const auto& f : foreign_)
    if (f.hwnd == hwnd)
      return WindowLook{.ex_style = f.ex_style, .visible = f.visible, .minimized = f.show == SimShow::Minimized,
                        .content = f.content};
  return WindowLook{};
}

bool SimWindowing::set_window_pos(std::uint64_t hwnd, const Rect& rect) { return move_window(hwnd, rect); }

bool SimWindowing::set_timer(std::uint64_t hwnd, std::uint64_t id, std::uint32_t period_ms) {
  std::lock_guard lock(mu_);
  auto* w = live_locked(hwnd);
  if (w == nullptr) return false;
  const auto period = std::max(period_ms, kMinTimerPeriodMs);
  w->info.timers[id] = period;
  w->due[id] = SteadyClock::now() + std::chrono::milliseconds(period);
  ++timer_generation_;
  timers_changed_.notify_all();
  start_ticker_locked();
  return true;
}

bool SimWindowing::kill_timer(std::uint64_t hwnd, std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto* w = live_locked(hwnd);
  if (w == nullptr) return false;
  w->due.erase(id);
  return w->info.timers.erase(id) > 0;
}

bool SimWindowing::set_display_affinity(std::uint64_t hwnd, std::uint32_t affinity) {
  constexpr std::uint32_t kWdaNone = 0;
  constexpr std::uint32_t kWdaMonitor = 1;
  if (affinity != kWdaNone && affinity != kWdaMonitor && affinity != kWdaExcludeFromCapture) return false;
  std::lock_guard lock(mu_);
  // Only the program's own windows: the system refuses another process's window.
  auto* w = live_locked(hwnd);
  if (w == nullptr) return false;
  w->info.display_affinity = affinity;
  return true;
}

bool SimWindowing::enable_blur_behind(std::uint64_t hwnd) {
  std::lock_guard lock(mu_);
  auto* w = live_locked(hwnd);
  if (w == nullptr) return false;
  w->info.blur_behind = true;
  return true;
}

std::optional<Rect> SimWindowing::work_area() {
  std::lock_guard lock(mu_);
  return work_area_;
}

std::uint64_t SimWindowing::foreground_window() {
  std::lock_guard lock(mu_);
  if (foreground_ == 0) return 0;
  if (live_locked(foreground_) != nullptr) return foreground_;
  const bool foreign = std::ranges::any_of(foreign_, [&](const ForeignWindow& f) { return f.hwnd == foreground_; });
  return foreign ? foreground_ : 0;
}

std::uint32_t SimWindowing::window_process_id(std::uint64_t hwnd) {
  std::lock_guard lock(mu_);
  if (live_locked(hwnd) != nullptr) return SimProcesses::own_process_id();
  for (const auto& f : foreign_)
    if (f.hwnd == hwnd) return f.process_id;
  return 0;
}

std::uint64_t SimWindowing::set_win_event_hook(std::uint32_t event_min, std::uint32_t event_max, WinEventProc proc,
                                               std::uint32_t flags) {
  // The system calls the hook inside the thread's message wait: the thread gets a queue.
  const auto thread = messages_->ensure_queue();
  std::lock_guard lock(mu_);
  if (refuse_hooks_ || !proc || event_min > event_max) return 0;
  const auto handle = next_hook_++;
  hooks_.push_back({handle, event_min, event_max, std::move(proc), flags, thread});
  return handle;
}

bool SimWindowing::unhook_win_event(std::uint64_t hook) {
  std::lock_guard lock(mu_);
  return std::erase_if(hooks_, [&](const Hook& h) { return h.handle == hook; }) > 0;
}

void SimWindowing::set_real_time(bool on) {
  std::lock_guard lock(mu_);
  real_time_ = on;
  start_ticker_locked();
}

void SimWindowing::start_ticker_locked() {
  // The ticker thread starts with the first timer: a program that sets none never has it.
  if (!real_time_ || ticker_.joinable()) return;
  const bool any = std::any_of(own_.begin(), own_.end(), [](const auto& kv) { return !kv.second.due.empty(); });
  if (any) ticker_ = std::jthread([this](std::stop_token stop) { run_timers(stop); });
}

void SimWindowing::run_timers(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const auto now = SteadyClock::now();
    std::optional<SteadyClock::time_point> next;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> due_now;
    for (auto& [hwnd, w] : own_) {
      if (live_locked(hwnd) == nullptr) continue;
      for (auto& [id, due] : w.due) {
        if (due <= now) {
          due_now.emplace_back(hwnd, id);
          // A thread that fell behind gets one WM_TIMER, not the whole backlog.
          const auto period = std::chrono::milliseconds(w.info.timers.at(id));
          while (due <= now) due += period;
        }
        if (!next || due < *next) next = due;
      }
    }
    if (!due_now.empty()) {
      lock.unlock();
      for (auto [hwnd, id] : due_now) messages_->queue_timer(hwnd, id);
      lock.lock();
      continue;
    }
    const auto seen = timer_generation_;
    auto changed = [&] { return timer_generation_ != seen; };
    if (next) {
      timers_changed_.wait_until(lock, stop, *next, changed);
    } else {
      timers_changed_.wait(lock, stop, changed);
    }
  }
}

void SimWindowing::set_virtual_screen(VirtualScreen vs) {
  std::lock_guard lock(mu_);
  screen_ = vs;
}

int SimWindowing::change_display(VirtualScreen vs, bool wait) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> told;
  {
    std::lock_guard lock(mu_);
    screen_ = vs;
    for (const auto& [hwnd, w] : own_)
      if (live_locked(hwnd) != nullptr) told.emplace_back(hwnd, w.info.thread);
  }
  // The system broadcasts 32 bits per pixel and the new size to every top-level window.
  int count = 0;
  for (const auto& [hwnd, thread] : told)
    if (messages_->post(hwnd, kWmDisplayChange, 32, static_cast<std::uintptr_t>(point_lparam(vs.width, vs.height))))
      ++count;
  if (wait)
    for (const auto& [hwnd, thread] : told) messages_->wait_idle(thread);
  return count;
}

void SimWindowing::set_monitors(std::vector<SimMonitor> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
  if (monitors_.empty()) return;
  Rect all = monitors_.front().rect;
  for (const auto& m : monitors_) {
    all.left = std::min(all.left, m.rect.left);
    all.top = std::min(all.top, m.rect.top);
    all.right = std::max(all.right, m.rect.right);
    all.bottom = std::max(all.bottom, m.rect.bottom);
  }
  screen_ = {all.left, all.top, all.width(), all.height()};
}

void SimWindowing::refuse_monitor_lookup(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_monitors_ = refuse;
}

std::uint64_t SimWindowing::monitor_from_point(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mu_);
  if (refuse_monitors_) return 0;
  if (monitors_.empty()) return kPrimaryMonitor;
  // The nearest monitor: the one containing the point, else the one at the least squared distance.
  std::uint64_t best = 0;
  std::int64_t best_d = -1;
  for (const auto& m : monitors_) {
    const std::int64_t dx = x < m.rect.left ? m.rect.left - x : (x >= m.rect.right ? x - m.rect.right + 1 : 0);
    const std::int64_t dy = y < m.rect.top ? m.rect.top - y : (y >= m.rect.bottom ? y - m.rect.bottom + 1 : 0);
    const auto d = dx * dx + dy * dy;
    if (best_d < 0 || d < best_d) {
      best = m.handle;
      best_d = d;
    }
  }
  return best;
}

Point SimWindowing::on_a_monitor(Point p) const {
  std::lock_guard lock(mu_);
  std::optional<Point> best;
  std::int64_t best_d = 0;
  for (const auto& m : monitors_locked()) {
    if (m.rect.right <= m.rect.left || m.rect.bottom <= m.rect.top) continue;
    const Point q{std::clamp(p.x, m.rect.left, m.rect.right - 1), std::clamp(p.y, m.rect.top, m.rect.bottom - 1)};
    const std::int64_t dx = std::int64_t{q.x} - p.x, dy = std::int64_t{q.y} - p.y;
    if (!best || dx * dx + dy * dy < best_d) {
      best = q;
      best_d = dx * dx + dy * dy;
    }
  }
  return best.value_or(p);
}

bool SimWindowing::enum_display_monitors(MonitorEnumProc proc, std::intptr_t data) {
  std::vector<SimMonitor> list;
  {
    std::lock_guard lock(mu_);
    if (refuse_monitors_) return false;
    list = monitors_.empty()
               ? std::vector<SimMonitor>{{kPrimaryMonitor, {screen_.x, screen_.y, screen_.x + screen_.width, screen_.y + screen_.height}, 96, {}}}
               : monitors_;
  }
  for (const auto& m : list)
    if (!proc(m.handle, m.rect, data)) break;
  return true;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> SimWindowing::effective_dpi(std::uint64_t monitor) {
  std::lock_guard lock(mu_);
  if (monitors_.empty()) {
    if (monitor == kPrimaryMonitor) return std::pair{96u, 96u};
    return std::nullopt;
  }
  for (const auto& m : monitors_)
    if (m.handle == monitor && m.dpi) return std::pair{*m.dpi, *m.dpi};
  return std::nullopt;
}

void SimWindowing::set_low_level_mouse(LowLevelMouse observer) {
  std::lock_guard user(mouse_mu_);
  low_level_ = std::move(observer);
}

void SimWindowing::set_foreign_click(ForeignClick observer) {
  std::lock_guard lock(mu_);
  foreign_click_ = std::move(observer);
}

void SimWindowing::set_work_area(std::optional<Rect> area) {
  std::lock_guard lock(mu_);
  work_area_ = area;
}

void SimWindowing::add_window(ForeignWindow window) {
  std::lock_guard lock(mu_);
  for (auto& f : foreign_) {
    if (f.hwnd == window.hwnd) {
      f = std::move(window);
      return;
    }
  }
  foreign_.push_back(std::move(window));
}

void SimWindowing::put_window(std::uint64_t hwnd, Rect rect) {
  {
    std::lock_guard lock(mu_);
    for (auto& f : foreign_) {
      if (f.hwnd == hwnd) {
        f.rect = rect;
        return;
      }
    }
  }
  add_window({hwnd, {}, {}, rect, 0, 0});
}

std::optional<SimCanvas> SimWindowing::canvas(std::uint64_t hwnd) const {
  std::lock_guard lock(mu_);
  auto it = canvases_.find(hwnd);
  if (it == canvases_.end()) return std::nullopt;
  return it->second;
}

// A 3-pixel black line from the stroke's last point to `to`, in window coordinates, clipped to the canvas.
void SimWindowing::trace_locked(Point to) {
  const auto hwnd = stroke_->first;
  const Point from = stroke_->second;
  stroke_->second = to;
  const auto* f = foreign_locked(hwnd);
  if (!f) return;
  auto& c = canvases_[hwnd];
  if (c.pixels.empty()) {
    c.width = std::max(f->rect.width(), 1);
    c.height = std::max(f->rect.height(), 1);
    c.pixels.assign(static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height), 0xFFFFFFFFu);
  }
  const double dx = to.x - from.x, dy = to.y - from.y;
  const int n = std::max(1, static_cast<int>(std::ceil(std::max(std::abs(dx), std::abs(dy)))));
  for (int i = 0; i <= n; ++i) {
    const int cx = static_cast<int>(std::lround(from.x + dx * i / n)) - f->rect.left;
    const int cy = static_cast<int>(std::lround(from.y + dy * i / n)) - f->rect.top;
    for (int oy = -1; oy <= 1; ++oy)
      for (int ox = -1; ox <= 1; ++ox) {
        const int x = cx + ox, y = cy + oy;
        if (x < 0 || y < 0 || x >= c.width || y >= c.height) continue;
        c.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(c.width) + static_cast<std::size_t>(x)] = 0xFF000000u;
      }
  }
}

void SimWindowing::remove_window(std::uint64_t hwnd) {
  std::lock_guard lock(mu_);
  std::erase_if(foreign_, [&](const ForeignWindow& f) { return f.hwnd == hwnd; });
  closing_.erase(hwnd);
  if (foreground_ == hwnd) foreground_ = 0;
}

void SimWindowing::refuse_windows(std::optional<std::uint32_t> code) {
  std::lock_guard lock(mu_);
  refuse_create_ = code;
}

void SimWindowing::refuse_window_resources(std::optional<std::uint32_t> code) {
  std::lock_guard lock(mu_);
  refuse_resources_ = code;
}

std::optional<OwnWindow> SimWindowing::own_window(std::uint64_t hwnd) const {
  std::lock_guard lock(mu_);
  if (const auto* w = live_locked(hwnd)) return w->info;
  return std::nullopt;
}

std::vector<std::uint64_t> SimWindowing::own_windows(std::string_view class_name) const {
  std::lock_guard lock(mu_);
  std::vector<std::uint64_t> out;
  for (const auto& [hwnd, w] : own_)
    if ((class_name.empty() || w.info.class_name == class_name) && live_locked(hwnd) != nullptr) out.push_back(hwnd);
  return out;
}

bool SimWindowing::move_window(std::uint64_t hwnd, Rect rect) {
  std::lock_guard lock(mu_);
  auto* w = live_locked(hwnd);
  if (w == nullptr) return false;
  w->info.rect = rect;
  return true;
}

bool SimWindowing::excluded_from_capture(std::uint64_t hwnd) const {
  std::lock_guard lock(mu_);
  const auto* w = live_locked(hwnd);
  return w != nullptr && w->info.display_affinity == kWdaExcludeFromCapture;
}

bool SimWindowing::fire_timer(std::uint64_t hwnd, std::uint64_t id, bool wait) {
  std::optional<std::uint32_t> thread;
  {
    std::lock_guard lock(mu_);
    auto* w = live_locked(hwnd);
    if (w == nullptr || !w->info.timers.contains(id)) return false;
    thread = w->info.thread;
  }
  if (!messages_->queue_timer(hwnd, id)) return false;
  if (wait) messages_->wait_idle(*thread);
  return true;
}

int SimWindowing::fire_timers(std::uint64_t hwnd, bool wait) {
  std::vector<std::uint64_t> ids;
  std::uint32_t thread = 0;
  {
    std::lock_guard lock(mu_);
    auto* w = live_locked(hwnd);
    if (w == nullptr) return 0;
    for (const auto& [id, period] : w->info.timers) ids.push_back(id);
    thread = w->info.thread;
  }
  int fired = 0;
  for (auto id : ids)
    if (messages_->queue_timer(hwnd, id)) ++fired;
  if (wait && fired > 0) messages_->wait_idle(thread);
  return fired;
}

void SimWindowing::switch_foreground(std::uint64_t hwnd) {
  // One change at a time, so every hook sees the changes in the order they happened.
  std::lock_guard one_at_a_time(switch_mu_);
  std::vector<Hook> hooks;
  std::uint32_t process = 0;
  std::uint32_t thread = 0;
  {
    std::lock_guard lock(mu_);
    if (hwnd == 0) {
      foreground_ = 0;
      return;
    }
    if (const auto* w = live_locked(hwnd)) {
      process = SimProcesses::own_process_id();
      thread = w->info.thread;
    } else {
      auto f = std::ranges::find_if(foreign_, [&](const ForeignWindow& x) { return x.hwnd == hwnd; });
      if (f == foreign_.end()) return;  // no such window: nothing changes
      process = f->process_id;
      thread = f->thread_id;
    }
    // The window in front already: the system reports no change.
    if (foreground_ == hwnd) return;
    foreground_ = hwnd;
    for (const auto& h : hooks_)
      if (h.event_min <= kEventSystemForeground && kEventSystemForeground <= h.event_max) hooks.push_back(h);
  }
  const auto time = event_time_ms();
  for (const auto& h : hooks) {
    if ((h.flags & kWinEventSkipOwnProcess) != 0 && process == SimProcesses::own_process_id()) continue;
    const bool ran = messages_->call_on_thread(
        h.thread, [&] { h.proc(h.handle, kEventSystemForeground, hwnd, 0, 0, thread, time); });
    if (!ran) unhook_win_event(h.handle);  // its thread has ended
  }
}

void SimWindowing::refuse_win_event_hooks(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_hooks_ = refuse;
}

std::optional<std::uint32_t> SimWindowing::foreground_hook_thread() const {
  std::lock_guard lock(mu_);
  for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it) {
    if (it->event_min <= kEventSystemForeground && kEventSystemForeground <= it->event_max &&
        messages_->has_queue(it->thread))
      return it->thread;
  }
  return std::nullopt;
}

std::optional<SimWindowing::Target> SimWindowing::window_at_locked(Point p) const {
  // The program's top-most windows lie above its others, the newer above the older; other programs' below.
  for (bool topmost : {true, false}) {
    for (auto it = own_.rbegin(); it != own_.rend(); ++it) {
      const auto& info = it->second.info;
      if (((info.ex_style & kWsExTopmost) != 0) != topmost) continue;
      if (!info.visible || (info.ex_style & kWsExTransparent) != 0 || !contains(info.rect, p)) continue;
      if (live_locked(it->first) == nullptr) continue;
      return Target{it->first, true};
    }
  }
  for (const auto& f : foreign_)
    if (f.visible && f.show != SimShow::Minimized && contains(shown_rect_locked(f), p)) return Target{f.hwnd, false};
  return std::nullopt;
}

std::optional<SimWindowing::Target> SimWindowing::window_at(Point p) const {
  std::lock_guard lock(mu_);
  return window_at_locked(p);
}

bool SimWindowing::activates(const Target& t) const {
  if (!t.own) return true;
  std::lock_guard lock(mu_);
  const auto* w = live_locked(t.hwnd);
  return w != nullptr && (w->info.ex_style & kWsExNoActivate) == 0;
}

Point SimWindowing::cursor() const {
  std::lock_guard lock(mu_);
  return cursor_;
}

void SimWindowing::track_to(Point p) {
  // Under mu_.
  if (!tracking_) return;
  if (auto* w = live_locked(tracking_->hwnd)) {
    w->info.rect =
        tracked_rect(tracking_->hit, tracking_->start, p.x - tracking_->from.x, p.y - tracking_->from.y, tracking_->min);
  }
}

void SimWindowing::mouse_move(Point to) {
  std::lock_guard user(mouse_mu_);
  if (low_level_) low_level_(kWmMouseMove, to);
  bool held = false;
  {
    std::lock_guard lock(mu_);
    cursor_ = to;
    if (tracking_) {
      track_to(to);
      return;
    }
    held = button_down_;
    if (held && stroke_) trace_locked(to);
  }
  auto target = window_at(to);
  if (!target || !target->own) return;
  const auto hit = messages_->send(target->hwnd, kWmNcHitTest, 0, point_lparam(to.x, to.y));
  if (hit != static_cast<std::intptr_t>(HitTest::Client)) return;
  const auto rect = window_rect(target->hwnd);
  if (!rect) return;
  messages_->send(target->hwnd, kWmMouseMove, held ? kMkLButton : 0, point_lparam(to.x - rect->left, to.y - rect->top));
}

void SimWindowing::mouse_down(Point at) {
  std::lock_guard user(mouse_mu_);
  if (low_level_) low_level_(kWmLButtonDown, at);
  {
    std::lock_guard lock(mu_);
    cursor_ = at;
    button_down_ = true;
    tracking_.reset();
  }
  auto target = window_at(at);
  if (!target) return;
  if (!target->own) {
    {
      std::lock_guard lock(mu_);
      const auto* f = foreign_locked(target->hwnd);
      if (f && f->paint) {
        stroke_ = {target->hwnd, at};
        trace_locked(at);
      }
    }
    switch_foreground(target->hwnd);
    ForeignClick answer;
    {
      std::lock_guard lock(mu_);
      answer = foreign_click_;
    }
    if (answer) answer(target->hwnd, at);
    return;
  }
  const auto hit = static_cast<HitTest>(messages_->send(target->hwnd, kWmNcHitTest, 0, point_lparam(at.x, at.y)));
  if (hit == HitTest::Nowhere) return;
  if (activates(*target)) switch_foreground(target->hwnd);
  const auto rect = window_rect(target->hwnd);
  if (!rect) return;
  if (hit == HitTest::Client) {
    messages_->send(target->hwnd, kWmLButtonDown, kMkLButton, point_lparam(at.x - rect->left, at.y - rect->top));
    return;
  }
  if (hit != HitTest::Caption && !is_sizing_edge(hit)) return;
  messages_->send(target->hwnd, kWmEnterSizeMove, 0, 0);
  MinMaxInfo min{kSystemMinTrackWidth, kSystemMinTrackHeight};
  if (hit != HitTest::Caption) messages_->send(target->hwnd, kWmGetMinMaxInfo, 0, reinterpret_cast<std::intptr_t>(&min));
  std::lock_guard lock(mu_);
  tracking_ = Tracking{target->hwnd, hit, *rect, at, min};
}

void SimWindowing::mouse_up(Point at) {
  std::lock_guard user(mouse_mu_);
  if (cursor() != at) mouse_move(at);
  if (low_level_) low_level_(kWmLButtonUp, at);
  std::optional<Tracking> ended;
  {
    std::lock_guard lock(mu_);
    ended = std::exchange(tracking_, std::nullopt);
    button_down_ = false;
    stroke_.reset();
  }
  if (ended) {
    messages_->send(ended->hwnd, kWmExitSizeMove, 0, 0);
    return;
  }
  auto target = window_at(at);
  if (!target || !target->own) return;
  const auto hit = messages_->send(target->hwnd, kWmNcHitTest, 0, point_lparam(at.x, at.y));
  if (hit != static_cast<std::intptr_t>(HitTest::Client)) return;
  const auto rect = window_rect(target->hwnd);
  if (!rect) return;
  messages_->send(target->hwnd, kWmLButtonUp, 0, point_lparam(at.x - rect->left, at.y - rect->top));
}

void SimWindowing::click(Point at) {
  std::lock_guard user(mouse_mu_);
  if (cursor() != at) mouse_move(at);
  mouse_down(at);
  mouse_up(at);
}

void SimWindowing::drag(Point from, Point to, int steps) {
  std::lock_guard user(mouse_mu_);
  if (cursor() != from) mouse_move(from);
  mouse_down(from);
  steps = std::max(steps, 1);
  for (int i = 1; i <= steps; ++i) {
    mouse_move({from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps});
  }
  mouse_up(to);
}

// Scene keys:
//   "windows": [{"hwnd": N, "title": text, "class": text, "rect": [l, t, r, b], "pid": N, "tid": N,
//                "image": text | "image_utf16": [code units] | "image_error": Win32 code,
//                "ex_style": N, "visible": bool, "minimized": bool, "content": PNG path}]
//   "foreground": N (the window in front at start)
//   "work_area": [l, t, r, b], or null for a work area that cannot be read
// and the keys of the timeline's window entries, checked before the timeline is loaded.
ForeignWindow SimWindowing::window_from_scene(const nlohmann::json& w) {
  if (!w.is_object()) throw std::runtime_error("windows: each window must be an object");
  ForeignWindow f;
  f.hwnd = hwnd_from_json(w, "windows");
  if (f.hwnd == 0) throw std::runtime_error("windows: a window handle is never 0");
  f.title = w.value("title", std::string());
  f.class_name = w.value("class", std::string());
  f.rect = w.contains("rect") ? rect_from_json(w["rect"], "windows: rect") : Rect{};
  f.process_id = w.value("pid", std::uint32_t{0});
  f.thread_id = w.value("tid", std::uint32_t{0});
  if (auto units = w.find("title_utf16"); units != w.end()) {
    std::u16string title;
    for (const auto& u : *units) title.push_back(static_cast<char16_t>(u.get<std::uint16_t>()));
    f.title_units = std::move(title);
  }
  f.visible = w.value("visible", true);
  f.cloaked = w.value("cloaked", false);
  f.locked = w.value("locked", false);
  if (auto state = w.find("state"); state != w.end()) {
    const auto text = state->get<std::string>();
    if (text == "normal") f.show = SimShow::Normal;
    else if (text == "minimized") f.show = SimShow::Minimized;
    else if (text == "maximized") f.show = SimShow::Maximized;
    else throw std::runtime_error("windows: state must be normal, minimized or maximized");
  }
  if (auto min = w.find("min_size"); min != w.end()) {
    if (!min->is_array() || min->size() != 2) throw std::runtime_error("windows: min_size must be [w, h]");
    f.min_width = (*min)[0].get<std::int32_t>();
    f.min_height = (*min)[1].get<std::int32_t>();
  }
  if (auto close = w.find("close"); close != w.end()) {
    const auto text = close->get<std::string>();
    if (text == "at_once") f.close = SimClose::AtOnce;
    else if (text == "late") f.close = SimClose::Late;
    else if (text == "never") f.close = SimClose::Never;
    else if (text == "save_prompt") f.close = SimClose::SavePrompt;
    else throw std::runtime_error("windows: close must be at_once, late, never or save_prompt");
  }
  f.close_after_enums = w.value("close_after_lookups", 3);
  f.ex_style = w.value("ex_style", std::uint32_t{0});
  f.content = w.value("content", std::string());
  f.paint = w.value("paint", false);
  if (w.value("minimized", false)) f.show = SimShow::Minimized;
  return f;
}

void SimWindowing::apply_scene(const nlohmann::json& scene, SimProcesses& processes) {
  if (auto it = scene.find("windows"); it != scene.end()) {
    if (!it->is_array()) throw std::runtime_error("windows must be a list of windows");
    for (const auto& w : *it) {
      auto f = window_from_scene(w);
      if (f.process_id == SimProcesses::own_process_id())
        throw std::runtime_error("windows: pid names the program's own process");
      if (auto image = w.find("image"); image != w.end()) {
        processes.set_image_text(f.process_id, image->get<std::string>());
      } else if (auto units = w.find("image_utf16"); units != w.end()) {
        std::u16string path;
        for (const auto& u : *units) path.push_back(static_cast<char16_t>(u.get<std::uint16_t>()));
        processes.set_image(f.process_id, std::move(path));
      } else if (auto error = w.find("image_error"); error != w.end()) {
        processes.refuse(f.process_id, error->get<std::uint32_t>());
      }
      add_window(std::move(f));
    }
  }
  if (auto it = scene.find("focus_policy"); it != scene.end()) {
    const auto text = it->get<std::string>();
    if (text == "allow") set_focus_policy(FocusPolicy::Allow);
    else if (text == "refuse") set_focus_policy(FocusPolicy::Refuse);
    else if (text == "same_process") set_focus_policy(FocusPolicy::SameProcess);
    else throw std::runtime_error("focus_policy must be allow, refuse or same_process");
  }
  if (auto it = scene.find("work_area"); it != scene.end()) {
    set_work_area(it->is_null() ? std::nullopt : std::optional<Rect>(rect_from_json(*it, "work_area")));
  }
  if (auto it = scene.find("foreground"); it != scene.end()) {
    if (!it->is_number_unsigned()) throw std::runtime_error("foreground must be a window handle number");
    const auto hwnd = it->get<std::uint64_t>();
    if (!window_rect(hwnd)) throw std::runtime_error("foreground names no window of the scene");
    switch_foreground(hwnd);
  }
  if (auto it = scene.find("timeline"); it != scene.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      auto d = e.find("do");
      if (d == e.end() || !d->is_string()) continue;
      const auto action = d->get<std::string>();
      if (action == "foreground") {
        hwnd_from_json(e, "timeline: foreground");
      } else if (action == "click") {
        point_from_json(e.value("at", nlohmann::json()), "click \"at\"");
      } else if (action == "drag") {
        point_from_json(e.value("from", nlohmann::json()), "drag \"from\"");
        point_from_json(e.value("to", nlohmann::json()), "drag \"to\"");
        if (auto s = e.find("steps"); s != e.end() && !s->is_number_unsigned())
          throw std::runtime_error("timeline: drag \"steps\" must be a whole number");
      }
    }
  }
}

void SimWindowing::add_to(Timeline& timeline) {
  timeline.on("foreground", [this](const nlohmann::json& e) { switch_foreground(e.at("hwnd").get<std::uint64_t>()); });
  timeline.on("click", [this](const nlohmann::json& e) { click(point_from_json(e.at("at"), "click \"at\"")); });
  timeline.on("drag", [this](const nlohmann::json& e) {
    drag(point_from_json(e.at("from"), "drag \"from\""), point_from_json(e.at("to"), "drag \"to\""),
         e.value("steps", 4));
  });
  timeline.condition("foreground_hook", [this] { return foreground_hook_thread().has_value(); });
}

}  // namespace ostrel::platform::sim
