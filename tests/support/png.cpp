#include "tests/support/png.hpp"

#include <algorithm>
#include <string>

#include "daemon/tools/screen/image_file.hpp"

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
  actuator::image_file::Rgba image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.px.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  auto& rgba = image.px;
  for (std::size_t i = 0; i < rgba.size() / 4; ++i) {
    const std::uint32_t px = pixels[i];
    const std::uint32_t a = px >> 24;
    auto straight = [a](std::uint32_t c) -> std::uint8_t {
      if (a == 0) return 0;
      return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
    };
    rgba[i * 4 + 0] = straight((px >> 16) & 0xFF);
    rgba[i * 4 + 1] = straight((px >> 8) & 0xFF);
    rgba[i * 4 + 2] = straight(px & 0xFF);
    rgba[i * 4 + 3] = static_cast<std::uint8_t>(a);
  }
  const auto path = pictures_dir() / (std::string(name) + ".png");
  if (!actuator::image_file::save(image, path)) return {};
  return path;
}

Picture read_png(const std::filesystem::path& path) {
  auto image = actuator::image_file::decode(path);
  if (!image) return {};
  Picture p;
  p.width = static_cast<std::int32_t>(image->width);
  p.height = static_cast<std::int32_t>(image->height);
  p.pixels.resize(static_cast<std::size_t>(image->width) * image->height);
  for (std::size_t i = 0; i < p.pixels.size(); ++i) {
    const std::uint8_t* q = image->px.data() + i * 4;
    p.pixels[i] = (std::uint32_t{q[3]} << 24) | (std::uint32_t{q[0]} << 16) | (std::uint32_t{q[1]} << 8) | q[2];
  }
  return p;
}

}  // namespace ostrel::testing
