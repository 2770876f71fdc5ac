#pragma once
// UI Automation client: what the element under a screen point says of itself.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/windowing.hpp"

namespace ostrel::platform {

// The current properties of one element; each is none when its read failed.
struct AutomationElement {
  std::optional<std::string> name;
  std::optional<std::string> automation_id;
  std::optional<std::int32_t> control_type;  // UIA_*ControlTypeId, e.g. 50000 for a button
  std::optional<Rect> rect;                  // current bounding rectangle
};

class Automation {
 public:
  virtual ~Automation() = default;
  // A new client (CoCreateInstance of CUIAutomation) asks ElementFromPoint, reads the element's properties and
  // releases both. The HRESULT when the client or the element cannot be had.
  virtual std::expected<AutomationElement, std::uint32_t> element_from_point(std::int32_t x, std::int32_t y) = 0;
};

}  // namespace ostrel::platform
