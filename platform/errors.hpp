#pragma once
// System error codes and their texts, as the desktop reports them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace ostrel::platform {

// A Win32 error code as an HRESULT (codes that are HRESULTs already pass unchanged).
constexpr std::uint32_t hresult_from_win32(std::uint32_t code) {
  return (code == 0 || (code & 0x80000000u) != 0) ? code : ((code & 0xFFFFu) | 0x80070000u);
}

// A failed COM or Windows Runtime call: its HRESULT and the description of the thread's error-information
// object, when the call left one.
struct ComFailure {
  std::uint32_t hr = 0;
  std::optional<std::string> description;
  bool operator==(const ComFailure&) const = default;
};
template <class T>
using ComResult = std::expected<T, ComFailure>;

class ErrorText {
 public:
  virtual ~ErrorText() = default;
  // The system's message for the code, without a trailing line break; empty when it has none.
  virtual std::string message(std::uint32_t hresult) = 0;
};

// A facility this build does not have yet answers with a code of its own (a customer HRESULT per facility), so
// that every caller that shows a code names what is missing.
enum class Missing : std::uint16_t {
  Windowing = 1, Messages, Input, Hotkeys, Clipboard, ScreenCapture, Overlay, Audio, Automation, Ocr, MediaSessions,
  Folders, Display, Dialogs, Random, Errors, SingleInstance, Processes, Shell, SystemStatus, Network, Registry,
  Files, ChildProcesses,
};
constexpr std::uint32_t not_available_code(Missing facility) {
  return 0xE0A70000u | static_cast<std::uint16_t>(facility);
}
// "{facility} is not available in this build".
std::string not_available_text(Missing facility);
// The text of such a code; none for any other code.
std::optional<std::string> not_available_text(std::uint32_t code);

// "{message} (0x%08X)", or the code alone ("0x%08X") when the system has no message for it.
std::string describe_error(std::uint32_t hresult);

}  // namespace ostrel::platform
