#pragma once
// What the settings and permissions readers share: reading a per-user file as UTF-8 text, and the typed
// reading of TOML values with the error texts both files report.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

namespace ostrel::config_file {

struct ReadError {
  bool not_found = false;  // the file or its folder does not exist
  std::string message;     // the system's text otherwise
};

// The whole file, checked to be UTF-8.
std::expected<std::string, ReadError> read_text(const std::filesystem::path& path);

// What a value is, for error texts: "integer `7`", "floating point `1.0`", "boolean `true`",
// "string \"x\"", "sequence", "map", or the date/time forms. Without `show_value`, only the kind
// ("integer", "string", "date-time", ...): the form for values of secret keys.
std::string describe(const toml::node& value, bool show_value = true);

// Keys whose values are credentials: `device_token` and every `api_key` / `..._api_key`, at any depth
// (`key` may be dotted).
bool is_secret_key(std::string_view key);

// The text in double quotes, with quotes, backslashes and control characters escaped.
std::string quote(std::string_view s);

// Reads one of `words` written as a string, or as a table with that word as its single key and an empty
// table or array under it. The index of the word, or the reason it is not one.
std::expected<std::size_t, std::string> read_choice(const toml::node& value, std::span<const std::string_view> words);

// "{text} for key `{key}` at line {l}, column {c}"; the key and the position are left out when unknown.
std::string frame(std::string_view text, std::string_view key, const toml::source_region& where);

// The table's entries in the order the file holds them (toml++ keeps them sorted by key), so that the first
// problem reported is the first one in the file.
std::vector<std::pair<std::string_view, const toml::node*>> in_file_order(const toml::table& t);

// Parses a TOML document; the error is the parser's text with its position. When the error lies in the
// value of a secret key, the parser's quotes of the text ('…') are masked.
std::expected<toml::table, std::string> parse(std::string_view text);

}  // namespace ostrel::config_file
