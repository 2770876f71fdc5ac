#include "daemon/tools/screen/vision.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/account.hpp"
#include "core/agent/brain.hpp"
#include "core/bounded_json.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/secrets.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/voice/base64.hpp"
#include "daemon/tools/screen/image_file.hpp"

namespace ostrel::actuator::vision {

using Json = nlohmann::json;

const std::string_view FULL_INSTRUCTION =
    "You are a precise visual assistant. Answer the user's question about the screenshot completely and "
    "concretely. When asked to list or enumerate, list EVERYTHING that matches \u2014 never summarize or truncate "
    "the list. No preamble, no closing remarks.";
const std::string_view BRIEF_INSTRUCTION =
    "You are a precise visual assistant. Answer in ONE or TWO short sentences \u2014 the single most useful fact, "
    "no preamble, no caveats, no restating the question. Only produce a list if the user EXPLICITLY says \"list\" "
    "or \"enumerate\".";

namespace {

constexpr std::string_view kNoCredential =
    "gemini_api_key not set in ~/.ostrel/settings.toml and no Tamrivo account is signed in \u2014 add a key or sign "
    "in to Tamrivo";

std::shared_ptr<spdlog::logger> vision_log() { return log::get("ostrel::actuator::vision"); }

std::mutex g_origin_mu;
std::string& origin_override() {
  static auto* o = new std::string();
  return *o;
}
std::string gemini_origin() {
  std::lock_guard lock(g_origin_mu);
  return origin_override().empty() ? std::string(agent::brain::kGeminiOrigin) : origin_override();
}

enum class Step { Open, Encode };
struct Failure {
  Step step;
  std::string text;
};

// Shrink, encode.
std::expected<PreparedSavedImage, Failure> shrink_and_encode(const image_file::Rgba& image) {
  const auto [width, height] = scaled_size(image.width, image.height);
  std::expected<std::vector<std::uint8_t>, std::string> jpeg;
  if (width == image.width && height == image.height) {
    jpeg = image_file::encode_jpeg(image, kJpegQuality);
  } else {
    jpeg = image_file::encode_jpeg(image_file::resize(image, width, height), kJpegQuality);
  }
  if (!jpeg) return std::unexpected(Failure{Step::Encode, std::move(jpeg.error())});
  return PreparedSavedImage{std::move(*jpeg), width, height, image.width, image.height};
}

// Decode (size checked against the header first), shrink, encode.
std::expected<PreparedSavedImage, Failure> prepare(const std::expected<image_file::Rgba, std::string>& image) {
  if (!image) return std::unexpected(Failure{Step::Open, image.error()});
  return shrink_and_encode(*image);
}

std::expected<PreparedSavedImage, std::string> saved_image(const std::expected<image_file::Rgba, std::string>& image,
                                                           const std::filesystem::path& file) {
  auto prepared = prepare(image);
  if (!prepared) {
    if (prepared.error().step == Step::Open)
      return std::unexpected(fmt::format("open {}: {}", file.string(), prepared.error().text));
    return std::unexpected("jpeg encode: " + prepared.error().text);
  }
  return std::move(*prepared);
}

// A header line may not carry control characters: a line break in a key would start a header of its own.
bool fit_for_header(std::string_view value) {
  return std::ranges::none_of(value, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

std::string failed_post(std::string reason) {
  vision_log()->warn("gemini POST failed: {}", reason);
  return "gemini request failed: " + reason;
}

kit::Task<std::expected<Json, std::string>> direct_request(std::string key, const Json& body) {
  secrets::add(key);
  if (!fit_for_header(key)) co_return std::unexpected(failed_post("the API key holds control characters and cannot be sent"));
  auto url = fmt::format("{}/v1beta/models/{}:generateContent", gemini_origin(), kVisionModel);
  std::vector<std::string> headers{"x-goog-api-key: " + key, "Content-Type: application/json", "Expect:"};
  auto text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto resp = co_await http::post(http::make_client(), std::move(url), std::move(headers), std::move(text),
                                  std::chrono::milliseconds(kRequestTimeoutMs));
  if (!resp) co_return std::unexpected(failed_post(std::move(resp.error())));
  if (resp->status < 200 || resp->status > 299) {
    // An answer too large to keep counts as unreadable, hence empty.
    std::string said = resp->too_large ? std::string() : text::utf8_lossy(resp->body);
    if (said.size() > kErrorBodyBytes) said = std::string(text::utf8_prefix(said, kErrorBodyBytes)) + "\u2026";
    const char* known = http::reason_phrase(resp->status);
    const std::string phrase = known != nullptr ? std::string(known) : text::trim(resp->reason);
    co_return std::unexpected(
        fmt::format("gemini http {}{}{}: {}", resp->status, phrase.empty() ? "" : " ", phrase, said));
  }
  if (resp->too_large)
    co_return std::unexpected(fmt::format("parse json: the answer is larger than {} bytes", http::kMaxAnswerBytes));
  auto reply = bounded_json::parse(resp->body);
  if (!reply) co_return std::unexpected("parse json: " + reply.error().text);
  co_return std::move(*reply);
}

// Saturating float to 32-bit conversion; not a number gives 0.
std::int32_t saturate(float f) {
  if (std::isnan(f)) return 0;
  if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (f < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(f);
}

std::int32_t clamp_to_span(std::int32_t v, std::int32_t origin, std::uint32_t size) {
  const std::int64_t hi = static_cast<std::int64_t>(origin) + size;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, origin, hi));
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> scaled_size(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t longer = std::max(width, height);
  if (longer <= kMaxLongSide) return {width, height};
  const float factor = static_cast<float>(kMaxLongSide) / static_cast<float>(longer);
  auto side = [factor](std::uint32_t s) {
    const float v = std::round(static_cast<float>(s) * factor);
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(v));
  };
  return {side(width), side(height)};
}

std::expected<PreparedImage, IoError> prepare_image(const std::filesystem::path& file) {
  auto prepared = prepare(image_file::decode(file));
  if (!prepared) {
    const char* prefix = prepared.error().step == Step::Open ? "image::open: " : "jpeg encode: ";
    return std::unexpected(IoError{IoError::Kind::Other, prefix + prepared.error().text});
  }
  return PreparedImage{std::move(prepared->jpeg), prepared->width, prepared->height};
}

std::expected<PreparedImage, IoError> prepare_pixels(const image_file::Rgba& image) {
  auto prepared = shrink_and_encode(image);
  if (!prepared) return std::unexpected(IoError{IoError::Kind::Other, "jpeg encode: " + prepared.error().text});
  return PreparedImage{std::move(prepared->jpeg), prepared->width, prepared->height};
}

std::expected<PreparedSavedImage, std::string> prepare_saved_image(const std::filesystem::path& file) {
  return saved_image(image_file::decode(file), file);
}

std::expected<PreparedSavedImage, std::string> prepare_saved_image(platform::files::File& in,
                                                                   const std::filesystem::path& file) {
  return saved_image(image_file::decode(in, file), file);
}

Json question_body(std::string_view question, const std::vector<std::uint8_t>& jpeg, bool brief) {
  std::string data;
  data.reserve((jpeg.size() + 2) / 3 * 4);
  voice::base64::encode_into(jpeg, data);
  Json image{{"inline_data", {{"data", std::move(data)}, {"mime_type", "image/jpeg"}}}};
  Json parts = Json::array({Json{{"text", question}}, std::move(image)});
  return Json{
      {"systemInstruction", {{"parts", Json::array({Json{{"text", brief ? BRIEF_INSTRUCTION : FULL_INSTRUCTION}}})}}},
      {"contents", Json::array({Json{{"role", "user"}, {"parts", std::move(parts)}}})},
      {"generationConfig",
       {{"temperature", 0.2}, {"maxOutputTokens", brief ? 256 : 2048}, {"thinkingConfig", {{"thinkingBudget", 0}}}}}};
}

kit::Task<std::expected<std::string, std::string>> ask_image(std::string question, std::vector<std::uint8_t> jpeg,
                                                             bool brief) {
  auto reply = co_await gemini_request(question_body(question, jpeg, brief));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return agent::brain::gemini_text(*reply);
}

kit::Task<std::expected<Json, std::string>> gemini_request(Json body) {
  // Read at every request, so a key written while the daemon runs counts at the next one.
  auto load = [] { return settings::load(); };
  auto settings = co_await kit::blocking(load);
  auto key = text::trim(settings->gemini_api_key);
  if (!key.empty()) co_return co_await direct_request(std::move(key), body);
  auto client = account::hosted_client(*settings);
  if (!client) co_return std::unexpected(*missing_credential(*settings));
  auto reply = co_await account::hosted_llm(std::move(client), std::string(kVisionModel), std::move(body));
  if (!reply) {
    const auto text = reply.error().text();
    vision_log()->warn("hosted vision proxy failed: {}", text);
    co_return std::unexpected("hosted vision proxy failed: " + text);
  }
  co_return std::move(*reply);
}

std::optional<std::string> missing_credential(const settings::CoreSettings& s) {
  if (!text::is_blank(s.gemini_api_key) || account::hosted_client(s)) return std::nullopt;
  return settings::missing_key_text(s.not_used, kNoCredential);
}

void set_gemini_origin_for_tests(std::string origin) {
  std::lock_guard lock(g_origin_mu);
  origin_override() = std::move(origin);
}

std::int32_t point_rule(std::int64_t v, std::uint32_t size, std::int32_t origin) {
  const float unit = static_cast<float>(std::clamp<std::int64_t>(v, 0, 1000)) / 1000.0f;
  return saturate(static_cast<float>(origin) + std::round(static_cast<float>(size) * unit));
}

Json to_screen_pixels(const std::vector<std::pair<std::int32_t, std::int32_t>>& points, const CaptureArea& area) {
  Json out = Json::array();
  for (const auto& [y, x] : points) {
    const auto px = clamp_to_span(point_rule(x, area.width, area.left), area.left, area.width);
    const auto py = clamp_to_span(point_rule(y, area.height, area.top), area.top, area.height);
    out.push_back(Json{{"x", px}, {"y", py}});
  }
  return out;
}

}  // namespace ostrel::actuator::vision
