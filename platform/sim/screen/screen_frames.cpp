#include "platform/sim/screen/screen_frames.hpp"

#include <algorithm>

#include "platform/overlay.hpp"
#include "platform/sim/screen/overlay.hpp"
#include "platform/sim/system/processes.hpp"
#include "platform/sim/screen/windowing.hpp"

namespace ostrel::platform::sim {

namespace {

void fill(ScreenPicture& p, Rect r, std::uint32_t color) {
  const auto l = std::max(r.left - p.left, 0), t = std::max(r.top - p.top, 0);
  const auto rr = std::min(r.right - p.left, p.width), b = std::min(r.bottom - p.top, p.height);
  for (auto y = t; y < b; ++y)
    std::fill_n(p.pixels.begin() + static_cast<std::ptrdiff_t>(y) * p.width + l, std::max(rr - l, 0), color);
}

}  // namespace

ScreenPicture paint_window_frames(SimWindowing& windowing) {
  const auto vs = windowing.virtual_screen();
  ScreenPicture p{vs.x, vs.y, std::max(vs.width, 0), std::max(vs.height, 0), {}};
  p.pixels.assign(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height), kScreenBackground);
  if (p.pixels.empty()) return p;

  // Titles are drawn as the system draws caption text, through a drawing surface of their own.
  SimOverlay text;
  auto surface = text.create_surface(p.width, p.height);
  auto font = text.create_font({"Segoe UI", 15, 600, false, false});
  auto windows = windowing.foreign_windows();
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    const auto& w = *it;
    if (!w.visible || w.cloaked || w.show == SimShow::Minimized) continue;
    const auto r = windowing.window_rect(w.hwnd);
    if (!r || r->width() <= 0 || r->height() <= 0) continue;
    fill(p, *r, kFrameEdge);
    fill(p, {r->left + 1, r->top + 1, r->right - 1, r->bottom - 1}, kFrameFill);
    const Rect bar{r->left + 1, r->top + 1, r->right - 1, std::min(r->top + 1 + kTitleBarHeight, r->bottom - 1)};
    fill(p, bar, kTitleBar);
    if (!surface || !font) continue;
    // The surface takes the screen as it stands, gets the title, and gives the title bar back.
    std::uint32_t* px = text.pixels(*surface);
    std::copy(p.pixels.begin(), p.pixels.end(), px);
    text.select_font(*surface, *font);
    text.set_transparent_background(*surface);
    text.set_text_color(*surface, 0x00FFFFFF);
    Rect area{bar.left - p.left + 8, bar.top - p.top, bar.right - p.left - 8, bar.bottom - p.top};
    const auto title = w.title_units ? *w.title_units : utf16_from_utf8(w.title);
    text.draw_text(*surface, title, area, kDtLeft | kDtVCenter | kDtSingleLine | kDtEndEllipsis | kDtNoPrefix);
    for (auto y = std::max(bar.top - p.top, 0); y < std::min(bar.bottom - p.top, p.height); ++y)
      for (auto x = std::max(bar.left - p.left, 0); x < std::min(bar.right - p.left, p.width); ++x) {
        const auto at = static_cast<std::size_t>(y) * p.width + x;
        p.pixels[at] = px[at] | 0xFF000000;
      }
  }
  if (font) text.delete_font(*font);
  if (surface) text.release_surface(*surface);
  return p;
}

}  // namespace ostrel::platform::sim
