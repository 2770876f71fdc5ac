#include "core/config_file.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <sstream>
#include <system_error>

#include "core/secrets.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"

namespace ostrel::config_file {

namespace {

// Shortest text that reads back as the same number, always with a decimal point or an exponent.
std::string float_text(double d) {
  auto s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

template <class T>
std::string streamed(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

bool is_empty_container(const toml::node& n) {
  if (auto t = n.as_table()) return t->empty();
  if (auto a = n.as_array()) return a->empty();
  return false;
}

std::string one_of(std::span<const std::string_view> words) {
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", words[i]);
  }
  return out;
}

std::expected<std::size_t, std::string> find_word(std::string_view word, std::span<const std::string_view> words) {
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == word) return i;
  return std::unexpected(fmt::format("unknown variant `{}`, {}", word, one_of(words)));
}

// Byte offset of a parser position (1-based line, and column in characters).
std::size_t offset_of(std::string_view text, const toml::source_position& at) {
  std::size_t i = 0;
  for (toml::source_index line = 1; line < at.line && i < text.size(); ++i)
    if (text[i] == '\n') ++line;
  for (toml::source_index col = 1; col < at.column && i < text.size(); ++col) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// Whether the parser stopped inside the value of a secret key: the key before the last '=' ahead of the
// position is one. A guess from the raw text, since there is no document to ask.
bool in_secret_value(std::string_view text, const toml::source_position& at) {
  auto head = text.substr(0, offset_of(text, at));
  auto eq = head.rfind('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  auto end = head.find_last_not_of(" \t", eq - 1);
  if (end == std::string_view::npos) return false;
  auto begin = end;
  while (begin > 0) {
    auto c = static_cast<unsigned char>(head[begin - 1]);
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '"' || c == '\'')) break;
    --begin;
  }
  std::string key;
  for (char c : head.substr(begin, end + 1 - begin))
    if (c != '"' && c != '\'') key += c;
  return is_secret_key(key);
}

// The parser quotes what it read in '…'; those quotes may hold the secret.
std::string without_quotes(std::string_view description) {
  std::string out;
  for (std::size_t i = 0; i < description.size();) {
    auto open = description.find('\'', i);
    auto close = open == std::string_view::npos ? open : description.find('\'', open + 1);
    if (close == std::string_view::npos) {
      out += description.substr(i);
      break;
    }
    out += description.substr(i, open + 1 - i);
    out += secrets::kMask;
    out += '\'';
    i = close + 1;
  }
  return out;
}

}  // namespace

std::expected<std::string, ReadError> read_text(const std::filesystem::path& path) {
  auto bytes = platform::files::read_all(path);
  if (!bytes) {
    auto ec = bytes.error();
    return std::unexpected(ReadError{ec == std::errc::no_such_file_or_directory, ec.message()});
  }
  if (auto bad = text::first_invalid_utf8(*bytes)) {
    const std::string_view head(bytes->data(), *bad);
    const auto line = std::ranges::count(head, '\n') + 1;
    const auto line_start = head.rfind('\n');
    const auto column = *bad - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return std::unexpected(
        ReadError{false, fmt::format("file is not valid UTF-8 text (first bad byte at line {}, byte {} of the line)",
                                     line, column)});
  }
  return std::move(*bytes);
}

std::string describe(const toml::node& value, bool show_value) {
  auto shown = [&](std::string_view kind, const auto& v) {
    return show_value ? fmt::format("{} `{}`", kind, v) : std::string(kind);
  };
  switch (value.type()) {
    case toml::node_type::integer: return shown("integer", value.as_integer()->get());
    case toml::node_type::floating_point: return shown("floating point", float_text(value.as_floating_point()->get()));
    case toml::node_type::boolean: return shown("boolean", value.as_boolean()->get());
    case toml::node_type::string: return show_value ? "string " + quote(value.as_string()->get()) : "string";
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    case toml::node_type::date: return shown("date", streamed(value.as_date()->get()));
    case toml::node_type::time: return shown("time", streamed(value.as_time()->get()));
    case toml::node_type::date_time: return shown("date-time", streamed(value.as_date_time()->get()));
    case toml::node_type::none: break;
  }
  return "nothing";
}

bool is_secret_key(std::string_view key) {
  auto leaf = key.substr(key.rfind('.') + 1);  // npos + 1 is 0: the whole key
  return leaf == "device_token" || leaf == "api_key" || leaf.ends_with("_api_key");
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

std::expected<std::size_t, std::string> read_choice(const toml::node& value, std::span<const std::string_view> words) {
  if (auto s = value.as_string()) return find_word(s->get(), words);
  auto t = value.as_table();
  if (!t) return std::unexpected(std::string("wanted string or table"));
  if (t->empty()) return std::unexpected(std::string("wanted exactly 1 element, found 0 elements"));
  if (t->size() > 1) return std::unexpected(std::string("wanted exactly 1 element, more than 1 element"));
  auto only = t->begin();  // the pair it yields lives in the iterator
  const auto& [key, inner] = *only;
  auto index = find_word(key.str(), words);
  if (!index) return index;
  if (!is_empty_container(inner))
    return std::unexpected(fmt::format("invalid type: {}, expected an empty table or array", describe(inner)));
  return index;
}

std::string frame(std::string_view text, std::string_view key, const toml::source_region& where) {
  std::string out(text);
  if (!key.empty()) out += fmt::format(" for key `{}`", key);
  if (where.begin.line > 0) out += fmt::format(" at line {}, column {}", where.begin.line, where.begin.column);
  return out;
}

std::vector<std::pair<std::string_view, const toml::node*>> in_file_order(const toml::table& t) {
  std::vector<std::pair<std::string_view, const toml::node*>> out;
  for (const auto& [k, v] : t) out.emplace_back(k.str(), &v);
  std::ranges::stable_sort(out, [](const auto& a, const auto& b) {
    const auto &pa = a.second->source().begin, &pb = b.second->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  return out;
}

std::expected<toml::table, std::string> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::string description(e.description());
    if (in_secret_value(text, e.source().begin)) description = without_quotes(description);
    // What the parser quotes of another key's value may be a key written in the wrong place.
    description = secrets::mask_out(std::move(description));
    return std::unexpected(frame(description, {}, e.source()));
  }
}

}  // namespace ostrel::config_file
