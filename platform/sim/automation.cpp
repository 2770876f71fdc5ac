#include "platform/sim/automation.hpp"

#include <stdexcept>

namespace ostrel::platform::sim {

std::expected<AutomationElement, std::uint32_t> SimAutomation::element_from_point(std::int32_t x, std::int32_t y) {
  std::unique_lock lock(mu_);
  if (refuse_) return std::unexpected(*refuse_);
  ++clients_;
  ++waiting_;
  released_.wait(lock, [&] { return !held_; });
  --waiting_;
  for (const auto& e : elements_) {
    const auto& a = e.area;
    if (x >= a.left && x < a.right && y >= a.top && y < a.bottom) return e.props;
  }
  return std::unexpected(kNoElement);
}

void SimAutomation::hold(bool on) {
  std::lock_guard lock(mu_);
  held_ = on;
  if (!on) released_.notify_all();
}

std::size_t SimAutomation::waiting() const {
  std::lock_guard lock(mu_);
  return held_ ? waiting_ : 0;
}

std::vector<SimElement> SimAutomation::elements() const {
  std::lock_guard lock(mu_);
  return elements_;
}

void SimAutomation::add_element(SimElement element) {
  std::lock_guard lock(mu_);
  elements_.push_back(std::move(element));
}

void SimAutomation::refuse_client(std::optional<std::uint32_t> hresult) {
  std::lock_guard lock(mu_);
  refuse_ = hresult;
}

std::size_t SimAutomation::clients_created() const {
  std::lock_guard lock(mu_);
  return clients_;
}

namespace {
Rect rect_of(const nlohmann::json& j) {
  if (!j.is_array() || j.size() != 4) throw std::runtime_error("automation: a rectangle must be [l, t, r, b]");
  return {j[0].get<std::int32_t>(), j[1].get<std::int32_t>(), j[2].get<std::int32_t>(), j[3].get<std::int32_t>()};
}
}  // namespace

// Scene keys:
//   "automation": {"client_error": HRESULT, "elements": [{"area": [l, t, r, b], "name": text,
//                  "automation_id": text, "control_type": N, "rect": [l, t, r, b]}]}
// An element's rect defaults to its area; a property given as null fails to read.
void SimAutomation::apply_scene(const nlohmann::json& scene) {
  auto it = scene.find("automation");
  if (it == scene.end()) return;
  if (!it->is_object()) throw std::runtime_error("automation must be an object");
  if (auto e = it->find("client_error"); e != it->end()) refuse_client(e->get<std::uint32_t>());
  if (auto list = it->find("elements"); list != it->end()) {
    for (const auto& e : *list) {
      SimElement el;
      el.area = rect_of(e.at("area"));
      el.props.rect = el.area;
      if (auto r = e.find("rect"); r != e.end()) el.props.rect = r->is_null() ? std::nullopt : std::optional(rect_of(*r));
      auto text = [&](const char* key) -> std::optional<std::string> {
        auto v = e.find(key);
        if (v == e.end()) return std::string();
        if (v->is_null()) return std::nullopt;
        return v->get<std::string>();
      };
      el.props.name = text("name");
      el.props.automation_id = text("automation_id");
      if (auto c = e.find("control_type"); c != e.end() && !c->is_null()) el.props.control_type = c->get<std::int32_t>();
      add_element(std::move(el));
    }
  }
}

}  // namespace ostrel::platform::sim
