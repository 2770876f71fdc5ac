#include "tests/support/png.hpp"

#include <string>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace ostrel::testing {

std::filesystem::path pictures_dir() {
  std::filesystem::path dir = OSTREL_PICTURES_DIR;  // named by the build
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return dir;
}

std::vector<std::uint32_t> bgra_words(std::span<const std::uint8_t> bgra) {
  std::vector<std::uint32_t> words(bgra.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i)
    words[i] = bgra[i * 4] | (bgra[i * 4 + 1] << 8) | (bgra[i * 4 + 2] << 16) | (std::uint32_t{bgra[i * 4 + 3]} << 24);
  return words;
}

std::filesystem::path write_png(std::string_view name, std::span<const std::uint32_t> pixels, std::int32_t width,
                                std::int32_t height) {
  if (width <= 0 || height <= 0 || pixels.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
    return {};
  std::vector<unsigned char> rgba(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (std::size_t i = 0; i < rgba.size() / 4; ++i) {
    const std::uint32_t px = pixels[i];
    const std::uint32_t a = px >> 24;
    auto straight = [a](std::uint32_t c) -> unsigned char {
      if (a == 0) return 0;
      return static_cast<unsigned char>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
    };
    rgba[i * 4 + 0] = straight((px >> 16) & 0xFF);
    rgba[i * 4 + 1] = straight((px >> 8) & 0xFF);
    rgba[i * 4 + 2] = straight(px & 0xFF);
    rgba[i * 4 + 3] = static_cast<unsigned char>(a);
  }
  const auto path = pictures_dir() / (std::string(name) + ".png");
  if (!stbi_write_png(path.c_str(), width, height, 4, rgba.data(), width * 4)) return {};
  return path;
}

Picture read_png(const std::filesystem::path& path) {
  int w = 0, h = 0, channels = 0;
  unsigned char* data = stbi_load(path.c_str(), &w, &h, &channels, 4);
  if (!data) return {};
  Picture p;
  p.width = w;
  p.height = h;
  p.pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (std::size_t i = 0; i < p.pixels.size(); ++i) {
    const unsigned char* q = data + i * 4;
    p.pixels[i] = (std::uint32_t{q[3]} << 24) | (std::uint32_t{q[0]} << 16) | (std::uint32_t{q[1]} << 8) | q[2];
  }
  stbi_image_free(data);
  return p;
}

}  // namespace ostrel::testing
