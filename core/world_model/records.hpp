#pragma once
// The records a world-model snapshot is made of. Members stand in the order of their JSON keys.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::world_model {

enum class ForegroundKind { App, Browser };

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

}  // namespace ostrel::world_model
