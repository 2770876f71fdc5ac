#include "windows/actuator/io_error.hpp"

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace ostrel::actuator {

std::string io_error(std::uint32_t win32_code) {
  auto texts = platform::errors();
  std::string message = texts ? texts->message(platform::hresult_from_win32(win32_code)) : std::string();
  if (message.empty()) message = "Unknown error";
  return fmt::format("{} (os error {})", message, win32_code);
}

}  // namespace ostrel::actuator
