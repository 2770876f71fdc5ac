#include "core/permissions.hpp"

#include <array>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <ostream>

#include "core/config_file.hpp"
#include "core/log.hpp"

namespace ostrel::permissions {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kWords = {"allow", "ask", "deny"};

std::optional<std::string> check_schema_version(const toml::node& n) {
  auto i = n.as_integer();
  if (!i) return fmt::format("invalid type: {}, expected u32", config_file::describe(n));
  if (i->get() < 0 || i->get() > std::int64_t{std::numeric_limits<std::uint32_t>::max()})
    return fmt::format("invalid value: {}, expected u32", config_file::describe(n));
  return std::nullopt;
}

}  // namespace

std::string_view to_text(PermissionDecision d) { return kWords.at(static_cast<std::size_t>(d)); }

std::optional<PermissionDecision> decision_from_text(std::string_view word) {
  for (std::size_t i = 0; i < kWords.size(); ++i)
    if (kWords[i] == word) return static_cast<PermissionDecision>(i);
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, PermissionDecision d) { return os << to_text(d); }

std::optional<PermissionDecision> PermissionTable::lookup(std::string_view tool_name) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(tool_name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void PermissionTable::replace(DecisionMap entries) {
  DecisionMap old;
  {
    std::unique_lock lock(mu_);
    old.swap(entries_);
    entries_ = std::move(entries);
  }
  // `old` is released outside the lock.
}

std::size_t PermissionTable::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

PermissionTable& table() {
  static PermissionTable t;
  return t;
}

std::optional<PermissionDecision> decision_for(std::string_view tool_name) { return table().lookup(tool_name); }

fs::path file_path(const std::optional<fs::path>& profile_folder) {
  auto dir = profile_folder ? *profile_folder / ".ostrel" : fs::path(".ostrel");
  return dir / "permissions.toml";
}

void load(const std::optional<fs::path>& profile_folder) {
  auto lg = log::get("ostrel::permissions");
  auto path = file_path(profile_folder);
  auto shown = path.string();
  PermissionsFile file;
  auto done = [&] { table().replace(std::move(file.permissions)); };

  auto text = config_file::read_text(path);
  if (!text) {
    if (!text.error().not_found) lg->warn("could not read {} ({}); using defaults", shown, text.error().message);
    return done();
  }
  auto doc = config_file::parse(*text);
  if (!doc) {
    lg->warn("permissions {} invalid ({}); using defaults", shown, doc.error());
    return done();
  }
  // The version has no effect on the entries, so a bad one costs a warning, not the user's denials.
  if (auto v = doc->get("schema_version")) {
    if (auto why = check_schema_version(*v))
      lg->warn("permissions {} schema_version ignored ({})", shown,
               config_file::frame(*why, "schema_version", v->source()));
    else
      file.schema_version = static_cast<std::uint32_t>(v->as_integer()->get());
  }
  if (auto entries_node = doc->get("permissions")) {
    auto entries = entries_node->as_table();
    if (!entries) {
      auto why = fmt::format("invalid type: {}, expected a map", config_file::describe(*entries_node));
      lg->warn("permissions {} invalid ({}); using defaults", shown,
               config_file::frame(why, "permissions", entries_node->source()));
      return done();
    }
    // One bad entry must not lift the denials written next to it: skip it alone.
    for (const auto& [name, value] : config_file::in_file_order(*entries)) {
      auto index = config_file::read_choice(*value, kWords);
      if (!index) {
        lg->warn("permissions {} entry {} skipped ({})", shown, config_file::quote(name),
                 config_file::frame(index.error(), {}, value->source()));
        continue;
      }
      file.permissions.emplace(std::string(name), static_cast<PermissionDecision>(*index));
    }
  }
  lg->debug("loaded {} entries from {}", file.permissions.size(), shown);
  done();
}

}  // namespace ostrel::permissions
