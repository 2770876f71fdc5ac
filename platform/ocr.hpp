#pragma once
// Text recognition in image files, in the languages of the user's profile.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace ostrel::platform {

struct OcrText {
  // The recognised lines joined by one line feed each, no line feed at the end.
  std::string text;
  std::uint32_t lines = 0;
};

class Ocr {
 public:
  virtual ~Ocr() = default;
  // Blocking; runs on the calling thread until the engine has finished. The error is a display text.
  virtual std::expected<OcrText, std::string> recognize_file(const std::filesystem::path& image) = 0;
};

}  // namespace ostrel::platform
