#include "daemon/hud/pointer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/messages.hpp"
#include "platform/overlay.hpp"
#include "platform/platform.hpp"

namespace ostrel::hud::pointer {

namespace {

std::shared_ptr<spdlog::logger> sprite_log() { return log::get("ostrel::hud::pointer"); }

// Ids start at 1 and are never reused while the process runs.
std::atomic<std::uint64_t> NEXT_SPRITE_ID{1};

constexpr std::int64_t kWaitLimitMs = 5000;
constexpr double kArcShare = 0.2;
constexpr double kArcMax = 80.0;
constexpr double kOvershootPx = 14.0;
constexpr double kBobPx = 1.5;
constexpr double kBobHz = 1.2;

constexpr const char* kSpriteClass = "OstrelPointerSprite";
constexpr std::uint32_t kNoDesktop = 120;  // ERROR_CALL_NOT_IMPLEMENTED

constexpr float kRim = 1.6f;
constexpr float kShadowMax = 0.32f;
constexpr float kShadowSoft = 4.0f;
constexpr Rgb kChip{244, 239, 230};
constexpr Rgb kChipBorder{122, 111, 63};
constexpr Rgb kLabelInk{26, 24, 20};
constexpr std::int32_t kChipHeight = 28;
constexpr std::int32_t kChipGap = 10;
constexpr std::int32_t kChipRadius = 9;
constexpr std::size_t kChipMaxChars = 60;
// The chip's own premultiplied colour averages 228; text ink lies well away from it.
constexpr int kChipMean = 228;
constexpr int kInkDistance = 25;

std::int32_t to_pixel(double v) {
  const double r = std::round(v);  // halves away from zero
  if (!(r >= static_cast<double>(std::numeric_limits<std::int32_t>::min()))) {
    return std::isnan(r) ? 0 : std::numeric_limits<std::int32_t>::min();
  }
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

std::uint8_t to_alpha(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); }

std::uint32_t byte_of(float v) {
  return static_cast<std::uint32_t>(std::clamp(std::round(v * 255.0f), 0.0f, 255.0f));
}

// Premultiplied channels (colour × opacity, each 0..1) and the opacity as one pixel word.
std::uint32_t pixel_word(float r, float g, float b, float a) {
  return (byte_of(a) << 24) | (byte_of(r) << 16) | (byte_of(g) << 8) | byte_of(b);
}

float unit(std::uint8_t c) { return static_cast<float>(c) / 255.0f; }

bool inside(PointF p, std::span<const PointF> polygon) {
  bool in = false;
  for (std::size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
    const PointF a = polygon[i], b = polygon[j];
    if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) in = !in;
  }
  return in;
}

std::string id_text(const std::optional<std::uint64_t>& id) {
  return id ? fmt::format("Some({})", *id) : std::string("None");
}

struct Unit {
  double x = 0, y = 0, d = 1;
};
Unit direction(Point from, Point to) {
  const double dx = static_cast<double>(to.x) - from.x, dy = static_cast<double>(to.y) - from.y;
  const double d = std::max(std::hypot(dx, dy), 1.0);
  return {dx / d, dy / d, d};
}

}  // namespace

// --- registry ---

void SpriteRegistry::add(std::uint64_t id, CancelFlag flag) {
  std::lock_guard lock(mu_);
  entries_[id] = std::move(flag);
}

bool SpriteRegistry::set(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (it->second) it->second->store(true);
  return true;
}

std::size_t SpriteRegistry::set_all() {
  std::lock_guard lock(mu_);
  for (auto& [id, flag] : entries_)
    if (flag) flag->store(true);
  return entries_.size();
}

void SpriteRegistry::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

std::size_t SpriteRegistry::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Detached sprite threads use both until the process ends, so neither is ever destroyed.
SpriteRegistry& SPRITES = *new SpriteRegistry;
SpriteThreads& SPRITE_THREADS = *new SpriteThreads;

std::size_t SpriteThreads::prune() {
  std::lock_guard lock(mu_);
  std::erase_if(running_, [](const Finished& f) { return f->load(); });
  return running_.size();
}

void SpriteThreads::add(Finished finished) {
  std::lock_guard lock(mu_);
  running_.push_back(std::move(finished));
}

// --- front door ---

std::uint64_t spawn_sprite(std::int32_t from_x, std::int32_t from_y, std::int32_t to_x, std::int32_t to_y,
                           std::string label, SpriteStyle style) {
  const std::uint64_t id = NEXT_SPRITE_ID.fetch_add(1);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  SPRITES.add(id, cancel);
  SpriteRequest request{.session_id = id,
                        .label = std::move(label),
                        .from = {from_x, from_y},
                        .to = {to_x, to_y},
                        .dwell_ms = 0,
                        .cancel = std::move(cancel),
                        .style = style};
  auto finished = std::make_shared<std::atomic<bool>>(false);
  SPRITE_THREADS.prune();
  // Listed before it starts, so that a wait that begins meanwhile waits for it too.
  SPRITE_THREADS.add(finished);
  try {
    // Detached: a joinable handle left at exit would end the process, and the daemon spawns sprites forever.
    std::thread([request = std::move(request), finished]() mutable {
      platform::process::set_thread_name("ostrel-pointer-sprite");
      sprite_thread(std::move(request));
      finished->store(true);
    }).detach();
  } catch (const std::system_error& e) {
    // No thread will ever remove the entry, and dismissals would count it forever.
    SPRITES.remove(id);
    finished->store(true);
    sprite_log()->warn("sprite thread could not be started: {}", e.what());
  }
  return id;
}

std::optional<Rgb> parse_color(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::uint8_t bytes[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return Rgb{bytes[0], bytes[1], bytes[2]};
}

bool dismiss(std::uint64_t id) { return SPRITES.set(id); }

std::size_t dismiss_all() { return SPRITES.set_all(); }

void dismiss_all_and_wait() {
  (void)dismiss_all();
  auto clock = kit::clock();
  const std::int64_t deadline = clock->steady_ms() + kWaitLimitMs;
  for (;;) {
    if (SPRITE_THREADS.prune() == 0) return;
    const std::int64_t left = deadline - clock->steady_ms();
    if (left <= 0) return;
    clock->sleep_thread(std::chrono::milliseconds(std::min<std::int64_t>(left, kFrameMs)));
  }
}

// --- canvas ---

const PointF kArrow[kArrowVertices] = {{0, 0}, {2, 18}, {6.5f, 14}, {10, 22}, {13, 20}, {9, 12}, {15, 8}};

SpriteLayout SpriteLayout::for_sprite(std::size_t label_chars, std::uint32_t size_px, Point to) {
  platform::VirtualScreen screen;
  if (label_chars > 0) {
    if (auto windowing = platform::windowing()) screen = windowing->virtual_screen();
  }
  return for_sprite(label_chars, size_px, to, screen);
}

SpriteLayout SpriteLayout::for_sprite(std::size_t label_chars, std::uint32_t size_px, Point to,
                                      const platform::VirtualScreen& screen) {
  const auto size = static_cast<std::int32_t>(std::min<std::uint32_t>(size_px, 1u << 20));
  const std::int32_t cell = size + 24;
  const std::int32_t half = cell / 2;
  SpriteLayout l;
  if (label_chars == 0) {
    l.width = l.height = cell;
    l.hotspot_x = l.hotspot_y = half;
    return l;
  }
  const auto m = static_cast<std::int32_t>(std::min(label_chars, kChipMaxChars));
  l.chip_width = 10 * m + 20;
  l.chip_height = kChipHeight;
  l.width = size + 10 * m + 54;
  l.height = std::max(cell, kChipHeight);
  l.hotspot_y = l.height / 2;
  l.chip_top = (l.height - kChipHeight) / 2;
  const std::int64_t left_edge = screen.x;
  const std::int64_t right_edge = std::clamp<std::int64_t>(
      static_cast<std::int64_t>(screen.x) + screen.width, std::numeric_limits<std::int32_t>::min(),
      std::numeric_limits<std::int32_t>::max());
  const bool past_right = static_cast<std::int64_t>(to.x) - half + l.width > right_edge;
  const bool fits_left = static_cast<std::int64_t>(to.x) - (l.width - half) >= left_edge;
  if (past_right && fits_left) {
    l.hotspot_x = l.width - half;
    l.chip_left = 0;
  } else {
    l.hotspot_x = half;
    l.chip_left = cell + kChipGap;
  }
  return l;
}

float outline_distance(PointF p, std::span<const PointF> polygon) {
  float best = std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const PointF a = polygon[i], b = polygon[(i + 1) % polygon.size()];
    const float ex = b.x - a.x, ey = b.y - a.y;
    const float len2 = ex * ex + ey * ey;
    float t = 0.0f;
    if (len2 >= 1e-6f) t = std::clamp(((p.x - a.x) * ex + (p.y - a.y) * ey) / len2, 0.0f, 1.0f);
    best = std::min(best, std::hypot(p.x - (a.x + t * ex), p.y - (a.y + t * ey)));
  }
  return best;
}

std::size_t label_chars(std::string_view label) { return text::char_count(label); }

namespace {

void draw_arrow(std::span<std::uint32_t> pixels, const SpriteLayout& l, const SpriteStyle& style) {
  PointF arrow[kArrowVertices], shadow[kArrowVertices];
  const auto hx = static_cast<float>(l.hotspot_x), hy = static_cast<float>(l.hotspot_y);
  for (std::size_t i = 0; i < kArrowVertices; ++i) {
    arrow[i] = {kArrow[i].x + hx, kArrow[i].y + hy};
    shadow[i] = {arrow[i].x + 1.0f, arrow[i].y + 2.0f};
  }
  const float fr = unit(style.fill.r), fg = unit(style.fill.g), fb = unit(style.fill.b);
  const float orr = unit(style.outline.r), og = unit(style.outline.g), ob = unit(style.outline.b);
  // Pixels farther than the shadow's soft edge from both polygons are never written: only their bounds are walked.
  float min_x = arrow[0].x, max_x = arrow[0].x, min_y = arrow[0].y, max_y = arrow[0].y;
  for (std::size_t i = 0; i < kArrowVertices; ++i) {
    min_x = std::min({min_x, arrow[i].x, shadow[i].x});
    max_x = std::max({max_x, arrow[i].x, shadow[i].x});
    min_y = std::min({min_y, arrow[i].y, shadow[i].y});
    max_y = std::max({max_y, arrow[i].y, shadow[i].y});
  }
  const auto reach = kShadowSoft + 1.0f;
  const std::int32_t x0 = std::max(0, static_cast<std::int32_t>(std::floor(min_x - reach)));
  const std::int32_t x1 = std::min(l.width, static_cast<std::int32_t>(std::ceil(max_x + reach)));
  const std::int32_t y0 = std::max(0, static_cast<std::int32_t>(std::floor(min_y - reach)));
  const std::int32_t y1 = std::min(l.height, static_cast<std::int32_t>(std::ceil(max_y + reach)));
  for (std::int32_t y = y0; y < y1; ++y) {
    for (std::int32_t x = x0; x < x1; ++x) {
      const PointF p{static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f};
      std::uint32_t& px = pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(l.width) +
                                 static_cast<std::size_t>(x)];
      float s_alpha = 0.0f;
      if (inside(p, shadow)) {
        s_alpha = kShadowMax;
      } else if (const float e = outline_distance(p, shadow); e <= kShadowSoft) {
        s_alpha = kShadowMax * (1.0f - e / kShadowSoft);
      }
      const float d = outline_distance(p, arrow);
      if (inside(p, arrow)) {
        const float t = std::clamp(d / kRim, 0.0f, 1.0f);
        px = pixel_word(t * fr + (1 - t) * orr, t * fg + (1 - t) * og, t * fb + (1 - t) * ob, 1.0f);
      } else if (d <= kRim) {
        const float s = std::clamp(kRim - d, 0.0f, 1.0f);
        const float a = s + s_alpha * (1.0f - s);
        if (a > 0.001f) px = pixel_word(orr * s, og * s, ob * s, a);
      } else if (s_alpha >= 0.001f) {
        px = pixel_word(0, 0, 0, s_alpha);
      }
    }
  }
}

void draw_chip(std::span<std::uint32_t> pixels, const SpriteLayout& l) {
  const std::int32_t x0 = std::max(l.chip_left, 0), x1 = std::min(l.chip_left + l.chip_width, l.width);
  const std::int32_t y0 = std::max(l.chip_top, 0), y1 = std::min(l.chip_top + l.chip_height, l.height);
  const float r = static_cast<float>(kChipRadius);
  const float left = static_cast<float>(l.chip_left) + r;
  const float right = static_cast<float>(l.chip_left + l.chip_width) - r;
  const float top = static_cast<float>(l.chip_top) + r;
  const float bottom = static_cast<float>(l.chip_top + l.chip_height) - r;
  const float opacity = 245.0f / 255.0f, border_max = 200.0f / 255.0f;
  for (std::int32_t y = y0; y < y1; ++y) {
    for (std::int32_t x = x0; x < x1; ++x) {
      const float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
      const float dx = std::max({left - px, px - right, 0.0f});
      const float dy = std::max({top - py, py - bottom, 0.0f});
      const float dc = std::sqrt(dx * dx + dy * dy);
      const float c = std::clamp(r + 0.5f - dc, 0.0f, 1.0f);
      if (c <= 0.0f) continue;
      const float a = c * opacity;
      const float b = r - dc;
      float pr = unit(kChip.r) * a, pg = unit(kChip.g) * a, pb = unit(kChip.b) * a, pa = a;
      if (b > 0.0f && b <= 1.5f) {
        const float w = std::clamp(1.5f - b, 0.0f, 1.0f) * border_max;
        pa = a * (1.0f - w) + w;
        pr = w * unit(kChipBorder.r) + a * (1.0f - w) * unit(kChip.r);
        pg = w * unit(kChipBorder.g) + a * (1.0f - w) * unit(kChip.g);
        pb = w * unit(kChipBorder.b) + a * (1.0f - w) * unit(kChip.b);
      }
      pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(l.width) + static_cast<std::size_t>(x)] =
          pixel_word(pr, pg, pb, pa);
    }
  }
}

void draw_label(const OverlaySurface& surface, const SpriteLayout& l, std::string_view label) {
  auto overlay = platform::overlay();
  if (!overlay) return;
  auto font = overlay->create_font(
      {.face = "Segoe UI", .pixel_size = 16, .weight = 600, .italic = false, .cell_height = true});
  platform::FontId previous = 0;
  if (font) previous = overlay->select_font(surface.id, *font);
  overlay->set_transparent_background(surface.id);
  overlay->set_text_color(surface.id, platform::colorref(kLabelInk.r, kLabelInk.g, kLabelInk.b));
  platform::Rect rect{l.chip_left + 10, l.chip_top + 6, l.chip_left + l.chip_width - 10,
                      l.chip_top + l.chip_height - 6};
  platform::Rect drawn = rect;
  (void)overlay->draw_text(surface.id, text::to_utf16(label), drawn,
                           platform::kDtCenter | platform::kDtVCenter | platform::kDtSingleLine |
                               platform::kDtEndEllipsis | platform::kDtNoPrefix);
  if (font) {
    (void)overlay->select_font(surface.id, previous);
    overlay->delete_font(*font);
  }
  // The ink GDI wrote has alpha 0: make it opaque, leaving the chip's own pixels as they were.
  const std::int32_t x0 = std::max(rect.left, 0), x1 = std::min(rect.right, l.width);
  const std::int32_t y0 = std::max(rect.top, 0), y1 = std::min(rect.bottom, l.height);
  auto pixels = surface.span();
  for (std::int32_t y = y0; y < y1; ++y) {
    for (std::int32_t x = x0; x < x1; ++x) {
      std::uint32_t& px =
          pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(l.width) + static_cast<std::size_t>(x)];
      const int mean = static_cast<int>(((px >> 16) & 0xFF) + ((px >> 8) & 0xFF) + (px & 0xFF)) / 3;
      if (std::abs(mean - kChipMean) >= kInkDistance) px |= 0xFF000000u;
    }
  }
}

}  // namespace

void draw_canvas(const OverlaySurface& surface, const SpriteLayout& layout, const SpriteStyle& style,
                 std::string_view label) {
  if (!surface.pixels || surface.width != layout.width || surface.height != layout.height) return;
  auto pixels = surface.span();
  draw_arrow(pixels, layout, style);
  if (label.empty()) return;
  draw_chip(pixels, layout);
  draw_label(surface, layout, label);
}

// --- animation ---

SpriteFrame fade_in_frame(Point from, int k) {
  return {from, to_alpha(255.0 * std::min(k / static_cast<double>(kFadeInFrames), 1.0))};
}

SpriteFrame flight_frame(Point from, Point to, int k) {
  const Unit u = direction(from, to);
  const double side = u.x > 0 ? -1.0 : 1.0;
  const double depth = std::min(kArcShare * u.d, kArcMax);
  const double cx = (static_cast<double>(from.x) + to.x) / 2 + side * depth * -u.y;
  const double cy = (static_cast<double>(from.y) + to.y) / 2 + side * depth * u.x;
  const double e = std::clamp(
      0.5 - 0.5 * std::cos(std::numbers::pi * std::min(k / static_cast<double>(kFlightFrames), 1.0)), 0.0, 1.0);
  const double a = (1 - e) * (1 - e), b = 2 * (1 - e) * e, c = e * e;
  return {{to_pixel(a * from.x + b * cx + c * to.x), to_pixel(a * from.y + b * cy + c * to.y)}, 255};
}

SpriteFrame overshoot_frame(Point from, Point to, int k) {
  const Unit u = direction(from, to);
  const double run =
      kOvershootPx * std::sin(std::numbers::pi * std::min(k / static_cast<double>(kOvershootFrames), 1.0));
  return {{to_pixel(to.x + u.x * run), to_pixel(to.y + u.y * run)}, 255};
}

SpriteFrame park_frame(Point to, double t) {
  return {{to.x, to_pixel(to.y + kBobPx * std::sin(2 * std::numbers::pi * kBobHz * t))}, 255};
}

SpriteFrame fade_out_frame(Point to, int k) {
  return {to, to_alpha(255.0 * (1.0 - std::min(k / static_cast<double>(kFadeOutFrames), 1.0)))};
}

std::intptr_t window_proc(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::intptr_t lparam) {
  if (message == platform::kWmDestroy) return 0;  // no quit message: the thread ends by itself
  auto windowing = platform::windowing();
  return windowing ? windowing->default_window_proc(hwnd, message, wparam, lparam) : 0;
}

namespace {

// What the sprite's thread holds while the sprite lives.
class SpriteWindow {
 public:
  SpriteWindow(std::uint64_t hwnd, OverlaySurface surface, SpriteLayout layout)
      : hwnd_(hwnd), surface_(surface), layout_(layout) {}

  void present(std::int32_t x, std::int32_t y, std::uint8_t alpha) const {
    if (auto overlay = platform::overlay()) {
      // A refused frame leaves the window as it was; the next one tries again.
      (void)overlay->present(hwnd_, surface_.id,
                             platform::Presentation{.x = sat_sub(x, layout_.hotspot_x),
                                                    .y = sat_sub(y, layout_.hotspot_y),
                                                    .width = layout_.width,
                                                    .height = layout_.height,
                                                    .constant_alpha = alpha});
    }
    if (auto windowing = platform::windowing()) (void)windowing->raise_topmost(hwnd_);
  }
  void present(const SpriteFrame& f) const { present(f.at.x, f.at.y, f.alpha); }

  // Every message waiting for this window, none of the thread's others.
  void pump() const {
    auto messages = platform::messages();
    if (!messages) return;
    while (auto m = messages->peek_message(hwnd_)) messages->translate_dispatch(*m);
  }

  void release() {
    if (auto windowing = platform::windowing()) (void)windowing->destroy_window(hwnd_);
    if (auto overlay = platform::overlay()) overlay->release_surface(surface_.id);
  }

 private:
  static std::int32_t sat_sub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(a) - b,
                                                              std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  }
  std::uint64_t hwnd_;
  OverlaySurface surface_;
  SpriteLayout layout_;
};

bool cancelled(const CancelFlag& flag) { return flag && flag->load(); }

// Frames k = 1..n paced against the phase's own clock; a late frame is followed at once, none is skipped.
// False when the flag was seen set before a frame.
template <class FrameAt>
bool play(const SpriteWindow& window, int frames, const CancelFlag& flag, bool cancellable, FrameAt frame_at) {
  auto clock = kit::clock();
  const std::int64_t start = clock->steady_ms();
  for (int k = 1; k <= frames; ++k) {
    if (cancellable && cancelled(flag)) return false;
    window.present(frame_at(k));
    window.pump();
    const std::int64_t elapsed = clock->steady_ms() - start;
    if (elapsed < kFrameMs * k) clock->sleep_thread(std::chrono::milliseconds(kFrameMs * k - elapsed));
  }
  return true;
}

std::string last_error_text(std::uint32_t code) { return overlay::error_text(code); }

}  // namespace

void sprite_thread(SpriteRequest request) {
  const std::size_t chars = label_chars(request.label);
  const SpriteLayout layout = SpriteLayout::for_sprite(chars, request.style.size_px, request.to);
  auto fail = [&](std::uint32_t code) {
    sprite_log()->warn("sprite spawn failed: {}", last_error_text(code));
    if (request.session_id) SPRITES.remove(*request.session_id);
  };

  const auto hwnd = overlay::create_window({.class_name = kSpriteClass,
                                            .title = kSpriteClass,
                                            .ex_style = platform::kWsExTransparent,
                                            .procedure = window_proc,
                                            .x = request.from.x - layout.hotspot_x,
                                            .y = request.from.y - layout.hotspot_y,
                                            .width = layout.width,
                                            .height = layout.height});
  if (!hwnd) return fail(hwnd.error());
  auto surface = overlay::make_surface(layout.width, layout.height);
  if (!surface) {
    // The window, never shown, goes with its thread.
    if (auto windowing = platform::windowing()) (void)windowing->destroy_window(*hwnd);
    return fail(surface.error());
  }
  draw_canvas(*surface, layout, request.style, request.label);
  SpriteWindow window(*hwnd, *surface, layout);
  if (auto windowing = platform::windowing()) (void)windowing->show_no_activate(*hwnd);
  const Rgb fill = request.style.fill;
  sprite_log()->info(
      "sprite spawned at ({},{}) for glide to ({},{}) label_chars={} canvas={}x{} dwell_ms={} parked={} "
      "session_id={} fill=#{:02X}{:02X}{:02X}",
      request.from.x, request.from.y, request.to.x, request.to.y, chars, layout.width, layout.height,
      request.dwell_ms, request.cancel ? "true" : "false", id_text(request.session_id), fill.r, fill.g, fill.b);

  const CancelFlag& flag = request.cancel;
  const Point from = request.from, to = request.to;
  bool running = play(window, kFadeInFrames, flag, true, [&](int k) { return fade_in_frame(from, k); }) &&
                 play(window, kFlightFrames, flag, true, [&](int k) { return flight_frame(from, to, k); }) &&
                 play(window, kOvershootFrames, flag, true, [&](int k) { return overshoot_frame(from, to, k); }) &&
                 !cancelled(flag);
  if (running && flag) {
    auto clock = kit::clock();
    const std::int64_t parked_at = clock->steady_ms();
    while (!cancelled(flag)) {
      const double t = static_cast<double>(clock->steady_ms() - parked_at) / 1000.0;
      window.present(park_frame(to, t));
      window.pump();
      clock->sleep_thread(std::chrono::milliseconds(kFrameMs));
    }
  }
  play(window, kFadeOutFrames, flag, false, [&](int k) { return fade_out_frame(to, k); });

  sprite_log()->info("sprite retired session_id={}", id_text(request.session_id));
  window.release();
  request.label.clear();
  request.cancel.reset();
  if (request.session_id) SPRITES.remove(*request.session_id);
}

}  // namespace ostrel::hud::pointer
