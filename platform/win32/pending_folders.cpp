// Until the Windows API version lands, this facility answers that it is not available in this build.
#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {
namespace {
class PendingFolders final : public Folders {
 public:
  std::optional<std::filesystem::path> known_folder(KnownFolder) override { return std::nullopt; }
};
}  // namespace

std::shared_ptr<Folders> make_folders() { return std::make_shared<PendingFolders>(); }

}  // namespace ostrel::platform::win32
