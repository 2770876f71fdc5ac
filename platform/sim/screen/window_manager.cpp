// The stand-in window manager's view of every top-level window: enumeration, titles, show states, placement,
// monitors, cloaking, the foreground lock and WM_CLOSE.
#include <algorithm>

#include "platform/sim/screen/windowing.hpp"

namespace ostrel::platform::sim {

namespace {

// ERROR_INVALID_WINDOW_HANDLE, ERROR_ACCESS_DENIED.
constexpr std::uint32_t kWmInvalidHandle = 1400;
constexpr std::uint32_t kWmAccessDenied = 5;
// Where the system parks a minimised window, and the size of its caption there.
constexpr std::int32_t kParkedAt = -32000;
constexpr std::int32_t kParkedWidth = 160;
constexpr std::int32_t kParkedHeight = 28;
// DWM_CLOAKED_SHELL: the shell hides the window (another virtual desktop, a suspended application).
constexpr std::uint32_t kCloakedByShell = 2;

thread_local std::uint32_t wm_last_error = 0;

std::int64_t overlap_area(const Rect& a, const Rect& b) {
  const std::int64_t w = std::min(a.right, b.right) - std::max(a.left, b.left);
  const std::int64_t h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

bool is_primary_rect(const Rect& r) { return r.left == 0 && r.top == 0; }

}  // namespace

void set_thread_last_error(std::uint32_t code) { wm_last_error = code; }

void SimWindowing::alt_tab() {
  std::uint64_t next = 0;
  {
    std::lock_guard lock(mu_);
    for (auto& f : foreign_) {
      if (f.hwnd == foreground_ || !f.visible || f.cloaked) continue;
      if ((f.title_units ? f.title_units->empty() : f.title.empty())) continue;
      if (f.show == SimShow::Minimized) f.show = SimShow::Normal;
      next = f.hwnd;
      auto it = std::ranges::find_if(foreign_, [&](const ForeignWindow& x) { return x.hwnd == next; });
      std::rotate(foreign_.begin(), it, it + 1);
      break;
    }
  }
  if (next != 0) switch_foreground(next);
}

void SimWindowing::show_window_at(ForeignWindow window, std::int64_t due_ms) {
  std::lock_guard lock(mu_);
  due_windows_.emplace_back(due_ms, std::move(window));
}

void SimWindowing::set_time_source(std::function<std::int64_t()> steady_ms) {
  std::lock_guard lock(mu_);
  time_ = std::move(steady_ms);
}

std::int64_t SimWindowing::now_ms() const {
  std::function<std::int64_t()> time;
  {
    std::lock_guard lock(mu_);
    time = time_;
  }
  if (time) return time();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ForeignWindow* SimWindowing::foreign_locked(std::uint64_t hwnd) {
  auto it = std::ranges::find_if(foreign_, [&](const ForeignWindow& f) { return f.hwnd == hwnd; });
  return it == foreign_.end() ? nullptr : &*it;
}

std::vector<SimMonitor> SimWindowing::monitors_locked() const {
  if (!monitors_.empty()) return monitors_;
  return {{kPrimaryMonitor, {screen_.x, screen_.y, screen_.x + screen_.width, screen_.y + screen_.height}, 96, {}}};
}

std::uint64_t SimWindowing::monitor_for_rect_locked(const Rect& r) const {
  if (refuse_monitors_) return 0;
  const auto list = monitors_locked();
  std::uint64_t best = 0;
  std::int64_t best_area = 0;
  for (const auto& m : list) {
    const auto a = overlap_area(m.rect, r);
    if (a > best_area) {
      best = m.handle;
      best_area = a;
    }
  }
  if (best != 0) return best;
  // Off every monitor: the nearest one to the window's centre.
  const std::int32_t cx = r.left + r.width() / 2;
  const std::int32_t cy = r.top + r.height() / 2;
  std::int64_t best_d = -1;
  for (const auto& m : list) {
    const std::int64_t dx = cx < m.rect.left ? m.rect.left - cx : (cx >= m.rect.right ? cx - m.rect.right + 1 : 0);
    const std::int64_t dy = cy < m.rect.top ? m.rect.top - cy : (cy >= m.rect.bottom ? cy - m.rect.bottom + 1 : 0);
    if (best_d < 0 || dx * dx + dy * dy < best_d) {
      best = m.handle;
      best_d = dx * dx + dy * dy;
    }
  }
  return best;
}

Rect SimWindowing::shown_rect_locked(const ForeignWindow& f) const {
  switch (f.show) {
    case SimShow::Minimized:
      return {kParkedAt, kParkedAt, kParkedAt + kParkedWidth, kParkedAt + kParkedHeight};
    case SimShow::Maximized: {
      const auto monitor = monitor_for_rect_locked(f.rect);
      for (const auto& m : monitors_locked()) {
        if (m.handle != monitor) continue;
        if (m.work) return *m.work;
        if (is_primary_rect(m.rect) && work_area_) return *work_area_;
        return m.rect;
      }
      return f.rect;
    }
    case SimShow::Normal:
      break;
  }
  return f.rect;
}

std::vector<std::uint64_t> SimWindowing::enum_order() {
  const auto now = now_ms();
  std::lock_guard lock(mu_);
  // Started programs whose window is due show it on top.
  for (auto it = due_windows_.begin(); it != due_windows_.end();) {
    if (it->first <= now) {
      std::erase_if(foreign_, [&](const ForeignWindow& f) { return f.hwnd == it->second.hwnd; });
      foreign_.insert(foreign_.begin(), std::move(it->second));
      it = due_windows_.erase(it);
    } else {
      ++it;
    }
  }
  // A program that was asked to close and takes its time goes after a few looks at the desktop.
  for (auto it = closing_.begin(); it != closing_.end();) {
    if (--it->second <= 0) {
      const auto hwnd = it->first;
      std::erase_if(foreign_, [&](const ForeignWindow& f) { return f.hwnd == hwnd; });
      if (foreground_ == hwnd) foreground_ = 0;
      it = closing_.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<std::uint64_t> out;
  for (bool topmost : {true, false}) {
    for (auto it = own_.rbegin(); it != own_.rend(); ++it) {
      if (((it->second.info.ex_style & kWsExTopmost) != 0) != topmost) continue;
      if (live_locked(it->first) != nullptr) out.push_back(it->first);
    }
  }
  for (const auto& f : foreign_) out.push_back(f.hwnd);
  return out;
}

std::int32_t SimWindowing::window_text_length(std::uint64_t hwnd) {
  return static_cast<std::int32_t>(window_text(hwnd, static_cast<std::size_t>(-1)).size());
}

std::u16string SimWindowing::window_text(std::uint64_t hwnd, std::size_t capacity) {
  std::u16string units;
  {
    std::lock_guard lock(mu_);
    if (auto* w = live_locked(hwnd)) {
      units = utf16_from_utf8(w->info.title);
    } else if (auto* f = foreign_locked(hwnd)) {
      units = f->title_units ? *f->title_units : utf16_from_utf8(f->title);
    } else {
      wm_last_error = kWmInvalidHandle;
      return {};
    }
  }
  if (capacity == 0) return {};
  if (units.size() > capacity - 1) units.resize(capacity - 1);
  return units;
}

std::uint32_t SimWindowing::window_thread_id(std::uint64_t hwnd) {
  std::lock_guard lock(mu_);
  if (auto* w = live_locked(hwnd)) return w->info.thread;
  if (auto* f = foreign_locked(hwnd)) return f->thread_id;
  return 0;
}

bool SimWindowing::is_iconic(std::uint64_t hwnd) {
  std::lock_guard lock(mu_);
  auto* f = foreign_locked(hwnd);
  return f != nullptr && f->show == SimShow::Minimized;
}

bool SimWindowing::show_window(std::uint64_t hwnd, std::int32_t command) {
  std::lock_guard lock(mu_);
  if (auto* w = live_locked(hwnd)) {
    const bool was = w->info.visible;
    w->info.visible = command != 0;
    return was;
  }
  auto* f = foreign_locked(hwnd);
  if (f == nullptr) {
    wm_last_error = kWmInvalidHandle;
    return false;
  }
  const bool was = f->visible;
  switch (command) {
    case 0:  // SW_HIDE
      f->visible = false;
      break;
    case kSwShowMinimized:
    case kSwMinimize:
    case 7:  // SW_SHOWMINNOACTIVE
      f->visible = true;
      f->show = SimShow::Minimized;
      break;
    case kSwShowMaximized:
      f->visible = true;
      f->show = SimShow::Maximized;
      break;
    case kSwShowNormal:
    case kSwRestore:
      f->visible = true;
      f->show = SimShow::Normal;
      break;
    default:  // SW_SHOW and its kin keep the state
      f->visible = true;
      break;
  }
  return was;
}

std::optional<std::int32_t> SimWindowing::placement_show_state(std::uint64_t hwnd) {
  std::lock_guard lock(mu_);
  if (live_locked(hwnd) != nullptr) return kSwShowNormal;
  auto* f = foreign_locked(hwnd);
  if (f == nullptr) {
    wm_last_error = kWmInvalidHandle;
    return std::nullopt;
  }
  switch (f->show) {
    case SimShow::Minimized:
      return kSwShowMinimized;
    case SimShow::Maximized:
      return kSwShowMaximized;
    case SimShow::Normal:
      break;
  }
  return kSwShowNormal;
}

std::optional<Rect> SimWindowing::restored_rect(std::uint64_t hwnd) {
  std::lock_guard lock(mu_);
  if (auto* w = live_locked(hwnd)) return w->info.rect;
  if (auto* f = foreign_locked(hwnd)) return f->rect;
  wm_last_error = kWmInvalidHandle;
  return std::nullopt;
}

bool SimWindowing::position_window(std::uint64_t hwnd, std::uint64_t /*insert_after*/, std::int32_t x,
                                   std::int32_t y, std::int32_t cx, std::int32_t cy, std::uint32_t flags) {
  std::unique_lock lock(mu_);
  if (auto* w = live_locked(hwnd)) {
    Rect r = w->info.rect;
    if ((flags & kSwpNoMove) == 0) r = {x, y, x + r.width(), y + r.height()};
    if ((flags & kSwpNoSize) == 0) r = {r.left, r.top, r.left + cx, r.top + cy};
    lock.unlock();
    return move_window(hwnd, r);
  }
  auto it = std::ranges::find_if(foreign_, [&](const ForeignWindow& f) { return f.hwnd == hwnd; });
  if (it == foreign_.end()) {
    wm_last_error = kWmInvalidHandle;
    return false;
  }
  if (!it->locked) {
    Rect r = it->rect;
    if ((flags & kSwpNoMove) == 0) r = {x, y, x + r.width(), y + r.height()};
    if ((flags & kSwpNoSize) == 0) {
      r.right = r.left + std::max(cx, it->min_width);
      r.bottom = r.top + std::max(cy, it->min_height);
    }
    it->rect = r;
  }
  if ((flags & kSwpNoZOrder) == 0) std::rotate(foreign_.begin(), it, it + 1);
  return true;
}

std::uint64_t SimWindowing::monitor_from_window(std::uint64_t hwnd) {
  std::lock_guard lock(mu_);
  if (refuse_monitors_) return 0;
  std::optional<Rect> r;
  if (auto* w = live_locked(hwnd)) r = w->info.rect;
  // A minimised window belongs to the monitor of its restored place.
  if (auto* f = foreign_locked(hwnd)) r = f->rect;
  if (!r) return monitors_locked().front().handle;  // the primary, as MONITOR_DEFAULTTOPRIMARY-like fallback
  return monitor_for_rect_locked(*r);
}

std::optional<MonitorInfo> SimWindowing::monitor_info(std::uint64_t monitor) {
  std::lock_guard lock(mu_);
  if (refuse_monitors_) return std::nullopt;
  for (const auto& m : monitors_locked()) {
    if (m.handle != monitor) continue;
    MonitorInfo info{m.rect, m.rect, is_primary_rect(m.rect) || monitors_.empty()};
    if (m.work) info.work = *m.work;
    else if (info.primary && work_area_) info.work = *work_area_;
    return info;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> SimWindowing::cloaked(std::uint64_t hwnd) {
  std::lock_guard lock(mu_);
  if (live_locked(hwnd) != nullptr) return 0u;
  if (auto* f = foreign_locked(hwnd)) return f->cloaked ? kCloakedByShell : 0u;
  return std::nullopt;
}

bool SimWindowing::attach_thread_input(std::uint32_t from_thread, std::uint32_t to_thread, bool attach) {
  std::lock_guard lock(mu_);
  if (from_thread == 0 || to_thread == 0 || from_thread == to_thread) {
    wm_last_error = 87;  // ERROR_INVALID_PARAMETER
    return false;
  }
  const std::pair link{from_thread, to_thread};
  const auto it = std::ranges::find(attached_, link);
  if (attach) {
    if (it == attached_.end()) attached_.push_back(link);
    return true;
  }
  if (it == attached_.end()) {
    wm_last_error = 87;
    return false;
  }
  attached_.erase(it);
  return true;
}

bool SimWindowing::bring_window_to_top(std::uint64_t hwnd) {
  std::lock_guard lock(mu_);
  if (live_locked(hwnd) != nullptr) return true;
  auto it = std::ranges::find_if(foreign_, [&](const ForeignWindow& f) { return f.hwnd == hwnd; });
  if (it == foreign_.end()) {
    wm_last_error = kWmInvalidHandle;
    return false;
  }
  std::rotate(foreign_.begin(), it, it + 1);
  return true;
}

bool SimWindowing::set_foreground_window(std::uint64_t hwnd) {
  const auto caller = messages_->current_thread_id();
  {
    std::lock_guard lock(mu_);
    foreground_requests_.push_back(hwnd);
    const bool own_target = live_locked(hwnd) != nullptr;
    auto* target = foreign_locked(hwnd);
    if (!own_target && target == nullptr) {
      wm_last_error = kWmInvalidHandle;
      return false;
    }
    bool allowed = focus_policy_ == FocusPolicy::Allow;
    if (focus_policy_ == FocusPolicy::SameProcess) {
      std::uint32_t front_process = 0;
      std::uint32_t front_thread = 0;
      if (auto* w = live_locked(foreground_)) {
        front_process = SimProcesses::own_process_id();
        front_thread = w->info.thread;
      } else if (auto* f = foreign_locked(foreground_)) {
        front_process = f->process_id;
        front_thread = f->thread_id;
      }
      const auto target_process = own_target ? SimProcesses::own_process_id() : target->process_id;
      allowed = front_process == 0 || front_process == SimProcesses::own_process_id() ||
                front_process == target_process ||
                std::ranges::find(attached_, std::pair{caller, front_thread}) != attached_.end();
    }
    if (!allowed) {
      flashed_.push_back(hwnd);
      wm_last_error = kWmAccessDenied;
      return false;
    }
    if (target != nullptr) {
      auto it = std::ranges::find_if(foreign_, [&](const ForeignWindow& f) { return f.hwnd == hwnd; });
      std::rotate(foreign_.begin(), it, it + 1);
    }
  }
  switch_foreground(hwnd);
  return true;
}

bool SimWindowing::post_close(std::uint64_t hwnd) {
  {
    std::lock_guard lock(mu_);
    if (live_locked(hwnd) == nullptr) {
      auto* f = foreign_locked(hwnd);
      if (f == nullptr) {
        wm_last_error = kWmInvalidHandle;
        return false;
      }
      close_requests_.push_back(hwnd);
      switch (f->close) {
        case SimClose::AtOnce: {
          const auto h = f->hwnd;
          std::erase_if(foreign_, [&](const ForeignWindow& x) { return x.hwnd == h; });
          if (foreground_ == h) foreground_ = 0;
          break;
        }
        case SimClose::Late:
          closing_.emplace(hwnd, std::max(1, f->close_after_enums));
          break;
        case SimClose::Never:
          break;
        case SimClose::SavePrompt: {
          // The program keeps its window and asks on top of it; a second close asks nothing new.
          const bool asking = std::ranges::any_of(foreign_, [&](const ForeignWindow& x) {
            return x.process_id == f->process_id && x.class_name == "#32770";
          });
          if (!asking) {
            ForeignWindow prompt;
            prompt.class_name = "#32770";
            prompt.title = f->title;
            prompt.process_id = f->process_id;
            prompt.thread_id = f->thread_id;
            prompt.close = SimClose::Never;
            const Rect r = f->rect;
            const std::int32_t cx = r.left + r.width() / 2;
            const std::int32_t cy = r.top + r.height() / 2;
            prompt.rect = {cx - 180, cy - 80, cx + 180, cy + 80};
            do {
              prompt.hwnd = next_foreign_++;
            } while (foreign_locked(prompt.hwnd) != nullptr || own_.contains(prompt.hwnd));
            foreign_.insert(foreign_.begin(), std::move(prompt));
          }
          break;
        }
      }
      return true;
    }
  }
  if (messages_->post(hwnd, kWmClose, 0, 0)) return true;
  wm_last_error = kWmInvalidHandle;
  return false;
}

std::uint32_t SimWindowing::last_error() { return wm_last_error; }

std::optional<ForeignWindow> SimWindowing::foreign_window(std::uint64_t hwnd) const {
  std::lock_guard lock(mu_);
  for (const auto& f : foreign_)
    if (f.hwnd == hwnd) return f;
  return std::nullopt;
}

std::vector<ForeignWindow> SimWindowing::foreign_windows() const {
  std::lock_guard lock(mu_);
  return foreign_;
}

std::uint64_t SimWindowing::new_foreign_handle() {
  std::lock_guard lock(mu_);
  std::uint64_t h = 0;
  do {
    h = next_foreign_++;
  } while (foreign_locked(h) != nullptr || own_.contains(h));
  return h;
}

void SimWindowing::set_focus_policy(FocusPolicy policy) {
  std::lock_guard lock(mu_);
  focus_policy_ = policy;
}

std::vector<std::uint64_t> SimWindowing::flashed() const {
  std::lock_guard lock(mu_);
  return flashed_;
}

std::vector<std::uint64_t> SimWindowing::foreground_requests() const {
  std::lock_guard lock(mu_);
  return foreground_requests_;
}

std::size_t SimWindowing::attachments() const {
  std::lock_guard lock(mu_);
  return attached_.size();
}

std::vector<std::uint64_t> SimWindowing::close_requests() const {
  std::lock_guard lock(mu_);
  return close_requests_;
}

}  // namespace ostrel::platform::sim
