// Until the Windows API version lands, this facility answers that it is not available in this build.
#include <thread>

#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {
namespace {
constexpr std::uint32_t kProcessesMissing = not_available_code(Missing::Processes);

class PendingProcesses final : public Processes {
 public:
  std::expected<std::u16string, std::uint32_t> image_path(std::uint32_t) override { return std::unexpected(kProcessesMissing); }
  std::expected<std::vector<std::uint32_t>, std::uint32_t> enum_processes(std::size_t) override {
    return std::unexpected(kProcessesMissing);
  }
  std::expected<std::unique_ptr<ProcessQuery>, std::uint32_t> open_limited(std::uint32_t) override {
    return std::unexpected(kProcessesMissing);
  }
  std::uint32_t processor_count() override { return std::max(1u, std::thread::hardware_concurrency()); }
};
}  // namespace

std::shared_ptr<Processes> make_processes() { return std::make_shared<PendingProcesses>(); }

}  // namespace ostrel::platform::win32
