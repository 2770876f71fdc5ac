// Not on the Windows API yet: every call answers that the facility is not available in this build.
#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {

namespace {

class UnavailableInput final : public Input {
  static constexpr std::uint32_t kCode = not_available_code(Missing::Input);

 public:
  std::expected<HookHandle, std::uint32_t> install_keyboard_hook(KeyboardHookProc) override {
    return std::unexpected(kCode);
  }
  std::intptr_t call_next_hook(int, std::uintptr_t, const KeyboardEvent*) override { return 0; }
  bool unhook(HookHandle) override { return false; }
  std::uint32_t send_key_input(std::span<const KeyInput>) override { return 0; }
  std::uint32_t last_input_error() override { return kCode; }
  std::int16_t vk_key_scan(char16_t) override { return -1; }
  std::uint32_t send_input(std::span<const MouseInput>) override { return 0; }
  std::optional<ScreenPoint> cursor_pos() override { return std::nullopt; }
  std::expected<HookHandle, std::uint32_t> install_mouse_hook(MouseHookProc) override { return std::unexpected(kCode); }
  std::intptr_t call_next_mouse_hook(int, std::uintptr_t, const MouseEvent*) override { return 0; }
};

}  // namespace

std::shared_ptr<Input> make_input() { return std::make_shared<UnavailableInput>(); }

}  // namespace ostrel::platform::win32
