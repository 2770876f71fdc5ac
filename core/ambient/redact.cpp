#include "core/ambient/redact.hpp"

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

bool assignment(std::string_view lower) {
  for (std::string_view k : {"password=", "api_key=", "apikey="}) {
    if (lower.find(k) != std::string_view::npos) return true;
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

std::string redact_arguments(std::string_view args_text) {
  auto parsed = bounded_json::parse(args_text);
  if (!parsed) return credential_like(args_text) ? std::string(kRedacted) : std::string(args_text);
  bool redacted = false;
  // Iterative, so deep nesting costs no stack.
  std::vector<nlohmann::json*> todo{&*parsed};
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
  if (!redacted) return std::string(args_text);
  return parsed->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ostrel::ambient
