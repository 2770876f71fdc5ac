#include "windows/actuator/image_file.hpp"

#include <algorithm>
#include <atomic>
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
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>

#include <fmt/format.h>

#include "platform/files.hpp"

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

}  // namespace

std::expected<Rgba, std::string> decode(const std::filesystem::path& file) {
  const auto ext = lower_extension(file);
  static constexpr std::string_view kKnown[] = {"png", "jpg", "jpeg", "bmp", "gif", "tga"};
  if (std::ranges::find(kKnown, ext) == std::end(kKnown))
    return std::unexpected(fmt::format("the file extension \"{}\" names no image format", ext));
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot read the file"));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto len = static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX));
  int w = 0, h = 0, n = 0;
  // The header's size is checked before decoding: a small file may claim an enormous picture.
  if (stbi_info_from_memory(bytes.data(), len, &w, &h, &n) == 0)
    return std::unexpected(std::string(stbi_failure_reason() ? stbi_failure_reason() : "unknown image format"));
  if (w <= 0 || h <= 0 || static_cast<std::uint32_t>(w) > kMaxSide || static_cast<std::uint32_t>(h) > kMaxSide ||
      static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > kMaxPixels)
    return std::unexpected(fmt::format("the image is {}x{} pixels, above the limit of {} pixels a side and {} megapixels",
                                       w, h, kMaxSide, kMaxPixels / 1'000'000));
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

Rgba resize(const Rgba& image, std::uint32_t width, std::uint32_t height) {
  Rgba out;
  out.width = width;
  out.height = height;
  out.px.resize(static_cast<std::size_t>(width) * height * 4);
  stbir_resize(image.px.data(), static_cast<int>(image.width), static_cast<int>(image.height), 0, out.px.data(),
               static_cast<int>(width), static_cast<int>(height), 0, STBIR_TYPE_UINT8, 4, 3, 0, STBIR_EDGE_CLAMP,
               STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Rgba& image) {
  std::vector<std::uint8_t> out;
  if (stbi_write_png_to_func(append_bytes, &out, static_cast<int>(image.width), static_cast<int>(image.height), 4,
                             image.px.data(), static_cast<int>(image.width) * 4) == 0)
    return std::unexpected(std::string("PNG encoder failed"));
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const Rgba& image, int quality) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(image.width) * image.height * 3);
  for (std::size_t i = 0, n = static_cast<std::size_t>(image.width) * image.height; i < n; ++i) {
    rgb[i * 3 + 0] = image.px[i * 4 + 0];
    rgb[i * 3 + 1] = image.px[i * 4 + 1];
    rgb[i * 3 + 2] = image.px[i * 4 + 2];
  }
  std::vector<std::uint8_t> out;
  out.reserve(256 * 1024);
  if (stbi_write_jpg_to_func(append_bytes, &out, static_cast<int>(image.width), static_cast<int>(image.height), 3,
                             rgb.data(), quality) == 0)
    return std::unexpected(std::string("JPEG encoder failed"));
  return out;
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
