#pragma once
// Privacy helpers for what reaches the activity timeline.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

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

// Tool arguments (JSON text) as a log line shows them: each string value that looks like a credential (the
// preview's test), at any depth, as "[REDACTED]"; the text unchanged when none does. Text that does not read
// as JSON is "[REDACTED]" as a whole when it looks like a credential.
std::string redact_arguments(std::string_view args_text);

// A text a tool wrote (an error that echoes its arguments) as a log line shows it: "[REDACTED]" when it looks like
// a credential (the preview's test), else unchanged.
std::string redact_text(std::string_view text);

// Each string value of `value`, at any depth, that looks like a credential (the preview's test) as "[REDACTED]";
// whether any did.
bool redact_strings(nlohmann::json& value);

}  // namespace ostrel::ambient
