#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace ostrel::platform {

// Message box styles, with the values the system gives them.
namespace box_style {
inline constexpr std::uint32_t kOk = 0x0;
inline constexpr std::uint32_t kYesNo = 0x4;
inline constexpr std::uint32_t kIconError = 0x10;
inline constexpr std::uint32_t kIconQuestion = 0x20;
inline constexpr std::uint32_t kIconWarning = 0x30;
inline constexpr std::uint32_t kDefButton2 = 0x100;
inline constexpr std::uint32_t kSystemModal = 0x1000;
inline constexpr std::uint32_t kSetForeground = 0x10000;
inline constexpr std::uint32_t kTopmost = 0x40000;
}  // namespace box_style

enum class BoxAnswer { Ok, Cancel, Yes, No, Failed };

struct MessageBoxRequest {
  std::string text;
  std::string caption;
  std::uint32_t style = 0;
  // Optional: once it is set, before or while the box is up, the box closes as answered No (Cancel for a box
  // without No), as when nobody waits for the answer any more.
  std::shared_ptr<const std::atomic<bool>> withdrawn{};
};

// Modal message boxes. `show` blocks the calling thread until the user answers.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual BoxAnswer show(const MessageBoxRequest& box) = 0;
};

}  // namespace ostrel::platform
