#include "core/bounded_json.hpp"

#include <optional>

#include <fmt/format.h>

namespace ostrel::bounded_json {

namespace {

using Json = nlohmann::json;

struct TooDeep {};

// The four hex digits at `at` as a number; -1 when they are not four hex digits.
int hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The text with every escape of an unpaired surrogate written as U+FFFD's, or nothing when it has none. Outside
// strings valid JSON has no backslash, so every backslash starts an escape; the replacement is as long as the
// escape it replaces.
std::optional<std::string> lone_surrogates_replaced(std::string_view text) {
  std::optional<std::string> out;
  for (std::size_t i = text.find('\\'); i != std::string_view::npos && i + 1 < text.size(); i = text.find('\\', i)) {
    if (text[i + 1] != 'u') {
      i += 2;
      continue;
    }
    const int unit = hex4(text, i + 2);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 2;
      continue;
    }
    if (unit <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      const int low = hex4(text, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (!out) out.emplace(text);
    out->replace(i, 6, "\\ufffd");
    i += 6;
  }
  return out;
}

}  // namespace

std::string too_deep_text() { return fmt::format("nesting deeper than {} levels", kMaxDepth); }

std::expected<Json, ParseError> parse(std::string_view text, const Json::parser_callback_t& callback) {
  // The reader itself keeps its nesting on the heap; the callback sees the depth of every opening bracket.
  auto bounded = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxDepth) {
      throw TooDeep{};
    }
    return callback ? callback(depth, event, parsed) : true;
  };
  // Half of a pair (a page's text cut inside an emoji) reads as U+FFFD, as other outside text does, rather than
  // failing the whole message.
  const auto mended = lone_surrogates_replaced(text);
  if (mended) text = *mended;
  try {
    return Json::parse(text, bounded);
  } catch (const TooDeep&) {
    return std::unexpected(ParseError{too_deep_text()});
  } catch (const Json::parse_error& e) {
    return std::unexpected(ParseError{e.what(), e.byte});
  } catch (const Json::exception& e) {
    return std::unexpected(ParseError{e.what()});
  }
}

Json parse_or_discarded(std::string_view text) {
  auto v = parse(text);
  return v ? std::move(*v) : Json(Json::value_t::discarded);
}

}  // namespace ostrel::bounded_json
