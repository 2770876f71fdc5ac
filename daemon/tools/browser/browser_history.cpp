#include "daemon/tools/browser/browser_history.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "core/kit/async.hpp"
#include "core/log.hpp"
#include "platform/files.hpp"
#include "platform/utf8_path.hpp"
#include "daemon/tools/desktop_text.hpp"

namespace ostrel::actuator::browser_history {
namespace {

namespace fs = std::filesystem;
using tools::Json;
using tools::ToolOutput;
using tools::ToolResult;

constexpr int kMaxDepth = 32;
constexpr int kNameDraws = 65'536;
constexpr std::int64_t kEpochGapSeconds = 11'644'473'600;

std::shared_ptr<spdlog::logger> browser_log() { return log::get("ostrel::browser"); }

std::string locate_text(std::string_view tool) {
  return fmt::format(
      "Could not locate Chrome user-data directory (looked under %LOCALAPPDATA%\\Google\\Chrome\\User "
      "Data\\Default and Profile [0-9]+). Is Chrome installed? (browser.{} only supports Chrome today.)",
      tool);
}

// A non-negative integer: 0 counts as 1, above `cap` as `cap`; anything else gives 50.
std::int64_t limit_from(const Json& params, std::int64_t cap) {
  if (!params.is_object()) return 50;
  auto it = params.find("limit");
  if (it == params.end() || !(it->is_number_unsigned() || it->is_number_integer())) return 50;
  if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0) return 50;
  const auto v = it->get<std::uint64_t>();
  return static_cast<std::int64_t>(std::clamp<std::uint64_t>(v, 1, static_cast<std::uint64_t>(cap)));
}

std::optional<std::string> query_from(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("query");
  if (it == params.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool numbered_profile_name(const std::string& name) {
  constexpr std::string_view prefix = "Profile ";
  if (name.size() <= prefix.size() || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::string text_member(const Json& node, const char* key) {
  auto it = node.find(key);
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Deletes the copy however the call ends.
struct TempFile {
  fs::path path;
  ~TempFile() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

std::expected<fs::path, std::string> make_temp(const fs::path& dir) {
  for (int i = 0; i < kNameDraws; ++i) {
    fs::path candidate = dir / temp_copy_name();
    // Exclusive creation, so two calls never share a copy.
    auto made = platform::files::open_user_file(candidate, platform::files::UserWrite::Exclusive);
    if (made) {
      made->close();
      return candidate;
    }
    std::error_code ec;
    if (!fs::exists(candidate, ec)) return std::unexpected(made.error().message());
  }
  return std::unexpected(std::string("too many temporary files exist"));
}

// The History copy, or the snapshot failure text.
std::expected<std::uintmax_t, std::string> snapshot(const fs::path& source, TempFile& temp) {
  std::error_code ec;
  const auto size = fs::file_size(source, ec);
  if (ec) return std::unexpected(ec.message());
  if (size > kHistoryCap) return std::unexpected(fmt::format("Chrome history file is {} bytes (>200MB cap)", size));
  const char* local = std::getenv("LOCALAPPDATA");
  if (!local) return std::unexpected(std::string("no per-user cache dir resolvable"));
  const fs::path cache = platform::utf8_path(local) / "Ostrel" / "Cache";
  fs::create_directories(cache, ec);
  if (ec) return std::unexpected(ec.message());
  auto made = make_temp(cache);
  if (!made) return std::unexpected(made.error());
  temp.path = *made;
  fs::copy_file(source, temp.path, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(ec.message());
  const auto copied = fs::file_size(temp.path, ec);
  return ec ? 0 : copied;
}

struct Db {
  sqlite3* db = nullptr;
  ~Db() { sqlite3_close_v2(db); }
};
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

std::string column_text(sqlite3_stmt* s, int col) {
  if (sqlite3_column_type(s, col) != SQLITE_TEXT) return {};
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col))) : std::string();
}

std::int64_t unix_seconds(sqlite3_stmt* s, int col) {
  if (sqlite3_column_type(s, col) != SQLITE_INTEGER) return 0;
  const std::int64_t micros = sqlite3_column_int64(s, col);
  return micros < 1 ? 0 : micros / 1'000'000 - kEpochGapSeconds;
}

struct Rows {
  std::int64_t total = 0;
  Json entries = Json::array();
};

std::expected<Rows, std::string> query_copy(const fs::path& copy, const std::optional<std::string>& query,
                                            std::int64_t limit) {
  Db db;
  const std::string uri = readonly_uri(copy);
  if (sqlite3_open_v2(uri.c_str(), &db.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK)
    return std::unexpected(db.db ? std::string(sqlite3_errmsg(db.db)) : std::string("out of memory"));
  auto fail = [&] { return std::unexpected(std::string(sqlite3_errmsg(db.db))); };
  Rows rows;
  {
    Stmt count;
    if (sqlite3_prepare_v2(db.db, "SELECT COUNT(*) FROM urls", -1, &count.s, nullptr) != SQLITE_OK) return fail();
    const int rc = sqlite3_step(count.s);
    if (rc == SQLITE_DONE) return std::unexpected(std::string("no row returned by COUNT(*)"));
    if (rc != SQLITE_ROW) return fail();
    rows.total = sqlite3_column_int64(count.s, 0);
  }
  Stmt select;
  int next = 1;
  if (query) {
    if (sqlite3_prepare_v2(db.db,
                           "SELECT url, title, last_visit_time FROM urls WHERE LOWER(title) LIKE ? OR LOWER(url) LIKE "
                           "? ORDER BY last_visit_time DESC LIMIT ?",
                           -1, &select.s, nullptr) != SQLITE_OK)
      return fail();
    const std::string pattern = "%" + ascii_lower(*query) + "%";
    sqlite3_bind_text(select.s, next++, pattern.c_str(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(select.s, next++, pattern.c_str(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
  } else if (sqlite3_prepare_v2(db.db, "SELECT url, title, last_visit_time FROM urls ORDER BY last_visit_time DESC LIMIT ?",
                                -1, &select.s, nullptr) != SQLITE_OK) {
    return fail();
  }
  sqlite3_bind_int64(select.s, next, limit);
  int rc;
  while ((rc = sqlite3_step(select.s)) == SQLITE_ROW)
    rows.entries.push_back(
        Json{{"url", column_text(select.s, 0)}, {"title", column_text(select.s, 1)}, {"ts", unix_seconds(select.s, 2)}});
  if (rc != SQLITE_DONE) return fail();
  return rows;
}

}  // namespace

std::optional<fs::path> next_numbered_profile(fs::directory_iterator& it) {
  std::error_code ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const auto& entry = *it;
    std::error_code sec;
    // Links do not count, only real folders.
    if (entry.is_symlink(sec) || sec || !entry.is_directory(sec) || sec) continue;
    const std::string name = entry.path().filename().string();
    if (!numbered_profile_name(name)) continue;
    fs::path found = entry.path();
    it.increment(ec);
    if (ec) it = fs::directory_iterator();
    return found;
  }
  return std::nullopt;
}

std::optional<fs::path> find_profile() {
  const char* local = std::getenv("LOCALAPPDATA");
  if (!local) return std::nullopt;
  const fs::path user_data = platform::utf8_path(local) / "Google" / "Chrome" / "User Data";
  std::error_code ec;
  if (fs::is_directory(user_data / "Default", ec)) return user_data / "Default";
  fs::directory_iterator it(user_data, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> found;
  while (auto p = next_numbered_profile(it)) found.push_back(std::move(*p));
  if (found.empty()) return std::nullopt;
  return *std::min_element(found.begin(), found.end());
}

void walk_bookmarks(const Json& node, const std::string& folder, Json& entries, int depth) {
  if (depth >= kMaxDepth || !node.is_object()) return;
  const std::string type = text_member(node, "type");
  auto children = node.find("children");
  const bool has_children = children != node.end() && children->is_array();
  if (type == "url") {
    entries.push_back(Json{{"title", text_member(node, "name")}, {"url", text_member(node, "url")}, {"folder", folder}});
  } else if (type == "folder") {
    const std::string name = text_member(node, "name");
    const std::string path = folder.empty() ? name : fmt::format("{}/{}", folder, name);
    if (has_children)
      for (const auto& child : *children) walk_bookmarks(child, path, entries, depth + 1);
  } else if (has_children) {
    for (const auto& child : *children) walk_bookmarks(child, folder, entries, depth + 1);
  }
}

std::string temp_copy_name() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name = "ostrel-chrome-history";
  for (int i = 0; i < 6; ++i) name += kAlphabet[pick(rng)];
  return name + ".db";
}

std::string readonly_uri(const fs::path& path) {
  std::string uri = "file:";
  for (unsigned char c : path.string()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) uri += static_cast<char>(c);
    else uri += fmt::format("%{:02X}", c);
  }
  return uri + "?mode=ro&immutable=1";
}

ToolOutput read_bookmarks(const Json& params) {
  const auto query = query_from(params);
  const auto limit = static_cast<std::size_t>(limit_from(params, 1000));
  const auto profile = find_profile();
  if (!profile || !regular_file(*profile / "Bookmarks")) return ToolOutput::failure({}, locate_text("bookmarks"));
  const fs::path file = *profile / "Bookmarks";
  auto unreadable = [&](int err) {
    return ToolOutput::failure(
        {}, fmt::format("Could not read Chrome bookmarks at {}: {}", file.string(), std::system_category().message(err)));
  };
  std::ifstream in(file, std::ios::binary);
  if (!in) return unreadable(errno);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return unreadable(errno);
  auto parsed = bounded_json::parse(text.str());
  if (!parsed)
    return ToolOutput::failure({}, fmt::format("Chrome bookmarks file is not valid JSON: {}", parsed.error().text));
  const Json doc = std::move(*parsed);
  Json all = Json::array();
  if (doc.is_object()) {
    auto roots = doc.find("roots");
    // nlohmann's object keeps its members sorted by name.
    if (roots != doc.end() && roots->is_object())
      for (const auto& [name, node] : roots->items()) walk_bookmarks(node, name, all, 0);
  }
  const std::size_t total = all.size();
  Json kept = Json::array();
  const std::string needle = query ? ascii_lower(*query) : std::string();
  for (auto& e : all) {
    if (kept.size() >= limit) break;
    if (query && ascii_lower(e["title"].get_ref<const std::string&>()).find(needle) == std::string::npos &&
        ascii_lower(e["url"].get_ref<const std::string&>()).find(needle) == std::string::npos)
      continue;
    kept.push_back(std::move(e));
  }
  browser_log()->info("browser.bookmarks total={} returned={}", total, kept.size());
  const std::size_t n = kept.size();
  return ToolOutput::success(
      fmt::format("Found {} matching bookmark{}.", n, n == 1 ? "" : "s"),
      Json{{"count", n}, {"total_scanned", total}, {"query", query.value_or("")}, {"entries", std::move(kept)}});
}

ToolOutput read_history(const Json& params) {
  const auto query = query_from(params);
  const std::int64_t limit = limit_from(params, 500);
  const auto profile = find_profile();
  if (!profile || !regular_file(*profile / "History")) return ToolOutput::failure({}, locate_text("history"));
  const fs::path source = *profile / "History";
  TempFile temp;
  auto copied = snapshot(source, temp);
  if (!copied) {
    browser_log()->warn("browser.history copy failed src={} err={}", source.string(), copied.error());
    return ToolOutput::failure({}, fmt::format("Could not snapshot Chrome history file: {}", copied.error()));
  }
  auto rows = query_copy(temp.path, query, limit);
  if (!rows) {
    browser_log()->warn("browser.history query failed: {}", rows.error());
    return ToolOutput::failure({}, fmt::format("Reading Chrome history failed: {}", rows.error()));
  }
  const std::size_t n = rows->entries.size();
  browser_log()->info("browser.history copied={} scanned={} returned={}", *copied, rows->total, n);
  return ToolOutput::success(fmt::format("Found {} matching entr{}.", n, n == 1 ? "y" : "ies"),
                             Json{{"count", n},
                                  {"total_scanned", rows->total},
                                  {"query", query.value_or("")},
                                  {"entries", std::move(rows->entries)}});
}

boost::asio::awaitable<ToolResult> BookmarksTool::call(const Json& params, tools::ToolContext&) {
  // Named first: g++ 12 mishandles a lambda temporary inside a co_await expression.
  auto reading = kit::blocking([params] { return read_bookmarks(params); });
  ToolOutput out = co_await std::move(reading);
  co_return out;
}

boost::asio::awaitable<ToolResult> HistoryTool::call(const Json& params, tools::ToolContext&) {
  auto reading = kit::blocking([params] { return read_history(params); });
  ToolOutput out = co_await std::move(reading);
  co_return out;
}

}  // namespace ostrel::actuator::browser_history
