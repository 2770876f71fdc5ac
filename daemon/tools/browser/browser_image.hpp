#pragma once
// browser.save_image: the largest rendered picture of a tab, decoded from its data: URI or downloaded through
// the web guard, recognised by its leading bytes and written to a file.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/kit/async.hpp"
#include "core/tools/tool.hpp"

namespace ostrel::actuator::browser {

inline constexpr std::size_t kImageCap = 26'214'400;

// RFC 4648 base64 with canonical "=" padding; no white space or line breaks are accepted.
std::expected<std::string, std::string> decode_base64_strict(std::string_view text);
// "png", "jpg", "gif", "webp", "bmp" or "svg" from the leading bytes; none when nothing matches.
std::optional<std::string_view> sniff_image(std::string_view bytes);
// "create {folder}: {error}" for a folder that could not be made; success passes through.
std::expected<void, tools::ToolError> create_error(const std::filesystem::path& folder, std::error_code ec);
// Who may read a stored image: one saved in the user's folders has the usual rights; one in the program's state
// folder is its owner's alone, as are the folders made for it (and its folder, when that exists already).
enum class ImageRights { Usual, OwnerOnly };
// Writes `bytes` to `target` through a temporary file in its folder (made when missing). With `replace` an
// existing file is replaced; without it an existing name is kept and the next free "{stem}_N{ext}" is used.
// Answers the path written.
std::expected<std::filesystem::path, tools::ToolError> store_image(std::filesystem::path target,
                                                                   const std::string& bytes, bool replace,
                                                                   ImageRights rights);
// The page script that picks the largest image passing both (lower-cased) filters.
std::string image_picking_script(std::string_view url_filter, std::string_view alt_filter);

kit::Task<tools::ToolResult> save_image(const tools::Json& params);
kit::Task<tools::Verification> save_image_check(const tools::Json& params, const tools::ToolOutput& output);

}  // namespace ostrel::actuator::browser
