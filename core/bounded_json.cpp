#include "core/bounded_json.hpp"

#include <fmt/format.h>

namespace ostrel::bounded_json {

namespace {

using Json = nlohmann::json;

struct TooDeep {};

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
