#include "platform/platform.hpp"

#include <array>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

namespace ostrel::platform {

namespace {
std::mutex g_mu;
// Never destroyed: hook and window threads reach the facilities until the process ends.
std::shared_ptr<Platform>& slot() {
  static auto& p = *new std::shared_ptr<Platform>(std::make_shared<Platform>());
  return p;
}
}  // namespace

std::shared_ptr<Platform> current() {
  std::lock_guard lock(g_mu);
  return slot();
}

void install(std::shared_ptr<Platform> p) {
  std::lock_guard lock(g_mu);
  slot() = p ? std::move(p) : std::make_shared<Platform>();
}

std::string not_available_text(Missing facility) {
  static constexpr std::array<std::string_view, 25> kWhat{
      "This facility is", "Windows and monitors are", "Window messages are", "Keyboard and mouse input is",
      "Hotkeys are", "The clipboard is", "Screen capture is", "The overlay is", "Audio is", "UI Automation is",
      "Text recognition is", "Media sessions are", "Known folders are", "The display is", "Message boxes are",
      "Random numbers are", "Error texts are", "The single instance is", "Processes are", "The shell is",
      "System status is", "Network status is", "The registry is", "Files are", "Child processes are"};
  const auto i = static_cast<std::size_t>(facility);
  return fmt::format("{} not available in this build", kWhat[i < kWhat.size() ? i : 0]);
}

std::optional<std::string> not_available_text(std::uint32_t code) {
  const std::uint32_t index = code & 0xFFFFu;
  if ((code & 0xFFFF0000u) != 0xE0A70000u || index == 0 || index > static_cast<std::uint32_t>(Missing::ChildProcesses))
    return std::nullopt;
  return not_available_text(static_cast<Missing>(index));
}

std::string describe_error(std::uint32_t hresult) {
  if (auto missing = not_available_text(hresult)) return fmt::format("{} (0x{:08X})", *missing, hresult);
  auto texts = errors();
  std::string message = texts ? texts->message(hresult) : std::string();
  if (message.empty()) return fmt::format("0x{:08X}", hresult);
  return fmt::format("{} (0x{:08X})", message, hresult);
}

}  // namespace ostrel::platform
