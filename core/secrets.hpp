#pragma once
// The secret values in play (API keys, the device token, the broker's short-lived tokens, the control
// token), masked in every text leaving the program: log lines, the daemon log, the trace, the conversation
// logs, the control interface's answers, tool results and stored rows. What is only shown and logged is
// masked further, each credential written out in it hidden as well (`mask_out`); what the program or the model
// acts on (a tool's answer, the trace's record of it) keeps the user's own texts whole.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ostrel::secrets {

// What a masked value reads as.
inline constexpr std::string_view kMask = "<redacted-key>";
// Shorter values are no real credential, and masking them would eat ordinary words.
inline constexpr std::size_t kMinBytes = 4;

enum class Lifetime {
  Lasting,    // keys and tokens of the settings and of this run
  ShortLived  // broker credentials: only the newest few are kept, as a fresh one comes per session
};

// Registers a value (and its form without surrounding white space); idempotent, callable from any thread.
// Values shorter than kMinBytes are ignored.
void add(std::string_view value, Lifetime lifetime = Lifetime::Lasting);

// Whether any value is registered.
bool active();

// The text with every form of every registered value replaced by kMask.
std::string mask(std::string text);
// The same over every string and object key of a JSON value, at any depth.
void mask(nlohmann::json& value);

// The masking step for what is shown and logged (console and log lines, the conversation logs, the settings
// reader's error texts): `mask`, and each credential written out in the text (a keyword's value such as
// "password=…", a bearer token, a provider's key, a card number) replaced by kMask in place, the rest kept.
// Never for what the program acts on: a masked name no longer names the user's file.
std::string mask_out(std::string text);
// The same over every string and object key of a JSON value, at any depth.
void mask_out(nlohmann::json& value);

// A record that is stored as JSON text, masked: written with `write`, masked, read back with `read` (which
// yields something like std::expected<T, E>). None when the masked text no longer reads (a value cut through
// an escape), so that the caller drops the record rather than store it unmasked.
template <class T, class Write, class Read>
std::optional<T> mask_record(T value, Write write, Read read) {
  if (!active()) return value;
  std::string text = write(value);
  std::string masked = mask(text);
  if (masked == text) return value;
  auto back = read(masked);
  if (!back) return std::nullopt;
  return std::move(*back);
}

// The forms in which a library may write `value` into a text: as stored, with "/" escaped as "%2F", and fully
// percent-escaped, in upper- and lower-case hexadecimal; duplicates removed.
std::vector<std::string> forms_of(std::string_view value);
// One pass over `text` replacing each occurrence of any of `forms` (longest first) by kMask, so the mask
// itself is never searched again.
std::string replace_forms(std::string text, std::vector<std::string> forms);

}  // namespace ostrel::secrets
