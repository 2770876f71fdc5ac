#pragma once
// The records a world-model snapshot is made of. Members stand in the order of their JSON keys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kit/error.hpp"

namespace ostrel::world_model {

enum class ForegroundKind { App, Browser };

// "app" or "browser".
std::string_view to_text(ForegroundKind k);
std::optional<ForegroundKind> foreground_kind_from_text(std::string_view s);

struct ForegroundWindow {
  std::string process_name;
  std::optional<std::uint64_t> hwnd;
  ForegroundKind kind = ForegroundKind::App;
  std::uint64_t set_at_ms = 0;
  bool operator==(const ForegroundWindow&) const = default;
};

struct RecentFile {
  std::string name;
  std::string path;
  std::uint64_t set_at_ms = 0;
  bool operator==(const RecentFile&) const = default;
};

struct LastAction {
  std::string intent;
  nlohmann::json params;
  nlohmann::json result;
  std::string transcript;
  std::uint64_t set_at_ms = 0;
  bool operator==(const LastAction&) const = default;
};

struct Candidates {
  std::string kind;
  std::vector<nlohmann::json> candidates;
  std::uint64_t set_at_ms = 0;
  bool operator==(const Candidates&) const = default;
};

struct ResultCard {
  std::uint32_t index = 0;
  std::string title;
  std::optional<std::string> url;
  std::optional<std::string> snippet;
  std::optional<std::string> path;
  bool operator==(const ResultCard&) const = default;
};

struct ActiveResultSet {
  std::string kind;
  std::string source;
  std::vector<ResultCard> cards;
  bool operator==(const ActiveResultSet&) const = default;
};

struct TabInfo {
  std::string tab_id;
  std::string title;
  std::string url;
  bool active = false;
  bool operator==(const TabInfo&) const = default;
};

struct Snapshot {
  std::optional<ForegroundWindow> foreground;
  std::optional<RecentFile> file;
  std::optional<LastAction> last_action;
  std::optional<Candidates> candidates;
  std::optional<ActiveResultSet> active_result_set;
  std::vector<TabInfo> tabs;
  bool operator==(const Snapshot&) const = default;
};

// JSON forms, keys in declared order. Absent optionals are null, except a ResultCard's url, snippet and path,
// which are left out.
nlohmann::ordered_json to_json(const ForegroundWindow& v);
nlohmann::ordered_json to_json(const RecentFile& v);
nlohmann::ordered_json to_json(const LastAction& v);
nlohmann::ordered_json to_json(const Candidates& v);
nlohmann::ordered_json to_json(const ResultCard& v);
nlohmann::ordered_json to_json(const ActiveResultSet& v);
nlohmann::ordered_json to_json(const TabInfo& v);
nlohmann::ordered_json to_json(const Snapshot& v);

// Compact JSON text (no blanks, non-ASCII kept as UTF-8; invalid UTF-8 bytes become U+FFFD).
std::string to_json_text(const Snapshot& v);

// Strict readers: the object form (any key order, unknown keys skipped, repeated keys refused) or the array
// form in declared order. The error message is the reader's text ("missing field `transcript`",
// "invalid type: null, expected a sequence", "invalid length 2, expected struct RecentFile with 3 elements", ...).
// Instantiated for every record above.
template <class T>
kit::Result<T> from_json_text(std::string_view text);

}  // namespace ostrel::world_model
