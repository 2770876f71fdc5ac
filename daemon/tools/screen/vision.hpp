#pragma once
// The vision model: screenshots and saved images shrunk to JPEG, questions about them, any generateContent
// body sent with the user's key or through the hosted broker, and the model's 0..1000 points as screen pixels.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kit/async.hpp"
#include "core/settings.hpp"
#include "daemon/tools/screen/image_file.hpp"
#include "daemon/tools/screen/screen_capture.hpp"

namespace ostrel::actuator::vision {

inline constexpr std::string_view kVisionModel = "gemini-3.5-flash";
// Pictures go to the model at most this long on their longer side, as JPEG of this quality.
inline constexpr std::uint32_t kMaxLongSide = 1280;
inline constexpr int kJpegQuality = 85;
// Direct requests end after this long.
inline constexpr std::int64_t kRequestTimeoutMs = 30000;
// Failure answers are quoted up to this many bytes.
inline constexpr std::size_t kErrorBodyBytes = 600;

extern const std::string_view FULL_INSTRUCTION;
extern const std::string_view BRIEF_INSTRUCTION;

struct PreparedImage {
  std::vector<std::uint8_t> jpeg;
  std::uint32_t width = 0;  // of the encoded picture
  std::uint32_t height = 0;
};

// A saved image file as sent, with the file's own size before scaling.
struct PreparedSavedImage {
  std::vector<std::uint8_t> jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t original_width = 0;
  std::uint32_t original_height = 0;
};

// The size a picture is sent at: unchanged up to kMaxLongSide, else scaled so the longer side is kMaxLongSide
// (single precision, halves away from zero, each side at least 1).
std::pair<std::uint32_t, std::uint32_t> scaled_size(std::uint32_t width, std::uint32_t height);

// Blocking. Errors read "image::open: {}" (pictures above image_file's size limits are refused before decoding)
// or "jpeg encode: {}".
std::expected<PreparedImage, IoError> prepare_image(const std::filesystem::path& file);
// Blocking: the same for pixels already in memory (a capture that was just saved), skipping the decode. Errors
// read "jpeg encode: {}".
std::expected<PreparedImage, IoError> prepare_pixels(const image_file::Rgba& image);
// Blocking, for a file the model named. Errors read "open {path}: {}" or "jpeg encode: {}".
std::expected<PreparedSavedImage, std::string> prepare_saved_image(const std::filesystem::path& file);
// The same for the file opened through the file tools' gate, `file` being the path the model gave.
std::expected<PreparedSavedImage, std::string> prepare_saved_image(platform::files::File& in,
                                                                   const std::filesystem::path& file);

// The body of a question about a JPEG (keys in byte order when written).
nlohmann::json question_body(std::string_view question, const std::vector<std::uint8_t>& jpeg, bool brief);
// Asks the question and returns the answer's joined text parts, or the failure's text.
kit::Task<std::expected<std::string, std::string>> ask_image(std::string question, std::vector<std::uint8_t> jpeg,
                                                             bool brief);
// Sends a complete generateContent body: with the settings' gemini_api_key straight to the model service, else
// through the signed-in hosted account. The reply, or the failure's text.
kit::Task<std::expected<nlohmann::json, std::string>> gemini_request(nlohmann::json body);
// Why a request with these settings could not be sent (no key and no signed-in account); none when it could.
std::optional<std::string> missing_credential(const settings::CoreSettings& s);

// Tests point direct requests at a local peer ("http://127.0.0.1:port"); empty restores the public service.
void set_gemini_origin_for_tests(std::string origin);

// The rectangle a picture covers, in physical screen pixels (or file pixels for a saved image).
struct CaptureArea {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CaptureArea&) const = default;
};

// One normalised 0..1000 value as a pixel, the rule of every vision tool that maps the model's answers: limited to 0..1000, then origin + round(size × (v ÷ 1000)) in single
// precision, halves away from zero, saturating into 32 bits (not a number: 0).
std::int32_t point_rule(std::int64_t v, std::uint32_t size, std::int32_t origin);

// Model points given vertical first, (y, x) in 0..1000, as [{"x":..,"y":..}] within the area, in order.
nlohmann::json to_screen_pixels(const std::vector<std::pair<std::int32_t, std::int32_t>>& points,
                                const CaptureArea& area);

}  // namespace ostrel::actuator::vision
