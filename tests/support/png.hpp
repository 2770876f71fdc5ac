#pragma once
// Pictures of what the painting code drew, for a person to look at: PNG files in the build tree's pictures/.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace ostrel::testing {

// The build tree's pictures/ folder (made when missing).
std::filesystem::path pictures_dir();

// Writes a premultiplied 0xAARRGGBB buffer, row 0 at the top, un-premultiplied as PNG (RGBA) to
// pictures/<name>.png and returns the path; an empty path when the file cannot be written.
std::filesystem::path write_png(std::string_view name, std::span<const std::uint32_t> pixels, std::int32_t width,
                                std::int32_t height);

// B, G, R, A bytes per pixel (an overlay snapshot) as 0xAARRGGBB words for write_png.
std::vector<std::uint32_t> bgra_words(std::span<const std::uint8_t> bgra);

// A PNG read back as straight (not premultiplied) 0xAARRGGBB words; empty when it cannot be read.
struct Picture {
  std::vector<std::uint32_t> pixels;
  std::int32_t width = 0;
  std::int32_t height = 0;
};
Picture read_png(const std::filesystem::path& path);

}  // namespace ostrel::testing
