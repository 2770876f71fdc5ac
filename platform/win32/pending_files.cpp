// Until the Windows API version lands, files answer that they are not available in this build.
#include <string>

#include "platform/errors.hpp"
#include "platform/files.hpp"

namespace ostrel::platform::files {

namespace {
class PendingFilesCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "files"; }
  std::string message(int code) const override {
    switch (code) {
      case 2: return "timed out waiting for the file's lock";
      case 3: return "not a regular file";
      case 4: return "the file has several hard links";
      default: return not_available_text(Missing::Files);
    }
  }
};
const std::error_category& pending_files_category() {
  static const auto& c = *new PendingFilesCategory();
  return c;
}
std::error_code files_missing() { return {1, pending_files_category()}; }
}  // namespace

std::error_code lock_timed_out() { return {2, pending_files_category()}; }
std::error_code not_a_regular_file() { return {3, pending_files_category()}; }
std::error_code several_hard_links() { return {4, pending_files_category()}; }

File::~File() = default;
File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
File& File::operator=(File&& other) noexcept {
  handle_ = std::exchange(other.handle_, -1);
  return *this;
}
std::error_code File::write_all(std::string_view) { return files_missing(); }
std::expected<std::uintmax_t, std::error_code> File::size() const { return std::unexpected(files_missing()); }
bool File::is_named(const std::filesystem::path&) const { return false; }
std::error_code File::lock(std::chrono::milliseconds) { return files_missing(); }
std::error_code File::close() { return {}; }
std::expected<std::string, std::error_code> File::read_all() { return std::unexpected(files_missing()); }

std::expected<File, std::error_code> open_owner_only(const std::filesystem::path&, Write) {
  return std::unexpected(files_missing());
}
std::error_code create_private_folders(const std::filesystem::path&) { return files_missing(); }
std::expected<File, std::error_code> open_user_file(const std::filesystem::path&, UserWrite) {
  return std::unexpected(files_missing());
}
std::expected<std::filesystem::path, std::error_code> canonical(const std::filesystem::path&) {
  return std::unexpected(files_missing());
}
std::error_code rename_no_replace(const std::filesystem::path&, const std::filesystem::path&) {
  return files_missing();
}
std::error_code copy_exclusive(const std::filesystem::path&, const std::filesystem::path&) { return files_missing(); }
std::expected<std::string, std::error_code> read_all(const std::filesystem::path&) {
  return std::unexpected(files_missing());
}

Folder::~Folder() = default;
Folder::Folder(Folder&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
Folder& Folder::operator=(Folder&& other) noexcept {
  handle_ = std::exchange(other.handle_, -1);
  return *this;
}
std::expected<Folder, std::error_code> Folder::open(const std::filesystem::path&, bool) {
  return std::unexpected(files_missing());
}
std::expected<Folder, std::error_code> Folder::folder(const std::filesystem::path&) const {
  return std::unexpected(files_missing());
}
std::expected<Kind, std::error_code> Folder::kind(const std::filesystem::path&) const {
  return std::unexpected(files_missing());
}
std::expected<std::vector<std::pair<std::filesystem::path, Kind>>, std::error_code> Folder::entries() const {
  return std::unexpected(files_missing());
}
std::expected<std::uintmax_t, std::error_code> Folder::file_size(const std::filesystem::path&) const {
  return std::unexpected(files_missing());
}
std::expected<File, std::error_code> Folder::open_read(const std::filesystem::path&) const {
  return std::unexpected(files_missing());
}
std::expected<File, std::error_code> Folder::open_write(const std::filesystem::path&, UserWrite) const {
  return std::unexpected(files_missing());
}
std::error_code Folder::rename_no_replace(const std::filesystem::path&, const Folder&,
                                          const std::filesystem::path&) const {
  return files_missing();
}
std::error_code Folder::copy_exclusive(const std::filesystem::path&, const Folder&,
                                       const std::filesystem::path&) const {
  return files_missing();
}
std::error_code Folder::remove_file(const std::filesystem::path&) const { return files_missing(); }
std::filesystem::path Folder::item_path(const std::filesystem::path& name) const { return name; }

}  // namespace ostrel::platform::files
