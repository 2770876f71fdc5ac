#include "daemon/cognition/providers/ambient_recent.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/ambient/redact.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"

namespace ostrel::context_providers::ambient_recent {

namespace {
constexpr std::int64_t kWindowMs = 600'000;
constexpr std::uint32_t kRowLimit = 80;
constexpr std::size_t kMaxBytes = 400;

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}
}  // namespace

std::string summary(std::vector<ambient::AmbientEvent> events) {
  if (events.empty()) return "";
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.ts_ms < b.ts_ms; });
  using K = ambient::AmbientEventKind;
  std::vector<std::string> foreground;
  std::map<std::string, std::size_t> tools;
  std::vector<std::string> hosts;
  std::size_t notes = 0;
  for (const auto& e : events) {
    if (auto f = e.kind.get_if<K::ForegroundChanged>()) {
      if (foreground.empty() || foreground.back() != f->process_name) foreground.push_back(f->process_name);
    } else if (auto t = e.kind.get_if<K::ToolDispatched>()) {
      ++tools[t->tool];
    } else if (auto c = e.kind.get_if<K::ClipboardChanged>()) {
      if (c->host && std::find(hosts.begin(), hosts.end(), *c->host) == hosts.end()) hosts.push_back(*c->host);
    } else if (e.kind.get_if<K::NoteAdded>()) {
      ++notes;
    }
  }

  std::vector<std::string> parts;
  const auto n = events.size();
  parts.push_back(fmt::format("Recent activity (last {}m): {} event{}", kWindowMs / 60'000, n, n == 1 ? "" : "s"));
  if (!foreground.empty()) {
    if (foreground.size() > 4) foreground.erase(foreground.begin(), foreground.end() - 4);
    parts.push_back("fg=" + join(foreground, "→"));
  }
  if (!tools.empty()) {
    std::vector<std::pair<std::string, std::size_t>> ranked(tools.begin(), tools.end());
    // The map is in name order already; a stable sort by count keeps names in byte order among equals.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> items;
    for (std::size_t i = 0; i < ranked.size() && i < 4; ++i) {
      items.push_back(fmt::format("{}({})", ranked[i].first, ranked[i].second));
    }
    parts.push_back("tools=" + join(items, ","));
  }
  if (!hosts.empty()) {
    if (hosts.size() > 3) hosts.resize(3);
    parts.push_back("clip=" + join(hosts, ","));
  }
  if (notes > 0) parts.push_back(fmt::format("notes+={}", notes));

  std::string text = join(parts, "; ") + ".";
  if (text.size() > kMaxBytes) text = ambient::truncate_ellipsis(text, kMaxBytes);
  return text;
}

AmbientRecentProvider::AmbientRecentProvider(world_model::StoreHandle store) : store_(std::move(store)) {}

kit::Task<context_layer::ContextSection> AmbientRecentProvider::gather(bool) {
  context_layer::ContextSection empty{"", name(), 0, 3};
  if (!store_) co_return empty;
  const std::int64_t now = kit::now_ms();
  const std::int64_t from = std::max<std::int64_t>(0, now - kWindowMs);
  auto rows = co_await store_->query_ambient(from, now, std::nullopt, kRowLimit);
  if (!rows || rows->empty()) co_return empty;

  std::vector<ambient::AmbientEvent> events;
  events.reserve(rows->size());
  {
    std::lock_guard lock(mu_);
    std::unordered_map<std::string, std::optional<ambient::AmbientEvent>> read;
    for (auto& row : *rows) {
      auto [it, fresh] = read.try_emplace(std::move(row.payload));
      if (fresh) {
        if (auto known = read_.find(it->first); known != read_.end()) {
          it->second = std::move(known->second);
        } else if (auto e = ambient::AmbientEvent::deserialize(it->first)) {
          it->second = std::move(*e);
        }
      }
      if (it->second) events.push_back(*it->second);
    }
    read_ = std::move(read);
  }
  const auto n = events.size();
  std::string body = summary(std::move(events));
  log::get("ostrel::context")->info("ambient_recent fragment={} bytes events={}", body.size(), n);
  co_return context_layer::ContextSection{std::move(body), name(), 400, 2};
}

}  // namespace ostrel::context_providers::ambient_recent
