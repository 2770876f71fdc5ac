#include "daemon/tools/screen/image_file.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>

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
#include <png.h>
#include <zlib.h>

namespace {
// PNG data is deflated by zlib at its fastest level: the writer's own compressor takes several times as long
// for a screenshot, and a capture waits for it.
unsigned char* zlib_fast_compress(unsigned char* data, int size, int* out_size, int /*quality*/) {
  uLongf capacity = compressBound(static_cast<uLong>(size));
  auto* out = static_cast<unsigned char*>(std::malloc(capacity));
  if (out == nullptr) return nullptr;
  if (compress2(out, &capacity, data, static_cast<uLong>(size), Z_BEST_SPEED) != Z_OK) {
    std::free(out);
    return nullptr;
  }
  *out_size = static_cast<int>(capacity);
  return out;
}
}  // namespace
#define STBIW_ZLIB_COMPRESS zlib_fast_compress
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <fmt/format.h>

#include "platform/files.hpp"

namespace ostrel::actuator::image_file {
namespace {

// Every PNG row is filtered against the row above: screen pictures repeat vertically, so that gives files as
// small as trying all five filters per row, in half the time. Set once, before any thread writes a file.
[[maybe_unused]] const bool png_filter_set = (stbi_write_force_png_filter = 2, true);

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

// PNG rows go straight into the picture through zlib's inflate: a screenshot decodes in about two thirds of the
// time the generic decoder takes, which also holds the whole inflated stream and a copy.
std::expected<Rgba, std::string> decode_png(const std::vector<std::uint8_t>& bytes) {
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

std::expected<Rgba, std::string> decode(const std::filesystem::path& file) {
  const auto ext = lower_extension(file);
  static constexpr std::string_view kKnown[] = {"png", "jpg", "jpeg", "bmp", "gif", "tga"};
  if (std::ranges::find(kKnown, ext) == std::end(kKnown))
    return std::unexpected(fmt::format("the file extension \"{}\" names no image format", ext));
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return std::unexpected(std::string("cannot read the file"));
  const auto end = in.tellg();
  if (end < 0) return std::unexpected(std::string("cannot read the file"));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(end));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
    return std::unexpected(std::string("cannot read the file"));
  const auto len = static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX));
  int w = 0, h = 0, n = 0;
  // The header's size is checked before decoding: a small file may claim an enormous picture.
  if (stbi_info_from_memory(bytes.data(), len, &w, &h, &n) == 0)
    return std::unexpected(std::string(stbi_failure_reason() ? stbi_failure_reason() : "unknown image format"));
  if (w <= 0 || h <= 0 || static_cast<std::uint32_t>(w) > kMaxSide || static_cast<std::uint32_t>(h) > kMaxSide ||
      static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > kMaxPixels)
    return std::unexpected(fmt::format("the image is {}x{} pixels, above the limit of {} pixels a side and {} megapixels",
                                       w, h, kMaxSide, kMaxPixels / 1'000'000));
  if (bytes.size() >= 8 && png_sig_cmp(bytes.data(), 0, 8) == 0) return decode_png(bytes);
  stbi_uc* data = stbi_load_from_memory(bytes.data(), len, &w, &h, &n, 4);
  if (data == nullptr)
    return std::unexpected(std::string(stbi_failure_reason() ? stbi_failure_reason() : "decode failed"));
  Rgba out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.px.assign(data, data + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  stbi_image_free(data);
  return out;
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
    t.first[o] = static_cast<std::uint32_t>(first);
    t.count[o] = static_cast<std::uint32_t>(w.size());
    for (std::size_t k = 0; k < w.size(); ++k)
      t.weights[o * t.stride + k] = static_cast<float>(sum > 0 ? w[k] / sum : (k == 0 ? 1.0 : 0.0));
  }
  return t;
}

}  // namespace

Rgba opaque_from_bgra(std::vector<std::uint8_t> bgra, std::uint32_t width, std::uint32_t height) {
  Rgba image;
  image.width = width;
  image.height = height;
  image.px = std::move(bgra);
  for (std::size_t i = 0; i + 3 < image.px.size(); i += 4) {
    std::swap(image.px[i], image.px[i + 2]);
    image.px[i + 3] = 255;
  }
  return image;
}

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
      float acc[4] = {0.5f, 0.5f, 0.5f, 0.5f};
      for (std::uint32_t k = 0; k < across.count[x]; ++k)
        for (int c = 0; c < 4; ++c) acc[c] += wx[k] * src[k * 4 + c];
      for (int c = 0; c < 4; ++c) dst[x * 4 + c] = static_cast<std::uint8_t>(std::clamp(acc[c], 0.0f, 255.0f));
    }
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Rgba& image) {
  std::vector<std::uint8_t> out;
  if (stbi_write_png_to_func(append_bytes, &out, static_cast<int>(image.width), static_cast<int>(image.height), 4,
                             image.px.data(), static_cast<int>(image.width) * 4) == 0)
    return std::unexpected(std::string("PNG encoder failed"));
  return out;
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

std::expected<void, std::string> save(const Rgba& image, const std::filesystem::path& file) {
  auto bytes = encode_for(image, file);
  if (!bytes) return std::unexpected(bytes.error());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(fmt::format("cannot create {}", file.string()));
  out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  out.close();
  if (!out) return std::unexpected(fmt::format("cannot write {}", file.string()));
  return {};
}

std::expected<void, std::string> save_replacing(const Rgba& image, const std::filesystem::path& file) {
  auto bytes = encode_for(image, file);
  if (!bytes) return std::unexpected(bytes.error());
  // Unique per process and call, so two saves of one file never share a temporary.
  static std::atomic<std::uint64_t> counter{0};
  const auto temp = file.parent_path() / fmt::format(".{}.{}-{}.tmp", file.filename().string(),
                                                     platform::process::id(), counter.fetch_add(1));
  auto file_or = platform::files::open_user_file(temp, platform::files::UserWrite::Exclusive);
  if (!file_or) return std::unexpected(fmt::format("cannot create {}: {}", file.string(), file_or.error().message()));
  std::error_code ec = file_or->write_all(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (const auto closed = file_or->close(); !ec) ec = closed;
  if (!ec) std::filesystem::rename(temp, file, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected(fmt::format("cannot write {}: {}", file.string(), ec.message()));
  }
  return {};
}

}  // namespace ostrel::actuator::image_file
