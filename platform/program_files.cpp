#include "platform/program_files.hpp"

#include <array>
#include <cstdlib>

#include "platform/shell.hpp"

namespace ostrel::platform {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string windows_extension(std::string_view name) {
  if (auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  const auto dot = name.rfind('.');
  // A name that is all extension (".bat") is still read by it.
  if (dot == std::string_view::npos) return {};
  return ascii_lower(name.substr(dot));
}

bool runs_as_program(std::string_view name, std::string_view pathext) {
  const auto ext = windows_extension(name);
  if (ext.empty()) return false;
  static constexpr std::array<std::string_view, 18> kRunners = {
      ".exe", ".com", ".bat", ".cmd", ".lnk", ".url", ".js",  ".vbs",       ".wsf",
      ".ps1", ".hta", ".msi", ".scr", ".reg", ".cpl", ".pif", ".appref-ms", ".scf"};
  for (auto r : kRunners)
    if (ext == r) return true;
  while (!pathext.empty()) {
    const auto semi = pathext.find(';');
    auto entry = pathext.substr(0, semi);
    pathext.remove_prefix(semi == std::string_view::npos ? pathext.size() : semi + 1);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (!entry.empty() && entry.front() != '.') continue;
    if (entry.size() > 1 && ascii_lower(entry) == ext) return true;
  }
  return false;
}

bool runs_as_program(std::string_view name) {
  const char* pathext = std::getenv("PATHEXT");
  return runs_as_program(name, pathext ? pathext : "");
}

bool opening_runs_code(Shell& shell, std::string_view name) {
  if (name.empty() || runs_as_program(name)) return true;
  const auto extension = windows_extension(name);
  return !extension.empty() && shell.counts_as_program(extension);
}

bool is_bare_name(std::string_view name) { return name.find_first_of("\\/:") == std::string_view::npos; }

bool is_program_image(std::string_view name) {
  const auto ext = windows_extension(name);
  return ext == ".exe" || ext == ".com";
}

}  // namespace ostrel::platform
