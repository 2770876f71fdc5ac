#pragma once
// The side panel's window, on its own thread `ostrel-sidecar`: a paper card near the bottom-right corner of the
// work area with a header (mark, status label, copy / reset / close buttons), the goal or the plan, the recent
// conversation and a footer with the current step or the question that waits on the user. Unlike the other
// overlays it takes the mouse: the header drags it, the edges resize it, the buttons act.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/overlay.hpp"
#include "platform/windowing.hpp"
#include "daemon/hud/overlay.hpp"
#include "daemon/hud/sidecar.hpp"

namespace ostrel::hud::sidecar {

inline constexpr const char* kClassName = "OstrelSidecarClass";
inline constexpr const char* kTitle = "Tamrivo Sidecar";
inline constexpr std::int32_t kDefaultWidth = 420;
inline constexpr std::int32_t kDefaultHeight = 600;
inline constexpr std::int32_t kMinWidth = 280;
inline constexpr std::int32_t kMinHeight = 240;

// The panel's size in physical pixels, rewritten after a resize; never destroyed.
struct PanelSize {
  std::atomic<std::int32_t> width{kDefaultWidth};
  std::atomic<std::int32_t> height{kDefaultHeight};
};
PanelSize& panel_size();

// The three header buttons in window coordinates, as the last paint placed them (all zero before it).
struct ButtonRects {
  platform::Rect copy;
  platform::Rect reset;
  platform::Rect close;
  bool operator==(const ButtonRects&) const = default;
};
ButtonRects button_rects();
// Where a paint of a panel `width` wide puts the buttons.
ButtonRects buttons_for_width(std::int32_t width);

// The seven fonts, in the order the surface keeps them.
enum class Font : std::size_t { Mark, Label, Goal, Body, Mono, Step, Glyph };
inline constexpr std::size_t kFontCount = 7;
std::expected<platform::FontId, std::uint32_t> create_font(std::string face, std::int32_t pixel_size,
                                                          std::int32_t weight, bool italic);

// Colours of the card's texts and shapes.
namespace colors {
inline constexpr overlay::Rgb kAccent{122, 111, 63};
inline constexpr overlay::Rgb kInk{26, 24, 20};
inline constexpr overlay::Rgb kMuted{106, 96, 85};
inline constexpr overlay::Rgb kLabel{139, 126, 104};
inline constexpr overlay::Rgb kHint{122, 110, 92};
inline constexpr overlay::Rgb kDone{92, 140, 77};
inline constexpr overlay::Rgb kFaint{95, 85, 70};
inline constexpr overlay::Rgb kBlocked{180, 118, 31};
inline constexpr overlay::Rgb kCard{244, 239, 230};
inline constexpr overlay::Rgb kHighlight{255, 252, 245};
inline constexpr overlay::Rgb kBorder{217, 208, 191};
inline constexpr overlay::Rgb kDivider{231, 222, 208};
inline constexpr overlay::Rgb kFooter{250, 247, 240};
}  // namespace colors

// The idle hint, shown while there is neither a goal nor a conversation.
extern const std::string_view kIdleHint;
inline constexpr std::string_view kReady = "Ready when you are.";

// The header's status label for the model.
std::string status_label(const SidecarModel& model);
// The plan heading: "PLAN", or "PLAN  ·  {goal}" with a goal of more than 50 characters cut to 49 and "…".
std::string plan_heading(const std::optional<std::string>& goal);

// --- painting over the surface ---

// Text through the surface's device context. Every draw stays inside `clip` (never beyond the card), and the
// pixels it may have written inside it get alpha 255, as GDI leaves their alpha unusable.
struct TextCanvas {
  platform::Overlay& gdi;
  const OverlaySurface& surface;
  platform::Rect clip;  // the card, or a narrower area
  overlay::Canvas canvas() const { return {surface.pixels, surface.width, surface.height}; }
  platform::FontId font(Font f) const { return surface.fonts.at(static_cast<std::size_t>(f)); }
};
// Nothing for an empty text; DT_NOPREFIX is always added.
void draw_text(const TextCanvas& on, Font font, std::string_view text, platform::Rect rect, overlay::Rgb color,
               std::uint32_t format, std::int32_t letter_spacing);
void draw_wrapped_text(const TextCanvas& on, Font font, std::string_view text, platform::Rect rect,
                       overlay::Rgb color);
// The height DrawTextW computes for the text word-wrapped at `width`; 0 for an empty text.
std::int32_t measure_wrapped(const TextCanvas& on, Font font, std::string_view text, std::int32_t width);

// The soft darkening outside a rounded rectangle's corners.
void draw_shadow(overlay::Canvas canvas, const platform::Rect& rect, std::int32_t radius, std::uint8_t opacity);
// The card's one-pixel ring, for the canvas's size.
void draw_border(overlay::Canvas canvas);

// Where a paint put things, in window coordinates.
struct PanelLayout {
  std::int32_t footer_top = 0;
  std::optional<std::int32_t> hint_top;  // the idle hint's rectangle
  std::int32_t hint_height = 0;
  std::int32_t goal_height = 0;  // the goal without a plan
  std::size_t plan_rows = 0;
  bool more_line = false;
  std::optional<std::int32_t> conversation_top;  // the "CONVERSATION" label, when drawn
  struct Row {
    bool you = false;
    std::int32_t top = 0;
    std::int32_t height = 0;
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> rows;
  std::int32_t footer_text_height = 0;  // the step's or question's rectangle
};

// Draws the whole panel for the model from an empty surface (the surface's size is the panel's); nothing is
// presented.
PanelLayout render(platform::Overlay& gdi, const OverlaySurface& surface, const SidecarModel& model);

// --- the window ---

// A surface of the panel's size with the seven fonts, or the system's error code.
std::expected<OverlaySurface, std::uint32_t> make_panel_surface(std::int32_t width, std::int32_t height);
// The panel thread's surface with its fonts; the thread keeps it until the process ends.
void set_thread_surface(std::optional<OverlaySurface> surface);
const OverlaySurface* thread_surface();

// Copies the model, draws it on the thread's surface, places the buttons and presents. Nothing without a
// surface.
void paint(std::uint64_t hwnd);
// The body of `ostrel-sidecar`: sends one start report, then runs the message loop until the process ends.
void thread_main(StartReport report);
std::intptr_t window_proc(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::intptr_t lparam);
// The window procedure's answer to WM_NCHITTEST for a point relative to the window's top-left corner.
platform::HitTest hit_test(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);

// The copy button's way to the clipboard (actuator::clipboard::set_text): the UTF-8 text in, an error text out.
using ClipboardWriter = std::function<std::expected<void, std::string>(const std::string&)>;
// Installs the writer; until one is installed a copy fails with an error saying so.
void install_clipboard_writer(ClipboardWriter writer);
// The copy button: the conversation to the clipboard; logged, never reported.
void copy_conversation();
// The reset button: asks the session driver for a fresh session through RESET_SENDER.
void request_reset();

// Tests only: the default size, no buttons, no clipboard writer.
void reset_window_for_tests();

}  // namespace ostrel::hud::sidecar
