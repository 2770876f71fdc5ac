#include "platform/files.hpp"

namespace ostrel::platform::files {

std::expected<void, ReplaceFailure> replace_owner_only(const std::filesystem::path& path, std::string_view bytes) {
  using Step = ReplaceFailure::Step;
  if (path.has_parent_path()) {
    if (auto ec = create_private_folders(path.parent_path())) return std::unexpected(ReplaceFailure{Step::Folder, ec});
  }
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  auto fail = [&](Step step, std::error_code ec) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(ReplaceFailure{step, ec});
  };
  {
    auto out = open_owner_only(temporary, Write::Replace);
    if (!out) return std::unexpected(ReplaceFailure{Step::Write, out.error()});
    if (auto ec = out->write_all(bytes)) return fail(Step::Write, ec);
    if (auto ec = out->close()) return fail(Step::Write, ec);
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) return std::unexpected(ReplaceFailure{Step::Rename, ec});
  return {};
}

}  // namespace ostrel::platform::files
