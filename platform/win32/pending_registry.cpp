// Until the Windows API version lands, this facility answers that it is not available in this build.
#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {
namespace {
constexpr std::uint32_t kRegistryMissing = not_available_code(Missing::Registry);

class PendingRegistry final : public Registry {
 public:
  std::expected<std::uint64_t, std::uint32_t> open_key(std::uint64_t, const std::u16string&) override {
    return std::unexpected(kRegistryMissing);
  }
  std::expected<std::u16string, std::uint32_t> enum_key(std::uint64_t, std::uint32_t, std::size_t) override {
    return std::unexpected(kRegistryMissing);
  }
  std::expected<std::uint32_t, std::uint32_t> value_size(std::uint64_t, const std::u16string&) override {
    return std::unexpected(kRegistryMissing);
  }
  std::expected<std::vector<std::uint8_t>, std::uint32_t> read_value(std::uint64_t, const std::u16string&,
                                                                    std::uint32_t) override {
    return std::unexpected(kRegistryMissing);
  }
  void close_key(std::uint64_t) override {}
};
}  // namespace

std::shared_ptr<Registry> make_registry() { return std::make_shared<PendingRegistry>(); }

}  // namespace ostrel::platform::win32
