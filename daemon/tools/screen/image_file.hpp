#pragma once
// Image files for the screen and image tools: decoding with a size limit, scaling, PNG and JPEG encoding.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace ostrel::actuator::image_file {

// Pictures from outside are refused above these sizes before any pixel is decoded.
inline constexpr std::uint32_t kMaxSide = 16384;
inline constexpr std::uint64_t kMaxPixels = 100'000'000;
// Files above this size are refused unread: the largest picture allowed, stored uncompressed, fits in it.
inline constexpr std::uint64_t kMaxFileBytes = 512ull << 20;

// 8-bit RGBA, row 0 at the top.
struct Rgba {
  std::vector<std::uint8_t> px;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Decodes the open file in the format the extension of `named` names (png, jpg, jpeg, bmp, gif, tga, any letter
// case). The error is the decoder's reason. A user's file comes here opened through the file tools' gate.
std::expected<Rgba, std::string> decode(platform::files::File& in, const std::filesystem::path& named);
// The same for a file of the program's own (a screenshot it saved), opened without following a link or
// waiting on a pipe.
std::expected<Rgba, std::string> decode(const std::filesystem::path& file);

// A screen read-back (blue, green, red, unused per pixel) as an opaque picture: its fourth byte is no real alpha,
// and a saved file must be opaque in every viewer.
Rgba opaque_from_bgra(std::vector<std::uint8_t> bgra, std::uint32_t width, std::uint32_t height);

// Triangle-filtered resize to the given size, each channel on its own.
Rgba resize(const Rgba& image, std::uint32_t width, std::uint32_t height);

// With `still_wanted`, the encoding looks between bands of rows whether it is still wanted, and stops with
// kEncodingStopped when not.
inline constexpr const char* kEncodingStopped = "PNG encoding stopped";
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Rgba& image,
                                                                 const std::function<bool()>& still_wanted = {});
// Alpha is dropped.
std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const Rgba& image, int quality);

// The file's bytes in the format the path's extension names (png, jpg, jpeg, bmp).
std::expected<std::vector<std::uint8_t>, std::string> encode_file(const Rgba& image, const std::filesystem::path& named);
// Encodes as above and writes a file of the program's own (a user's file is written through the gate).
std::expected<void, std::string> save(const Rgba& image, const std::filesystem::path& file);

// Tests only: runs at each look of a PNG encoding, just before it.
void set_encode_look_for_tests(std::function<void()> hook);

}  // namespace ostrel::actuator::image_file
