#include "platform/sim/screen.hpp"

#include <algorithm>

#define STB_IMAGE_STATIC
#define STBI_NO_SIMD
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include "platform/sim/automation.hpp"
#include "platform/sim/overlay.hpp"
#include "platform/sim/windowing.hpp"

namespace ostrel::platform::sim {
namespace {

// The copied area as 0xRRGGBB words, row 0 at the top, clipped against each drawing.
struct Canvas {
  std::int32_t left, top, width, height;
  std::vector<std::uint32_t> px;

  void fill(Rect r, std::uint32_t rgb) {
    const auto x0 = std::max(r.left, left), x1 = std::min(r.right, left + width);
    const auto y0 = std::max(r.top, top), y1 = std::min(r.bottom, top + height);
    for (auto y = y0; y < y1; ++y)
      for (auto x = x0; x < x1; ++x) at(x, y) = rgb;
  }
  void frame(Rect r, std::uint32_t rgb) {
    fill({r.left, r.top, r.right, r.top + 1}, rgb);
    fill({r.left, r.bottom - 1, r.right, r.bottom}, rgb);
    fill({r.left, r.top, r.left + 1, r.bottom}, rgb);
    fill({r.right - 1, r.top, r.right, r.bottom}, rgb);
  }
  std::uint32_t& at(std::int32_t x, std::int32_t y) {
    return px[static_cast<std::size_t>(y - top) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x - left)];
  }
  bool inside(std::int32_t x, std::int32_t y) const {
    return x >= left && y >= top && x < left + width && y < top + height;
  }
};

Rect intersect(Rect a, Rect b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

// A scene's content picture, top-left aligned in the window and clipped to it.
void paint_png(Canvas& c, Rect window, const std::string& file) {
  int w = 0, h = 0, n = 0;
  stbi_uc* data = stbi_load(file.c_str(), &w, &h, &n, 3);
  if (data == nullptr) {
    c.fill(window, 0xFF00FF);  // an unreadable content file shows as magenta, as a broken image would stand out
    return;
  }
  for (int y = 0; y < h && window.top + y < window.bottom; ++y) {
    for (int x = 0; x < w && window.left + x < window.right; ++x) {
      const auto sx = window.left + x, sy = window.top + y;
      if (!c.inside(sx, sy)) continue;
      const stbi_uc* p = data + (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 3;
      c.at(sx, sy) = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    }
  }
  stbi_image_free(data);
}

// A premultiplied 0xAARRGGBB frame over what lies below it.
void blend_frame(Canvas& c, const PresentedFrame& f, std::int32_t fx, std::int32_t fy) {
  for (std::int32_t y = 0; y < f.height; ++y) {
    for (std::int32_t x = 0; x < f.width; ++x) {
      if (!c.inside(fx + x, fy + y)) continue;
      const std::uint32_t s = f.at(x, y);
      const std::uint32_t a = ((s >> 24) * f.constant_alpha + 127) / 255;
      auto& d = c.at(fx + x, fy + y);
      auto mix = [&](int shift) {
        const std::uint32_t sc = ((s >> shift) & 0xFF) * f.constant_alpha / 255;
        const std::uint32_t dc = (d >> shift) & 0xFF;
        return std::min<std::uint32_t>(255, sc + dc * (255 - a) / 255) << shift;
      };
      d = mix(16) | mix(8) | mix(0);
    }
  }
}

}  // namespace

SimScreen::SimScreen(std::shared_ptr<SimWindowing> windowing, std::shared_ptr<SimAutomation> automation,
                     std::shared_ptr<SimOverlay> overlay)
    : windowing_(std::move(windowing)), automation_(std::move(automation)), overlay_(std::move(overlay)) {}

std::expected<std::vector<std::uint8_t>, std::string> SimScreen::copy_area(std::int32_t left, std::int32_t top,
                                                                           std::int32_t width, std::int32_t height) {
  {
    std::lock_guard lock(mu_);
    ++copies_;
    if (failing_) return std::unexpected(*failing_);
  }
  if (width <= 0 || height <= 0) return std::unexpected(std::string("CreateCompatibleBitmap failed"));
  Canvas c{left, top, width, height,
           std::vector<std::uint32_t>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0)};
  const auto vs = windowing_->virtual_screen();
  c.fill({vs.x, vs.y, vs.x + vs.width, vs.y + vs.height}, kBackground);

  const auto elements = automation_->elements();
  auto windows = windowing_->foreign_windows();
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    const auto look = windowing_->look(it->hwnd);
    if (!look.visible || look.minimized) continue;
    const Rect r = it->rect;
    if (!look.content.empty()) {
      paint_png(c, r, look.content);
      continue;
    }
    c.fill(r, kWindowFill);
    c.fill({r.left, r.top, r.right, std::min(r.bottom, r.top + kTitleHeight)}, kTitleBar);
    // Elements listed first lie on top, so they are painted last.
    for (auto e = elements.rbegin(); e != elements.rend(); ++e) {
      const Rect box = intersect(e->area, r);
      if (box.width() <= 0 || box.height() <= 0) continue;
      c.fill(box, kElementFill);
      c.frame(box, kElementEdge);
    }
    c.frame(r, kElementEdge);
  }

  // The program's own windows lie above the others (top-most ones highest); an excluded one is not copied.
  auto own = windowing_->own_windows();
  std::stable_sort(own.begin(), own.end(), [&](std::uint64_t a, std::uint64_t b) {
    auto wa = windowing_->own_window(a), wb = windowing_->own_window(b);
    const bool ta = wa && (wa->ex_style & kWsExTopmost) != 0, tb = wb && (wb->ex_style & kWsExTopmost) != 0;
    return !ta && tb;
  });
  for (auto hwnd : own) {
    auto info = windowing_->own_window(hwnd);
    if (!info || !info->visible || windowing_->excluded_from_capture(hwnd)) continue;
    auto frame = overlay_->last_frame(hwnd);
    if (!frame) continue;
    blend_frame(c, *frame, frame->x.value_or(info->rect.left), frame->y.value_or(info->rect.top));
  }

  std::vector<std::uint8_t> out(c.px.size() * 4);
  for (std::size_t i = 0; i < c.px.size(); ++i) {
    out[i * 4 + 0] = static_cast<std::uint8_t>(c.px[i] & 0xFF);
    out[i * 4 + 1] = static_cast<std::uint8_t>((c.px[i] >> 8) & 0xFF);
    out[i * 4 + 2] = static_cast<std::uint8_t>((c.px[i] >> 16) & 0xFF);
    out[i * 4 + 3] = 0;  // GDI leaves the fourth byte of a 32-bit read-back at 0
  }
  return out;
}

void SimScreen::fail_with(std::optional<std::string> step) {
  std::lock_guard lock(mu_);
  failing_ = std::move(step);
}

int SimScreen::copies() const {
  std::lock_guard lock(mu_);
  return copies_;
}

}  // namespace ostrel::platform::sim
