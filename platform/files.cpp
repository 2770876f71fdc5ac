#include "platform/files.hpp"

#include <algorithm>
#include <atomic>

namespace ostrel::platform::files {

namespace {

class FileLockWaitCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "file lock"; }
  std::string message(int) const override { return "timed out waiting for the file lock"; }
};

class UserFileRefusalCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "user file"; }
  std::string message(int code) const override {
    return code == 1 ? "not a regular file" : "the file has other hard links";
  }
};

const UserFileRefusalCategory& user_file_refusal_category() {
  static const UserFileRefusalCategory category;
  return category;
}

bool spelling_separator(char c) { return c == '/' || c == '\\'; }

char spelling_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool spelling_equals_upper(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (spelling_upper(text[i]) != upper[i]) return false;
  return true;
}

// The names Windows opens as a device in every folder, also with an extension ("nul.txt") or spaces before it.
bool spelling_device_name(std::string_view component) {
  auto base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"})
    if (spelling_equals_upper(base, device)) return true;
  if (base.size() < 4) return false;
  const auto stem = base.substr(0, 3);
  if (!spelling_equals_upper(stem, "COM") && !spelling_equals_upper(stem, "LPT")) return false;
  const auto digit = base.substr(3);
  // COM0 to COM9, and the superscript digits one to three, which Windows takes for ports as well.
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

std::error_code lock_timed_out() {
  static const FileLockWaitCategory category;
  return {1, category};
}

namespace {
std::atomic<ClosingReport> CLOSING_REPORT{nullptr};
}  // namespace

void set_closing_report(ClosingReport report) { CLOSING_REPORT.store(report); }

void report_closing(const std::filesystem::path& item, Closing outcome) {
  if (auto report = CLOSING_REPORT.load()) report(item, outcome);
}

std::error_code not_a_regular_file() { return {1, user_file_refusal_category()}; }
std::error_code several_hard_links() { return {2, user_file_refusal_category()}; }

bool windows_spelling_refused(std::string_view path) {
  if (windows_invalid_name_character(path)) return true;
  std::string_view rest = path;
  // A leading separator: a UNC path, a \\.\ device path, or a root-relative path on whatever the current drive is.
  if (!rest.empty() && spelling_separator(rest.front())) return true;
  if (rest.size() >= 2 && rest[1] == ':' && ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
    // C:notes is relative to the drive's own current folder.
    if (rest.size() == 2 || !spelling_separator(rest[2])) return true;
    rest.remove_prefix(3);
  }
  // Past the drive, a colon opens an alternate data stream.
  if (rest.find(':') != std::string_view::npos) return true;
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !spelling_separator(rest[end])) ++end;
    const auto component = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (component.empty() || component == "." || component == "..") continue;
    // Windows drops trailing dots and spaces, so ".ostrel." would name ".ostrel".
    if (component.back() == '.' || component.back() == ' ') return true;
    if (spelling_device_name(component)) return true;
  }
  return false;
}

bool windows_invalid_name_character(std::string_view path) {
  return path.find_first_of("<>\"|?*") != std::string_view::npos;
}

std::optional<std::string> windows_plain_reading(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '/', '\\');
  std::string_view rest = text;
  // \\?\ and \??\ hand the rest to the file system as written; \\.\ is read as any other path.
  bool as_written = false;
  if (rest.starts_with(R"(\\?\)") || rest.starts_with(R"(\??\)")) {
    as_written = true;
    rest.remove_prefix(4);
  } else if (rest.starts_with(R"(\\.\)")) {
    rest.remove_prefix(4);
  }
  const bool drive = rest.size() >= 3 && rest[1] == ':' && rest[2] == '\\' &&
                     ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'));
  if (!drive) return std::nullopt;
  if (as_written) return std::string(rest);
  std::string out(rest.substr(0, 3));
  rest.remove_prefix(3);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\\'), rest.size());
    std::string_view component = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (component.empty()) continue;
    if (component != "." && component != "..") {
      while (!component.empty() && (component.back() == '.' || component.back() == ' ')) component.remove_suffix(1);
      if (component.empty()) return std::nullopt;
    }
    if (out.back() != '\\') out += '\\';
    out += component;
  }
  return out;
}

std::expected<void, ReplaceFailure> replace_owner_only(const std::filesystem::path& path, std::string_view bytes,
                                                       Existing folder) {
  using Step = ReplaceFailure::Step;
  if (path.has_parent_path()) {
    if (auto ec = create_private_folders(path.parent_path(), folder))
      return std::unexpected(ReplaceFailure{Step::Folder, ec});
  }
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  auto fail = [&](Step step, std::error_code ec) {
    (void)remove_file(temporary);
    return std::unexpected(ReplaceFailure{step, ec});
  };
  {
    auto out = open_owner_only(temporary, Write::Replace);
    if (!out) return std::unexpected(ReplaceFailure{Step::Write, out.error()});
    if (auto ec = out->write_all(bytes)) return fail(Step::Write, ec);
    if (auto ec = out->close()) return fail(Step::Write, ec);
  }
  if (auto ec = rename_replacing(temporary, path)) return std::unexpected(ReplaceFailure{Step::Rename, ec});
  return {};
}

}  // namespace ostrel::platform::files
