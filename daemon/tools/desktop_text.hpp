#pragma once
// Text helpers of the desktop-control tools: how names are compared, how the system's UTF-16 becomes text, how
// a text is quoted into a message and how a failed system call is worded.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrel::actuator {

// A to Z become a to z; every other byte (UTF-8 included) is unchanged.
std::string ascii_lower(std::string_view s);
// UTF-16 as the system hands it out, as UTF-8; each unpaired surrogate becomes U+FFFD.
std::string utf8_lossy(std::u16string_view units);
// A path as the tools write it into answers and messages: its text, with one U+FFFD for each part that is no text
// (each invalid part of a Linux name, each lone surrogate of a Windows name), so that every answer can be written.
// Such a text does not name the file again.
std::string path_text(const std::filesystem::path& path);
// The text between double quotes, with a backslash before a double quote or backslash and control characters
// escaped (\t, \r, \n, \0, else \u{hex}), as the tools write names into messages.
std::string debug_text(std::string_view s);
// How many characters of a window title the tools repeat in a line of their own: a window may carry a title of
// any length, and the whole of it stays in the data where one is given.
inline constexpr std::size_t kShownTitleChars = 60;
// The first kShownTitleChars characters (Unicode scalar values) of a window title.
std::string_view shown_title(std::string_view title);
// A Win32 error code as HRESULT_FROM_WIN32 with the system's message: "{message} (0x8007XXXX)", or "0x8007XXXX"
// alone when the system has no message for it.
std::string system_error_text(std::uint32_t win32_code);
// A Win32 error code as an I/O error's text: "{message} (os error N)".
std::string os_error_text(std::uint32_t win32_code);
// A failed file or system call's error as an I/O error's text: "{message} (os error N)".
std::string io_error_text(const std::error_code& ec);

}  // namespace ostrel::actuator
