#pragma once
// The stand-in UI Automation: elements the test places on the screen, topmost first.
#include <condition_variable>
#include <functional>
#include <string_view>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/automation.hpp"
#include "platform/sim/system/processes.hpp"

namespace ostrel::platform::sim {

// An element the client finds at every point of `area`, with the properties it reports (a property that is
// none fails to read).
struct SimElement {
  Rect area;
  AutomationElement props;
};

// What an element of a window's tree offers as its value pattern.
enum class SimValuePattern { None, Writable, ReadOnly, Failing };

// One element of a window's tree, with its children. Texts are UTF-8 here and UTF-16 on the client side.
struct SimUiElement {
  std::string name;
  std::string automation_id;
  std::string role;  // the localized control type, e.g. "button", "edit"
  std::int32_t control_type = 50033;  // UIA_*ControlTypeId; a pane unless given
  bool enabled = true;
  bool offscreen = false;
  Rect rect{};
  SimValuePattern pattern = SimValuePattern::None;
  std::string value;                         // the value pattern's value
  // The Value property: the value pattern's value unless given here; an element without a value pattern and
  // without this has none.
  std::optional<std::string> value_property;
  std::vector<SimUiElement> children;
  // What the application does when the element is clicked: "" nothing, "close_window" closes its window (a
  // dialog's OK button).
  std::string effect;
};

// One property read, for failure injection.
enum class SimUiProperty { Name, AutomationId, Role, Enabled, Offscreen, Rect, Value, ValueProperty, ControlType };

class SimAutomation : public Automation, public std::enable_shared_from_this<SimAutomation> {
 public:
  // The HRESULTs the stand-in answers with.
  static constexpr std::uint32_t kInvalidArg = 0x80070057;     // ElementFromHandle(0)
  static constexpr std::uint32_t kNotAvailable = 0x80040201;   // UIA_E_ELEMENTNOTAVAILABLE: the element is gone
  static constexpr std::uint32_t kAccessDenied = 0x80070005;   // SetValue on a read-only value
  static constexpr std::uint32_t kInvalidOperation = 0x80131509;  // a failing value pattern

  std::expected<std::shared_ptr<AutomationClient>, std::uint32_t> create_client() override;
  // E_FAIL: the answer when no element lies at the point.
  static constexpr std::uint32_t kNoElement = 0x80004005;
  std::expected<AutomationElement, std::uint32_t> element_from_point(std::int32_t x, std::int32_t y) override;

  // Adds an element below those added before.
  void add_element(SimElement element);
  // Every element placed, topmost first.
  std::vector<SimElement> elements() const;
  // While set, creating the client fails with this HRESULT.
  void refuse_client(std::optional<std::uint32_t> hresult);
  // While held, lookups wait (the client created) until released; `waiting()` counts the lookups held.
  void hold(bool on);
  std::size_t waiting() const;
  // How many clients were created so far.
  std::size_t clients_created() const;
  // The scene's "automation" key.
  void apply_scene(const nlohmann::json& scene);
  void apply_tree_scene(const nlohmann::json& automation);

  // --- element trees ---
  // Adds an element (with its children) at the end of the window's tree; returns its id. Ids are given in tree
  // order, the element first, then its children.
  std::uint64_t add_tree_element(std::uint64_t hwnd, SimUiElement element);
  // Drops every element of the window.
  void clear_window(std::uint64_t hwnd);
  // The id of the first element of the window with this automation id.
  std::optional<std::uint64_t> find(std::uint64_t hwnd, std::string_view automation_id) const;
  // The keyboard focus: the element that typed keys edit (caret at the end of its value, nothing selected).
  void set_focus(std::optional<std::uint64_t> id);
  std::optional<std::uint64_t> focused() const;
  // A left click at a screen point of the window: the innermost enabled element whose rectangle holds the
  // point takes the keyboard focus; its scripted effect is returned (empty without one or without an element).
  std::string click_at(std::uint64_t hwnd, std::int32_t x, std::int32_t y);
  // An element's value pattern value and Value property, as the application holds them now.
  std::string value_of(std::uint64_t id) const;
  void set_value_of(std::uint64_t id, std::string value);
  void set_offscreen(std::uint64_t id, bool offscreen);

  // Failures: FindAll anywhere, GetElement of one element, one property read of one element (a cached walk
  // fetches the failure with the element), SetValue and SetFocus of one element. None clears.
  void fail_find_all(std::optional<std::uint32_t> hresult);
  void fail_item(std::uint64_t id, std::optional<std::uint32_t> hresult);
  void fail_read(std::uint64_t id, SimUiProperty property, std::optional<std::uint32_t> hresult);
  void fail_set_value(std::uint64_t id, std::optional<std::uint32_t> hresult);
  void fail_set_focus(std::uint64_t id, std::optional<std::uint32_t> hresult);
  // Runs `cost` at every Name read of a tree element, a cached walk's fetch of each element included (as a slow
  // application costs the caller time); none clears.
  void on_name_read(std::function<void()> cost);
  void charge_name_read() const;
  // Makes the control view walker's GetFirstChildElement (or GetNextSiblingElement) of one element fail.
  void fail_first_child(std::uint64_t id, std::optional<std::uint32_t> hresult);
  void fail_next_sibling(std::uint64_t id, std::optional<std::uint32_t> hresult);
  // How many FindAll calls were made: a walk makes one, a cache hit none.
  std::size_t find_all_calls() const;
  // Every SetValue, in order: element id and value.
  std::vector<std::pair<std::uint64_t, std::string>> set_values() const;

  // --- what the keyboard does to the focused element ---
  void type_unit(char16_t unit);
  void type_text(const std::u16string& text);
  void backspace();
  void delete_forward();
  void select_all();

  // Used by the client objects.
  struct Node {
    std::uint64_t id = 0;
    std::uint64_t hwnd = 0;
    int depth = 0;
    SimUiElement props;  // children left empty
    std::u16string value;
    std::size_t caret = 0;
    bool all_selected = false;
  };
  std::expected<Node, std::uint32_t> node(std::uint64_t id, std::optional<SimUiProperty> read) const;
  std::vector<std::uint64_t> descendants(std::optional<std::uint64_t> hwnd, std::optional<std::uint64_t> of) const;
  std::expected<void, std::uint32_t> count_find_all();
  // The control view: an element's first child and next sibling in tree order (none when there is none).
  std::expected<std::optional<std::uint64_t>, std::uint32_t> first_child_of(std::uint64_t hwnd,
                                                                            std::optional<std::uint64_t> id) const;
  std::expected<std::optional<std::uint64_t>, std::uint32_t> next_sibling_of(std::uint64_t id) const;
  std::expected<void, std::uint32_t> check_item(std::uint64_t id) const;
  std::expected<void, std::uint32_t> set_value_from_client(std::uint64_t id, const std::u16string& value);
  std::expected<void, std::uint32_t> focus_from_client(std::uint64_t id);


 private:
  void flatten(std::uint64_t hwnd, SimUiElement element, int depth);  // under mu_
  Node* focused_node();                                               // under mu_
  void edit(const std::function<void(Node&, bool)>& fn);
  void remove_one(bool forward);

  std::map<std::uint64_t, std::vector<std::uint64_t>> windows_;  // hwnd -> ids in tree order, windows by handle
  std::vector<std::uint64_t> window_order_;
  std::map<std::uint64_t, Node> nodes_;
  std::uint64_t next_id_ = 1;
  std::optional<std::uint64_t> focus_;
  std::optional<std::uint32_t> find_all_error_;
  std::map<std::uint64_t, std::uint32_t> item_errors_;
  std::map<std::pair<std::uint64_t, SimUiProperty>, std::uint32_t> read_errors_;
  std::map<std::uint64_t, std::uint32_t> set_value_errors_;
  std::map<std::uint64_t, std::uint32_t> focus_errors_;
  std::map<std::uint64_t, std::uint32_t> first_child_errors_;
  std::map<std::uint64_t, std::uint32_t> next_sibling_errors_;
  std::function<void()> name_cost_;
  std::size_t find_all_calls_ = 0;
  std::vector<std::pair<std::uint64_t, std::string>> set_values_;

 private:
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
  std::size_t waiting_ = 0;
  std::vector<SimElement> elements_;
  std::optional<std::uint32_t> refuse_;
  std::size_t clients_ = 0;
};

}  // namespace ostrel::platform::sim
