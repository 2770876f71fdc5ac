#pragma once
// JSON from outside the program (server messages, tool arguments, broker answers, stored rows, request bodies)
// is read with a bound on its nesting: copying, writing and comparing a value recurse once per level, so a
// small message nested a hundred thousand deep would otherwise overflow the stack.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel::bounded_json {

// Arrays and objects may nest this deep; one level more is refused.
inline constexpr std::size_t kMaxDepth = 256;

// The reader's words for text nested deeper than kMaxDepth.
std::string too_deep_text();

struct ParseError {
  std::string text;      // the reader's text as it gives it (nlohmann's what()), or too_deep_text()
  std::size_t byte = 0;  // where the reader stopped on a syntax error, counted from 1; 0 otherwise
};

// Parses one JSON text with nlohmann's reader (an optional callback as its own), refusing deeper nesting. An
// escaped surrogate without its other half reads as U+FFFD.
std::expected<nlohmann::json, ParseError> parse(std::string_view text,
                                                const nlohmann::json::parser_callback_t& callback = nullptr);

// The non-failing form for readers that treat malformed text as absent: the value, or a discarded value.
nlohmann::json parse_or_discarded(std::string_view text);

}  // namespace ostrel::bounded_json
