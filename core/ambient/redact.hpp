#pragma once
// Privacy helpers for what reaches the activity timeline.
#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::ambient {

// The text unchanged when it has at most `max_bytes` bytes; otherwise its longest prefix of at most `max_bytes`
// bytes that ends on a character boundary, followed by "…".
std::string truncate_ellipsis(std::string_view text, std::size_t max_bytes);

// The preview of copied text: "" for blank text, "[REDACTED]" when it looks like a credential or holds a long
// digit run, else the trimmed text cut to 60 bytes with truncate_ellipsis.
std::string redact_preview(std::string_view text);

// The summary of a tool dispatch as the timeline stores it: "[REDACTED]" when the text looks like a
// credential (the preview's test), else the text cut to 200 bytes with truncate_ellipsis.
std::string redact_summary(std::string_view text);

// The text with each credential written out in it replaced by `mask` where it stands, the rest unchanged: a
// keyword's value where it is assigned ("password=…", "token: …"), a bearer token, an AI provider's secret key
// or a cloud access key ID starting a word, a card number of 15 to 19 digits passing the Luhn check, grouped or
// bare. Only what is shown and logged goes through it (secrets::mask_out); what the program acts on does not.
std::string mask_credentials(std::string_view text, std::string_view mask);

}  // namespace ostrel::ambient
