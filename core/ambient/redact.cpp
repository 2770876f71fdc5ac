#include "core/ambient/redact.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bounded_json.hpp"
#include "core/text.hpp"

namespace ostrel::ambient {

std::string truncate_ellipsis(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string out(text::utf8_prefix(text, max_bytes));
  out += "\u2026";
  return out;
}

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

bool is_ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Length of the leading run of `s` whose characters satisfy `pred`.
template <class Pred>
std::size_t run_length(std::string_view s, Pred pred) {
  std::size_t n = 0;
  while (n < s.size() && pred(s[n])) ++n;
  return n;
}

// Calls `fires` with what follows each occurrence of `marker` in `hay`, until it answers true. A first
// occurrence that is harmless prose ("the bearer of bad news") must not hide a real token further on.
template <class Fires>
bool any_occurrence(std::string_view hay, std::string_view marker, Fires fires) {
  for (auto at = hay.find(marker); at != std::string_view::npos; at = hay.find(marker, at + 1)) {
    if (fires(at + marker.size())) return true;
  }
  return false;
}

bool bearer_token(std::string_view lower) {
  constexpr std::string_view kBearer = "bearer ";
  return any_occurrence(lower, kBearer, [&](std::size_t from) {
    auto rest = lower.substr(from);
    if (auto next = rest.find(kBearer); next != std::string_view::npos) rest = rest.substr(0, next);
    auto n = run_length(rest, [](char c) {
      return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
    });
    return n > 7;
  });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_quote(char c) { return c == '"' || c == '\''; }

// A credential written out: a keyword ("password", "pwd", "api key", ...), then `=` or `:` and a value, or a
// space and a value that is no plain word ("wifi password hunter2", but not "the token ring").
bool assignment(std::string_view lower) {
  static constexpr std::string_view kKeywords[] = {"password", "passwd", "pwd",     "secret", "token",
                                                   "api key",  "api_key", "api-key", "apikey"};
  auto skip = [](std::string_view& s, auto pred) { s.remove_prefix(run_length(s, pred)); };
  for (std::string_view k : kKeywords) {
    const bool found = any_occurrence(lower, k, [&](std::size_t from) {
      const std::size_t at = from - k.size();
      // Inside a longer word ("secretary", "tokens") it is no keyword.
      if (at > 0 && std::isalpha(static_cast<unsigned char>(lower[at - 1])) != 0) return false;
      auto rest = lower.substr(from);
      skip(rest, is_quote);
      const auto spaces = run_length(rest, is_space);
      const bool marked = spaces < rest.size() && (rest[spaces] == '=' || rest[spaces] == ':');
      if (!marked && spaces == 0) return false;
      if (marked) rest.remove_prefix(spaces + 1);
      skip(rest, [](char c) { return is_space(c) || is_quote(c); });
      auto value = rest.substr(0, run_length(rest, [](char c) { return !is_space(c) && !is_quote(c); }));
      if (marked) return !value.empty();
      // After a bare space, a word's closing punctuation says nothing.
      while (!value.empty() && std::string_view(".,;:!?)").find(value.back()) != std::string_view::npos)
        value.remove_suffix(1);
      return std::ranges::any_of(value, [](char c) {
        return (c & 0x80) == 0 && std::isalpha(static_cast<unsigned char>(c)) == 0;
      });
    });
    if (found) return true;
  }
  return false;
}

bool secret_api_key(std::string_view text, std::string_view lower) {
  // Lower-casing ASCII keeps byte offsets, so the run is measured in the original text.
  return any_occurrence(lower, "sk-", [&](std::size_t from) {
    return run_length(text.substr(from), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }) > 7;
  });
}

bool access_key_id(std::string_view text) {
  return any_occurrence(text, "AKIA", [&](std::size_t from) {
    auto rest = text.substr(from);
    if (run_length(rest, is_ascii_alnum) < 16) return false;
    for (std::size_t i = 0; i < 16; ++i) {
      char c = rest[i];
      if (!(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
  });
}

bool long_number(std::string_view text) {
  std::size_t run = 0, longest = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      longest = std::max(longest, ++run);
    } else if (c != ' ' && c != '-') {
      run = 0;
    }
  }
  return longest > 12;
}

bool credential_like(std::string_view text) {
  auto lower = ascii_lower(text);
  return bearer_token(lower) || assignment(lower) || secret_api_key(text, lower) || access_key_id(text) ||
         long_number(text);
}

}  // namespace

std::string redact_preview(std::string_view raw) {
  auto trimmed = text::trim(raw);
  if (trimmed.empty()) return {};
  if (credential_like(trimmed)) return std::string(kRedacted);
  return truncate_ellipsis(trimmed, 60);
}

std::string redact_summary(std::string_view text) {
  if (credential_like(text)) return std::string(kRedacted);
  return truncate_ellipsis(text, 200);
}

std::string redact_text(std::string_view text) {
  return credential_like(text) ? std::string(kRedacted) : std::string(text);
}

bool redact_strings(nlohmann::json& value) {
  bool redacted = false;
  // Iterative, so deep nesting costs no stack.
  std::vector<nlohmann::json*> todo{&value};
  while (!todo.empty()) {
    auto* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      if (credential_like(v->get_ref<const std::string&>())) {
        *v = std::string(kRedacted);
        redacted = true;
      }
    } else if (v->is_structured()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
  return redacted;
}

std::string redact_arguments(std::string_view args_text) {
  auto parsed = bounded_json::parse(args_text);
  if (!parsed) return redact_text(args_text);
  if (!redact_strings(*parsed)) return std::string(args_text);
  return parsed->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ostrel::ambient
