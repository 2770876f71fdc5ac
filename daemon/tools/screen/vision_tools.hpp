#pragma once
// The vision tools: the screen (or a saved image) shown to the multimodal model to answer a question
// (vision.see), list the clickable labels (vision.list_buttons), find one element's centre (vision.find), box an
// object (vision.locate) or give a figure's key points (vision.locate_points); and the pieces they share.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tools/registry.hpp"
#include "core/tools/tool.hpp"
#include "daemon/tools/screen/vision.hpp"

namespace ostrel::actuator::vision {

// The picture sent to the model and where its pixels lie: width and height of the captured area or image file
// before scaling, and the screen position of its top-left pixel ((0, 0) for a file and for the monitor).
struct VisionFrame {
  std::vector<std::uint8_t> jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
};

// Blocking: captures the scope, takes the origin from foreground_rect for the window in front ((0, 0) when that
// read fails, and for "monitor"), and prepares the JPEG. The error is the failing step's text.
std::expected<VisionFrame, std::string> capture_frame(std::string_view scope);

// The first balanced JSON object of a reply: from its first "{" to the "}" that closes it, braces inside
// strings not counted. Only the first "{" is tried; nothing when it never closes.
std::optional<std::string_view> extract_json_object(std::string_view text);

// A reply quoted in an error: whole up to 200 bytes, else its first 200 bytes cut back to a character boundary,
// then "…".
std::string reply_preview(std::string_view text);

// The UI Automation element under a screen point, as vision.find snaps to it.
struct SnappedElement {
  std::string name;
  std::string automation_id;
  std::int32_t center_x = 0;
  std::int32_t center_y = 0;
  std::int32_t control_type_id = 0;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const SnappedElement&) const = default;
};
// Blocking: the element at the point, or nothing when there is none, it cannot be read or its rectangle is
// empty or inverted.
std::optional<SnappedElement> snap_to_element(std::int32_t x, std::int32_t y);
// An element's centre is taken when it lies at most this far (|dx| + |dy|) from the model's point.
inline constexpr std::int64_t kSnapDistance = 64;
// "Button", "Edit", ... for the common UI Automation control type ids; empty for any other.
std::string_view control_type_name(std::int32_t id);

// vision.find's reading of the model's answer.
struct FindResult {
  bool found = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::string label;
  std::string reasoning;
  bool operator==(const FindResult&) const = default;
};
// The error says which field is missing or of the wrong type. The model's texts are kept to their first
// kFoundLabelChars and kFoundReasoningChars characters: an answer that rambles still fits the envelope whole.
std::expected<FindResult, std::string> read_find_result(const tools::Json& answer);
inline constexpr std::size_t kFoundLabelChars = 200;
inline constexpr std::size_t kFoundReasoningChars = 1000;

// vision.locate's box in 0..1000 units, when the answer holds a usable one (found true, four corners, ymin <
// ymax and xmin < xmax after clamping).
struct NormalBox {
  std::int64_t ymin = 0;
  std::int64_t xmin = 0;
  std::int64_t ymax = 0;
  std::int64_t xmax = 0;
  bool operator==(const NormalBox&) const = default;
};
std::optional<NormalBox> read_box(const tools::Json& answer);
// The box in pixels, widened by 4 % of its size on each side (at least 6 px) and cut at the frame's edges.
struct PixelBox {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 1;
  std::int32_t height = 1;
  std::int32_t cx = 0;
  std::int32_t cy = 0;
  bool operator==(const PixelBox&) const = default;
};
PixelBox widen_box(const NormalBox& box, const VisionFrame& frame);

// vision.locate_points' reading: at most the first 16 [y, x] pairs, each value clamped to 0..1000; nothing when
// the answer is not found or holds no usable pair.
inline constexpr std::size_t kMaxPoints = 16;
std::optional<std::vector<std::pair<std::int32_t, std::int32_t>>> read_points(const tools::Json& answer);

// The generateContent body of the locating tools: the instruction, the prompt and the JPEG, at temperature 0
// with a JSON reply of at most 1024 tokens and no thinking.
tools::Json locating_body(std::string_view instruction, std::string_view prompt, std::span<const std::uint8_t> jpeg);

// The fixed texts of the model requests.
std::string find_prompt(std::string_view query);
std::string locate_prompt(std::string_view query);
std::string points_prompt(std::string_view query);
extern const std::string_view kFindInstruction;
extern const std::string_view kLocateInstruction;
extern const std::string_view kPointsInstruction;
extern const std::string_view kListingQuestion;

// Every vision tool may run this long, the model request included.
inline constexpr std::uint64_t kVisionTimeoutMs = 15000;

// What the five tools share: no confirmation, no verification of their own, and the time limit above.
class VisionTool : public tools::Tool {
 public:
  using Tool::Tool;
  std::optional<std::uint64_t> timeout_ms() const override { return kVisionTimeoutMs; }
};

// {"question", "scope"?} → the model's short answer about the screen.
class SeeTool : public VisionTool {
 public:
  using VisionTool::VisionTool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

// {"query", "scope"?, "image_path"?} → the element's centre, snapped to the UI Automation element under it.
class FindTool : public VisionTool {
 public:
  using VisionTool::VisionTool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

// {"query", "scope"?, "image_path"?} → the object's widened bounding box and its centre.
class LocateTool : public VisionTool {
 public:
  using VisionTool::VisionTool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

// {"query", "scope"?, "image_path"?} → up to 16 key points in the order asked for.
class LocatePointsTool : public VisionTool {
 public:
  using VisionTool::VisionTool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

// {"scope"?} → the clickable labels on the screen, as the model lists them.
class ListButtonsTool : public VisionTool {
 public:
  using VisionTool::VisionTool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

// The five declarations in registration order: see, find, locate, locate_points, list_buttons.
std::vector<tools::ToolSpec> specs();
// Registers the five tools in that order.
void register_tools(tools::ToolRegistry& registry);

}  // namespace ostrel::actuator::vision
