#include "platform/sim/input/mouse.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

namespace ostrel::platform::sim {

namespace {

// The source of the mouse event being delivered on this thread: SimWindowing's calls carry no source of their own.
thread_local MouseSource t_source;

class SourceScope {
 public:
  explicit SourceScope(MouseSource s) : saved_(t_source) { t_source = s; }
  ~SourceScope() { t_source = saved_; }
  SourceScope(const SourceScope&) = delete;
  SourceScope& operator=(const SourceScope&) = delete;

 private:
  MouseSource saved_;
};

std::uint32_t down_message(SimButton b) {
  return b == SimButton::Left ? kWmLButtonDown : b == SimButton::Right ? kWmRButtonDown : kWmMButtonDown;
}
std::uint32_t up_message(SimButton b) {
  return b == SimButton::Left ? kWmLButtonUp : b == SimButton::Right ? kWmRButtonUp : kWmMButtonUp;
}

// Inverse of the absolute normalisation: 0..65535 across the virtual screen's pixels.
std::int32_t denormalise(std::int32_t v, std::int32_t origin, std::int32_t extent) {
  const std::int64_t d = extent - 1 < 2 ? 1 : extent - 1;
  const std::int64_t n = std::clamp<std::int64_t>(v, 0, 65535);
  return origin + static_cast<std::int32_t>((n * d + 32767) / 65535);
}

Point point_of(const nlohmann::json& j) {
  if (!j.is_array() || j.size() != 2) throw std::runtime_error("mouse: \"at\" must be [x, y]");
  return {j[0].get<std::int32_t>(), j[1].get<std::int32_t>()};
}

SimButton button_of(const nlohmann::json& e) {
  const auto b = e.value("button", std::string("left"));
  if (b == "left") return SimButton::Left;
  if (b == "right") return SimButton::Right;
  if (b == "middle") return SimButton::Middle;
  throw std::runtime_error("mouse: unknown button " + b);
}

MouseSource source_of(const nlohmann::json& e) {
  return {e.value("injected", false), e.value("extra_info", std::uintptr_t{0})};
}

}  // namespace

SimMouse::SimMouse(std::shared_ptr<SimMessages> queues, std::shared_ptr<SimWindowing> windowing)
    : windowing_(std::move(windowing)), hooks_(std::move(queues), 0xA000) {}

std::expected<HookHandle, std::uint32_t> SimMouse::install_hook(MouseHookProc proc) {
  {
    std::unique_lock lock(mu_);
    ++installs_waiting_;
    installs_released_.wait(lock, [&] { return !hold_installs_; });
    --installs_waiting_;
  }
  return hooks_.install(proc);
}

void SimMouse::hold_hook_installs(bool on) {
  std::lock_guard lock(mu_);
  hold_installs_ = on;
  if (!on) installs_released_.notify_all();
}

std::size_t SimMouse::installs_waiting() const {
  std::lock_guard lock(mu_);
  return installs_waiting_;
}

std::intptr_t SimMouse::call_next(int, std::uintptr_t, const MouseEvent*) {
  hooks_.pass_on();
  return 0;
}

bool SimMouse::unhook(HookHandle hook) { return hooks_.unhook(hook); }

void SimMouse::deliver(std::uint32_t message, Point at, std::uint32_t mouse_data) {
  std::lock_guard one_at_a_time(deliver_mu_);
  const auto source = t_source;
  MouseEvent event{{at.x, at.y}, mouse_data, source.injected ? kMouseEventInjected : 0u, hook_event_time_ms(), source.extra_info};
  {
    std::lock_guard lock(mu_);
    events_.push_back({message, event.pt, mouse_data, event.flags, event.extra_info, 0});
  }
  const auto outcome = hooks_.run([&](MouseHookProc proc) { return proc(0, message, &event); });
  std::lock_guard lock(mu_);
  // Deliveries are serialised: still this event's record.
  events_.back().hooks_called = outcome.called;
}

void SimMouse::apply(const MouseInput& r) {
  SourceScope scope({true, r.extra_info});
  if (r.flags & kMouseMove) {
    Point to;
    if (r.flags & kMouseAbsolute) {
      const auto vs = windowing_->virtual_screen();
      to = {denormalise(r.dx, vs.x, vs.width), denormalise(r.dy, vs.y, vs.height)};
    } else {
      const auto now = windowing_->cursor();
      to = {now.x + r.dx, now.y + r.dy};
    }
    windowing_->mouse_move(windowing_->on_a_monitor(to));
  }
  const auto at = windowing_->cursor();
  if (r.flags & kMouseLeftDown) windowing_->mouse_down(at);
  if (r.flags & kMouseLeftUp) windowing_->mouse_up(at);
  if (r.flags & kMouseRightDown) deliver(kWmRButtonDown, at);
  if (r.flags & kMouseRightUp) deliver(kWmRButtonUp, at);
  if (r.flags & kMouseMiddleDown) deliver(kWmMButtonDown, at);
  if (r.flags & kMouseMiddleUp) deliver(kWmMButtonUp, at);
  if (r.flags & kMouseWheel) deliver(kWmMouseWheel, at, r.mouse_data);
  if (r.flags & kMouseHWheel) deliver(kWmMouseHWheel, at, r.mouse_data);
}

std::uint32_t SimMouse::send_input(std::span<const MouseInput> records) {
  std::size_t n = records.size();
  {
    std::lock_guard lock(mu_);
    ++send_calls_;
    if (limit_) n = std::min<std::size_t>(n, *limit_);
  }
  for (std::size_t i = 0; i < n; ++i) {
    {
      std::lock_guard lock(mu_);
      injected_.push_back(records[i]);
    }
    apply(records[i]);
  }
  return static_cast<std::uint32_t>(n);
}

std::optional<ScreenPoint> SimMouse::cursor_pos() {
  {
    std::lock_guard lock(mu_);
    if (refuse_cursor_) return std::nullopt;
  }
  const auto p = windowing_->cursor();
  return ScreenPoint{p.x, p.y};
}

void SimMouse::move(Point to, MouseSource source) {
  SourceScope scope(source);
  windowing_->mouse_move(to);
}

void SimMouse::press(SimButton button, Point at, MouseSource source) {
  SourceScope scope(source);
  if (windowing_->cursor() != at) windowing_->mouse_move(at);
  if (button == SimButton::Left) {
    windowing_->mouse_down(at);
  } else {
    deliver(down_message(button), at);
  }
}

void SimMouse::release(SimButton button, Point at, MouseSource source) {
  SourceScope scope(source);
  if (button == SimButton::Left) {
    windowing_->mouse_up(at);
    return;
  }
  if (windowing_->cursor() != at) windowing_->mouse_move(at);
  deliver(up_message(button), at);
}

void SimMouse::click(SimButton button, Point at, MouseSource source) {
  press(button, at, source);
  release(button, at, source);
}

void SimMouse::limit_injection(std::optional<std::uint32_t> n) {
  std::lock_guard lock(mu_);
  limit_ = n;
}

void SimMouse::refuse_cursor_pos(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_cursor_ = refuse;
}

void SimMouse::refuse_hooks(std::optional<std::uint32_t> error) { hooks_.refuse(error); }

std::vector<MouseInput> SimMouse::injected() const {
  std::lock_guard lock(mu_);
  return injected_;
}

std::size_t SimMouse::send_calls() const {
  std::lock_guard lock(mu_);
  return send_calls_;
}

std::vector<MouseRecord> SimMouse::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::uint32_t> SimMouse::hook_threads() const { return hooks_.threads(); }

// Scene keys:
//   "mouse": {"hook_error": Win32 code, "inject_limit": N, "cursor_error": true}
// and the timeline's mouse entries, checked before the timeline is loaded.
void SimMouse::apply_scene(const nlohmann::json& scene) {
  if (auto it = scene.find("mouse"); it != scene.end()) {
    if (!it->is_object()) throw std::runtime_error("mouse must be an object");
    if (auto e = it->find("hook_error"); e != it->end()) refuse_hooks(e->get<std::uint32_t>());
    if (auto e = it->find("inject_limit"); e != it->end()) limit_injection(e->get<std::uint32_t>());
    if (auto e = it->find("cursor_error"); e != it->end()) refuse_cursor_pos(e->get<bool>());
  }
  if (auto it = scene.find("timeline"); it != scene.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      auto d = e.find("do");
      if (d == e.end() || !d->is_string() || !d->get<std::string>().starts_with("mouse_")) continue;
      point_of(e.at("at"));
      button_of(e);
      source_of(e);
    }
  }
}

void SimMouse::add_to(Timeline& timeline) {
  timeline.on("mouse_move", [this](const nlohmann::json& e) { move(point_of(e.at("at")), source_of(e)); });
  timeline.on("mouse_click",
              [this](const nlohmann::json& e) { click(button_of(e), point_of(e.at("at")), source_of(e)); });
  timeline.condition("mouse_hook", [this] { return !hook_threads().empty(); });
}

}  // namespace ostrel::platform::sim
