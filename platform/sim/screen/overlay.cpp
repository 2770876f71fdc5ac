#include "platform/sim/screen/overlay.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <array>
#include <unordered_map>

namespace ostrel::platform::sim {

namespace {

constexpr std::uint32_t kOverlayFileNotFound = 2;
constexpr std::uint32_t kOverlayInvalidHandle = 6;
constexpr std::uint32_t kOverlayNoMemory = 8;
constexpr std::uint32_t kOverlayInvalidParameter = 87;
// A DIB section larger than this is refused, as the system refuses one it cannot map.
constexpr std::int64_t kMaxBitmapPixels = 64LL * 1024 * 1024;
// The size GDI gives a font asked for with height 0.
constexpr std::int32_t kDefaultPixelSize = 16;
constexpr const char* kFontFolder = "/usr/share/fonts/truetype/dejavu/";

enum class FontFamily { Sans, Serif, Mono };

FontFamily family_for(const std::string& face) {
  if (face == "Cambria") return FontFamily::Serif;
  if (face == "Cascadia Mono") return FontFamily::Mono;
  return FontFamily::Sans;  // "Segoe UI", "Segoe UI Variable", and whatever the system would substitute
}

std::string file_for(FontFamily family, bool bold, bool italic) {
  std::string base;
  switch (family) {
    case FontFamily::Sans: base = "DejaVuSans"; break;
    case FontFamily::Serif: base = "DejaVuSerif"; break;
    case FontFamily::Mono: base = "DejaVuSansMono"; break;
  }
  const char* slant = family == FontFamily::Serif ? "Italic" : "Oblique";
  std::string style;
  if (bold) style += "Bold";
  if (italic) style += slant;
  return std::string(kFontFolder) + base + (style.empty() ? "" : "-" + style) + ".ttf";
}

std::u32string utf16_to_utf32(std::u16string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    out.push_back(c);
  }
  return out;
}

// "&&" is an ampersand and "&x" marks x as the mnemonic (drawn without its underline here).
std::u32string strip_prefixes(const std::u32string& text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == U'&' && i + 1 < text.size()) {
      out.push_back(text[++i]);
    } else if (text[i] != U'&') {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

struct SimOverlay::Surface {
  std::vector<std::uint32_t> pixels;
  std::int32_t width = 0;
  std::int32_t height = 0;
  FontId font = 0;
  bool transparent = false;
  std::uint32_t text_color = 0;           // black
  std::uint32_t background = 0x00FFFFFF;  // white, used while the background mode is opaque
  std::int32_t extra = 0;
  std::vector<DrawnText> texts;
};

// FreeType faces. One face per font and per fallback file, each at the font's pixel size; every FreeType call
// runs under `mu`.
struct SimOverlay::Fonts {
  struct Glyph {
    FT_Face face = nullptr;
    FT_UInt index = 0;
    std::int32_t advance = 0;
  };
  struct Font {
    FontRequest request;
    std::string file;
    bool bold = false;
    bool italic = false;
    std::int32_t pixel_size = 0;
    std::int32_t ascent = 0;
    std::int32_t descent = 0;
    std::vector<std::pair<std::string, FT_Face>> faces;  // the font's own first, then fallbacks as needed
    std::vector<std::string> fallbacks_left;
    std::unordered_map<char32_t, Glyph> glyphs;
  };

  std::mutex mu;
  FT_Library library = nullptr;
  std::map<FontId, std::unique_ptr<Font>> fonts;
  FontId next = 0x0F00'0001;
  std::unique_ptr<Font> stock;  // GDI's default font, for a device context without a selected font

  Fonts() {
    if (FT_Init_FreeType(&library) != 0) library = nullptr;
  }
  ~Fonts() {
    auto drop = [](Font& f) {
      for (auto& [file, face] : f.faces) FT_Done_Face(face);
    };
    for (auto& [id, f] : fonts) drop(*f);
    if (stock) drop(*stock);
    if (library) FT_Done_FreeType(library);
  }

  FT_Face open(const std::string& file, std::int32_t pixel_size) {
    if (!library) return nullptr;
    FT_Face face = nullptr;
    if (FT_New_Face(library, file.c_str(), 0, &face) != 0) return nullptr;
    if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixel_size)) != 0) {
      FT_Done_Face(face);
      return nullptr;
    }
    return face;
  }

  std::unique_ptr<Font> make(const FontRequest& request) {
    auto f = std::make_unique<Font>();
    f->request = request;
    f->bold = request.weight >= 600;
    f->italic = request.italic;
    f->pixel_size = request.pixel_size == 0 ? kDefaultPixelSize : std::abs(request.pixel_size);
    const FontFamily family = family_for(request.face);
    f->file = file_for(family, f->bold, f->italic);
    FT_Face face = open(f->file, f->pixel_size);
    if (!face) return nullptr;
    // A positive height is the cell (ascent plus descent): the em is what makes the face's cell that tall.
    if (request.cell_height && request.pixel_size > 0 && face->ascender - face->descender > 0) {
      const double em = static_cast<double>(request.pixel_size) * face->units_per_EM / (face->ascender - face->descender);
      f->pixel_size = std::max(1, static_cast<std::int32_t>(std::lround(em)));
      if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(f->pixel_size)) != 0) {
        FT_Done_Face(face);
        return nullptr;
      }
    }
    f->faces.emplace_back(f->file, face);
    f->ascent = static_cast<std::int32_t>((face->size->metrics.ascender + 63) >> 6);
    f->descent = static_cast<std::int32_t>((-face->size->metrics.descender + 63) >> 6);
    // Characters the face lacks come from the other DejaVu faces, as the system links fonts.
    for (FontFamily other : {FontFamily::Sans, FontFamily::Mono, FontFamily::Serif}) {
      if (other != family) f->fallbacks_left.push_back(file_for(other, f->bold, f->italic));
    }
    for (FontFamily other : {FontFamily::Sans, FontFamily::Mono, FontFamily::Serif}) {
      if (f->bold || f->italic) f->fallbacks_left.push_back(file_for(other, false, false));
    }
    return f;
  }

  Font* find(FontId id) {
    if (id == 0) {
      if (!stock) stock = make(FontRequest{"System", kDefaultPixelSize, 400, false});
      return stock.get();
    }
    auto it = fonts.find(id);
    return it == fonts.end() ? nullptr : it->second.get();
  }

  Glyph glyph(Font& f, char32_t c) {
    if (auto it = f.glyphs.find(c); it != f.glyphs.end()) return it->second;
    Glyph g;
    for (std::size_t i = 0;; ++i) {
      if (i == f.faces.size()) {
        if (f.fallbacks_left.empty()) break;
        std::string file = f.fallbacks_left.front();
        f.fallbacks_left.erase(f.fallbacks_left.begin());
        FT_Face face = open(file, f.pixel_size);
        if (!face) continue;
        f.faces.emplace_back(std::move(file), face);
      }
      FT_Face face = f.faces[i].second;
      if (FT_UInt index = FT_Get_Char_Index(face, c); index != 0) {
        g.face = face;
        g.index = index;
        break;
      }
    }
    if (!g.face) g.face = f.faces.front().second;  // the missing-glyph box of the font itself
    if (FT_Load_Glyph(g.face, g.index, FT_LOAD_DEFAULT) == 0)
      g.advance = static_cast<std::int32_t>((g.face->glyph->advance.x + 32) >> 6);
    f.glyphs.emplace(c, g);
    return g;
  }

  std::int32_t width(Font& f, std::u32string_view text, std::int32_t extra) {
    std::int32_t w = 0;
    for (char32_t c : text) w += glyph(f, c).advance + extra;
    return w;
  }
};

SimOverlay::SimOverlay() : fonts_(std::make_unique<Fonts>()) {}
SimOverlay::~SimOverlay() = default;

std::expected<std::vector<std::uint32_t>, std::uint32_t> SimOverlay::new_bitmap(std::int32_t width,
                                                                                 std::int32_t height) {
  if (bitmap_failure_) return std::unexpected(*bitmap_failure_);
  if (width <= 0 || height <= 0) return std::unexpected(kOverlayInvalidParameter);
  if (static_cast<std::int64_t>(width) * height > kMaxBitmapPixels) return std::unexpected(kOverlayNoMemory);
  return std::vector<std::uint32_t>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0u);
}

std::expected<SurfaceId, std::uint32_t> SimOverlay::create_surface(std::int32_t width, std::int32_t height) {
  std::lock_guard lock(mu_);
  auto bitmap = new_bitmap(width, height);
  if (!bitmap) return std::unexpected(bitmap.error());
  auto s = std::make_unique<Surface>();
  s->pixels = std::move(*bitmap);
  s->width = width;
  s->height = height;
  const SurfaceId id = ++next_surface_;
  surfaces_.emplace(id, std::move(s));
  return id;
}

std::expected<void, std::uint32_t> SimOverlay::replace_bitmap(SurfaceId surface, std::int32_t width,
                                                              std::int32_t height) {
  std::lock_guard lock(mu_);
  auto it = surfaces_.find(surface);
  if (it == surfaces_.end()) return std::unexpected(kOverlayInvalidHandle);
  auto bitmap = new_bitmap(width, height);
  if (!bitmap) return std::unexpected(bitmap.error());
  it->second->pixels = std::move(*bitmap);
  it->second->width = width;
  it->second->height = height;
  return {};
}

std::uint32_t* SimOverlay::pixels(SurfaceId surface) {
  std::lock_guard lock(mu_);
  auto it = surfaces_.find(surface);
  return it == surfaces_.end() ? nullptr : it->second->pixels.data();
}

void SimOverlay::release_surface(SurfaceId surface) {
  std::lock_guard lock(mu_);
  surfaces_.erase(surface);
}

std::expected<FontId, std::uint32_t> SimOverlay::create_font(const FontRequest& request) {
  {
    std::lock_guard lock(mu_);
    if (font_failure_) return std::unexpected(*font_failure_);
  }
  std::lock_guard lock(fonts_->mu);
  auto font = fonts_->make(request);
  if (!font) return std::unexpected(kOverlayFileNotFound);
  const FontId id = fonts_->next++;
  fonts_->fonts.emplace(id, std::move(font));
  return id;
}

FontId SimOverlay::select_font(SurfaceId surface, FontId font) {
  std::lock_guard lock(mu_);
  auto it = surfaces_.find(surface);
  if (it == surfaces_.end()) return 0;
  return std::exchange(it->second->font, font);
}

void SimOverlay::delete_font(FontId font) {
  std::lock_guard lock(fonts_->mu);
  auto it = fonts_->fonts.find(font);
  if (it == fonts_->fonts.end()) return;
  for (auto& [file, face] : it->second->faces) FT_Done_Face(face);
  fonts_->fonts.erase(it);
}

std::size_t SimOverlay::live_fonts() const {
  std::lock_guard lock(fonts_->mu);
  return fonts_->fonts.size();
}

void SimOverlay::set_transparent_background(SurfaceId surface) {
  std::lock_guard lock(mu_);
  if (auto it = surfaces_.find(surface); it != surfaces_.end()) it->second->transparent = true;
}

void SimOverlay::set_text_color(SurfaceId surface, std::uint32_t color) {
  std::lock_guard lock(mu_);
  if (auto it = surfaces_.find(surface); it != surfaces_.end()) it->second->text_color = color & 0x00FFFFFF;
}

std::int32_t SimOverlay::set_character_extra(SurfaceId surface, std::int32_t extra) {
  std::lock_guard lock(mu_);
  auto it = surfaces_.find(surface);
  if (it == surfaces_.end()) return 0;
  return std::exchange(it->second->extra, extra);
}

std::int32_t SimOverlay::draw_text(SurfaceId surface, std::u16string_view text, Rect& rect, std::uint32_t format) {
  Surface* s = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = surfaces_.find(surface);
    if (it == surfaces_.end()) return 0;
    s = it->second.get();  // the surface belongs to the calling thread, which alone may release it
  }
  std::lock_guard text_lock(fonts_->mu);
  Fonts::Font* font = fonts_->find(s->font);
  if (!font) return 0;

  std::u32string chars = utf16_to_utf32(text);
  if ((format & kDtNoPrefix) == 0) chars = strip_prefixes(chars);
  if (chars.empty()) {
    if (format & kDtCalcRect) rect = Rect{rect.left, rect.top, rect.left, rect.top};
    return 0;
  }
  const bool single = (format & kDtSingleLine) != 0;
  const bool wrap = !single && (format & kDtWordBreak) != 0;
  const std::int32_t extra = s->extra;
  const std::int32_t max_width = std::max(0, rect.width());
  auto width_of = [&](std::u32string_view t) { return fonts_->width(*font, t, extra); };

  // Lines: a single line without its line breaks, else one line per paragraph, wrapped at blanks when asked.
  std::vector<std::u32string> lines;
  if (single) {
    std::u32string line;
    for (char32_t c : chars)
      if (c != U'\r' && c != U'\n') line.push_back(c);
    lines.push_back(std::move(line));
  } else {
    std::vector<std::u32string> paragraphs(1);
    for (std::size_t i = 0; i < chars.size(); ++i) {
      if (chars[i] == U'\r' && i + 1 < chars.size() && chars[i + 1] == U'\n') continue;
      if (chars[i] == U'\n' || chars[i] == U'\r') {
        paragraphs.emplace_back();
      } else {
        paragraphs.back().push_back(chars[i]);
      }
    }
    for (auto& p : paragraphs) {
      if (!wrap) {
        lines.push_back(std::move(p));
        continue;
      }
      // Greedy: a word that does not fit starts the next line; a word wider than the rectangle stays whole.
      std::u32string line;
      std::size_t i = 0;
      bool any = false;
      while (i < p.size()) {
        std::size_t blanks_end = i;
        while (blanks_end < p.size() && p[blanks_end] == U' ') ++blanks_end;
        std::size_t word_end = blanks_end;
        while (word_end < p.size() && p[word_end] != U' ') ++word_end;
        std::u32string_view blanks(p.data() + i, blanks_end - i);
        std::u32string_view word(p.data() + blanks_end, word_end - blanks_end);
        std::u32string candidate = line;
        candidate.append(blanks);
        candidate.append(word);
        if (any && !word.empty() && width_of(candidate) > max_width) {
          lines.push_back(std::move(line));
          line = std::u32string(word);
        } else {
          line = std::move(candidate);
        }
        any = any || !word.empty();
        i = word_end;
      }
      while (!line.empty() && line.back() == U' ') line.pop_back();
      lines.push_back(std::move(line));
    }
  }
  if (format & kDtEndEllipsis) {
    const std::u32string dots = U"...";
    for (auto& line : lines) {
      if (width_of(line) <= max_width) continue;
      while (!line.empty() && width_of(line + dots) > max_width) line.pop_back();
      line += dots;
    }
  }

  const std::int32_t line_height = font->ascent + font->descent;
  const std::int32_t text_height = line_height * static_cast<std::int32_t>(lines.size());
  if (format & kDtCalcRect) {
    std::int32_t widest = 0;
    for (const auto& line : lines) widest = std::max(widest, width_of(line));
    rect.right = rect.left + widest;
    rect.bottom = rect.top + text_height;
    return text_height;
  }

  std::int32_t top = rect.top;
  if (single && (format & kDtVCenter)) top = (rect.top + rect.bottom - line_height) / 2;
  // DrawTextW clips to its rectangle unless told not to; never beyond the bitmap.
  const bool clip = (format & kDtNoClip) == 0;
  const std::int32_t clip_left = clip ? std::max(0, rect.left) : 0;
  const std::int32_t clip_top = clip ? std::max(0, rect.top) : 0;
  const std::int32_t clip_right = clip ? std::min(s->width, rect.right) : s->width;
  const std::int32_t clip_bottom = clip ? std::min(s->height, rect.bottom) : s->height;
  const std::uint32_t color = s->text_color;
  const std::array<std::uint32_t, 3> ink{color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF};  // R, G, B
  auto blend = [&](std::int32_t x, std::int32_t y, std::uint32_t coverage) {
    if (x < clip_left || x >= clip_right || y < clip_top || y >= clip_bottom || coverage == 0) return;
    std::uint32_t& px = s->pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(s->width) +
                                  static_cast<std::size_t>(x)];
    const std::uint32_t r = (px >> 16) & 0xFF, g = (px >> 8) & 0xFF, b = px & 0xFF;
    auto mix = [coverage](std::uint32_t c, std::uint32_t d) { return (c * coverage + d * (255 - coverage) + 127) / 255; };
    // Like GDI on a 32-bit bitmap: the colour is blended and the alpha byte left at 0.
    px = (mix(ink[0], r) << 16) | (mix(ink[1], g) << 8) | mix(ink[2], b);
  };

  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::int32_t line_top = top + line_height * static_cast<std::int32_t>(n);
    const std::int32_t baseline = line_top + font->ascent;
    std::int32_t pen = rect.left;
    if (format & kDtCenter) pen += (rect.width() - width_of(lines[n])) / 2;
    if (!s->transparent) {
      const std::int32_t w = width_of(lines[n]);
      for (std::int32_t y = line_top; y < line_top + line_height; ++y)
        for (std::int32_t x = pen; x < pen + w; ++x) {
          if (x < clip_left || x >= clip_right || y < clip_top || y >= clip_bottom) continue;
          s->pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(s->width) + static_cast<std::size_t>(x)] =
              ((s->background & 0xFF) << 16) | (s->background & 0xFF00) | ((s->background >> 16) & 0xFF);
        }
    }
    for (char32_t c : lines[n]) {
      const Fonts::Glyph g = fonts_->glyph(*font, c);
      if (FT_Load_Glyph(g.face, g.index, FT_LOAD_RENDER) == 0) {
        const FT_GlyphSlot slot = g.face->glyph;
        const FT_Bitmap& bm = slot->bitmap;
        if (bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
          for (unsigned row = 0; row < bm.rows; ++row)
            for (unsigned col = 0; col < bm.width; ++col)
              blend(pen + slot->bitmap_left + static_cast<std::int32_t>(col),
                    baseline - slot->bitmap_top + static_cast<std::int32_t>(row),
                    bm.buffer[static_cast<std::ptrdiff_t>(row) * bm.pitch + col]);
        }
      }
      pen += g.advance + extra;
    }
  }

  s->texts.push_back(DrawnText{std::u16string(text), rect, format, color, font->request.face,
                               font->request.pixel_size});
  if (single && (format & kDtVCenter)) return top - rect.top + line_height;
  return text_height;
}

bool SimOverlay::present(std::uint64_t hwnd, SurfaceId surface, const Presentation& how) {
  WindowPlacer placer;
  {
    std::lock_guard lock(mu_);
    if (refusing_) return false;
    auto it = surfaces_.find(surface);
    if (it == surfaces_.end()) return false;
    if (how.width <= 0 || how.height <= 0 || how.width > it->second->width || how.height > it->second->height)
      return false;
    placer = placer_;
  }
  std::optional<Rect> place;
  if (placer) {
    place = placer(hwnd, how);
    if (!place) return false;
  }
  std::lock_guard lock(mu_);
  auto it = surfaces_.find(surface);
  if (it == surfaces_.end()) return false;
  Surface& s = *it->second;
  PresentedFrame frame;
  frame.width = how.width;
  frame.height = how.height;
  // The window's previous frame lends its buffer: a full-screen overlay presents every animation tick.
  if (auto old = frames_.find(hwnd); old != frames_.end()) frame.pixels = std::move(old->second.pixels);
  frame.pixels.resize(static_cast<std::size_t>(how.width) * static_cast<std::size_t>(how.height));
  for (std::int32_t y = 0; y < how.height; ++y) {
    const auto* row = s.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(s.width);
    std::copy(row, row + how.width, frame.pixels.begin() + static_cast<std::ptrdiff_t>(y) * how.width);
  }
  if (place) {
    frame.x = place->left;
    frame.y = place->top;
  } else if (how.x && how.y) {
    frame.x = how.x;
    frame.y = how.y;
  }
  frame.constant_alpha = how.constant_alpha;
  frame.texts = std::move(s.texts);
  s.texts.clear();
  presented_[hwnd].push_back({frame.x, frame.y, frame.width, frame.height, frame.constant_alpha});
  frames_[hwnd] = std::move(frame);
  ++present_counts_[hwnd];
  return true;
}

void SimOverlay::fail_bitmaps(std::optional<std::uint32_t> code) {
  std::lock_guard lock(mu_);
  bitmap_failure_ = code;
}

void SimOverlay::fail_fonts(std::optional<std::uint32_t> code) {
  std::lock_guard lock(mu_);
  font_failure_ = code;
}

void SimOverlay::refuse_presents(bool refusing) {
  std::lock_guard lock(mu_);
  refusing_ = refusing;
}

void SimOverlay::set_window_placer(WindowPlacer placer) {
  std::lock_guard lock(mu_);
  placer_ = std::move(placer);
}

std::optional<PresentedFrame> SimOverlay::last_frame(std::uint64_t hwnd) const {
  std::lock_guard lock(mu_);
  auto it = frames_.find(hwnd);
  if (it == frames_.end()) return std::nullopt;
  return it->second;
}

std::vector<Presented> SimOverlay::presentations(std::uint64_t hwnd) const {
  std::lock_guard lock(mu_);
  auto it = presented_.find(hwnd);
  return it == presented_.end() ? std::vector<Presented>{} : it->second;
}

std::size_t SimOverlay::presents(std::uint64_t hwnd) const {
  std::lock_guard lock(mu_);
  auto it = present_counts_.find(hwnd);
  return it == present_counts_.end() ? 0 : it->second;
}

std::size_t SimOverlay::live_surfaces() const {
  std::lock_guard lock(mu_);
  return surfaces_.size();
}

std::string SimOverlay::font_file(FontId font) const {
  std::lock_guard lock(fonts_->mu);
  auto it = fonts_->fonts.find(font);
  return it == fonts_->fonts.end() ? std::string() : it->second->file;
}

}  // namespace ostrel::platform::sim
