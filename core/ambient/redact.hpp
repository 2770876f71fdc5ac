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

// The text with each credential written out in it (a keyword's value such as "password=…", a bearer token, an
// AI provider's secret key, a cloud access key ID, a card number written in its groups; the preview's test but
// for bare digit runs, which may be timestamps) replaced by `mask`, the rest unchanged. The masking step of what leaves the program goes through secrets::mask_out.
std::string mask_credentials(std::string_view text, std::string_view mask);

}  // namespace ostrel::ambient
