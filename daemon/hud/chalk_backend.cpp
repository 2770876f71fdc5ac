#include "daemon/hud/chalk_backend.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/kit/clock.hpp"
#include "core/kit/per_thread.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "daemon/hud/chalk_raster.hpp"
#include "daemon/hud/overlay.hpp"

namespace ostrel::hud::chalk::backend {

namespace {

// Transparent, click-through on top of what every overlay window has.
constexpr std::uint32_t kChalkExStyle = platform::kWsExTransparent;
constexpr std::uint32_t kSnapshotBackground = 0xFF12141Au;  // opaque R 18, G 20, B 26
constexpr std::int32_t kSnapshotMargin = 28;
constexpr std::int32_t kSnapshotMaxSide = 4096;

// Everything the overlay keeps; it belongs to the thread that runs the window.
struct ChalkThreadState {
  platform::VirtualScreen rect{0, 0, 1920, 1080};
  std::vector<LiveMark> marks;
  std::optional<ChalkSurface> surface;
  bool visible = false;
  std::vector<DrawnMark> drawn;
};

thread_local ChalkThreadState& chalk_state = kit::per_thread<ChalkThreadState, struct ChalkStateTag>();

std::shared_ptr<spdlog::logger> chalk_backend_log() { return log::get("ostrel::hud::chalk"); }

// Milliseconds since the mark's draw-on began; 0 while the clock reads earlier.
float elapsed_ms(const LiveMark& mark, std::int64_t now) {
  if (!mark.started || now < *mark.started) return 0.0f;
  return static_cast<float>(now - *mark.started);
}

ChalkCanvas canvas_of(const ChalkSurface& surface) {
  return {surface.pixels(), surface.id(), surface.width(), surface.height()};
}


void arm_or_kill_timer(std::uint64_t hwnd, bool running) {
  auto windowing = platform::windowing();
  if (!windowing) return;
  if (running)
    (void)windowing->set_timer(hwnd, kAnimationTimer, kTickMs);
  else
    (void)windowing->kill_timer(hwnd, kAnimationTimer);
}

// Saturating float → int32, truncating toward zero; NaN is 0.
std::int64_t saturate(float v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int64_t>(std::trunc(v));
}

struct Extent {
  float min_x = std::numeric_limits<float>::infinity();
  float min_y = std::numeric_limits<float>::infinity();
  float max_x = -std::numeric_limits<float>::infinity();
  float max_y = -std::numeric_limits<float>::infinity();
  bool any = false;
  void add(float x, float y) {
    // A NaN must reach the finiteness check rather than vanish in min/max.
    min_x = std::isnan(x) ? x : std::min(min_x, x);
    min_y = std::isnan(y) ? y : std::min(min_y, y);
    max_x = std::isnan(x) ? x : std::max(max_x, x);
    max_y = std::isnan(y) ? y : std::max(max_y, y);
    any = true;
  }
  bool finite() const {
    return std::isfinite(min_x) && std::isfinite(min_y) && std::isfinite(max_x) && std::isfinite(max_y);
  }
};

void add_extent(Extent& e, const ChalkMark& mark) {
  using S = ChalkShape;
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, S::Line> || std::is_same_v<T, S::Underline>) {
          e.add(s.from.x, s.from.y);
          e.add(s.to.x, s.to.y);
        } else if constexpr (std::is_same_v<T, S::Arrow>) {
          e.add(s.tail.x, s.tail.y);
          e.add(s.tip.x, s.tip.y);
        } else if constexpr (std::is_same_v<T, S::Rect> || std::is_same_v<T, S::Graph>) {
          e.add(s.x, s.y);
          e.add(s.x + s.width, s.y + s.height);
        } else if constexpr (std::is_same_v<T, S::Ellipse>) {
          e.add(s.center.x - s.radii.x, s.center.y - s.radii.y);
          e.add(s.center.x + s.radii.x, s.center.y + s.radii.y);
        } else if constexpr (std::is_same_v<T, S::Polyline>) {
          for (const auto& p : s.points) e.add(p.x, p.y);
        } else if constexpr (std::is_same_v<T, S::Label>) {
          const float f = static_cast<float>(std::max(mark.font_px, 10));
          const float n = static_cast<float>(text::char_count(s.text));
          e.add(s.position.x, s.position.y);
          e.add(s.position.x + std::max(f, n * f * 0.62f), s.position.y + f * 1.4f);
        } else if constexpr (std::is_same_v<T, S::RightAngle>) {
          e.add(s.vertex.x - s.size, s.vertex.y - s.size);
          e.add(s.vertex.x + s.size, s.vertex.y + s.size);
        }
      },
      mark.shape.value);
}

void apply_display_change(std::uint64_t hwnd) {
  auto& st = chalk_state;
  st.rect = read_virtual_screen();
  if (auto windowing = platform::windowing())
    (void)windowing->set_window_pos(hwnd, {st.rect.x, st.rect.y, st.rect.x + st.rect.width, st.rect.y + st.rect.height});
  st.surface.reset();
  refresh(hwnd);
}

}  // namespace

ChalkSurface::ChalkSurface(ChalkSurface&& o) noexcept
    : id_(std::exchange(o.id_, 0)), pixels_(std::exchange(o.pixels_, nullptr)), width_(o.width_), height_(o.height_) {}

ChalkSurface& ChalkSurface::operator=(ChalkSurface&& o) noexcept {
  if (this != &o) {
    release();
    id_ = std::exchange(o.id_, 0);
    pixels_ = std::exchange(o.pixels_, nullptr);
    width_ = o.width_;
    height_ = o.height_;
  }
  return *this;
}

ChalkSurface::~ChalkSurface() { release(); }

void ChalkSurface::release() {
  if (id_ == 0) return;
  if (auto overlay = platform::overlay()) overlay->release_surface(id_);
  id_ = 0;
  pixels_ = nullptr;
}

std::uint32_t duration_ms(const ChalkShape& shape) {
  using S = ChalkShape;
  return std::visit(
      [](const auto& s) -> std::uint32_t {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, S::Line> || std::is_same_v<T, S::Arrow> || std::is_same_v<T, S::Underline>)
          return 450;
        else if constexpr (std::is_same_v<T, S::Rect>)
          return 650;
        else if constexpr (std::is_same_v<T, S::Ellipse>)
          return 480;
        else if constexpr (std::is_same_v<T, S::Polyline>)
          return 320u * static_cast<std::uint32_t>(std::max<std::size_t>(s.points.size(), 2) - 1);
        else if constexpr (std::is_same_v<T, S::RightAngle>)
          return 300;
        else
          return 0;
      },
      shape.value);
}

platform::VirtualScreen read_virtual_screen() {
  platform::VirtualScreen vs;
  if (auto windowing = platform::windowing()) vs = windowing->virtual_screen();
  if (vs.width < 1) vs.width = 1920;
  if (vs.height < 1) vs.height = 1080;
  return vs;
}

void init_thread_state() {
  chalk_state = ChalkThreadState{};
  chalk_state.rect = read_virtual_screen();
}

void thread_main(StartChannel::Sender report) {
  init_thread_state();
  const auto& rect = chalk_state.rect;
  auto hwnd = overlay::create_window({
      .class_name = kClassName,
      .title = kTitle,
      .ex_style = kChalkExStyle,
      .procedure = &window_proc,
      .x = rect.x,
      .y = rect.y,
      .width = rect.width,
      .height = rect.height,
  });
  if (!hwnd) {
    chalk_backend_log()->warn("overlay boot failed: {}", overlay::error_text(hwnd.error()));
    report.send(std::unexpected(overlay::error_text(hwnd.error())));
    return;
  }
  auto messages = platform::messages();
  report.send(OverlayStart{*hwnd, messages ? messages->current_thread_id() : 0});
  overlay::run_message_loop(*hwnd);
  // The thread's surface goes with its state here, while the desktop is still there to take it back.
  chalk_state = ChalkThreadState{};
}

std::intptr_t window_proc(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::intptr_t lparam) {
  switch (message) {
    case platform::kWmDestroy:
      overlay::drop_pending<ChalkCommand>(hwnd);
      return 0;
    case platform::kWmDisplayChange:
      apply_display_change(hwnd);
      return 0;
    case platform::kWmTimer: {
      const bool running = advance_animations();
      paint(hwnd);
      arm_or_kill_timer(hwnd, running);
      return 0;
    }
    case platform::kWmCommand:
      if (auto command = overlay::take_boxed<ChalkCommand>(lparam)) apply_command(hwnd, std::move(*command));
      return 0;
    default: {
      auto windowing = platform::windowing();
      return windowing ? windowing->default_window_proc(hwnd, message, wparam, lparam) : 0;
    }
  }
}

void apply_command(std::uint64_t hwnd, ChalkCommand command) {
  auto& st = chalk_state;
  if (auto* add = std::get_if<ChalkCommand::Add>(&command.value)) {
    const std::uint32_t duration = duration_ms(add->mark.shape);
    st.marks.push_back({std::move(add->mark), add->id, std::nullopt, duration});
    refresh(hwnd);
  } else if (auto* clear = std::get_if<ChalkCommand::Clear>(&command.value)) {
    const auto& sel = clear->selector.value;
    if (std::holds_alternative<ClearSelector::All>(sel)) {
      st.marks.clear();
    } else if (const auto* one = std::get_if<ClearSelector::Id>(&sel)) {
      std::erase_if(st.marks, [&](const LiveMark& m) { return m.id == one->id; });
    } else if (const auto* beat = std::get_if<ClearSelector::Beat>(&sel)) {
      std::erase_if(st.marks, [&](const LiveMark& m) { return m.mark.beat == beat->beat; });
    }
    refresh(hwnd);
  } else if (auto* snap = std::get_if<ChalkCommand::Snapshot>(&command.value)) {
    // An asker that has gone simply never sees it.
    (void)snap->reply.send(make_snapshot());
  }
}

void refresh(std::uint64_t hwnd) {
  auto& st = chalk_state;
  auto windowing = platform::windowing();
  if (!st.marks.empty()) {
    if (!st.visible) {
      if (windowing) (void)windowing->show_no_activate(hwnd);
      st.visible = true;
    }
    const bool running = advance_animations();
    paint(hwnd);
    arm_or_kill_timer(hwnd, running);
    return;
  }
  arm_or_kill_timer(hwnd, false);
  if (st.visible) {
    st.visible = false;
    if (windowing) (void)windowing->hide(hwnd);
    st.surface.reset();  // an empty overlay holds no bitmap
  }
}

bool advance_animations() {
  const std::int64_t now = kit::clock()->steady_ms();
  for (auto& mark : chalk_state.marks) {
    if (mark.duration_ms == 0) continue;
    if (!mark.started) mark.started = now;
    if (static_cast<float>(mark.duration_ms) > elapsed_ms(mark, now)) return true;
  }
  return false;
}

void paint(std::uint64_t hwnd) {
  const auto t0 = std::chrono::steady_clock::now();
  auto& st = chalk_state;
  if (!st.surface || st.surface->width() != st.rect.width || st.surface->height() != st.rect.height) {
    auto fresh = create_surface(st.rect.width, st.rect.height);
    if (!fresh) {
      chalk_backend_log()->warn("surface alloc failed: {}", fresh.error());
      return;
    }
    st.surface = std::move(*fresh);
  }
  const auto& surface = *st.surface;
  std::fill_n(surface.pixels(), static_cast<std::size_t>(surface.width()) * static_cast<std::size_t>(surface.height()),
              0u);
  const std::int64_t now = kit::clock()->steady_ms();
  const auto ox = static_cast<float>(st.rect.x), oy = static_cast<float>(st.rect.y);
  st.drawn.clear();
  for (const auto& mark : st.marks) {
    float progress = 1.0f;
    if (mark.duration_ms != 0) {
      if (!mark.started) break;
      progress = elapsed_ms(mark, now) / static_cast<float>(mark.duration_ms);
      if (progress <= 0.001f) break;
    }
    const bool complete = progress >= 1.0f;
    if (complete) progress = 1.0f;
    rasterize(canvas_of(surface), mark.mark, progress, ox, oy);
    st.drawn.push_back({mark.id, progress});
    if (!complete) break;
  }
  if (auto overlay = platform::overlay())
    (void)overlay->present(hwnd, surface.id(),
                           platform::Presentation{.width = surface.width(), .height = surface.height()});
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  chalk_backend_log()->debug("render+present {}us", us.count());
}

std::expected<ChalkSurface, std::string> create_surface(std::int32_t width, std::int32_t height) {
  auto overlay = platform::overlay();
  if (!overlay) return std::unexpected(overlay::error_text(120));  // ERROR_CALL_NOT_IMPLEMENTED
  auto id = overlay->create_surface(width, height);
  if (!id) return std::unexpected(overlay::error_text(id.error()));
  return ChalkSurface(*id, overlay->pixels(*id), width, height);
}

std::optional<ChalkSnapshot> make_snapshot() {
  const auto& marks = chalk_state.marks;
  if (marks.empty()) return std::nullopt;
  Extent e;
  for (const auto& m : marks) add_extent(e, m.mark);
  if (!e.any || !e.finite()) return std::nullopt;
  const auto left = static_cast<std::int32_t>(saturate(e.min_x));
  const auto top = static_cast<std::int32_t>(saturate(e.min_y));
  const auto width = static_cast<std::int32_t>(std::clamp<std::int64_t>(saturate(e.max_x - e.min_x) + 56, 1, kSnapshotMaxSide));
  const auto height = static_cast<std::int32_t>(std::clamp<std::int64_t>(saturate(e.max_y - e.min_y) + 56, 1, kSnapshotMaxSide));
  auto surface = create_surface(width, height);
  if (!surface) return std::nullopt;
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::fill_n(surface->pixels(), count, kSnapshotBackground);
  const std::int64_t ox = std::int64_t{left} - kSnapshotMargin, oy = std::int64_t{top} - kSnapshotMargin;
  for (const auto& m : marks) rasterize(canvas_of(*surface), m.mark, 1.0f, static_cast<float>(ox), static_cast<float>(oy));
  ChalkSnapshot snap;
  snap.pixels.resize(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t px = surface->pixels()[i];
    snap.pixels[i * 4 + 0] = static_cast<std::uint8_t>(px);
    snap.pixels[i * 4 + 1] = static_cast<std::uint8_t>(px >> 8);
    snap.pixels[i * 4 + 2] = static_cast<std::uint8_t>(px >> 16);
    snap.pixels[i * 4 + 3] = static_cast<std::uint8_t>(px >> 24);
  }
  snap.width = width;
  snap.height = height;
  // Saturate rather than wrap for marks at the far edge of the coordinate range.
  snap.left = static_cast<std::int32_t>(std::max<std::int64_t>(ox, std::numeric_limits<std::int32_t>::min()));
  snap.top = static_cast<std::int32_t>(std::max<std::int64_t>(oy, std::numeric_limits<std::int32_t>::min()));
  return snap;
}

platform::VirtualScreen overlay_rect() { return chalk_state.rect; }
std::vector<LiveMark> live_marks() { return chalk_state.marks; }
bool is_visible() { return chalk_state.visible; }
bool has_surface() { return chalk_state.surface.has_value(); }
std::vector<DrawnMark> drawn_in_last_paint() { return chalk_state.drawn; }
void reset_thread_state_for_tests() { chalk_state = ChalkThreadState{}; }

}  // namespace ostrel::hud::chalk::backend
