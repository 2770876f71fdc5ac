// Not on the Windows API yet: every call answers that the facility is not available in this build.
#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {

namespace {

class UnavailableClipboard final : public Clipboard {
  static constexpr std::uint32_t kCode = not_available_code(Missing::Clipboard);

 public:
  std::expected<void, std::uint32_t> open() override { return std::unexpected(kCode); }
  void close() override {}
  std::expected<void, std::uint32_t> empty() override { return std::unexpected(kCode); }
  std::expected<void, std::uint32_t> set_text(const std::u16string&) override { return std::unexpected(kCode); }
  std::expected<std::u16string, std::uint32_t> get_text(std::size_t) override { return std::unexpected(kCode); }
  std::vector<ClipboardFormat> formats() override { return {}; }
  std::expected<std::uint64_t, std::uint32_t> alloc_block(std::size_t) override { return std::unexpected(kCode); }
  std::uint8_t* lock_block(std::uint64_t) override { return nullptr; }
  void unlock_block(std::uint64_t) override {}
  void free_block(std::uint64_t) override {}
  std::expected<void, std::uint32_t> set_block(std::uint32_t, std::uint64_t) override { return std::unexpected(kCode); }
  std::expected<void, std::uint32_t> add_format_listener(std::uint64_t) override { return std::unexpected(kCode); }
};

}  // namespace

std::shared_ptr<Clipboard> make_clipboard() { return std::make_shared<UnavailableClipboard>(); }

}  // namespace ostrel::platform::win32
