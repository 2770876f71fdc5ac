#pragma once
// Tools that work on image files rather than the screen: cutting a region out of a picture and drawing one
// mark into it.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/tools/registry.hpp"
#include "core/tools/tool.hpp"
#include "daemon/tools/files/path_gate.hpp"
#include "daemon/tools/screen/image_file.hpp"

namespace ostrel::actuator::image_edit {

// An image save's outcome as a tool reports it: a failure becomes External "save image: {reason}".
std::expected<void, tools::ToolError> save_error(const std::expected<void, std::string>& saved);

// A mark's colour, written into the RGBA pixels as it stands (no blending).
struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Color&) const = default;
};

// The drawing operations never write outside the image; every loop is clipped to it, so marks far larger than
// the picture cost no more than the part that shows.
// A circle outline 2·(stroke/2)+1 pixels thick, centred on the radius.
void draw_ring(image_file::Rgba& image, std::int32_t x, std::int32_t y, std::int32_t radius, std::int32_t stroke,
               Color color);
// A square outline from x−half to x+half (both included), `stroke` pixels thick inward.
void draw_box(image_file::Rgba& image, std::int32_t x, std::int32_t y, std::int32_t half, std::int32_t stroke,
              Color color);
// A filled disc: every pixel with dx² + dy² ≤ r².
void draw_disc(image_file::Rgba& image, std::int32_t x, std::int32_t y, std::int32_t radius, Color color);
// A preset's name or "#RRGGBB" (trimmed, any case); red for anything else.
Color parse_color(std::string_view text);
// The word the summary uses: the preset's name, "red" for every other colour.
std::string_view color_name(Color color);

// image.annotate's body and check of its output. The bodies block: the tools run them on the blocking pool, and
// they read and write the user's pictures through the file tools' gate, the output only while `wanted` holds.
tools::ToolResult run_annotate(const tools::Json& params, files::CallWanted& wanted);
tools::Verification verify_annotate(const tools::ToolOutput& output);

// image.crop's body.
tools::ToolResult run_crop(const tools::Json& params, files::CallWanted& wanted);
tools::Verification verify_crop(const tools::ToolOutput& output);

// Declares image.crop and image.annotate, in this order.
void register_tools(tools::ToolRegistry& registry);

}  // namespace ostrel::actuator::image_edit
