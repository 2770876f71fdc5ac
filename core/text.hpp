#pragma once
// Text helpers shared by every subsystem (UTF-8 in, UTF-8 out).
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::text {

// True for code points that Unicode classes as white space.
bool is_unicode_space(char32_t c);
// Nothing but white space (Unicode sense); an empty text is blank.
bool is_blank(std::string_view s);
// Leading and trailing white space (Unicode sense) removed.
std::string trim(std::string_view s);
// Upper-cases letters (ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic); other code points unchanged.
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);
// Lower-cases with the whole Unicode case table (ICU's root locale, special casings included); bytes that are
// not UTF-8 become U+FFFD.
std::string to_lower_full(std::string_view s);
// The longest prefix of at most `max_bytes` bytes that ends on a UTF-8 character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);
// The length of valid UTF-8 text inside a compact JSON string, its quotes not counted: quotes, backslashes
// and control characters take their escapes.
std::size_t json_escaped_size(std::string_view s);
// The longest prefix of valid UTF-8 text that ends on a character boundary and whose JSON escaped size is at
// most `max_bytes`.
std::string_view json_escaped_prefix(std::string_view s, std::size_t max_bytes);
// The first `max_chars` characters (Unicode scalar values) of UTF-8 text; each maximal invalid part counts as one
// character, as it would show as one U+FFFD.
std::string_view char_prefix(std::string_view s, std::size_t max_chars);
// The characters of UTF-8 text, counted as char_prefix counts them.
std::size_t char_count(std::string_view s);
// The last `max_chars` characters, counted as char_prefix counts them.
std::string_view char_suffix(std::string_view s, std::size_t max_chars);
// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF, no truncated sequences.
bool is_valid_utf8(std::string_view s);
// The byte offset where the text stops being strict UTF-8 (the start of the first bad sequence); none if valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view s);
// Invalid sequences replaced by U+FFFD, one for each maximal invalid part.
std::string utf8_lossy(std::string_view s);
// UTF-16 for the system's wide-character calls (overlay text); invalid sequences become U+FFFD, one for each
// maximal invalid part.
std::u16string to_utf16(std::string_view s);
// UTF-16 as the system hands it out, as UTF-8; nothing when it is not valid text (an unpaired surrogate).
std::optional<std::string> from_utf16(std::u16string_view units);
// The same, with each unpaired surrogate as U+FFFD.
std::string from_utf16_lossy(std::u16string_view units);
// The text as a terminal may show it: control characters (C0, DEL and C1, U+0080 to U+009F) removed but for
// the ASCII ones listed in `kept`, and bytes that are not UTF-8 as U+FFFD, so that no escape sequence, bell or
// carriage return from outside text can clear the screen, retitle the window or overwrite a line.
std::string without_controls(std::string_view s, std::string_view kept = {});

}  // namespace ostrel::text
