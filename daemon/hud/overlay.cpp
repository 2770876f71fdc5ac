#include "daemon/hud/overlay.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace ostrel::hud::overlay {

namespace {
// What a window manager without a desktop answers: the call is not available.
constexpr std::uint32_t kNoDesktop = 120;  // ERROR_CALL_NOT_IMPLEMENTED
constexpr std::uint32_t kOverlayExStyle =
    platform::kWsExNoActivate | platform::kWsExLayered | platform::kWsExToolWindow | platform::kWsExTopmost;
}  // namespace

void composite(Canvas canvas, std::int32_t x, std::int32_t y, float coverage, Rgb color, std::uint8_t opacity) {
  if (!canvas.pixels || x < 0 || y < 0 || x >= canvas.width || y >= canvas.height) return;
  const float scaled = std::clamp(coverage * static_cast<float>(opacity), 0.0f, 255.0f);
  if (!(scaled >= 0.0f)) return;  // NaN coverage covers nothing
  const auto a = static_cast<std::uint32_t>(scaled);
  if (a == 0) return;
  std::uint32_t& px = canvas.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(canvas.width) +
                                    static_cast<std::size_t>(x)];
  if (a == 255) {
    px = 0xFF000000u | (std::uint32_t{color.r} << 16) | (std::uint32_t{color.g} << 8) | color.b;
    return;
  }
  const std::uint32_t keep = 255 - a;
  auto channel = [&](std::uint32_t c, int shift) {
    const std::uint32_t d = (px >> shift) & 0xFF;
    return (c * a / 255 + d * keep / 255) << shift;
  };
  const std::uint32_t alpha = a + ((px >> 24) & 0xFF) * keep / 255;
  px = (alpha << 24) | channel(color.r, 16) | channel(color.g, 8) | channel(color.b, 0);
}

float inner_distance(const platform::Rect& rect, std::int32_t radius, std::int32_t x, std::int32_t y) {
  const std::int32_t nx = x < rect.left + radius ? rect.left + radius : std::min(x, rect.right - radius - 1);
  const std::int32_t ny = y < rect.top + radius ? rect.top + radius : std::min(y, rect.bottom - radius - 1);
  const auto dx = static_cast<float>(x - nx);
  const auto dy = static_cast<float>(y - ny);
  return std::sqrt(dx * dx + dy * dy);
}

std::int32_t clamp_radius(const platform::Rect& rect, std::int32_t radius) {
  return std::max(0, std::min({radius, rect.width() / 2, rect.height() / 2}));
}

void fill_rounded_rect(Canvas canvas, const platform::Rect& rect, std::int32_t radius, Rgb color,
                       std::uint8_t opacity) {
  if (rect.left >= rect.right || rect.top >= rect.bottom) return;
  const std::int32_t r = clamp_radius(rect, radius);
  const float full = static_cast<float>(r) - 0.5f;
  const float edge = static_cast<float>(r) + 0.5f;
  const std::int32_t x0 = std::max(rect.left, 0), x1 = std::min(rect.right, canvas.width);
  const std::int32_t y0 = std::max(rect.top, 0), y1 = std::min(rect.bottom, canvas.height);
  for (std::int32_t y = y0; y < y1; ++y) {
    for (std::int32_t x = x0; x < x1; ++x) {
      const float d = inner_distance(rect, r, x, y);
      float coverage = 1.0f;
      if (d > full) {
        coverage = edge - d;
        if (coverage <= 0.0f) continue;
      }
      composite(canvas, x, y, coverage, color, opacity);
    }
  }
}

void repair_alpha(Canvas canvas, const platform::Rect& rect) {
  if (!canvas.pixels) return;
  const std::int32_t x0 = std::max(rect.left, 0), x1 = std::min(rect.right, canvas.width);
  const std::int32_t y0 = std::max(rect.top, 0), y1 = std::min(rect.bottom, canvas.height);
  for (std::int32_t y = y0; y < y1; ++y)
    for (std::int32_t x = x0; x < x1; ++x)
      canvas.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(canvas.width) +
                    static_cast<std::size_t>(x)] |= 0xFF000000u;
}

std::expected<std::uint64_t, std::uint32_t> create_window(const WindowSpec& spec) {
  auto windowing = platform::windowing();
  if (!windowing) return std::unexpected(kNoDesktop);
  if (auto resources = windowing->window_resources(); !resources) return std::unexpected(resources.error());
  // A class that exists already (a second window of the kind) is simply used.
  (void)windowing->register_class(spec.class_name, spec.procedure);
  platform::CreateWindowRequest request{
      .class_name = spec.class_name,
      .title = spec.title,
      .ex_style = kOverlayExStyle | spec.ex_style,
      .style = platform::kWsPopup,
      .x = spec.x,
      .y = spec.y,
      .width = spec.width,
      .height = spec.height,
  };
  auto hwnd = windowing->create_window(request);
  if (!hwnd) return std::unexpected(hwnd.error());
  // Out of every screen capture, the program's own included; a system that cannot do so still shows it.
  (void)windowing->set_display_affinity(*hwnd, platform::kWdaExcludeFromCapture);
  return *hwnd;
}

std::expected<OverlaySurface, std::uint32_t> make_surface(std::int32_t width, std::int32_t height) {
  auto overlay = platform::overlay();
  if (!overlay) return std::unexpected(kNoDesktop);
  auto id = overlay->create_surface(width, height);
  if (!id) return std::unexpected(id.error());
  OverlaySurface surface;
  surface.id = *id;
  surface.width = width;
  surface.height = height;
  surface.pixels = overlay->pixels(*id);
  return surface;
}

std::string error_text(std::uint32_t code) { return platform::describe_error(platform::hresult_from_win32(code)); }

void run_message_loop(std::uint64_t hwnd) {
  auto messages = platform::messages();
  if (messages) {
    while (auto message = messages->get_message()) messages->translate_dispatch(*message);
  }
  if (auto windowing = platform::windowing()) (void)windowing->destroy_window(hwnd);
  drop_filed(hwnd);
}

void present(std::uint64_t hwnd, const OverlaySurface& surface) {
  auto overlay = platform::overlay();
  if (!overlay) return;
  // A refused picture leaves the window with its last one.
  (void)overlay->present(hwnd, surface.id, platform::Presentation{.width = surface.width, .height = surface.height});
}

platform::Rect work_area() {
  auto windowing = platform::windowing();
  if (!windowing) return {};
  return windowing->work_area().value_or(platform::Rect{});
}

bool post_raw(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::uintptr_t lparam) {
  auto messages = platform::messages();
  return messages && messages->post(hwnd, message, wparam, lparam);
}

namespace boxes {
namespace {
struct Filed {
  std::uint64_t hwnd = 0;
  Box box;
};
struct Registry {
  std::mutex mu;
  std::uintptr_t last = 0;
  std::map<std::uintptr_t, Filed> filed;
};
// Posters may run until the process ends: never destroyed.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}
}  // namespace

std::uintptr_t file(std::uint64_t hwnd, Box box) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const auto ticket = ++r.last;
  r.filed.emplace(ticket, Filed{hwnd, std::move(box)});
  return ticket;
}

Box claim(std::uintptr_t ticket) {
  Box box(nullptr, [](void*) {});
  if (ticket == 0) return box;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.filed.find(ticket);
  if (it == r.filed.end()) return box;
  box = std::move(it->second.box);
  r.filed.erase(it);
  return box;
}
}  // namespace boxes

void drop_filed(std::uint64_t hwnd) {
  std::vector<boxes::Box> dropped;
  {
    auto& r = boxes::registry();
    std::lock_guard lock(r.mu);
    for (auto it = r.filed.begin(); it != r.filed.end();) {
      if (it->second.hwnd != hwnd) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(it->second.box));
      it = r.filed.erase(it);
    }
  }
  // Freed outside the lock: a command's destructor may post again.
}

std::vector<std::uintptr_t> take_pending_commands(std::uint64_t hwnd) {
  std::vector<std::uintptr_t> boxes;
  auto messages = platform::messages();
  if (!messages) return boxes;
  while (auto m = messages->peek_message(hwnd)) {
    if (m->message == platform::kWmCommand && m->lparam != 0) boxes.push_back(m->lparam);
  }
  return boxes;
}

}  // namespace ostrel::hud::overlay
