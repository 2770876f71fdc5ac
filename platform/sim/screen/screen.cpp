#include "platform/sim/screen/screen.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#define STB_IMAGE_STATIC
#define STBI_NO_SIMD
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include "platform/sim/screen/automation.hpp"
#include "platform/sim/screen/overlay.hpp"
#include "platform/sim/screen/windowing.hpp"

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

// A content picture as 0xRRGGBB words, row 0 at the top.
struct ContentPicture {
  std::int32_t width = 0, height = 0;
  std::vector<std::uint32_t> px;
};

// Content pictures are decoded once and kept while their file holds the same bytes: a real screen copy
// decodes nothing, and a scene's picture is copied again and again. Reading the file is cheap beside decoding it.
std::shared_ptr<const ContentPicture> content_picture(const std::string& file) {
  struct Entry {
    std::string file;
    std::string bytes;
    std::shared_ptr<const ContentPicture> picture;
  };
  static auto* mu = new std::mutex();
  static auto* kept = new std::vector<Entry>();
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return nullptr;
  std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return nullptr;
  {
    std::lock_guard lock(*mu);
    for (const auto& e : *kept)
      if (e.file == file && e.bytes == bytes) return e.picture;
  }
  int w = 0, h = 0, n = 0;
  stbi_uc* data = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                        &w, &h, &n, 3);
  if (data == nullptr) return nullptr;
  auto picture = std::make_shared<ContentPicture>();
  picture->width = w;
  picture->height = h;
  picture->px.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (std::size_t i = 0; i < picture->px.size(); ++i) {
    const stbi_uc* p = data + i * 3;
    picture->px[i] = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  }
  stbi_image_free(data);
  std::lock_guard lock(*mu);
  std::erase_if(*kept, [&file](const Entry& e) { return e.file == file; });
  if (kept->size() >= 4) kept->erase(kept->begin());
  kept->push_back({file, std::move(bytes), picture});
  return picture;
}

// A scene's content picture, top-left aligned in the window and clipped to it.
void paint_png(Canvas& c, Rect window, const std::string& file) {
  const auto picture = content_picture(file);
  if (!picture) {
    c.fill(window, 0xFF00FF);  // an unreadable content file shows as magenta, as a broken image would stand out
    return;
  }
  // The picture's part that lies in the window and on the canvas, copied a row at a time.
  const std::int64_t x0 = std::max<std::int64_t>({window.left, c.left}),
                     x1 = std::min<std::int64_t>({std::int64_t{window.left} + picture->width, window.right,
                                                  std::int64_t{c.left} + c.width});
  const std::int64_t y0 = std::max<std::int64_t>({window.top, c.top}),
                     y1 = std::min<std::int64_t>({std::int64_t{window.top} + picture->height, window.bottom,
                                                  std::int64_t{c.top} + c.height});
  if (x0 >= x1) return;
  for (auto y = y0; y < y1; ++y) {
    const std::uint32_t* src = picture->px.data() + (y - window.top) * picture->width + (x0 - window.left);
    std::copy(src, src + (x1 - x0), &c.at(static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y)));
  }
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

// What the screen shows in the area, as 0xRRGGBB words; off every monitor it is black.
std::vector<std::uint32_t> SimScreen::compose(std::int32_t left, std::int32_t top, std::int32_t width,
                                               std::int32_t height) const {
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
  return std::move(c.px);
}

std::expected<std::vector<std::uint8_t>, std::string> SimScreen::copy_area(std::int32_t left, std::int32_t top,
                                                                           std::int32_t width, std::int32_t height) {
  {
    std::lock_guard lock(mu_);
    ++copies_;
    if (auto f = failure({Step::GetDC, Step::CreateCompatibleDC, Step::CreateCompatibleBitmap})) return std::unexpected(*f);
  }
  if (width <= 0 || height <= 0) return std::unexpected(failure_text(Step::CreateCompatibleBitmap));
  {
    std::lock_guard lock(mu_);
    if (auto f = failure({Step::BitBlt, Step::GetDIBits})) return std::unexpected(*f);
  }
  const auto px = compose(left, top, width, height);
  std::vector<std::uint8_t> out(px.size() * 4);
  for (std::size_t i = 0; i < px.size(); ++i) {
    out[i * 4 + 0] = static_cast<std::uint8_t>(px[i] & 0xFF);
    out[i * 4 + 1] = static_cast<std::uint8_t>((px[i] >> 8) & 0xFF);
    out[i * 4 + 2] = static_cast<std::uint8_t>((px[i] >> 16) & 0xFF);
    out[i * 4 + 3] = 0;  // GDI leaves the fourth byte of a 32-bit read-back at 0
  }
  return out;
}

namespace {

// Along one axis, source pixel s covers [s * out, (s + 1) * out) and output pixel d covers [d * n, (d + 1) * n)
// on a common scale of n * out units: the output pixels a source pixel feeds, with the length of each overlap.
struct Share {
  std::int32_t out;
  std::int64_t length;
};
std::vector<Share> shares_of(std::int64_t s, std::int64_t n, std::int64_t out) {
  std::vector<Share> v;
  const std::int64_t lo = s * out, hi = lo + out;
  for (std::int64_t d = lo / n; d < out && d * n < hi; ++d)
    v.push_back({static_cast<std::int32_t>(d), std::min(hi, (d + 1) * n) - std::max(lo, d * n)});
  return v;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> SimScreen::scaled_area(std::int32_t left, std::int32_t top,
                                                                             std::int32_t width, std::int32_t height,
                                                                             std::int32_t out_width,
                                                                             std::int32_t out_height) {
  {
    std::lock_guard lock(mu_);
    scaled_.push_back({left, top, width, height, out_width, out_height});
    if (auto f = failure({Step::GetDC, Step::CreateCompatibleDC, Step::CreateCompatibleBitmap})) return std::unexpected(*f);
  }
  if (out_width <= 0 || out_height <= 0) return std::unexpected(failure_text(Step::CreateCompatibleBitmap));
  {
    std::lock_guard lock(mu_);
    if (auto f = failure({Step::StretchBlt})) return std::unexpected(*f);
  }
  if (width <= 0 || height <= 0) return std::unexpected(failure_text(Step::StretchBlt));
  {
    std::lock_guard lock(mu_);
    if (auto f = failure({Step::GetDIBits})) return std::unexpected(*f);
  }

  // Only the part on the monitors is composed; the rest is black and adds nothing to the sums.
  const auto vs = windowing_->virtual_screen();
  const std::int64_t x0 = std::max<std::int64_t>(left, vs.x), y0 = std::max<std::int64_t>(top, vs.y);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{left} + width, std::int64_t{vs.x} + vs.width);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{top} + height, std::int64_t{vs.y} + vs.height);
  const auto cells = static_cast<std::size_t>(out_width) * static_cast<std::size_t>(out_height);
  std::vector<unsigned __int128> sums(cells * 3, 0);
  if (x0 < x1 && y0 < y1) {
    const auto cw = static_cast<std::int32_t>(x1 - x0), ch = static_cast<std::int32_t>(y1 - y0);
    const auto px = compose(static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), cw, ch);
    std::vector<std::vector<Share>> xs(static_cast<std::size_t>(cw));
    for (std::int32_t x = 0; x < cw; ++x) xs[static_cast<std::size_t>(x)] = shares_of(x0 + x - left, width, out_width);
    for (std::int32_t y = 0; y < ch; ++y) {
      const auto ys = shares_of(y0 + y - top, height, out_height);
      for (std::int32_t x = 0; x < cw; ++x) {
        const std::uint32_t rgb = px[static_cast<std::size_t>(y) * static_cast<std::size_t>(cw) + static_cast<std::size_t>(x)];
        for (const auto& sy : ys) {
          for (const auto& sx : xs[static_cast<std::size_t>(x)]) {
            const auto weight = static_cast<unsigned __int128>(sy.length) * static_cast<std::uint64_t>(sx.length);
            auto* sum = &sums[(static_cast<std::size_t>(sy.out) * static_cast<std::size_t>(out_width) +
                               static_cast<std::size_t>(sx.out)) * 3];
            sum[0] += weight * (rgb & 0xFF);
            sum[1] += weight * ((rgb >> 8) & 0xFF);
            sum[2] += weight * ((rgb >> 16) & 0xFF);
          }
        }
      }
    }
  }
  // Each output pixel covers width × height units of the common scale.
  const auto total = static_cast<unsigned __int128>(width) * static_cast<std::uint64_t>(height);
  std::vector<std::uint8_t> out(cells * 4, 0);
  for (std::size_t i = 0; i < cells; ++i)
    for (std::size_t k = 0; k < 3; ++k) out[i * 4 + k] = static_cast<std::uint8_t>((sums[i * 3 + k] + total / 2) / total);
  return out;
}

std::optional<SimScreen::Step> SimScreen::step_from_name(std::string_view name) {
  static constexpr std::pair<std::string_view, Step> kNames[] = {
      {"GetDC", Step::GetDC},           {"CreateCompatibleDC", Step::CreateCompatibleDC},
      {"CreateCompatibleBitmap", Step::CreateCompatibleBitmap}, {"BitBlt", Step::BitBlt},
      {"StretchBlt", Step::StretchBlt}, {"GetDIBits", Step::GetDIBits}};
  for (const auto& [n, step] : kNames)
    if (n == name) return step;
  return std::nullopt;
}

std::string SimScreen::failure_text(Step step) {
  switch (step) {
    case Step::GetDC: return "GetDC failed";
    case Step::CreateCompatibleDC: return "CreateCompatibleDC failed";
    case Step::CreateCompatibleBitmap: return "CreateCompatibleBitmap failed";
    case Step::BitBlt: return "BitBlt failed";
    case Step::StretchBlt: return "StretchBlt failed";
    case Step::GetDIBits: return "GetDIBits returned 0";
  }
  return {};
}

std::optional<std::string> SimScreen::failure(std::initializer_list<Step> steps) const {
  if (failing_) return failing_;
  for (auto s : steps)
    if (failing_step_ == s) return failure_text(s);
  return std::nullopt;
}

void SimScreen::fail_step(std::optional<Step> step) {
  std::lock_guard lock(mu_);
  failing_step_ = step;
}

std::vector<SimScreen::ScaledCopy> SimScreen::scaled_copies() const {
  std::lock_guard lock(mu_);
  return scaled_;
}

void SimScreen::apply_scene(const nlohmann::json& scene) {
  auto it = scene.find("screen");
  if (it == scene.end()) return;
  if (!it->is_object()) throw std::runtime_error("screen must be an object");
  if (auto f = it->find("fail"); f != it->end()) {
    if (f->is_null()) {
      fail_step(std::nullopt);
    } else {
      auto step = f->is_string() ? step_from_name(f->get<std::string>()) : std::nullopt;
      if (!step) throw std::runtime_error("screen: fail must name a GDI step or be null");
      fail_step(step);
    }
  }
}

void SimScreen::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  failing_ = std::move(text);
}

int SimScreen::copies() const {
  std::lock_guard lock(mu_);
  return copies_;
}

}  // namespace ostrel::platform::sim
