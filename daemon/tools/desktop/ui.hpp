#pragma once
// The controls of desktop applications through UI Automation: the per-thread client, element walks, flat
// element records, selectors and their resolution, value texts and labels; and the UI tools ui.list, ui.click,
// ui.fill, ui.read and screen.read. Every call here blocks its thread while it crosses into the application.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/registry.hpp"
#include "core/tools/tool.hpp"
#include "platform/automation.hpp"
#include "daemon/tools/screen/screen_capture.hpp"

namespace ostrel::actuator::ui {

// One element as a flat record; a failed read gives empty text or false.
struct UiElement {
  std::string name;
  std::string automation_id;
  std::string role;  // the localized control type, as the system reports it
  bool is_enabled = false;
  bool operator==(const UiElement&) const = default;
};

enum class SelectorScope { Focused, Desktop };
std::string_view to_text(SelectorScope scope);  // "Focused", "Desktop"

struct Selector {
  std::optional<std::string> name;
  std::optional<std::string> automation_id;
  std::optional<std::string> role;
  SelectorScope scope = SelectorScope::Focused;
  bool operator==(const Selector&) const = default;
};
// "Selector { name: Some(\"Save\"), automation_id: None, role: None, scope: Focused }", for log lines.
std::string debug_text(const Selector& s);

using Element = platform::AutomationNodeRef;

struct ElementPick {
  enum class Kind { One, Many, None };
  Kind kind = Kind::None;
  std::vector<Element> elements;  // one for One, in order for Many
};

struct ElementRead {
  enum class Kind { Found, Ambiguous, NotFound };
  Kind kind = Kind::NotFound;
  std::string name;                   // Found
  std::string value;                  // Found
  std::vector<UiElement> candidates;  // Ambiguous
};

// Set when the call that asked for a walk gave up (the tool's cancellation); null when nothing cancels it. A walk
// looks at it between its steps and then answers an IoError of kind Cancelled.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The calling thread's client, created on first use and kept for the thread's life.
std::expected<std::shared_ptr<platform::AutomationClient>, IoError> automation();
// The desktop root, or the foreground window's element (the root when nothing is in front).
std::expected<Element, IoError> root_element(SelectorScope scope);
// Every descendant in one FindAll that fetches the four fields of each with it; items that cannot be read are
// skipped. Live elements only for a caller that acts on one afterwards.
std::expected<std::vector<Element>, IoError> find_all_descendants(const Element& element, platform::AutomationCacheMode mode,
                                                                  const CancelFlag& cancel = {});
// The fields a walk fetched with the element.
std::string name_of(const Element& element);
std::string automation_id_of(const Element& element);
std::string role_of(const Element& element);
UiElement describe_element(const Element& element);
// The elements of a window that have a name or an automation id, in walk order.
std::expected<std::vector<UiElement>, IoError> window_elements(std::uint64_t hwnd, const CancelFlag& cancel = {});
std::expected<std::vector<UiElement>, IoError> list_elements(SelectorScope scope, const std::optional<std::string>& role,
                                                             const CancelFlag& cancel = {});
// Equal ignoring ASCII case.
bool role_matches(std::string_view role, std::string_view filter);

Selector selector_from_params(const tools::Json& params);
// Automation id exactly, else name exactly, else name contained ignoring case (full Unicode lower-casing).
std::expected<std::vector<Element>, IoError> find_candidates(const Selector& selector, const CancelFlag& cancel = {});
// Narrows by role, then prefers the single on-screen candidate.
ElementPick pick_candidate(std::vector<Element> candidates, const std::optional<std::string>& role,
                           const CancelFlag& cancel = {});
// The value pattern's value, else the Value property, else the name.
std::string element_value(const Element& element);
std::expected<ElementRead, IoError> read_element(const Selector& selector, const CancelFlag& cancel = {});
// "[role] \"name\" #id" with empty parts left out; none without name and automation id.
std::optional<std::string> element_label(const UiElement& element);
// [{"automationId", "isEnabled", "name", "role"}, ...]
tools::Json elements_json(const std::vector<UiElement>& elements);

// Blocking: fills the process-wide element cache for the window in front; does nothing without a cache.
void warm_uia_cache();

// ui.list, ui.click, ui.fill, ui.read, screen.read, in this order.
void register_tools(tools::ToolRegistry& registry);

}  // namespace ostrel::actuator::ui
