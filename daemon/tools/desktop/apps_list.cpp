#include "daemon/tools/desktop/apps_list.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "daemon/tools/desktop_text.hpp"

namespace ostrel::actuator::apps_list {

namespace {

namespace fs = std::filesystem;
using tools::Json;

constexpr std::int64_t kMemoryTtlMs = 300'000;
constexpr std::int64_t kFileMaxAgeMs = 3'599'999;
constexpr std::uint32_t kMaxSubkeyIndex = 4096;
constexpr std::size_t kSubkeyNameUnits = 256;

struct Source {
  std::uint64_t root;
  const char16_t* path;
};
constexpr Source kSources[] = {
    {platform::kHkeyLocalMachine, u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
    {platform::kHkeyLocalMachine, u"Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
    {platform::kHkeyCurrentUser, u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
};

struct CacheSlot {
  std::mutex mu;
  std::optional<std::vector<InstalledApp>> list;
  std::int64_t stored_at = 0;
};

CacheSlot& APPS_LIST_CACHE() {
  static auto* slot = new CacheSlot();
  return *slot;
}

std::shared_ptr<spdlog::logger> apps_list_log() { return log::get("ostrel::actuator::apps_list"); }

std::optional<fs::path> cache_folder() {
  const char* profile = std::getenv("USERPROFILE");
  if (profile == nullptr || *profile == '\0') return std::nullopt;
  return fs::path(profile) / ".ostrel" / "cache";
}

std::int64_t unix_now_ms() { return std::max<std::int64_t>(0, kit::clock()->now_ms()); }

// The file's record; a key met twice, a wrong type or a missing key makes it unreadable.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_disk(const std::string& bytes,
                                                                   std::vector<InstalledApp>& apps,
                                                                   std::string& why) {
  bool repeated = false;
  std::vector<std::set<std::string>> seen;
  Json doc;
  try {
    doc = Json::parse(bytes, [&](int, Json::parse_event_t event, Json& parsed) {
      if (event == Json::parse_event_t::object_start) seen.emplace_back();
      else if (event == Json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
      else if (event == Json::parse_event_t::key && !seen.empty() && !seen.back().insert(parsed.get<std::string>()).second)
        repeated = true;
      return true;
    });
  } catch (const std::exception& e) {
    why = e.what();
    return std::nullopt;
  }
  if (repeated) {
    why = "duplicate key";
    return std::nullopt;
  }
  if (!doc.is_object() || !doc.contains("version") || !doc.contains("fetched_unix_ms") || !doc.contains("apps")) {
    why = "missing field";
    return std::nullopt;
  }
  const auto& v = doc["version"];
  const auto& t = doc["fetched_unix_ms"];
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xFFFFFFFFu || !t.is_number_unsigned() ||
      !doc["apps"].is_array()) {
    why = "invalid type";
    return std::nullopt;
  }
  for (const auto& e : doc["apps"]) {
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) {
      why = "invalid app entry";
      return std::nullopt;
    }
    InstalledApp app{e["name"].get<std::string>(), std::nullopt, std::nullopt};
    for (auto [key, field] : {std::pair{"publisher", &app.publisher}, std::pair{"install_location", &app.install_location}}) {
      auto it = e.find(key);
      if (it == e.end() || it->is_null()) continue;
      if (!it->is_string()) {
        why = "invalid app entry";
        return std::nullopt;
      }
      *field = it->get<std::string>();
    }
    apps.push_back(std::move(app));
  }
  return std::pair{v.get<std::uint64_t>(), t.get<std::uint64_t>()};
}

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

void write_file(const fs::path& folder, const std::vector<InstalledApp>& apps) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    apps_list_log()->warn("apps_list cache mkdir {} failed: {}", folder.string(), ec.message());
    return;
  }
  std::string text;
  try {
    nlohmann::ordered_json doc;
    doc["version"] = 1;
    doc["fetched_unix_ms"] = static_cast<std::uint64_t>(unix_now_ms());
    auto& list = doc["apps"] = nlohmann::ordered_json::array();
    for (const auto& a : apps) {
      nlohmann::ordered_json e;
      e["name"] = a.name;
      e["publisher"] = a.publisher ? nlohmann::ordered_json(*a.publisher) : nlohmann::ordered_json(nullptr);
      e["install_location"] =
          a.install_location ? nlohmann::ordered_json(*a.install_location) : nlohmann::ordered_json(nullptr);
      list.push_back(std::move(e));
    }
    text = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    apps_list_log()->warn("apps_list cache serialize failed: {}", e.what());
    return;
  }
  const auto tmp = folder / "apps_list.json.tmp";
  const auto final_path = folder / "apps_list.json";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      apps_list_log()->warn("apps_list cache write {} failed: {}", tmp.string(), std::strerror(errno));
      fs::remove(tmp, ec);
      return;
    }
  }
  fs::rename(tmp, final_path, ec);
  if (ec) {
    apps_list_log()->warn("apps_list cache rename {} → {} failed: {}", tmp.string(), final_path.string(), ec.message());
    std::error_code ignored;
    fs::remove(tmp, ignored);
  }
}

std::vector<InstalledApp> walk_registry() {
  std::vector<InstalledApp> apps;
  auto reg = platform::registry();
  if (!reg) return apps;
  for (const auto& source : kSources) {
    auto key = reg->open_key(source.root, source.path);
    if (!key) continue;
    for (std::uint32_t index = 0; index <= kMaxSubkeyIndex; ++index) {
      auto name = reg->enum_key(*key, index, kSubkeyNameUnits);
      if (!name) break;
      auto sub = reg->open_key(*key, *name);
      if (!sub) continue;
      auto display = read_string_value(*sub, u"DisplayName");
      auto publisher = read_string_value(*sub, u"Publisher");
      auto location = read_string_value(*sub, u"InstallLocation");
      std::uint32_t system_component = 0;
      if (auto bytes = reg->read_value(*sub, u"SystemComponent", 4)) {
        for (std::size_t i = 0; i < bytes->size() && i < 4; ++i) system_component |= std::uint32_t{(*bytes)[i]} << (8 * i);
      }
      const bool has_parent = read_string_value(*sub, u"ParentDisplayName").has_value();
      reg->close_key(*sub);
      if (!display || text::is_blank(*display) || system_component != 0 || has_parent) continue;
      apps.push_back({std::move(*display), std::move(publisher), std::move(location)});
    }
    reg->close_key(*key);
  }
  std::ranges::stable_sort(apps, {}, [](const InstalledApp& a) { return ascii_lower(a.name); });
  auto dup = std::ranges::unique(apps, {}, [](const InstalledApp& a) { return ascii_lower(a.name); });
  apps.erase(dup.begin(), dup.end());
  return apps;
}

}  // namespace

std::optional<std::string> read_string_value(std::uint64_t key, const std::u16string& name) {
  auto reg = platform::registry();
  auto size = reg->value_size(key, name);
  if (!size || *size == 0) return std::nullopt;
  auto bytes = reg->read_value(key, name, *size);
  if (!bytes) return std::nullopt;
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
    const auto u = static_cast<char16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  return utf8_lossy(units);
}

std::pair<std::vector<InstalledApp>, bool> load() {
  auto& slot = APPS_LIST_CACHE();
  std::lock_guard lock(slot.mu);
  const auto now = kit::clock()->steady_ms();
  if (slot.list && (now < slot.stored_at || now - slot.stored_at < kMemoryTtlMs)) return {*slot.list, true};
  const auto folder = cache_folder();
  if (folder) {
    const auto path = *folder / "apps_list.json";
    std::error_code ec;
    if (fs::exists(path, ec)) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      if (!in) {
        apps_list_log()->warn("apps_list disk cache read failed: {}", std::strerror(errno));
      } else {
        std::vector<InstalledApp> apps;
        std::string why;
        if (auto head = parse_disk(ss.str(), apps, why); !head) {
          apps_list_log()->warn("apps_list disk cache parse failed: {} — will re-enumerate", why);
        } else {
          const auto now_unix = static_cast<std::uint64_t>(unix_now_ms());
          const auto age = now_unix > head->second ? now_unix - head->second : 0;
          if (age <= static_cast<std::uint64_t>(kFileMaxAgeMs) && head->first == 1) {
            slot.list = apps;
            slot.stored_at = kit::clock()->steady_ms();
            return {std::move(apps), true};
          }
        }
      }
    }
  }
  auto apps = walk_registry();
  if (folder) write_file(*folder, apps);
  slot.list = apps;
  slot.stored_at = kit::clock()->steady_ms();
  return {std::move(apps), false};
}

void reset_for_tests() {
  auto& slot = APPS_LIST_CACHE();
  std::lock_guard lock(slot.mu);
  slot.list.reset();
  slot.stored_at = 0;
}

boost::asio::awaitable<tools::ToolResult> AppsListTool::call(const Json& params, tools::ToolContext&) {
  std::optional<std::string> filter;
  if (auto f = params.find("filter"); f != params.end() && f->is_string()) {
    auto trimmed = text::trim(f->get<std::string>());
    if (!trimmed.empty()) filter = ascii_lower(trimmed);
  }
  std::size_t limit = 20;
  if (auto l = params.find("limit"); l != params.end() && l->is_number_integer()) {
    if (l->is_number_unsigned() || l->get<std::int64_t>() >= 0)
      limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(l->get<std::uint64_t>(), 1, 50));
  }
  std::pair<std::vector<InstalledApp>, bool> loaded;
  try {
    loaded = co_await kit::blocking([] { return load(); });
  } catch (const std::exception& e) {
    co_return std::unexpected(tools::ToolError::internal(fmt::format("apps.list join: {}", e.what())));
  }
  const auto& [apps, from_cache] = loaded;
  Json rows = Json::array();
  for (const auto& a : apps) {
    if (rows.size() >= limit) break;
    if (filter && ascii_lower(a.name).find(*filter) == std::string::npos &&
        !(a.publisher && ascii_lower(*a.publisher).find(*filter) != std::string::npos))
      continue;
    rows.push_back(Json{{"install_location", optional_text(a.install_location)},
                        {"name", a.name},
                        {"publisher", optional_text(a.publisher)}});
  }
  const auto count = rows.size();
  apps_list_log()->info("apps.list cache={} raw={} filtered={}", from_cache ? "hit" : "miss", apps.size(), count);
  co_return tools::ToolOutput::success(
      fmt::format("Found {} app(s).", count),
      Json{{"apps", std::move(rows)}, {"cache", from_cache ? "hit" : "miss"}, {"count", count}, {"total_seen", apps.size()}});
}

}  // namespace ostrel::actuator::apps_list
