#include "platform/sim/screen/automation.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/utf8.hpp"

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
  apply_tree_scene(*it);
}

}  // namespace ostrel::platform::sim

// ---------------------------------------------------------------------------------------------------------
// Element trees.

namespace ostrel::platform::sim {

namespace {

std::string utf8_of_units(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size();) {
    const char32_t c = utf8::next_unit(units, i);
    utf8::append(out, utf8::is_surrogate(c) ? U'\uFFFD' : c);
  }
  return out;
}

class SimUiaValuePatternRef : public AutomationValuePattern {
 public:
  SimUiaValuePatternRef(std::shared_ptr<SimAutomation> a, std::uint64_t id) : a_(std::move(a)), id_(id) {}
  std::expected<std::u16string, std::uint32_t> current_value() override {
    auto n = a_->node(id_, SimUiProperty::Value);
    if (!n) return std::unexpected(n.error());
    if (n->props.pattern == SimValuePattern::Failing) return std::unexpected(SimAutomation::kInvalidOperation);
    return n->value;
  }
  std::expected<void, std::uint32_t> set_value(const std::u16string& value) override {
    return a_->set_value_from_client(id_, value);
  }

 private:
  std::shared_ptr<SimAutomation> a_;
  std::uint64_t id_;
};

class SimUiaArrayRef;

// The four fields a cached walk fetched of one element, as the application answered them then.
struct SimCachedFields {
  std::expected<std::u16string, std::uint32_t> name;
  std::expected<std::u16string, std::uint32_t> automation_id;
  std::expected<std::u16string, std::uint32_t> role;
  std::expected<bool, std::uint32_t> enabled;
};

// An element of a window's tree (`hwnd` and `id`), a window's own element (`id` none), or the desktop root
// (both none). One from a cached walk carries its fields; one from a walk of cached fields only answers nothing
// else.
class SimUiaNodeRef : public AutomationNode {
 public:
  SimUiaNodeRef(std::shared_ptr<SimAutomation> a, std::optional<std::uint64_t> hwnd, std::optional<std::uint64_t> id,
                std::optional<SimCachedFields> cached = std::nullopt, bool live = true)
      : a_(std::move(a)), hwnd_(hwnd), id_(id), cached_(std::move(cached)), live_(live) {}

  std::expected<std::u16string, std::uint32_t> cached_name() override { return cached(&SimCachedFields::name); }
  std::expected<std::u16string, std::uint32_t> cached_automation_id() override {
    return cached(&SimCachedFields::automation_id);
  }
  std::expected<std::u16string, std::uint32_t> cached_localized_control_type() override {
    return cached(&SimCachedFields::role);
  }
  std::expected<bool, std::uint32_t> cached_is_enabled() override { return cached(&SimCachedFields::enabled); }

  std::expected<std::u16string, std::uint32_t> current_name() override {
    if (!live_) return std::unexpected(SimAutomation::kInvalidOperation);
    if (id_) a_->charge_name_read();
    return text(SimUiProperty::Name, [](const SimAutomation::Node& n) { return n.props.name; });
  }
  std::expected<std::u16string, std::uint32_t> current_automation_id() override {
    if (!live_) return std::unexpected(SimAutomation::kInvalidOperation);
    return text(SimUiProperty::AutomationId, [](const SimAutomation::Node& n) { return n.props.automation_id; });
  }
  std::expected<std::u16string, std::uint32_t> current_localized_control_type() override {
    if (!live_) return std::unexpected(SimAutomation::kInvalidOperation);
    if (!id_) return hwnd_ ? std::u16string(u"window") : std::u16string(u"pane");
    return text(SimUiProperty::Role, [](const SimAutomation::Node& n) { return n.props.role; });
  }
  std::expected<std::int32_t, std::uint32_t> current_control_type() override {
    if (!live_) return std::unexpected(SimAutomation::kInvalidOperation);
    if (!id_) return hwnd_ ? 50032 : 50033;
    auto n = a_->node(*id_, SimUiProperty::ControlType);
    if (!n) return std::unexpected(n.error());
    return n->props.control_type;
  }
  std::expected<bool, std::uint32_t> current_is_enabled() override {
    if (!live_) return std::unexpected(SimAutomation::kInvalidOperation);
    if (!id_) return true;
    auto n = a_->node(*id_, SimUiProperty::Enabled);
    if (!n) return std::unexpected(n.error());
    return n->props.enabled;
  }
  std::expected<bool, std::uint32_t> current_is_offscreen() override {
    if (!live_) return std::unexpected(SimAutomation::kInvalidOperation);
    if (!id_) return false;
    auto n = a_->node(*id_, SimUiProperty::Offscreen);
    if (!n) return std::unexpected(n.error());
    return n->props.offscreen;
  }
  std::expected<Rect, std::uint32_t> current_bounding_rectangle() override {
    if (!live_) return std::unexpected(SimAutomation::kInvalidOperation);
    if (!id_) return Rect{};
    auto n = a_->node(*id_, SimUiProperty::Rect);
    if (!n) return std::unexpected(n.error());
    return n->props.rect;
  }
  std::expected<std::shared_ptr<AutomationValuePattern>, std::uint32_t> value_pattern() override {
    if (!live_) return std::unexpected(SimAutomation::kInvalidOperation);
    if (!id_) return std::shared_ptr<AutomationValuePattern>();
    auto n = a_->node(*id_, std::nullopt);
    if (!n) return std::unexpected(n.error());
    if (n->props.pattern == SimValuePattern::None) return std::shared_ptr<AutomationValuePattern>();
    return std::make_shared<SimUiaValuePatternRef>(a_, *id_);
  }
  std::expected<std::u16string, std::uint32_t> value_property() override {
    if (!live_) return std::unexpected(SimAutomation::kInvalidOperation);
    if (!id_) return std::unexpected(SimAutomation::kNoElement);
    auto n = a_->node(*id_, SimUiProperty::ValueProperty);
    if (!n) return std::unexpected(n.error());
    // The Value property mirrors the value pattern; an element without one has it only when the scene says so.
    if (n->props.value_property) return utf16_from_utf8(*n->props.value_property);
    if (n->props.pattern == SimValuePattern::None) return std::unexpected(SimAutomation::kNoElement);
    return n->value;
  }
  std::expected<void, std::uint32_t> set_focus() override {
    if (!live_) return std::unexpected(SimAutomation::kInvalidOperation);
    if (!id_) return {};
    return a_->focus_from_client(*id_);
  }
  std::expected<std::shared_ptr<AutomationArray>, std::uint32_t> find_all_descendants(AutomationCacheMode mode) override;

  std::optional<std::uint64_t> hwnd() const { return hwnd_; }
  std::optional<std::uint64_t> id() const { return id_; }

 private:
  template <class F>
  std::expected<std::u16string, std::uint32_t> text(SimUiProperty p, F field) {
    if (!id_) return std::u16string();
    auto n = a_->node(*id_, p);
    if (!n) return std::unexpected(n.error());
    return utf16_from_utf8(field(*n));
  }

  template <class T>
  std::expected<T, std::uint32_t> cached(std::expected<T, std::uint32_t> SimCachedFields::*field) const {
    if (!cached_) return std::unexpected(SimAutomation::kInvalidOperation);
    return (*cached_).*field;
  }

  std::shared_ptr<SimAutomation> a_;
  std::optional<std::uint64_t> hwnd_;
  std::optional<std::uint64_t> id_;
  std::optional<SimCachedFields> cached_;
  bool live_ = true;
};

// The fields of one element read now, each with its injected failure; the name read costs what the test set.
SimCachedFields fetch_fields(SimAutomation& a, std::uint64_t id) {
  auto text = [&](SimUiProperty p, std::string SimUiElement::*field) -> std::expected<std::u16string, std::uint32_t> {
    auto n = a.node(id, p);
    if (!n) return std::unexpected(n.error());
    return utf16_from_utf8(n->props.*field);
  };
  a.charge_name_read();
  SimCachedFields out{text(SimUiProperty::Name, &SimUiElement::name),
                      text(SimUiProperty::AutomationId, &SimUiElement::automation_id),
                      text(SimUiProperty::Role, &SimUiElement::role), std::unexpected(SimAutomation::kNoElement)};
  auto n = a.node(id, SimUiProperty::Enabled);
  out.enabled = n ? std::expected<bool, std::uint32_t>(n->props.enabled) : std::unexpected(n.error());
  return out;
}

class SimUiaArrayRef : public AutomationArray {
 public:
  struct Item {
    std::uint64_t id = 0;
    SimCachedFields fields;
  };
  SimUiaArrayRef(std::shared_ptr<SimAutomation> a, std::vector<Item> items, bool live)
      : a_(std::move(a)), items_(std::move(items)), live_(live) {}
  std::expected<std::int32_t, std::uint32_t> length() override { return static_cast<std::int32_t>(items_.size()); }
  std::expected<AutomationNodeRef, std::uint32_t> element(std::int32_t index) override {
    if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) return std::unexpected(SimAutomation::kInvalidArg);
    const auto& item = items_[static_cast<std::size_t>(index)];
    if (auto ok = a_->check_item(item.id); !ok) return std::unexpected(ok.error());
    auto n = a_->node(item.id, std::nullopt);
    if (!n) return std::unexpected(n.error());
    return std::make_shared<SimUiaNodeRef>(a_, n->hwnd, item.id, item.fields, live_);
  }

 private:
  std::shared_ptr<SimAutomation> a_;
  std::vector<Item> items_;
  bool live_;
};

std::expected<std::shared_ptr<AutomationArray>, std::uint32_t> SimUiaNodeRef::find_all_descendants(AutomationCacheMode mode) {
  if (!live_) return std::unexpected(SimAutomation::kInvalidOperation);
  if (auto ok = a_->count_find_all(); !ok) return std::unexpected(ok.error());
  // As the real call does, every field is fetched here, before the array is handed out.
  std::vector<SimUiaArrayRef::Item> items;
  for (const auto id : a_->descendants(hwnd_, id_)) items.push_back({id, fetch_fields(*a_, id)});
  return std::make_shared<SimUiaArrayRef>(a_, std::move(items), mode == AutomationCacheMode::Live);
}

// The control view walker: a window's element has the window's top-level elements as children; the desktop has
// none here.
class SimUiaWalker : public AutomationWalker {
 public:
  explicit SimUiaWalker(std::shared_ptr<SimAutomation> a) : a_(std::move(a)) {}
  std::expected<AutomationNodeRef, std::uint32_t> first_child(const AutomationNodeRef& node) override {
    auto* n = dynamic_cast<SimUiaNodeRef*>(node.get());
    if (!n) return std::unexpected(SimAutomation::kInvalidArg);
    if (!n->hwnd()) return AutomationNodeRef();
    return wrap(*n->hwnd(), a_->first_child_of(*n->hwnd(), n->id()));
  }
  std::expected<AutomationNodeRef, std::uint32_t> next_sibling(const AutomationNodeRef& node) override {
    auto* n = dynamic_cast<SimUiaNodeRef*>(node.get());
    if (!n) return std::unexpected(SimAutomation::kInvalidArg);
    if (!n->hwnd() || !n->id()) return AutomationNodeRef();
    return wrap(*n->hwnd(), a_->next_sibling_of(*n->id()));
  }

 private:
  std::expected<AutomationNodeRef, std::uint32_t> wrap(std::uint64_t hwnd,
                                                       std::expected<std::optional<std::uint64_t>, std::uint32_t> id) {
    if (!id) return std::unexpected(id.error());
    if (!*id) return AutomationNodeRef();
    return std::make_shared<SimUiaNodeRef>(a_, hwnd, **id);
  }
  std::shared_ptr<SimAutomation> a_;
};

class SimUiaClient : public AutomationClient {
 public:
  explicit SimUiaClient(std::shared_ptr<SimAutomation> a) : a_(std::move(a)) {}
  std::expected<AutomationNodeRef, std::uint32_t> root_element() override {
    return std::make_shared<SimUiaNodeRef>(a_, std::nullopt, std::nullopt);
  }
  std::expected<AutomationNodeRef, std::uint32_t> element_from_handle(std::uint64_t hwnd) override {
    if (hwnd == 0) return std::unexpected(SimAutomation::kInvalidArg);
    return std::make_shared<SimUiaNodeRef>(a_, hwnd, std::nullopt);
  }
  std::expected<AutomationNodeRef, std::uint32_t> focused_element() override {
    const auto id = a_->focused();
    if (!id) return std::make_shared<SimUiaNodeRef>(a_, std::nullopt, std::nullopt);
    auto n = a_->node(*id, std::nullopt);
    if (!n) return std::unexpected(n.error());
    return std::make_shared<SimUiaNodeRef>(a_, n->hwnd, *id);
  }
  std::expected<std::shared_ptr<AutomationWalker>, std::uint32_t> control_view_walker() override {
    return std::make_shared<SimUiaWalker>(a_);
  }

 private:
  std::shared_ptr<SimAutomation> a_;
};

SimUiElement tree_element_of(const nlohmann::json& e) {
  SimUiElement el;
  el.name = e.value("name", std::string());
  el.automation_id = e.value("automation_id", std::string());
  el.role = e.value("role", std::string());
  el.control_type = e.value("control_type", std::int32_t{50033});
  el.enabled = e.value("enabled", true);
  el.offscreen = e.value("offscreen", false);
  if (auto r = e.find("rect"); r != e.end()) el.rect = rect_of(*r);
  const auto pattern = e.value("value_pattern", std::string("none"));
  if (pattern == "none") {
    el.pattern = SimValuePattern::None;
  } else if (pattern == "writable") {
    el.pattern = SimValuePattern::Writable;
  } else if (pattern == "read_only") {
    el.pattern = SimValuePattern::ReadOnly;
  } else if (pattern == "failing") {
    el.pattern = SimValuePattern::Failing;
  } else {
    throw std::runtime_error("automation: unknown value_pattern " + pattern);
  }
  el.value = e.value("value", std::string());
  if (auto v = e.find("value_property"); v != e.end() && !v->is_null()) el.value_property = v->get<std::string>();
  el.effect = e.value("effect", std::string());
  if (!el.effect.empty() && el.effect != "close_window") throw std::runtime_error("automation: unknown effect " + el.effect);
  if (auto c = e.find("children"); c != e.end())
    for (const auto& child : *c) el.children.push_back(tree_element_of(child));
  return el;
}

}  // namespace

std::expected<std::shared_ptr<AutomationClient>, std::uint32_t> SimAutomation::create_client() {
  {
    std::lock_guard lock(mu_);
    if (refuse_) return std::unexpected(*refuse_);
    ++clients_;
  }
  return std::make_shared<SimUiaClient>(shared_from_this());
}

void SimAutomation::flatten(std::uint64_t hwnd, SimUiElement element, int depth) {
  const auto id = next_id_++;
  auto children = std::move(element.children);
  element.children.clear();
  Node n;
  n.id = id;
  n.hwnd = hwnd;
  n.depth = depth;
  n.value = utf16_from_utf8(element.value);
  n.caret = n.value.size();
  n.props = std::move(element);
  nodes_.emplace(id, std::move(n));
  windows_[hwnd].push_back(id);
  for (auto& c : children) flatten(hwnd, std::move(c), depth + 1);
}

std::uint64_t SimAutomation::add_tree_element(std::uint64_t hwnd, SimUiElement element) {
  std::lock_guard lock(mu_);
  if (!windows_.contains(hwnd)) window_order_.push_back(hwnd);
  const auto id = next_id_;
  flatten(hwnd, std::move(element), 0);
  return id;
}

void SimAutomation::clear_window(std::uint64_t hwnd) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(hwnd);
  if (it == windows_.end()) return;
  for (auto id : it->second) {
    nodes_.erase(id);
    if (focus_ == id) focus_.reset();
  }
  it->second.clear();
}

std::optional<std::uint64_t> SimAutomation::find(std::uint64_t hwnd, std::string_view automation_id) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(hwnd);
  if (it == windows_.end()) return std::nullopt;
  for (auto id : it->second)
    if (nodes_.at(id).props.automation_id == automation_id) return id;
  return std::nullopt;
}

void SimAutomation::set_focus(std::optional<std::uint64_t> id) {
  std::lock_guard lock(mu_);
  focus_ = id;
  if (auto* n = focused_node()) {
    n->caret = n->value.size();
    n->all_selected = false;
  }
}

std::string SimAutomation::click_at(std::uint64_t hwnd, std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mu_);
  auto w = windows_.find(hwnd);
  if (w == windows_.end()) return {};
  // Tree order puts children after their parent: the last hit is the innermost.
  const Node* hit = nullptr;
  for (auto id : w->second) {
    const auto& n = nodes_.at(id);
    const auto& r = n.props.rect;
    if (n.props.enabled && x >= r.left && x < r.right && y >= r.top && y < r.bottom) hit = &n;
  }
  if (!hit) return {};
  focus_ = hit->id;
  if (auto* n = focused_node()) {
    n->caret = n->value.size();
    n->all_selected = false;
  }
  return hit->props.effect;
}

std::optional<std::uint64_t> SimAutomation::focused() const {
  std::lock_guard lock(mu_);
  return focus_;
}

std::string SimAutomation::value_of(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  return it == nodes_.end() ? std::string() : utf8_of_units(it->second.value);
}

void SimAutomation::set_value_of(std::uint64_t id, std::string value) {
  std::lock_guard lock(mu_);
  if (auto it = nodes_.find(id); it != nodes_.end()) {
    it->second.value = utf16_from_utf8(value);
    it->second.caret = it->second.value.size();
    it->second.all_selected = false;
  }
}

void SimAutomation::set_offscreen(std::uint64_t id, bool offscreen) {
  std::lock_guard lock(mu_);
  if (auto it = nodes_.find(id); it != nodes_.end()) it->second.props.offscreen = offscreen;
}

namespace {
template <class Map, class Key>
void set_or_clear(Map& m, const Key& k, std::optional<std::uint32_t> hr) {
  if (hr) {
    m[k] = *hr;
  } else {
    m.erase(k);
  }
}
}  // namespace

void SimAutomation::fail_find_all(std::optional<std::uint32_t> hresult) {
  std::lock_guard lock(mu_);
  find_all_error_ = hresult;
}
void SimAutomation::fail_item(std::uint64_t id, std::optional<std::uint32_t> hresult) {
  std::lock_guard lock(mu_);
  set_or_clear(item_errors_, id, hresult);
}
void SimAutomation::fail_read(std::uint64_t id, SimUiProperty property, std::optional<std::uint32_t> hresult) {
  std::lock_guard lock(mu_);
  set_or_clear(read_errors_, std::pair(id, property), hresult);
}
void SimAutomation::fail_set_value(std::uint64_t id, std::optional<std::uint32_t> hresult) {
  std::lock_guard lock(mu_);
  set_or_clear(set_value_errors_, id, hresult);
}
void SimAutomation::fail_set_focus(std::uint64_t id, std::optional<std::uint32_t> hresult) {
  std::lock_guard lock(mu_);
  set_or_clear(focus_errors_, id, hresult);
}

void SimAutomation::on_name_read(std::function<void()> cost) {
  std::lock_guard lock(mu_);
  name_cost_ = std::move(cost);
}
void SimAutomation::charge_name_read() const {
  std::function<void()> cost;
  {
    std::lock_guard lock(mu_);
    cost = name_cost_;
  }
  if (cost) cost();
}
void SimAutomation::fail_first_child(std::uint64_t id, std::optional<std::uint32_t> hresult) {
  std::lock_guard lock(mu_);
  set_or_clear(first_child_errors_, id, hresult);
}
void SimAutomation::fail_next_sibling(std::uint64_t id, std::optional<std::uint32_t> hresult) {
  std::lock_guard lock(mu_);
  set_or_clear(next_sibling_errors_, id, hresult);
}

std::expected<std::optional<std::uint64_t>, std::uint32_t> SimAutomation::first_child_of(
    std::uint64_t hwnd, std::optional<std::uint64_t> id) const {
  std::lock_guard lock(mu_);
  auto w = windows_.find(hwnd);
  if (w == windows_.end() || w->second.empty()) return std::optional<std::uint64_t>();
  if (!id) return std::optional<std::uint64_t>(w->second.front());
  if (auto e = first_child_errors_.find(*id); e != first_child_errors_.end()) return std::unexpected(e->second);
  auto self = std::find(w->second.begin(), w->second.end(), *id);
  if (self == w->second.end()) return std::unexpected(kNotAvailable);
  auto next = std::next(self);
  if (next == w->second.end() || nodes_.at(*next).depth != nodes_.at(*id).depth + 1) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(*next);
}

std::expected<std::optional<std::uint64_t>, std::uint32_t> SimAutomation::next_sibling_of(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  if (auto e = next_sibling_errors_.find(id); e != next_sibling_errors_.end()) return std::unexpected(e->second);
  auto n = nodes_.find(id);
  if (n == nodes_.end()) return std::unexpected(kNotAvailable);
  const auto& list = windows_.at(n->second.hwnd);
  auto self = std::find(list.begin(), list.end(), id);
  const int depth = n->second.depth;
  for (auto p = std::next(self); p != list.end(); ++p) {
    const int d = nodes_.at(*p).depth;
    if (d < depth) break;
    if (d == depth) return std::optional<std::uint64_t>(*p);
  }
  return std::optional<std::uint64_t>();
}

std::size_t SimAutomation::find_all_calls() const {
  std::lock_guard lock(mu_);
  return find_all_calls_;
}

std::vector<std::pair<std::uint64_t, std::string>> SimAutomation::set_values() const {
  std::lock_guard lock(mu_);
  return set_values_;
}

std::expected<SimAutomation::Node, std::uint32_t> SimAutomation::node(std::uint64_t id,
                                                                      std::optional<SimUiProperty> read) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::unexpected(kNotAvailable);
  if (read)
    if (auto e = read_errors_.find({id, *read}); e != read_errors_.end()) return std::unexpected(e->second);
  return it->second;
}

std::vector<std::uint64_t> SimAutomation::descendants(std::optional<std::uint64_t> hwnd,
                                                      std::optional<std::uint64_t> of) const {
  std::lock_guard lock(mu_);
  std::vector<std::uint64_t> out;
  if (!hwnd) {
    for (auto w : window_order_)
      for (auto id : windows_.at(w)) out.push_back(id);
    return out;
  }
  auto it = windows_.find(*hwnd);
  if (it == windows_.end()) return out;
  if (!of) return it->second;
  auto self = std::find(it->second.begin(), it->second.end(), *of);
  if (self == it->second.end()) return out;
  const int depth = nodes_.at(*of).depth;
  for (auto p = std::next(self); p != it->second.end() && nodes_.at(*p).depth > depth; ++p) out.push_back(*p);
  return out;
}

std::expected<void, std::uint32_t> SimAutomation::count_find_all() {
  std::lock_guard lock(mu_);
  ++find_all_calls_;
  if (find_all_error_) return std::unexpected(*find_all_error_);
  return {};
}

std::expected<void, std::uint32_t> SimAutomation::check_item(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  if (auto e = item_errors_.find(id); e != item_errors_.end()) return std::unexpected(e->second);
  return {};
}

std::expected<void, std::uint32_t> SimAutomation::set_value_from_client(std::uint64_t id, const std::u16string& value) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::unexpected(kNotAvailable);
  if (auto e = set_value_errors_.find(id); e != set_value_errors_.end()) return std::unexpected(e->second);
  switch (it->second.props.pattern) {
    case SimValuePattern::ReadOnly:
      return std::unexpected(kAccessDenied);
    case SimValuePattern::Failing:
    case SimValuePattern::None:
      return std::unexpected(kInvalidOperation);
    case SimValuePattern::Writable:
      break;
  }
  it->second.value = value;
  it->second.caret = value.size();
  it->second.all_selected = false;
  set_values_.emplace_back(id, utf8_of_units(value));
  return {};
}

std::expected<void, std::uint32_t> SimAutomation::focus_from_client(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    if (!nodes_.contains(id)) return std::unexpected(kNotAvailable);
    if (auto e = focus_errors_.find(id); e != focus_errors_.end()) return std::unexpected(e->second);
  }
  set_focus(id);
  return {};
}

SimAutomation::Node* SimAutomation::focused_node() {
  if (!focus_) return nullptr;
  auto it = nodes_.find(*focus_);
  return it == nodes_.end() ? nullptr : &it->second;
}

// A selection goes first, as typing over it does; `fn` learns whether there was one.
void SimAutomation::edit(const std::function<void(Node&, bool)>& fn) {
  std::lock_guard lock(mu_);
  Node* n = focused_node();
  // A read-only control takes no typing.
  if (!n || n->props.pattern == SimValuePattern::ReadOnly) return;
  const bool selected = n->all_selected;
  if (selected) {
    n->value.clear();
    n->caret = 0;
    n->all_selected = false;
  }
  fn(*n, selected);
}

void SimAutomation::type_unit(char16_t unit) { type_text(std::u16string(1, unit)); }

void SimAutomation::type_text(const std::u16string& text) {
  edit([&](Node& n, bool) {
    n.value.insert(n.caret, text);
    n.caret += text.size();
  });
}

void SimAutomation::backspace() { remove_one(false); }
void SimAutomation::delete_forward() { remove_one(true); }

// The selection alone, else the unit before (Backspace) or after (Delete) the caret.
void SimAutomation::remove_one(bool forward) {
  edit([&](Node& n, bool selected) {
    if (selected) return;
    if (forward && n.caret < n.value.size()) {
      n.value.erase(n.caret, 1);
    } else if (!forward && n.caret > 0) {
      n.value.erase(--n.caret, 1);
    }
  });
}

void SimAutomation::select_all() {
  std::lock_guard lock(mu_);
  if (Node* n = focused_node()) n->all_selected = true;
}

// Scene keys beside "elements" (the elements at screen points):
//   "windows": [{"hwnd": N, "elements": [{"name", "automation_id", "role", "enabled", "offscreen",
//                "rect": [l, t, r, b], "value_pattern": "none" | "writable" | "read_only" | "failing",
//                "value", "value_property", "control_type": N (default 50033), "children": [...]}]}]
//   "focused": {"hwnd": N, "automation_id": text}
void SimAutomation::apply_tree_scene(const nlohmann::json& automation) {
  if (auto w = automation.find("windows"); w != automation.end()) {
    for (const auto& win : *w) {
      const auto hwnd = win.at("hwnd").get<std::uint64_t>();
      for (const auto& e : win.at("elements")) add_tree_element(hwnd, tree_element_of(e));
    }
  }
  if (auto f = automation.find("focused"); f != automation.end()) {
    auto id = find(f->at("hwnd").get<std::uint64_t>(), f->at("automation_id").get<std::string>());
    if (!id) throw std::runtime_error("automation: the focused element is not in the scene");
    set_focus(id);
  }
}

}  // namespace ostrel::platform::sim
