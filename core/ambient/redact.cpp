#include "core/ambient/redact.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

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

using Span = std::pair<std::size_t, std::size_t>;  // [begin, end) of a credential in the text

// How a text is read for credentials. The preview hides a whole text on a hint of one, so it reads every marker
// wherever it stands; masking in place changes only what it hides, so it takes a credential only where one
// starts: a key's prefix at the start of a word, a keyword's value where it is assigned.
enum class Reading { Hint, InPlace };

// A byte that continues a word: an ASCII letter or digit, '-', '_' or part of a non-ASCII character.
bool word_byte(char c) { return is_ascii_alnum(c) || c == '-' || c == '_' || (c & 0x80) != 0; }
bool starts_word(std::string_view text, std::size_t at) { return at == 0 || !word_byte(text[at - 1]); }

// Calls `at` with the offset just past each occurrence of `marker` in `hay`. Every occurrence is looked at: a
// first one that is harmless prose ("the bearer of bad news") must not hide a real token further on.
template <class At>
void each_occurrence(std::string_view hay, std::string_view marker, At at) {
  for (auto found = hay.find(marker); found != std::string_view::npos; found = hay.find(marker, found + 1))
    at(found + marker.size());
}

bool bearer_char(char c) {
  return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
}

// A word as prose writes it: letters only, in lower case after the first, or all in upper case.
bool plain_word(std::string_view s) {
  if (!std::ranges::all_of(s, [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; })) return false;
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  return std::none_of(s.begin() + (s.empty() ? 0 : 1), s.end(), upper) || std::ranges::all_of(s, upper);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_quote(char c) { return c == '"' || c == '\''; }

// Whether "authorization" and a colon come right before `at` (blanks between allowed).
bool after_authorization(std::string_view lower, std::size_t at) {
  while (at > 0 && is_space(lower[at - 1])) --at;
  if (at == 0 || lower[at - 1] != ':') return false;
  --at;
  while (at > 0 && is_space(lower[at - 1])) --at;
  return lower.substr(0, at).ends_with("authorization");
}

void bearer_tokens(std::string_view text, std::string_view lower, Reading reading, std::vector<Span>& out) {
  constexpr std::string_view kBearer = "bearer ";
  each_occurrence(lower, kBearer, [&](std::size_t from) {
    const std::size_t at = from - kBearer.size();
    if (reading == Reading::InPlace && !starts_word(lower, at)) return;
    auto rest = lower.substr(from);
    if (auto next = rest.find(kBearer); next != std::string_view::npos) rest = rest.substr(0, next);
    const auto n = run_length(rest, bearer_char);
    if (n <= 7) return;
    // "the bearer instrument" names no token; after "Authorization:" any value is one.
    if (reading == Reading::InPlace && plain_word(text.substr(from, n)) && !after_authorization(lower, at)) return;
    out.emplace_back(from, from + n);
  });
}

// A credential written out: a keyword ("password", "pwd", "api key", ...) with `=` or `:` and a value. For a
// hint, a space and a value that is no plain word count as well ("wifi password hunter2", but not "the token
// ring"); in place, a keyword's value is hidden only where it is assigned. The value is the span.
void assignments(std::string_view lower, Reading reading, std::vector<Span>& out) {
  static constexpr std::string_view kKeywords[] = {"password", "passwd", "pwd",     "secret", "token",
                                                   "api key",  "api_key", "api-key", "apikey"};
  const auto skip = [&](std::size_t at, auto pred) { return at + run_length(lower.substr(at), pred); };
  for (std::string_view k : kKeywords) {
    each_occurrence(lower, k, [&](std::size_t from) {
      const std::size_t at = from - k.size();
      // Inside a longer word ("secretary", "tokens") it is no keyword.
      if (at > 0 && std::isalpha(static_cast<unsigned char>(lower[at - 1])) != 0) return;
      std::size_t pos = skip(from, is_quote);
      const std::size_t spaces = run_length(lower.substr(pos), is_space);
      const bool marked = pos + spaces < lower.size() && (lower[pos + spaces] == '=' || lower[pos + spaces] == ':');
      if (!marked && (spaces == 0 || reading == Reading::InPlace)) return;
      if (marked) pos += spaces + 1;
      pos = skip(pos, [](char c) { return is_space(c) || is_quote(c); });
      std::size_t end = pos + run_length(lower.substr(pos), [](char c) { return !is_space(c) && !is_quote(c); });
      if (marked) {
        if (end > pos) out.emplace_back(pos, end);
        return;
      }
      // After a bare space, a word's closing punctuation says nothing.
      while (end > pos && std::string_view(".,;:!?)").find(lower[end - 1]) != std::string_view::npos) --end;
      const auto value = lower.substr(pos, end - pos);
      if (std::ranges::any_of(value, [](char c) {
            return (c & 0x80) == 0 && std::isalpha(static_cast<unsigned char>(c)) == 0;
          }))
        out.emplace_back(pos, end);
    });
  }
}

void secret_api_keys(std::string_view text, std::string_view lower, Reading reading, std::vector<Span>& out) {
  // Lower-casing ASCII keeps byte offsets, so the run is measured in the original text.
  each_occurrence(lower, "sk-", [&](std::size_t from) {
    // In place, "risk-", "task-" and "desk-" start no key.
    if (reading == Reading::InPlace && !starts_word(text, from - 3)) return;
    const auto n = run_length(text.substr(from), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
    if (n > 7) out.emplace_back(from - 3, from + n);
  });
}

void access_key_ids(std::string_view text, Reading reading, std::vector<Span>& out) {
  each_occurrence(text, "AKIA", [&](std::size_t from) {
    if (reading == Reading::InPlace && !starts_word(text, from - 4)) return;
    auto rest = text.substr(from);
    if (run_length(rest, is_ascii_alnum) < 16) return;
    for (std::size_t i = 0; i < 16; ++i) {
      char c = rest[i];
      if (!(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'Z'))) return;
    }
    out.emplace_back(from - 4, from + 16);
  });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool luhn(std::string_view digits) {
  int sum = 0;
  for (std::size_t k = 0; k < digits.size(); ++k) {
    int d = digits[digits.size() - 1 - k] - '0';
    if (k % 2 == 1) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
  }
  return sum % 10 == 0;
}

// A payment card number: digits that pass the Luhn check, either written in the usual groups split by single
// blanks or dashes (4-4-4-4, 4-4-4-4-1..3, 4-4-4-1..4 or 4-6-5) or, in place, as one bare run. A hint takes 13 to
// 19 grouped digits; in place it takes 15 to 19, grouped or not, since a millisecond timestamp has 13 digits.
void card_numbers(std::string_view text, Reading reading, std::vector<Span>& out) {
  const std::size_t fewest = reading == Reading::InPlace ? 15 : 13;
  for (std::size_t i = 0; i < text.size();) {
    if (!is_digit(text[i]) || (i > 0 && is_ascii_alnum(text[i - 1]))) {
      ++i;
      continue;
    }
    std::vector<std::size_t> groups;
    std::string digits;
    std::size_t end = i;
    while (true) {
      const auto n = run_length(text.substr(end), is_digit);
      groups.push_back(n);
      digits.append(text.substr(end, n));
      end += n;
      if (end + 1 < text.size() && (text[end] == ' ' || text[end] == '-') && is_digit(text[end + 1]) &&
          groups.size() < 5) {
        ++end;
        continue;
      }
      break;
    }
    const std::size_t first_end = i + groups.front();
    const auto alone = [&](std::size_t at) { return at == text.size() || !is_ascii_alnum(text[at]); };
    const bool fours = groups.size() >= 4 &&
                       std::all_of(groups.begin(), groups.end() - 1, [](std::size_t n) { return n == 4; }) &&
                       groups.back() >= 1 && groups.back() <= 4;
    const bool amex = groups == std::vector<std::size_t>{4, 6, 5};
    const auto card = [&](std::string_view d) { return d.size() >= fewest && d.size() <= 19 && luhn(d); };
    if ((fours || amex) && alone(end) && card(digits)) {
      out.emplace_back(i, end);
      i = end;
    } else if (reading == Reading::InPlace && alone(first_end) && card(text.substr(i, groups.front()))) {
      out.emplace_back(i, first_end);
      i = first_end;
    } else {
      // A later group may start a card of its own ("call 12 4111 1111 1111 1111").
      i = first_end;
    }
  }
}

// Where the text writes out a credential, in order, overlaps merged.
std::vector<Span> credentials_in(std::string_view text, Reading reading) {
  const auto lower = ascii_lower(text);
  std::vector<Span> spans;
  bearer_tokens(text, lower, reading, spans);
  assignments(lower, reading, spans);
  secret_api_keys(text, lower, reading, spans);
  access_key_ids(text, reading, spans);
  card_numbers(text, reading, spans);
  std::ranges::sort(spans);
  std::vector<Span> merged;
  for (const auto& s : spans) {
    if (!merged.empty() && s.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, s.second);
    else
      merged.push_back(s);
  }
  return merged;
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
  return !credentials_in(text, Reading::Hint).empty() || long_number(text);
}

}  // namespace

std::string mask_credentials(std::string_view text, std::string_view mask) {
  const auto spans = credentials_in(text, Reading::InPlace);
  if (spans.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& [begin, end] : spans) {
    out.append(text.substr(at, begin - at));
    out.append(mask);
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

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

}  // namespace ostrel::ambient
