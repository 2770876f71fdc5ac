#include "daemon/hud/sidecar_backend.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "core/kit/per_thread.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/messages.hpp"
#include "platform/platform.hpp"
#include "daemon/tools/files/clipboard.hpp"

namespace ostrel::hud::sidecar {

namespace {

using platform::Rect;
using overlay::Canvas;
using overlay::Rgb;

std::shared_ptr<spdlog::logger> panel_log() { return log::get("ostrel::sidecar"); }

Rect panel_intersect(const Rect& a, const Rect& b) {
  Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  if (r.left >= r.right || r.top >= r.bottom) return {};
  return r;
}

bool panel_empty(const Rect& r) { return r.left >= r.right || r.top >= r.bottom; }

bool panel_contains(const Rect& r, std::int32_t x, std::int32_t y) {
  return r.left <= x && x < r.right && r.top <= y && y < r.bottom;
}

std::uint32_t panel_colorref(Rgb c) { return platform::colorref(c.r, c.g, c.b); }

struct ButtonState {
  std::mutex mu;
  ButtonRects rects;
};
ButtonState& panel_buttons() {
  static auto* state = new ButtonState();
  return *state;
}

thread_local std::optional<OverlaySurface>& t_panel_surface =
    kit::per_thread<std::optional<OverlaySurface>, struct PanelSurfaceTag>();

struct FontSpec {
  const char* face;
  std::int32_t pixel_size;
  std::int32_t weight;
  bool italic;
};
constexpr FontSpec kPanelFonts[kFontCount] = {
    {"Cambria", 14, 600, false},            // the mark and the product name
    {"Segoe UI Variable", 9, 600, false},   // status and section labels
    {"Cambria", 17, 400, false},            // the goal
    {"Segoe UI Variable", 12, 400, false},  // plan items, conversation, hint
    {"Cascadia Mono", 10, 400, false},      // plan numbers, speaker labels, the more line
    {"Cambria", 15, 400, true},             // the step and the question
    {"Cascadia Mono", 14, 600, false},      // glyphs
};

}  // namespace

const std::string_view kIdleHint =
    "Hold RAlt and ask Tamrivo to walk you through something \u2014 setting up an account, learning a new tool, "
    "picking up an unfamiliar workflow.\n"
    "\n"
    "Ctrl + Shift + T   show / hide this panel\n"
    "Ctrl + Shift + R   start a new task (clears context)\n"
    "Ctrl + Shift + F9  cancel the in-flight response";

PanelSize& panel_size() {
  static auto* size = new PanelSize();
  return *size;
}

ButtonRects button_rects() {
  auto& b = panel_buttons();
  std::lock_guard lock(b.mu);
  return b.rects;
}

ButtonRects buttons_for_width(std::int32_t w) {
  return {{w - 112, 25, w - 88, 47}, {w - 82, 25, w - 58, 47}, {w - 52, 25, w - 28, 47}};
}

std::expected<platform::FontId, std::uint32_t> create_font(std::string face, std::int32_t pixel_size,
                                                          std::int32_t weight, bool italic) {
  auto gdi = platform::overlay();
  if (!gdi) return std::unexpected(120u);  // ERROR_CALL_NOT_IMPLEMENTED
  if (face.size() > 31) face.resize(31);
  return gdi->create_font({std::move(face), pixel_size, weight, italic});
}

std::string status_label(const SidecarModel& model) {
  if (model.mode.waiting()) return "SIDECAR \u00b7 WAITING ON YOU";
  if (model.goal) return "SIDECAR \u00b7 TUTOR";
  return "SIDECAR \u00b7 IDLE";
}

std::string plan_heading(const std::optional<std::string>& goal) {
  if (!goal) return "PLAN";
  if (text::char_count(*goal) > 50) return "PLAN  \u00b7  " + std::string(text::char_prefix(*goal, 49)) + "\u2026";
  return "PLAN  \u00b7  " + *goal;
}

// --- text ---

void draw_text(const TextCanvas& on, Font font, std::string_view text, Rect rect, Rgb color, std::uint32_t format,
               std::int32_t letter_spacing) {
  if (text.empty() || on.surface.pixels == nullptr) return;
  const Canvas c = on.canvas();
  // DrawTextW keeps to its rectangle; of that, only the part inside the clip may change.
  const Rect touched = panel_intersect(rect, {0, 0, c.width, c.height});
  const Rect keep = panel_intersect(touched, on.clip);
  if (panel_empty(keep)) return;
  std::vector<std::uint32_t> saved;
  if (keep != touched) {
    saved.reserve(static_cast<std::size_t>(touched.width()) * touched.height());
    for (std::int32_t y = touched.top; y < touched.bottom; ++y)
      for (std::int32_t x = touched.left; x < touched.right; ++x) saved.push_back(c.pixels[y * c.width + x]);
  }

  auto& gdi = on.gdi;
  const auto id = on.surface.id;
  const auto previous_font = gdi.select_font(id, on.font(font));
  gdi.set_transparent_background(id);
  gdi.set_text_color(id, panel_colorref(color));
  const auto previous_extra = gdi.set_character_extra(id, letter_spacing);
  Rect r = rect;
  gdi.draw_text(id, text::to_utf16(text), r, format | platform::kDtNoPrefix);
  gdi.set_character_extra(id, previous_extra);
  gdi.select_font(id, previous_font);

  if (!saved.empty()) {
    std::size_t i = 0;
    for (std::int32_t y = touched.top; y < touched.bottom; ++y)
      for (std::int32_t x = touched.left; x < touched.right; ++x, ++i)
        if (!panel_contains(keep, x, y)) c.pixels[y * c.width + x] = saved[i];
  }
  overlay::repair_alpha(c, keep);
}

void draw_wrapped_text(const TextCanvas& on, Font font, std::string_view text, Rect rect, Rgb color) {
  draw_text(on, font, text, rect, color, platform::kDtWordBreak, 0);
}

std::int32_t measure_wrapped(const TextCanvas& on, Font font, std::string_view text, std::int32_t width) {
  if (text.empty()) return 0;
  auto& gdi = on.gdi;
  const auto id = on.surface.id;
  const auto previous_font = gdi.select_font(id, on.font(font));
  Rect r{0, 0, width, 100000};
  gdi.draw_text(id, text::to_utf16(text), r, platform::kDtCalcRect | platform::kDtWordBreak | platform::kDtNoPrefix);
  gdi.select_font(id, previous_font);
  return r.bottom;
}

std::string fit_wrapped(const TextCanvas& on, Font font, std::string_view text, std::int32_t width,
                        std::int32_t height) {
  if (measure_wrapped(on, font, text, width) <= height) return std::string(text);
  auto cut = [&](std::size_t chars) {
    std::string t(text::trim(text::char_prefix(text, chars)));
    return t + "\u2026";
  };
  // The most characters that fit, found by halving: a longer start never takes fewer lines.
  std::size_t lo = 0, hi = text::char_count(text);
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (measure_wrapped(on, font, cut(mid), width) <= height) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  std::string fitted = cut(lo);
  return measure_wrapped(on, font, fitted, width) <= height ? fitted : std::string();
}

// --- shapes ---

void draw_shadow(Canvas canvas, const Rect& rect, std::int32_t radius, std::uint8_t opacity) {
  const std::int32_t r = overlay::clamp_radius(rect, radius);
  const Rect area = panel_intersect(rect, {0, 0, canvas.width, canvas.height});
  for (std::int32_t y = area.top; y < area.bottom; ++y) {
    for (std::int32_t x = area.left; x < area.right; ++x) {
      const float d = overlay::inner_distance(rect, r, x, y);
      if (d <= static_cast<float>(r)) continue;
      const float coverage = 1.0f - std::min(1.0f, (d - static_cast<float>(r)) / 8.0f);
      overlay::composite(canvas, x, y, coverage, Rgb{0, 0, 0}, opacity);
    }
  }
}

void draw_border(Canvas canvas) {
  const std::int32_t w = canvas.width;
  const std::int32_t h = canvas.height;
  if (!(w - 10 > 10 && h - 10 > 10)) return;
  const std::int32_t u = std::min({(w - 20) / 2, (h - 20) / 2, 16});
  const Rect card{10, 10, w - 10, h - 10};
  const float ring = static_cast<float>(u) - 0.5f;
  for (std::int32_t y = 10; y <= h - 11; ++y) {
    for (std::int32_t x = 10; x <= w - 11; ++x) {
      const float d = overlay::inner_distance(card, u, x, y);
      const float coverage = std::clamp(1.0f - std::fabs(d - ring), 0.0f, 1.0f);
      if (coverage > 0.0f) overlay::composite(canvas, x, y, coverage, colors::kBorder, 200);
    }
  }
}

// --- the whole panel ---

PanelLayout render(platform::Overlay& gdi, const OverlaySurface& surface, const SidecarModel& model) {
  PanelLayout layout;
  if (surface.pixels == nullptr || surface.fonts.size() < kFontCount) return layout;
  const std::int32_t W = surface.width;
  const std::int32_t H = surface.height;
  const Canvas canvas{surface.pixels, W, H};
  std::fill(surface.pixels, surface.pixels + static_cast<std::size_t>(W) * H, 0u);

  // Card.
  draw_shadow(canvas, {2, 2, W - 2, H - 2}, 24, 16);
  draw_shadow(canvas, {7, 7, W - 7, H - 7}, 19, 28);
  overlay::fill_rounded_rect(canvas, {10, 10, W - 10, H - 10}, 16, colors::kCard, 250);
  overlay::fill_rounded_rect(canvas, {10, 10, W - 10, 10 + (H - 20) / 5}, 16, colors::kHighlight, 28);
  draw_border(canvas);

  // Text never leaves the card: a long goal would otherwise leave a strip outside it.
  const TextCanvas on{gdi, surface, {10, 10, W - 10, H - 10}};
  constexpr auto kLine = platform::kDtSingleLine;
  constexpr auto kCentred = platform::kDtSingleLine | platform::kDtVCenter;

  // Header.
  draw_text(on, Font::Mark, "\u25c6", {32, 10, 48, 62}, colors::kAccent, kCentred, 0);
  draw_text(on, Font::Mark, "Tamrivo", {54, 10, 150, 62}, colors::kInk, kCentred, 0);
  const ButtonRects buttons = buttons_for_width(W);
  draw_text(on, Font::Glyph, kCopyGlyph, buttons.copy, colors::kMuted, kCentred, 0);
  draw_text(on, Font::Glyph, kResetGlyph, buttons.reset, colors::kMuted, kCentred, 0);
  draw_text(on, Font::Glyph, kCloseGlyph, buttons.close, colors::kMuted, kCentred, 0);
  draw_text(on, Font::Label, status_label(model), {142, 10, W - 118, 62}, colors::kLabel,
            kCentred | platform::kDtEndEllipsis, 1);
  if (H > 62)
    for (std::int32_t x = 21; x <= W - 22; ++x) overlay::composite(canvas, x, 62, 1.0f, colors::kDivider, 200);

  // Footer box, as tall as its text asks.
  const auto* step = std::get_if<PanelMode::Step>(&model.mode.value);
  const auto* question = std::get_if<PanelMode::Waiting>(&model.mode.value);
  const std::string footer_text = step ? step->text : question ? question->question : std::string();
  const std::int32_t footer_width = std::max(W - 84, 40);
  const std::int32_t c = !footer_text.empty() ? measure_wrapped(on, Font::Step, footer_text, footer_width - 28)
                                              : measure_wrapped(on, Font::Body, kReady, footer_width);
  const std::int32_t F = std::max(H - 10 - std::max(c + 53, 90), 142);
  layout.footer_top = F;
  overlay::fill_rounded_rect(canvas, {18, F, W - 18, H - 18}, 8, colors::kFooter, 245);
  if (F <= H)
    for (std::int32_t x = 21; x <= W - 22; ++x) overlay::composite(canvas, x, F - 1, 1.0f, colors::kDivider, 200);

  // Middle: the idle hint, or the goal or the plan, then the conversation.
  std::optional<std::int32_t> conversation_y;
  if (!model.goal && model.turns.empty()) {
    const std::int32_t h = measure_wrapped(on, Font::Body, kIdleHint, W - 64);
    const std::int32_t top = 84 + std::max(0, (F - h - 106) / 2);
    layout.hint_top = top;
    layout.hint_height = h;
    draw_wrapped_text(on, Font::Body, kIdleHint, {32, top, W - 32, top + h}, colors::kHint);
  } else if (model.plan.empty()) {
    if (!model.goal) {
      conversation_y = 84;
    } else {
      draw_text(on, Font::Label, "GOAL", {32, 84, W - 32, 97}, colors::kLabel, kLine, 1);
      // The goal keeps clear of the footer: a long one ends in "…" inside its box.
      const std::int32_t room = std::max(F - 22 - 101, 0);
      const std::string goal = fit_wrapped(on, Font::Goal, *model.goal, W - 64, room);
      const std::int32_t h = measure_wrapped(on, Font::Goal, goal, W - 64);
      layout.goal_height = h;
      const TextCanvas boxed{gdi, surface, panel_intersect(on.clip, {32, 101, W - 32, 101 + room})};
      draw_wrapped_text(boxed, Font::Goal, goal, {32, 101, W - 32, 101 + h}, colors::kInk);
      conversation_y = h + 123;
    }
  } else {
    draw_text(on, Font::Label, plan_heading(model.goal), {32, 84, W - 32, 97}, colors::kLabel, kLine, 1);
    std::int32_t y = 101;
    const std::int32_t fit = (F - 123) / 16;
    const std::size_t items = model.plan.size();
    bool more = false;
    std::size_t j = 0;
    for (; static_cast<std::int64_t>(j) < fit && j < items; ++j) {
      const bool done = j < model.current;
      const bool now = j == model.current;
      draw_text(on, Font::Mono, fmt::format("{:>2}. ", j + 1), {32, y, 64, y + 16}, colors::kMuted, kLine, 0);
      draw_text(on, Font::Glyph, done ? "\u2713 " : now ? "\u2192 " : "\u00b7  ", {62, y, 82, y + 16},
                done ? colors::kDone : now ? colors::kAccent : colors::kFaint, kLine, 0);
      draw_text(on, Font::Body, model.plan[j], {82, y, W - 32, y + 16},
                done ? colors::kMuted : now ? colors::kInk : colors::kFaint, kLine | platform::kDtEndEllipsis, 0);
      if (j >= 8 && j + 1 < items) {
        draw_text(on, Font::Mono, fmt::format("  + {} more", items - j - 1), {32, y + 16, W - 32, y + 30},
                  colors::kFaint, kLine, 0);
        more = true;
        ++j;
        break;
      }
      y += 16;
    }
    layout.plan_rows = j;
    layout.more_line = more;
    conversation_y = more ? y + 52 : y + 22;
  }

  // Conversation: the newest rows stay in view, the oldest are cut at the top.
  if (conversation_y && *conversation_y < F - 22) {
    std::int32_t y = *conversation_y;
    layout.conversation_top = y;
    draw_text(on, Font::Label, "CONVERSATION", {32, y, W - 32, y + 13}, colors::kLabel, kLine, 1);
    y += 17;
    if (y < F - 22 && W >= 188) {
      struct Row {
        bool you;
        std::string text;
        std::int32_t height;
      };
      std::vector<Row> rows;
      for (const auto& t : model.turns) {
        if (auto u = text::trim(t.user); !u.empty()) rows.push_back({true, u, 0});
        if (auto r = text::trim(t.reply); !r.empty()) rows.push_back({false, r, 0});
      }
      auto gap_after = [&rows](std::size_t i) { return !rows[i].you || rows[i + 1].you ? 12 : 4; };
      std::int32_t total = 0;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].height = measure_wrapped(on, Font::Body, rows[i].text, W - 128);
        total += rows[i].height + (i + 1 < rows.size() ? gap_after(i) : 0);
      }
      std::int32_t top = total <= F - 22 - y ? y : F - 22 - total;
      const TextCanvas clipped{gdi, surface, panel_intersect(on.clip, {32, y, W - 32, F - 22})};
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        draw_text(clipped, Font::Mono, row.you ? "you" : "tamrivo", {32, top, 84, top + 14}, colors::kMuted, kLine, 0);
        draw_wrapped_text(clipped, Font::Body, row.text, {96, top, W - 32, top + row.height}, colors::kInk);
        layout.rows.push_back({row.you, top, row.height});
        if (i + 1 < rows.size()) top += row.height + gap_after(i);
      }
    }
  }

  // Footer contents.
  draw_text(on, Font::Label, question ? "WAITING ON YOU" : "CURRENT STEP", {32, F + 11, W - 32, F + 24},
            colors::kLabel, kLine, 1);
  if (!step && !question) {
    draw_text(on, Font::Body, kReady, {32, F + 28, W - 32, H - 21}, colors::kHint, kLine, 0);
  } else {
    if (question) {
      draw_text(on, Font::Glyph, "?", {32, F + 28, 54, F + 46}, colors::kAccent, 0, 0);
    } else {
      const auto [glyph, color] = step->status == StepStatus::Done      ? std::pair{"\u2713", colors::kDone}
                                  : step->status == StepStatus::Blocked ? std::pair{"!", colors::kBlocked}
                                                                        : std::pair{"\u2022", colors::kAccent};
      draw_text(on, Font::Glyph, glyph, {32, F + 28, 54, F + 46}, color, 0, 0);
    }
    const std::int32_t h = measure_wrapped(on, Font::Step, footer_text, W - 86);
    const std::int32_t shown = std::min(h, std::max(0, H - 21 - (F + 28)));
    layout.footer_text_height = shown;
    draw_wrapped_text(on, Font::Step, footer_text, {54, F + 28, W - 32, F + 28 + shown}, colors::kInk);
  }
  return layout;
}

// --- the window ---

void set_thread_surface(std::optional<OverlaySurface> surface) { t_panel_surface = std::move(surface); }

const OverlaySurface* thread_surface() { return t_panel_surface ? &*t_panel_surface : nullptr; }

void paint(std::uint64_t hwnd) {
  const SidecarModel model = model_copy();
  if (!t_panel_surface) return;
  auto gdi = platform::overlay();
  if (!gdi) return;
  {
    auto& b = panel_buttons();
    std::lock_guard lock(b.mu);
    b.rects = buttons_for_width(t_panel_surface->width);
  }
  render(*gdi, *t_panel_surface, model);
  overlay::present(hwnd, *t_panel_surface);
}

platform::HitTest hit_test(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
  using platform::HitTest;
  if (y <= 7) return x <= 7 ? HitTest::TopLeft : x >= width - 8 ? HitTest::TopRight : HitTest::Top;
  if (y >= height - 8) return x <= 7 ? HitTest::BottomLeft : x >= width - 8 ? HitTest::BottomRight : HitTest::Bottom;
  if (x <= 7) return HitTest::Left;
  if (x >= width - 8) return HitTest::Right;
  const ButtonRects b = button_rects();
  const bool on_button = panel_contains(b.copy, x, y) || panel_contains(b.reset, x, y) || panel_contains(b.close, x, y);
  return y <= 65 && !on_button ? HitTest::Caption : HitTest::Client;
}

namespace {

// After the user's drag or resize: a surface of the window's new size, or the old one when none can be made.
void panel_resize(std::uint64_t hwnd) {
  auto windowing = platform::windowing();
  auto gdi = platform::overlay();
  if (!windowing || !gdi || !t_panel_surface) return;
  const auto rect = windowing->window_rect(hwnd);
  if (!rect) return;
  const std::int32_t w = rect->width() <= kMinWidth ? kMinWidth : rect->width();
  const std::int32_t h = rect->height() <= kMinHeight ? kMinHeight : rect->height();
  auto& size = panel_size();
  if (w == size.width.load() && h == size.height.load()) return;
  auto& surface = *t_panel_surface;
  if (auto replaced = gdi->replace_bitmap(surface.id, w, h); !replaced) {
    panel_log()->warn("DIB resize to {}\u00d7{} failed: {}", w, h, overlay::error_text(replaced.error()));
    return;
  }
  surface.pixels = gdi->pixels(surface.id);
  surface.width = w;
  surface.height = h;
  size.width.store(w);
  size.height.store(h);
  paint(hwnd);
}

}  // namespace

std::intptr_t window_proc(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::intptr_t lparam) {
  auto windowing = platform::windowing();
  switch (message) {
    case platform::kWmGetMinMaxInfo:
      if (auto* info = reinterpret_cast<platform::MinMaxInfo*>(lparam)) {
        info->min_track_width = kMinWidth;
        info->min_track_height = kMinHeight;
      }
      return 0;
    case platform::kWmNcHitTest: {
      const auto rect = windowing ? windowing->window_rect(hwnd) : std::nullopt;
      if (!rect) break;
      return static_cast<std::intptr_t>(hit_test(platform::lparam_x(lparam) - rect->left,
                                                 platform::lparam_y(lparam) - rect->top, rect->width(),
                                                 rect->height()));
    }
    case platform::kWmLButtonUp: {
      const std::int32_t x = platform::lparam_x(lparam);
      const std::int32_t y = platform::lparam_y(lparam);
      const ButtonRects b = button_rects();
      if (panel_contains(b.copy, x, y)) {
        copy_conversation();
      } else if (panel_contains(b.reset, x, y)) {
        request_reset();
      } else if (panel_contains(b.close, x, y)) {
        apply_command(hwnd, {SidecarCommand::Hide{}});
      }
      return 0;
    }
    case platform::kWmExitSizeMove:
      panel_resize(hwnd);
      return 0;
    case platform::kWmCommand:
      if (auto command = overlay::take_boxed<SidecarCommand>(lparam)) apply_command(hwnd, std::move(*command));
      return 0;
    case platform::kWmDestroy:
      overlay::drop_pending<SidecarCommand>(hwnd);
      return 0;
    default:
      break;
  }
  return windowing ? windowing->default_window_proc(hwnd, message, wparam, lparam) : 0;
}

std::expected<OverlaySurface, std::uint32_t> make_panel_surface(std::int32_t width, std::int32_t height) {
  auto surface = overlay::make_surface(width, height);
  if (!surface) return surface;
  for (const auto& f : kPanelFonts) {
    auto font = create_font(f.face, f.pixel_size, f.weight, f.italic);
    if (!font) {
      // A panel without its fonts could not show a word: the start fails as for a missing surface.
      if (auto gdi = platform::overlay()) gdi->release_surface(surface->id);
      return std::unexpected(font.error());
    }
    surface->fonts.push_back(*font);
  }
  return surface;
}

void thread_main(StartReport report) {
  auto fail = [&report](std::uint32_t code) {
    const std::string error = overlay::error_text(code);
    panel_log()->error("sidecar boot failed: {}", error);
    report.send(std::unexpected(error));
  };
  const std::int32_t w = panel_size().width.load();
  const std::int32_t h = panel_size().height.load();
  const Rect area = overlay::work_area();
  const std::int32_t x = area.right <= 0 ? 100 : area.right - w - 20;
  const std::int32_t y = area.bottom <= 0 ? 100 : area.bottom - h - 96;

  auto hwnd = overlay::create_window({kClassName, kTitle, 0, window_proc, x, y, w, h});
  if (!hwnd) return fail(hwnd.error());
  if (auto windowing = platform::windowing()) windowing->enable_blur_behind(*hwnd);

  auto surface = make_panel_surface(w, h);
  if (!surface) return fail(surface.error());
  set_thread_surface(std::move(*surface));
  report.send(*hwnd);
  overlay::run_message_loop(*hwnd);
}

void copy_conversation() {
  std::optional<std::string> goal;
  std::deque<ConversationTurn> turns;
  {
    auto& state = model_state();
    std::lock_guard lock(state.mu);
    goal = state.model.goal;
    turns = state.model.turns;
  }
  const std::string text = copy_text(goal, turns);
  auto written = actuator::clipboard::set_text(text);
  if (written)
    panel_log()->info("copied {} chars of conversation to clipboard", text::char_count(text));
  else
    panel_log()->warn("copy-to-clipboard failed: {}", written.error());
}

void request_reset() {
  auto sender = RESET_SENDER.get();
  if (!sender || !sender->offer(true)) panel_log()->warn("Reset button clicked but no reset sender installed");
}

void reset_window_for_tests() {
  panel_size().width.store(kDefaultWidth);
  panel_size().height.store(kDefaultHeight);
  {
    auto& b = panel_buttons();
    std::lock_guard lock(b.mu);
    b.rects = {};
  }
  auto slot = window_slot();
  std::lock_guard lock(slot->mu);
  slot->window.reset();
}

}  // namespace ostrel::hud::sidecar
