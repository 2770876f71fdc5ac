#include "daemon/tools/screen/image_file.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#define STB_IMAGE_STATIC
#define STBI_NO_SIMD
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#define STBI_ONLY_TGA
#include <stb/stb_image.h>
#include <jpeglib.h>
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "daemon/tools/desktop_text.hpp"

namespace ostrel::actuator::image_file {
namespace {

std::string lower_extension(const std::filesystem::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

std::uint32_t big_endian_32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// libdeflate's state is not shareable between threads: each call makes its own, which costs microseconds.
struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// A buffer the next step overwrites whole, so it is not zeroed first.
std::unique_ptr<std::uint8_t[]> scratch(std::size_t n) { return std::make_unique_for_overwrite<std::uint8_t[]>(n); }

// Undoes one row's PNG filter (4 bytes per pixel), reading `src` and writing `dst`, which may be the same row or
// lie before it in one buffer; `up` is the finished row above, or null for the first row.
bool unfilter_row(std::uint8_t type, const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* up,
                  std::size_t len) {
  switch (type) {
    case 0:
      std::memmove(dst, src, len);
      return true;
    case 1:
      for (std::size_t i = 0; i < len; ++i) dst[i] = static_cast<std::uint8_t>(src[i] + (i >= 4 ? dst[i - 4] : 0));
      return true;
    case 2:
      if (up == nullptr) {
        std::memmove(dst, src, len);
      } else {
        // 16 bytes are read before any is written, so the compiler may use whole vectors although the rows
        // overlap; the filter every screenshot is written with.
        std::size_t i = 0;
        for (; i + 16 <= len; i += 16) {
          std::uint8_t v[16];
          std::memcpy(v, src + i, 16);
          for (int k = 0; k < 16; ++k) v[k] = static_cast<std::uint8_t>(v[k] + up[i + k]);
          std::memcpy(dst + i, v, 16);
        }
        for (; i < len; ++i) dst[i] = static_cast<std::uint8_t>(src[i] + up[i]);
      }
      return true;
    case 3:
      for (std::size_t i = 0; i < len; ++i) {
        const unsigned left = i >= 4 ? dst[i - 4] : 0, above = up != nullptr ? up[i] : 0;
        dst[i] = static_cast<std::uint8_t>(src[i] + (left + above) / 2);
      }
      return true;
    case 4:
      for (std::size_t i = 0; i < len; ++i) {
        const int a = i >= 4 ? dst[i - 4] : 0, b = up != nullptr ? up[i] : 0, c = i >= 4 && up != nullptr ? up[i - 4] : 0;
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        dst[i] = static_cast<std::uint8_t>(src[i] + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
      }
      return true;
    default: return false;
  }
}

// Chunks that leave the stored pixels as they are: text, the pixel size, the time.
bool harmless_before_data(const unsigned char* type) {
  for (const char* known : {"tEXt", "zTXt", "iTXt", "pHYs", "tIME"})
    if (std::memcmp(type, known, 4) == 0) return true;
  return false;
}

// The plain 8-bit RGBA PNG, the kind every screenshot is, read by inflating its data in one call into the
// picture's own buffer and undoing the row filters in place. The chunk checksums are verified. Anything else
// (other pixel formats, interlacing, colour and gamma chunks, a stream that does not inflate to exactly the
// picture's rows, damage of any kind) is left to libpng, which also gives the error.
std::optional<Rgba> decode_plain_rgba(std::span<const std::uint8_t> bytes) {
  std::size_t pos = 8;
  auto chunk_ok = [&bytes](std::size_t at, std::uint32_t len) {
    return at + 12 <= bytes.size() && len <= bytes.size() - at - 12 &&
           libdeflate_crc32(0, bytes.data() + at + 4, len + 4) == big_endian_32(bytes.data() + at + 8 + len);
  };
  if (pos + 8 > bytes.size()) return std::nullopt;
  const std::uint32_t head_len = big_endian_32(bytes.data() + pos);
  if (head_len != 13 || std::memcmp(bytes.data() + pos + 4, "IHDR", 4) != 0 || !chunk_ok(pos, head_len))
    return std::nullopt;
  const unsigned char* h = bytes.data() + pos + 8;
  const std::uint32_t width = big_endian_32(h), height = big_endian_32(h + 4);
  if (h[8] != 8 || h[9] != 6 || h[10] != 0 || h[11] != 0 || h[12] != 0) return std::nullopt;
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
      std::uint64_t{width} * height > kMaxPixels)
    return std::nullopt;
  pos += 12 + head_len;

  // The data chunks must follow one another; a single one (the common case) is inflated where it lies.
  const std::uint8_t* data = nullptr;
  std::size_t data_len = 0;
  std::vector<std::uint8_t> joined;
  bool data_done = false;
  for (;;) {
    if (pos + 8 > bytes.size()) return std::nullopt;
    const std::uint32_t len = big_endian_32(bytes.data() + pos);
    const unsigned char* type = bytes.data() + pos + 4;
    if (!chunk_ok(pos, len)) return std::nullopt;
    const bool ancillary = (type[0] & 0x20) != 0;
    if (std::memcmp(type, "IEND", 4) == 0) break;
    if (std::memcmp(type, "IDAT", 4) == 0) {
      if (data_done) return std::nullopt;
      const std::uint8_t* chunk = bytes.data() + pos + 8;
      if (data == nullptr) {
        data = chunk;
      } else {
        if (joined.empty()) joined.assign(data, data + data_len);
        joined.insert(joined.end(), chunk, chunk + len);
        data = joined.data();
      }
      data_len += len;
    } else if (data != nullptr ? !ancillary : !(ancillary && harmless_before_data(type))) {
      return std::nullopt;
    } else {
      data_done = data != nullptr;
    }
    pos += 12 + static_cast<std::size_t>(len);
  }
  if (data == nullptr) return std::nullopt;

  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  const std::size_t filtered = (stride + 1) * height;
  Rgba out;
  out.width = width;
  out.height = height;
  out.px.resize(filtered);
  const std::unique_ptr<libdeflate_decompressor, FreeDecompressor> inflater(libdeflate_alloc_decompressor());
  if (inflater == nullptr) return std::nullopt;
  std::size_t got = 0;
  if (libdeflate_zlib_decompress(inflater.get(), data, data_len, out.px.data(), filtered, &got) != LIBDEFLATE_SUCCESS ||
      got != filtered)
    return std::nullopt;
  // Row y's filtered bytes start y + 1 bytes after its pixels' place, so the rows move down into place in order.
  std::uint8_t* px = out.px.data();
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* src = px + y * (stride + 1);
    std::uint8_t* dst = px + y * stride;
    if (!unfilter_row(src[0], src + 1, dst, y > 0 ? dst - stride : nullptr, stride)) return std::nullopt;
  }
  out.px.resize(stride * height);
  return out;
}

// Other PNGs go through libpng's simplified reader, which converts every pixel format and colour space to
// 8-bit RGBA and words the error of a damaged file.
std::expected<Rgba, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  if (auto plain = decode_plain_rgba(bytes)) return std::move(*plain);
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0) return std::unexpected(std::string(png.message));
  png.format = PNG_FORMAT_RGBA;
  Rgba out;
  out.width = png.width;
  out.height = png.height;
  out.px.resize(PNG_IMAGE_SIZE(png));
  if (png_image_finish_read(&png, nullptr, out.px.data(), 0, nullptr) == 0) {
    std::string message = png.message;
    png_image_free(&png);
    return std::unexpected(std::move(message));
  }
  return out;
}

}  // namespace

namespace {

// The bytes read before the picture's size is known: enough for any header but a JPEG's behind large metadata.
constexpr std::size_t kHeadBytes = 256 * 1024;

// The picture's size as its header states it.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> header_size(std::string_view bytes) {
  const auto* head = reinterpret_cast<const unsigned char*>(bytes.data());
  // A PNG's size is read here: the generic reader takes one above its own limit for an unknown type.
  // One without pixels is left to that reader, which refuses it as it refuses any malformed header.
  if (bytes.size() >= 24 && png_sig_cmp(head, 0, 8) == 0 && std::memcmp(head + 12, "IHDR", 4) == 0 &&
      big_endian_32(head + 16) != 0 && big_endian_32(head + 20) != 0)
    return std::pair<std::uint64_t, std::uint64_t>{big_endian_32(head + 16), big_endian_32(head + 20)};
  int w = 0, h = 0, n = 0;
  const int known = stbi_info_from_memory(head, static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX)), &w, &h, &n);
  if (known == 0)
    return std::unexpected(std::string(stbi_failure_reason() ? stbi_failure_reason() : "unknown image format"));
  return std::pair<std::uint64_t, std::uint64_t>{static_cast<std::uint64_t>(std::max(w, 0)),
                                                 static_cast<std::uint64_t>(std::max(h, 0))};
}

std::expected<void, std::string> known_extension(const std::filesystem::path& named) {
  const auto ext = lower_extension(named);
  static constexpr std::string_view kKnown[] = {"png", "jpg", "jpeg", "bmp", "gif", "tga"};
  if (std::ranges::find(kKnown, ext) == std::end(kKnown))
    return std::unexpected(fmt::format("the file extension \"{}\" names no image format", ext));
  return {};
}

std::string cannot_read() { return "cannot read the file"; }

}  // namespace

std::expected<Rgba, std::string> decode(platform::files::File& in, const std::filesystem::path& named) {
  if (auto known = known_extension(named); !known) return std::unexpected(known.error());
  // The header's size is checked before the rest is read: a small file may claim an enormous picture, and a
  // huge one must not be read into memory at all.
  auto bytes = in.read_up_to(kHeadBytes);
  if (!bytes) return std::unexpected(cannot_read());
  const bool whole = bytes->size() < kHeadBytes;
  const auto total = in.size();
  if (!total) return std::unexpected(cannot_read());
  auto read_rest = [&]() -> std::expected<void, std::string> {
    auto rest = in.read_all();
    if (!rest) return std::unexpected(cannot_read());
    bytes->append(*rest);
    return {};
  };
  auto size = header_size(*bytes);
  bool have_all = whole;
  // A header behind more metadata than the first bytes hold: the whole file, when it is not too large.
  if (!size && !whole && *total <= kMaxFileBytes) {
    if (auto read = read_rest(); !read) return std::unexpected(read.error());
    have_all = true;
    size = header_size(*bytes);
  }
  if (!size) return std::unexpected(size.error());
  const auto [w, h] = *size;
  if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide || w * h > kMaxPixels)
    return std::unexpected(fmt::format("the image is {}x{} pixels, above the limit of {} pixels a side and {} megapixels",
                                       w, h, kMaxSide, kMaxPixels / 1'000'000));
  if (*total > kMaxFileBytes)
    return std::unexpected(fmt::format("the file is {} bytes, above the limit of {} bytes for a picture",
                                       static_cast<std::uint64_t>(*total), kMaxFileBytes));
  if (!have_all) {
    if (auto read = read_rest(); !read) return std::unexpected(read.error());
  }
  if (bytes->size() > kMaxFileBytes) return std::unexpected(cannot_read());  // grown while being read
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  if (bytes->size() >= 8 && png_sig_cmp(data, 0, 8) == 0)
    return decode_png(std::span<const std::uint8_t>(data, bytes->size()));
  int iw = 0, ih = 0, n = 0;
  stbi_uc* pixels = stbi_load_from_memory(data, static_cast<int>(bytes->size()), &iw, &ih, &n, 4);
  if (pixels == nullptr)
    return std::unexpected(std::string(stbi_failure_reason() ? stbi_failure_reason() : "decode failed"));
  Rgba out;
  out.width = static_cast<std::uint32_t>(iw);
  out.height = static_cast<std::uint32_t>(ih);
  out.px.assign(pixels, pixels + static_cast<std::size_t>(iw) * static_cast<std::size_t>(ih) * 4);
  stbi_image_free(pixels);
  return out;
}

std::expected<Rgba, std::string> decode(const std::filesystem::path& file) {
  if (auto known = known_extension(file); !known) return std::unexpected(known.error());
  // Opened as a user's file is, without following a link or waiting on a pipe.
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(file, ec);
  if (ec) return std::unexpected(cannot_read());
  auto folder = platform::files::Folder::open(absolute.parent_path());
  if (!folder) return std::unexpected(cannot_read());
  auto in = folder->open_read(absolute.filename());
  if (!in) return std::unexpected(cannot_read());
  return decode(*in, file);
}

namespace {

// The input pixels one output pixel of a row or column is made of: a run from `first`, with its weights.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `stride` per output pixel
  std::size_t stride = 0;
};

// A triangle filter as wide as one output pixel on either side (one input pixel when enlarging), centred on
// the output pixel; samples beyond the edge repeat the edge pixel; weights sum to 1.
Taps triangle_taps(std::uint32_t in, std::uint32_t out) {
  const double scale = static_cast<double>(out) / in;
  const double shrink = std::min(scale, 1.0);
  const double radius = 1.0 / shrink;
  Taps t;
  t.stride = static_cast<std::size_t>(std::ceil(radius)) * 2 + 2;
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(out * t.stride, 0.0f);
  std::vector<double> w;
  for (std::uint32_t o = 0; o < out; ++o) {
    const double center = (o + 0.5) / scale;
    const auto lo = static_cast<std::int64_t>(std::floor(center - radius));
    const auto hi = static_cast<std::int64_t>(std::ceil(center + radius));
    const auto first = std::clamp<std::int64_t>(lo, 0, in - 1);
    const auto last = std::clamp<std::int64_t>(hi, 0, in - 1);
    w.assign(static_cast<std::size_t>(last - first + 1), 0.0);
    double sum = 0;
    for (std::int64_t i = lo; i <= hi; ++i) {
      const double d = std::abs((static_cast<double>(i) + 0.5 - center) * shrink);
      if (d >= 1) continue;
      w[static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, in - 1) - first)] += 1 - d;
      sum += 1 - d;
    }
    // Pixels of weight 0 at either end are left out: they add nothing but time.
    std::size_t skip = 0, keep = w.size();
    if (sum > 0) {
      while (skip + 1 < keep && w[skip] == 0) ++skip;
      while (keep > skip + 1 && w[keep - 1] == 0) --keep;
    }
    t.first[o] = static_cast<std::uint32_t>(first + static_cast<std::int64_t>(skip));
    t.count[o] = static_cast<std::uint32_t>(keep - skip);
    for (std::size_t k = skip; k < keep; ++k)
      t.weights[o * t.stride + k - skip] = static_cast<float>(sum > 0 ? w[k] / sum : (k == 0 ? 1.0 : 0.0));
  }
  return t;
}

}  // namespace

Rgba opaque_from_bgra(std::vector<std::uint8_t> bgra, std::uint32_t width, std::uint32_t height) {
  Rgba image;
  image.width = width;
  image.height = height;
  image.px = std::move(bgra);
  // A pixel at a time as one 32-bit word, which the compiler turns into vector shuffles.
  std::uint8_t* px = image.px.data();
  const std::size_t n = image.px.size() / 4;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t v;
    std::memcpy(&v, px + i * 4, 4);
    v = (v & 0x0000FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16) | 0xFF000000u;
    std::memcpy(px + i * 4, &v, 4);
  }
  return image;
}

namespace {
using PixelChannels = float __attribute__((vector_size(16)));
}  // namespace

Rgba resize(const Rgba& image, std::uint32_t width, std::uint32_t height) {
  Rgba out;
  out.width = width;
  out.height = height;
  out.px.resize(static_cast<std::size_t>(width) * height * 4);
  if (width == 0 || height == 0 || image.width == 0 || image.height == 0) return out;
  const auto across = triangle_taps(image.width, width);
  const auto down = triangle_taps(image.height, height);
  // Each output row: the input rows it is made of, blended into one row, then blended along it.
  const std::size_t row_len = static_cast<std::size_t>(image.width) * 4;
  std::vector<float> row(row_len);
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* wy = &down.weights[y * down.stride];
    for (std::uint32_t k = 0; k < down.count[y]; ++k) {
      const std::uint8_t* src = &image.px[(down.first[y] + k) * row_len];
      const float wk = wy[k];
      if (k == 0) {
        for (std::size_t i = 0; i < row_len; ++i) row[i] = wk * src[i];
      } else {
        for (std::size_t i = 0; i < row_len; ++i) row[i] += wk * src[i];
      }
    }
    std::uint8_t* dst = &out.px[static_cast<std::size_t>(y) * width * 4];
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* wx = &across.weights[x * across.stride];
      const float* src = &row[static_cast<std::size_t>(across.first[x]) * 4];
      // The four channels of a pixel as one vector: left to itself the compiler adds them one at a time.
      PixelChannels acc = {0.5f, 0.5f, 0.5f, 0.5f};
      for (std::uint32_t k = 0; k < across.count[x]; ++k) {
        PixelChannels p;
        std::memcpy(&p, src + k * 4, sizeof p);
        acc += wx[k] * p;
      }
      const PixelChannels lo = {0, 0, 0, 0}, hi = {255, 255, 255, 255};
      acc = acc < lo ? lo : acc > hi ? hi : acc;
      for (int c = 0; c < 4; ++c) dst[x * 4 + c] = static_cast<std::uint8_t>(acc[c]);
    }
  }
  return out;
}

namespace {

void put_big_endian_32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.insert(out.end(), {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                         static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::uint8_t* data, std::size_t len) {
  put_big_endian_32(out, static_cast<std::uint32_t>(len));
  const auto* t = reinterpret_cast<const std::uint8_t*>(type);
  out.insert(out.end(), t, t + 4);
  if (len > 0) out.insert(out.end(), data, data + len);
  std::uint32_t crc = libdeflate_crc32(0, t, 4);
  if (len > 0) crc = libdeflate_crc32(crc, data, len);
  put_big_endian_32(out, crc);
}

// Compressed data goes out in chunks of at most this many bytes.
constexpr std::size_t kDataChunk = 1 << 20;

// Rows are filtered and deflated a band of about this many bytes at a time: a picture of any size then holds
// one band beside it, and its encoding can stop between bands.
constexpr std::size_t kBandBytes = 1 << 20;

// zlib's fastest level: on screen pictures, filtered against the row above, about as small as its default level
// in a fraction of the time.
constexpr int kDeflateLevel = 1;

struct EndDeflate {
  void operator()(z_stream* z) const { deflateEnd(z); }
};

std::mutex g_encode_hook_mu;
std::function<void()>& encode_look_hook() {
  static auto* hook = new std::function<void()>();
  return *hook;
}

void run_encode_look_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_encode_hook_mu);
    hook = encode_look_hook();
  }
  if (hook) hook();
}

}  // namespace

// Every row is filtered against the row above (screen pictures repeat vertically, so that gives files about as
// small as trying all five filters per row, in a fraction of the time), and the filtered rows are deflated as
// one stream, a band at a time.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Rgba& image,
                                                                 const std::function<bool()>& still_wanted) {
  if (image.width == 0 || image.height == 0 || image.width > 0x7FFFFFFFu || image.height > 0x7FFFFFFFu ||
      image.px.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return std::unexpected(fmt::format("a PNG cannot be {}x{} pixels", image.width, image.height));
  z_stream stream{};
  if (deflateInit2(&stream, kDeflateLevel, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(std::string("PNG encoder failed"));
  const std::unique_ptr<z_stream, EndDeflate> ending(&stream);

  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  const std::uint32_t band_rows =
      static_cast<std::uint32_t>(std::clamp<std::size_t>(kBandBytes / (stride + 1), 1, image.height));
  const auto band = scratch((stride + 1) * band_rows);
  std::vector<std::uint8_t> packed(std::clamp<std::size_t>(image.px.size() / 16, 1 << 16, 16 << 20));
  std::size_t packed_len = 0;
  for (std::uint32_t first = 0; first < image.height; first += band_rows) {
    if (still_wanted) {
      run_encode_look_hook();
      if (!still_wanted()) return std::unexpected(std::string(kEncodingStopped));
    }
    const std::uint32_t rows = std::min(band_rows, image.height - first);
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint32_t y = first + r;
      const std::uint8_t* cur = image.px.data() + y * stride;
      std::uint8_t* row = band.get() + r * (stride + 1);
      row[0] = 2;  // up
      std::uint8_t* dst = row + 1;
      if (y == 0) {
        std::memcpy(dst, cur, stride);
      } else {
        const std::uint8_t* above = cur - stride;
        for (std::size_t i = 0; i < stride; ++i) dst[i] = static_cast<std::uint8_t>(cur[i] - above[i]);
      }
    }
    const bool last = first + rows == image.height;
    stream.next_in = band.get();
    stream.avail_in = static_cast<uInt>(rows * (stride + 1));
    for (;;) {
      if (packed.size() - packed_len < (1 << 16)) packed.resize(packed.size() * 2);
      const std::size_t room = std::min<std::size_t>(packed.size() - packed_len, 1u << 30);
      stream.next_out = packed.data() + packed_len;
      stream.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      packed_len += room - stream.avail_out;
      if (rc == Z_STREAM_ERROR) return std::unexpected(std::string("PNG encoder failed"));
      if (last ? rc == Z_STREAM_END : stream.avail_in == 0) break;
    }
  }

  std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  out.reserve(out.size() + 25 + packed_len + (packed_len / kDataChunk + 1) * 12 + 12);
  std::vector<std::uint8_t> head;
  put_big_endian_32(head, image.width);
  put_big_endian_32(head, image.height);
  head.insert(head.end(), {8, 6, 0, 0, 0});  // 8 bits a channel, RGBA, deflate, adaptive filters, no interlace
  put_chunk(out, "IHDR", head.data(), head.size());
  for (std::size_t at = 0; at < packed_len; at += kDataChunk)
    put_chunk(out, "IDAT", packed.data() + at, std::min(kDataChunk, packed_len - at));
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

void set_encode_look_for_tests(std::function<void()> hook) {
  std::lock_guard lock(g_encode_hook_mu);
  encode_look_hook() = std::move(hook);
}

namespace {

struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char* message;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

void jpeg_quiet(j_common_ptr) {}

// The library reports errors by a jump: this frame holds only plain C objects, so nothing is skipped on the way
// out. `*buffer` starts as the caller's reserved buffer; the library replaces it when it needs more room.
bool compress_rgbx(const std::uint8_t* px, std::uint32_t width, std::uint32_t height, int quality,
                   unsigned char** buffer, unsigned long* size, char* message) {
  jpeg_compress_struct info;
  JpegErrors errors;
  info.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = jpeg_fail;
  errors.mgr.output_message = jpeg_quiet;
  errors.message = message;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, buffer, size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 4;
  info.in_color_space = JCS_EXT_RGBX;  // the fourth byte is skipped: alpha is dropped
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(px + static_cast<std::size_t>(info.next_scanline) * width * 4);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const Rgba& image, int quality) {
  if (image.width == 0 || image.height == 0 || image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION)
    return std::unexpected(fmt::format("a JPEG cannot be {}x{} pixels", image.width, image.height));
  constexpr unsigned long kReserved = 256 * 1024;
  auto* reserved = static_cast<unsigned char*>(std::malloc(kReserved));
  if (reserved == nullptr) return std::unexpected(std::string("out of memory"));
  unsigned char* buffer = reserved;
  unsigned long size = kReserved;
  char message[JMSG_LENGTH_MAX] = {};
  const bool ok = compress_rgbx(image.px.data(), image.width, image.height, quality, &buffer, &size, message);
  std::vector<std::uint8_t> bytes;
  if (ok) bytes.assign(buffer, buffer + size);
  if (buffer != reserved) std::free(buffer);
  std::free(reserved);
  if (!ok) return std::unexpected(std::string(message));
  return bytes;
}

namespace {

// The file's bytes in the format the path's extension names.
std::expected<std::vector<std::uint8_t>, std::string> encode_for(const Rgba& image, const std::filesystem::path& file) {
  const auto ext = lower_extension(file);
  if (ext == "png") return encode_png(image);
  if (ext == "jpg" || ext == "jpeg") return encode_jpeg(image, 90);
  if (ext == "bmp") {
    std::vector<std::uint8_t> out;
    if (stbi_write_bmp_to_func(append_bytes, &out, static_cast<int>(image.width), static_cast<int>(image.height), 4,
                               image.px.data()) == 0)
      return std::unexpected(std::string("BMP encoder failed"));
    return out;
  }
  return std::unexpected(fmt::format("the file extension \"{}\" names no image format", ext));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_file(const Rgba& image,
                                                               const std::filesystem::path& named) {
  return encode_for(image, named);
}

std::expected<void, std::string> save(const Rgba& image, const std::filesystem::path& file) {
  auto bytes = encode_for(image, file);
  if (!bytes) return std::unexpected(bytes.error());
  auto out = platform::files::open_user_file(file, platform::files::UserWrite::Truncate);
  if (!out) return std::unexpected(fmt::format("cannot create {}", path_text(file)));
  std::error_code ec = out->write_all(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (const auto closed = out->close(); !ec) ec = closed;
  if (ec) return std::unexpected(fmt::format("cannot write {}", path_text(file)));
  return {};
}

}  // namespace ostrel::actuator::image_file
