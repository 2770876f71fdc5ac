#include "core/ambient/summarize.hpp"

#include <algorithm>
#include <map>
#include <string>

namespace ostrel::ambient::summarize {

namespace {

using Json = nlohmann::json;
using K = AmbientEventKind;

struct Segment {
  std::string process_name;
  std::string kind;
  std::uint64_t start_ms;
  std::uint64_t end_ms;
  std::uint64_t length_ms() const { return end_ms > start_ms ? end_ms - start_ms : 0; }
};

std::vector<Segment> foreground_segments(const std::vector<AmbientEvent>& events, std::uint64_t now_ms) {
  std::vector<const AmbientEvent*> ordered;
  ordered.reserve(events.size());
  for (const auto& e : events) ordered.push_back(&e);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const AmbientEvent* a, const AmbientEvent* b) { return a->ts_ms < b->ts_ms; });
  std::vector<Segment> segments;
  for (const auto* e : ordered) {
    const auto* fg = e->kind.get_if<K::ForegroundChanged>();
    if (!fg) continue;
    if (!segments.empty()) segments.back().end_ms = e->ts_ms;
    segments.push_back({fg->process_name, fg->kind, e->ts_ms, e->ts_ms});
  }
  if (!segments.empty()) segments.back().end_ms = now_ms;
  return segments;
}

void add_unique(std::vector<std::string>& list, const std::string& s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

}  // namespace

Json digest(const std::vector<AmbientEvent>& events, std::uint64_t now_ms) {
  std::uint64_t from_ms = now_ms, to_ms = now_ms;
  if (!events.empty()) {
    auto [lo, hi] = std::minmax_element(events.begin(), events.end(),
                                        [](const auto& a, const auto& b) { return a.ts_ms < b.ts_ms; });
    from_ms = lo->ts_ms;
    to_ms = std::max(hi->ts_ms, now_ms);
  }

  auto segments = foreground_segments(events, now_ms);
  struct Dwell {
    std::uint64_t total_ms = 0;
    std::uint64_t segments = 0;
  };
  std::map<std::string, Dwell> dwell;
  Json segs = Json::array();
  for (const auto& s : segments) {
    auto& d = dwell[s.process_name];
    d.total_ms += s.length_ms();
    ++d.segments;
    segs.push_back({{"duration_seconds", s.length_ms() / 1000},
                    {"end_ms", s.end_ms},
                    {"kind", s.kind},
                    {"process_name", s.process_name},
                    {"start_ms", s.start_ms}});
  }
  std::vector<std::pair<std::string, Dwell>> apps(dwell.begin(), dwell.end());
  // std::map already orders names by bytes; a stable sort by total keeps that order among equals.
  std::stable_sort(apps.begin(), apps.end(),
                   [](const auto& a, const auto& b) { return a.second.total_ms > b.second.total_ms; });
  Json apps_json = Json::array();
  for (const auto& [name, d] : apps) {
    apps_json.push_back({{"name", name}, {"segments_count", d.segments}, {"total_seconds", d.total_ms / 1000}});
  }

  std::uint64_t clipboard_count = 0, notes_added = 0;
  std::vector<std::string> clipboard_hosts, browser_hosts;
  struct ToolCount {
    std::uint64_t count = 0;
    std::uint64_t fails = 0;
  };
  std::map<std::string, ToolCount> tools;
  std::map<std::string, std::vector<std::string>> files;
  for (const auto& e : events) {
    if (const auto* c = e.kind.get_if<K::ClipboardChanged>()) {
      ++clipboard_count;
      if (c->host) add_unique(clipboard_hosts, *c->host);
    } else if (const auto* b = e.kind.get_if<K::BrowserNavigated>()) {
      add_unique(browser_hosts, b->host);
    } else if (const auto* t = e.kind.get_if<K::ToolDispatched>()) {
      auto& tc = tools[t->tool];
      ++tc.count;
      if (!t->ok) ++tc.fails;
    } else if (e.kind.get_if<K::NoteAdded>()) {
      ++notes_added;
    } else if (const auto* f = e.kind.get_if<K::FileTouched>()) {
      add_unique(files[f->name], f->op);
    }
  }
  std::vector<std::pair<std::string, ToolCount>> tool_list(tools.begin(), tools.end());
  std::stable_sort(tool_list.begin(), tool_list.end(),
                   [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
  Json tools_json = Json::array();
  for (const auto& [name, tc] : tool_list) {
    tools_json.push_back({{"count", tc.count}, {"fail_count", tc.fails}, {"name", name}});
  }
  Json files_json = Json::array();
  for (const auto& [name, ops] : files) files_json.push_back({{"name", name}, {"ops", ops}});

  return Json{{"apps", std::move(apps_json)},
              {"browser_hosts", browser_hosts},
              {"clipboard_count", clipboard_count},
              {"clipboard_hosts", clipboard_hosts},
              {"event_count", events.size()},
              {"files_touched", std::move(files_json)},
              {"foreground_segments", std::move(segs)},
              {"from_ms", from_ms},
              {"notes_added", notes_added},
              {"to_ms", to_ms},
              {"tools", std::move(tools_json)}};
}

}  // namespace ostrel::ambient::summarize
