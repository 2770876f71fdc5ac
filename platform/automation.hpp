#pragma once
// UI Automation client: what the element under a screen point says of itself, and the element trees of windows
// with their value pattern and keyboard focus.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/windowing.hpp"

namespace ostrel::platform {

// The current properties of one element; each is none when its read failed.
struct AutomationElement {
  std::optional<std::string> name;
  std::optional<std::string> automation_id;
  std::optional<std::int32_t> control_type;  // UIA_*ControlTypeId, e.g. 50000 for a button
  std::optional<Rect> rect;                  // current bounding rectangle
};

// UIA_ValuePatternId and UIA_ValueValuePropertyId.
inline constexpr std::int32_t kUiaValuePatternId = 10002;
inline constexpr std::int32_t kUiaValueValuePropertyId = 30045;

// IUIAutomationValuePattern of one element. Texts are UTF-16 as the system hands them out.
class AutomationValuePattern {
 public:
  virtual ~AutomationValuePattern() = default;
  // get_CurrentValue.
  virtual std::expected<std::u16string, std::uint32_t> current_value() = 0;
  // SetValue.
  virtual std::expected<void, std::uint32_t> set_value(const std::u16string& value) = 0;
};

class AutomationNode;
class AutomationArray;
// What the elements of a cached walk keep (the cache request's AutomationElementMode): only their cached fields
// (None: no reference into the application, current reads fail) or a live element as well (Full), for a call
// that acts on one afterwards.
enum class AutomationCacheMode { FieldsOnly, Live };
// A successful call may still hand out no object (a null element or array), which callers must treat as a
// failure of their own.
using AutomationNodeRef = std::shared_ptr<AutomationNode>;

// IUIAutomationElement: one element of a window's tree; each read is a call into the owning application and
// fails with its HRESULT.
class AutomationNode {
 public:
  virtual ~AutomationNode() = default;
  virtual std::expected<std::u16string, std::uint32_t> current_name() = 0;
  virtual std::expected<std::u16string, std::uint32_t> current_automation_id() = 0;
  // get_CurrentLocalizedControlType: "button", "edit", ... in the user's display language.
  virtual std::expected<std::u16string, std::uint32_t> current_localized_control_type() = 0;
  // get_CurrentControlType: the UIA_*ControlTypeId.
  virtual std::expected<std::int32_t, std::uint32_t> current_control_type() = 0;
  virtual std::expected<bool, std::uint32_t> current_is_enabled() = 0;
  virtual std::expected<bool, std::uint32_t> current_is_offscreen() = 0;
  virtual std::expected<Rect, std::uint32_t> current_bounding_rectangle() = 0;
  // GetCurrentPattern(UIA_ValuePatternId) queried for IUIAutomationValuePattern: null when the element does not
  // support it.
  virtual std::expected<std::shared_ptr<AutomationValuePattern>, std::uint32_t> value_pattern() = 0;
  // GetCurrentPropertyValue(UIA_ValueValuePropertyId) converted to a string (VariantToPropVariant, then
  // PropVariantToBSTR); fails when the property is empty or not a text.
  virtual std::expected<std::u16string, std::uint32_t> value_property() = 0;
  // SetFocus.
  virtual std::expected<void, std::uint32_t> set_focus() = 0;
  // FindAllBuildCache(TreeScope_Descendants, a true condition, a cache request for Name, AutomationId,
  // LocalizedControlType and IsEnabled in the raw view): the array of every descendant in tree order, as FindAll
  // finds them, with those four fields fetched in the same cross-process call; GetElement and the cached reads
  // then stay in this process. `mode` says whether the elements keep a live reference (current reads, patterns,
  // focus) or only their cached fields.
  virtual std::expected<std::shared_ptr<AutomationArray>, std::uint32_t> find_all_descendants(AutomationCacheMode mode) = 0;
  // get_CachedName, get_CachedAutomationId, get_CachedLocalizedControlType and get_CachedIsEnabled: the fields of
  // an element of find_all_descendants; they fail on an element that came from elsewhere.
  virtual std::expected<std::u16string, std::uint32_t> cached_name() = 0;
  virtual std::expected<std::u16string, std::uint32_t> cached_automation_id() = 0;
  virtual std::expected<std::u16string, std::uint32_t> cached_localized_control_type() = 0;
  virtual std::expected<bool, std::uint32_t> cached_is_enabled() = 0;
};

// IUIAutomationElementArray.
class AutomationArray {
 public:
  virtual ~AutomationArray() = default;
  virtual std::expected<std::int32_t, std::uint32_t> length() = 0;
  virtual std::expected<AutomationNodeRef, std::uint32_t> element(std::int32_t index) = 0;
};

// IUIAutomationTreeWalker over the control view. A successful call that hands out a null element means there
// is no such element (no child, no further sibling).
class AutomationWalker {
 public:
  virtual ~AutomationWalker() = default;
  // GetFirstChildElement.
  virtual std::expected<AutomationNodeRef, std::uint32_t> first_child(const AutomationNodeRef& node) = 0;
  // GetNextSiblingElement.
  virtual std::expected<AutomationNodeRef, std::uint32_t> next_sibling(const AutomationNodeRef& node) = 0;
};

// IUIAutomation: one client per thread, created in the multithreaded apartment.
class AutomationClient {
 public:
  virtual ~AutomationClient() = default;
  // GetRootElement: the desktop, whose descendants are every window's elements.
  virtual std::expected<AutomationNodeRef, std::uint32_t> root_element() = 0;
  // ElementFromHandle of a top-level window.
  virtual std::expected<AutomationNodeRef, std::uint32_t> element_from_handle(std::uint64_t hwnd) = 0;
  // GetFocusedElement.
  virtual std::expected<AutomationNodeRef, std::uint32_t> focused_element() = 0;
  // get_ControlViewWalker.
  virtual std::expected<std::shared_ptr<AutomationWalker>, std::uint32_t> control_view_walker() = 0;
};

class Automation {
 public:
  virtual ~Automation() = default;
  // The calling thread's client, made on its first use: CoInitializeEx(COINIT_MULTITHREADED) for the thread (its
  // result ignored), then CoCreateInstance of CUIAutomation8 (CUIAutomation where that is missing) as an
  // in-process server, with short connection and transaction time limits where the client has them; the
  // HRESULT when it fails (nothing kept, so the next call tries again), null when it succeeds without an object.
  virtual std::expected<std::shared_ptr<AutomationClient>, std::uint32_t> create_client() = 0;
  // The thread's client asks ElementFromPoint, reads the element's properties and releases it. The HRESULT when
  // the client or the element cannot be had.
  virtual std::expected<AutomationElement, std::uint32_t> element_from_point(std::int32_t x, std::int32_t y) = 0;
};

}  // namespace ostrel::platform
