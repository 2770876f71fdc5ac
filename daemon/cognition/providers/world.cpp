#include "daemon/cognition/providers/world.hpp"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"

namespace ostrel::context_providers::world {

namespace {
constexpr std::size_t kJsonLimit = 1024;
constexpr std::size_t kControlsLimit = 700;

nlohmann::json screen_object(const world_model::Snapshot& snap) {
  nlohmann::json screen = nlohmann::json::object();
  auto windowing = platform::windowing();
  const auto vs = windowing ? windowing->virtual_screen() : platform::VirtualScreen{};
  screen["origin"] = {vs.x, vs.y};
  screen["width"] = vs.width;
  screen["height"] = vs.height;
  if (windowing && snap.foreground && snap.foreground->hwnd) {
    if (auto r = windowing->window_rect(*snap.foreground->hwnd)) {
      screen["foreground_rect"] = {r->left, r->top, r->right, r->bottom};
    }
  }
  return screen;
}

std::string dump(const nlohmann::json& j) {
  // Titles and names come from other programs; a stray invalid byte must not end the turn.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string snapshot_json(const world_model::Snapshot& snap) {
  nlohmann::json obj = nlohmann::json::object();
  obj["browser_attached"] = !snap.tabs.empty();
  obj["foreground"] = snap.foreground ? nlohmann::json(snap.foreground->process_name) : nlohmann::json(nullptr);
  obj["last_action"] = snap.last_action
                           ? nlohmann::json(snap.last_action->intent + " " + dump(snap.last_action->params))
                           : nlohmann::json(nullptr);
  obj["screen"] = screen_object(snap);
  obj["tabs"] = nlohmann::json::array();

  // "tabs" is the last key, so the text is the rest of the object around the tab list: each tab is written once,
  // and the oldest are left out until the whole fits.
  std::string text = dump(obj);
  const std::string head = text.substr(0, text.size() - 2);  // up to and including the list's "["
  std::vector<std::string> tabs;
  tabs.reserve(snap.tabs.size());
  std::size_t size = text.size();
  for (const auto& t : snap.tabs) {
    tabs.push_back(dump({{"title", t.title}, {"url", t.url}}));
    size += tabs.back().size() + (tabs.size() > 1 ? 1 : 0);
  }
  std::size_t first = 0;
  for (; size > kJsonLimit && first < tabs.size(); ++first) {
    size -= tabs[first].size() + (first + 1 < tabs.size() ? 1 : 0);
  }
  text = head;
  for (std::size_t i = first; i < tabs.size(); ++i) {
    if (i > first) text += ',';
    text += tabs[i];
  }
  text += "]}";
  return text;
}

std::string visible_controls(const std::vector<std::optional<std::string>>& labels) {
  std::string out;
  bool first = true;
  for (const auto& label : labels) {
    if (!label) continue;
    if (out.size() + label->size() + 3 > kControlsLimit) {
      out += " …";
      break;
    }
    out += first ? "\nVisible controls: " : " | ";
    out += *label;
    first = false;
  }
  return out;
}

WorldProvider::WorldProvider(world_model::WorldModel wm, ControlLabelsFn control_labels)
    : wm_(std::move(wm)), control_labels_(std::move(control_labels)) {}

kit::Task<context_layer::ContextSection> WorldProvider::gather(bool) {
  const auto snap = world_model::snapshot(wm_);
  std::string body = "World snapshot: " + snapshot_json(snap);
  if (snap.foreground && snap.foreground->hwnd && control_labels_) {
    if (auto labels = control_labels_(*snap.foreground->hwnd)) body += visible_controls(*labels);
  }
  co_return context_layer::ContextSection{std::move(body), name(), 2048, 1};
}

}  // namespace ostrel::context_providers::world
