#include "daemon/tools/browser/browser_image.hpp"

#include <array>
#include <random>

#include <fmt/format.h>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/tools/browser/browser.hpp"
#include "daemon/tools/files/path_gate.hpp"
#include "daemon/tools/browser/web.hpp"
#include "platform/files.hpp"
#include "daemon/tools/desktop_text.hpp"

namespace ostrel::actuator::browser {
namespace {

namespace fs = std::filesystem;
using tools::ToolOutput;
using tools::ToolResult;
using tools::Verification;

constexpr std::string_view kNoImage =
    "No matching image is rendered in this tab — scroll or click so the image is visible, loosen the filters, or "
    "pick the right tab via browser.tabs.list.";
constexpr std::string_view kNotImage =
    "The downloaded bytes are not a recognised image format (the site may block direct downloads). Try a different "
    "image or source.";
constexpr std::string_view kImageUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Tamrivo/1.0";

ToolError image_external(std::string text) { return ToolError::external(std::move(text)); }

std::optional<std::string> image_param(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string image_filter(const Json& params, const char* key) {
  auto v = image_param(params, key);
  return v ? text::to_lower_full(text::trim(*v)) : std::string();
}

std::int64_t dimension(const Json& picked, const char* key) {
  auto it = picked.find(key);
  if (it == picked.end()) return 0;
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
  if (it->is_number_integer()) return std::max<std::int64_t>(0, it->get<std::int64_t>());
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (d >= 0 && d == static_cast<double>(static_cast<std::int64_t>(d))) return static_cast<std::int64_t>(d);
  }
  return 0;
}

kit::Task<std::expected<std::string, ToolError>> download(std::string src) {
  // Arguments named first: g++ 12 mishandles temporaries inside a co_await expression.
  web::ClientSettings settings{std::chrono::seconds(15), std::string(kImageUserAgent)};
  auto vetting = web::guarded_client(std::move(settings), std::move(src));
  auto guarded = co_await std::move(vetting);
  if (!guarded) co_return std::unexpected(image_external(guarded.error()));
  // One byte past the cap is enough to know the image is too large; the rest is never read.
  auto fetching = guarded->client.get(kImageCap);
  auto got = co_await std::move(fetching);
  if (!got) {
    switch (got.error().kind) {
      case web::FetchError::Kind::Send: co_return std::unexpected(image_external("download: " + got.error().text));
      case web::FetchError::Kind::Refused: co_return std::unexpected(image_external(got.error().text));
      case web::FetchError::Kind::Body: co_return std::unexpected(image_external("download body: " + got.error().text));
    }
  }
  if (got->status < 200 || got->status > 299)
    co_return std::unexpected(image_external(fmt::format("download: HTTP {}", got->status)));
  if (got->truncated) co_return std::unexpected(image_external("image exceeds the 25 MB cap"));
  co_return std::move(got->body);
}

std::string part_suffix() {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  std::string s;
  for (int i = 0; i < 8; ++i) s += kChars[pick(rng)];
  return s;
}

}  // namespace

// Writes the bytes beside the target and moves them into place, so a failed write leaves no partial file.
// Without `replace`, an existing file keeps its name and the new one gets the next free "_N" suffix. The
// temporary file is created with the final rights; the rename or link that names it keeps them.
std::expected<fs::path, ToolError> store_image(fs::path target, const std::string& bytes, bool replace,
                                               ImageRights rights) {
  namespace files = platform::files;
  const bool owner_only = rights == ImageRights::OwnerOnly;
  std::error_code ec;
  if (target.has_parent_path()) {
    if (owner_only) {
      ec = files::create_private_folders(target.parent_path());
    } else {
      fs::create_directories(target.parent_path(), ec);
    }
    if (auto made = create_error(target.parent_path(), ec); !made) return std::unexpected(made.error());
  }
  const fs::path temp = target.parent_path() / ("." + target.filename().string() + "." + part_suffix() + ".part");
  auto failed = [&](std::string why) {
    return std::unexpected(image_external(fmt::format("write {}: {}", path_text(target), why)));
  };
  auto write_failed = [&](std::string why) {
    fs::remove(temp, ec);
    return failed(std::move(why));
  };
  {
    auto out = owner_only ? files::open_owner_only(temp, files::Write::Exclusive)
                          : files::open_user_file(temp, files::UserWrite::Exclusive);
    if (!out) return failed(out.error().message());  // nothing of ours to remove
    auto written = out->write_all(bytes);
    if (auto closed = out->close(); !written) written = closed;
    if (written) return write_failed(written.message());
  }
  if (replace) {
    fs::rename(temp, target, ec);
    if (ec) return write_failed(ec.message());
    return target;
  }
  const std::string stem = target.stem().string(), ext = target.extension().string();
  for (int n = 1; n < 10'000; ++n) {
    fs::path candidate = n == 1 ? target : target.parent_path() / fmt::format("{}_{}{}", stem, n, ext);
    // A hard link never replaces an existing name, so two saves in the same second keep both files.
    fs::create_hard_link(temp, candidate, ec);
    if (!ec) {
      fs::remove(temp, ec);
      return candidate;
    }
    if (ec != std::errc::file_exists) return write_failed(ec.message());
  }
  return write_failed("no free file name");
}

std::expected<std::string, std::string> decode_base64_strict(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid input length"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pad = 0;
    if (last) pad = text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0;
    std::array<int, 4> v{};
    for (std::size_t k = 0; k < 4 - pad; ++k) {
      v[k] = value(text[i + k]);
      if (v[k] < 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", int(static_cast<unsigned char>(text[i + k])), i + k));
    }
    const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) |
                            std::uint32_t(v[3]);
    // Canonical form: the bits the padding drops must be zero.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0))
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                         int(static_cast<unsigned char>(text[i + 3 - pad])), i + 3 - pad));
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::optional<std::string_view> sniff_image(std::string_view b) {
  if (b.starts_with("\x89PNG")) return "png";
  if (b.starts_with("\xFF\xD8")) return "jpg";
  if (b.starts_with("GIF8")) return "gif";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "webp";
  if (b.starts_with("BM")) return "bmp";
  if (b.starts_with("<svg") || b.starts_with("<?xml")) return "svg";
  return std::nullopt;
}

std::expected<void, ToolError> create_error(const fs::path& folder, std::error_code ec) {
  if (!ec) return {};
  return std::unexpected(image_external(fmt::format("create {}: {}", path_text(folder), ec.message())));
}

std::string image_picking_script(std::string_view url_filter, std::string_view alt_filter) {
  return "(() => {\n"
         "  const uc = " + quote_js_string(url_filter) + ";\n"
         "  const ac = " + quote_js_string(alt_filter) + ";\n"
         "  let best = null;\n"
         "  let bestArea = 0;\n"
         "  for (const im of Array.from(document.images)) {\n"
         "    const r = im.getBoundingClientRect();\n"
         "    const area = r.width * r.height;\n"
         "    if (area < 2500) continue;\n"
         "    const src = im.currentSrc || im.src || '';\n"
         "    if (!src) continue;\n"
         "    if (uc && !src.toLowerCase().includes(uc)) continue;\n"
         "    if (ac && !(im.alt || '').toLowerCase().includes(ac)) continue;\n"
         "    if (area > bestArea) {\n"
         "      bestArea = area;\n"
         "      best = { src: src, alt: im.alt || '', w: Math.round(r.width), h: Math.round(r.height) };\n"
         "    }\n"
         "  }\n"
         "  return best;\n"
         "})()";
}

kit::Task<ToolResult> save_image(const Json& params) {
  const std::string uc = image_filter(params, "url_contains"), ac = image_filter(params, "alt_contains");
  auto page = co_await active_page(image_param(params, "tabId"));
  if (!page) co_return std::unexpected(page.error());
  auto picked = co_await eval_js(*page, image_picking_script(uc, ac));
  if (!picked) co_return std::unexpected(picked.error());
  if (!picked->is_object() || !picked->contains("src") || !(*picked)["src"].is_string())
    co_return std::unexpected(image_external(std::string(kNoImage)));
  const std::string src = (*picked)["src"];
  const std::string alt = picked->value("alt", Json("")).is_string() ? (*picked)["alt"].get<std::string>() : "";
  const std::int64_t w = dimension(*picked, "w"), h = dimension(*picked, "h");

  std::string bytes;
  if (src.starts_with("data:")) {
    const std::string_view rest = std::string_view(src).substr(5);
    const auto at = rest.find(";base64,");
    if (at == std::string_view::npos) co_return std::unexpected(image_external("unsupported data: URI (not base64-encoded)"));
    auto decoded = decode_base64_strict(text::trim(rest.substr(at + 8)));
    if (!decoded) co_return std::unexpected(image_external("data URI decode: " + decoded.error()));
    bytes = std::move(*decoded);
  } else if (src.starts_with("http://") || src.starts_with("https://")) {
    auto got = co_await download(src);
    if (!got) co_return std::unexpected(got.error());
    bytes = std::move(*got);
  } else {
    co_return std::unexpected(
        image_external(fmt::format("unsupported image URL scheme \"{}:\"", src.substr(0, src.find(':')))));
  }
  const auto ext = sniff_image(bytes);
  if (!ext) co_return std::unexpected(image_external(std::string(kNotImage)));

  const auto out_path = image_param(params, "out_path");
  const bool chosen = out_path && !text::trim(*out_path).empty();
  using Written = std::expected<std::pair<fs::path, std::size_t>, ToolError>;
  Written written = std::unexpected(ToolError::cancelled());
  if (chosen) {
    // A path the user chose: admitted and written through the file tools' gate, only while the call is wanted.
    actuator::files::CallLife life{tools::ToolContext{}};
    auto writing = kit::blocking([out = text::trim(*out_path), bytes = std::move(bytes), wanted = life.wanted()]() -> Written {
      auto target = actuator::files::admit_path(out);
      if (!target) return std::unexpected(target.error());
      bool folders_failed = false;
      const auto ec = actuator::files::replace_checked(*target, bytes, *wanted, true, &folders_failed);
      if (ec == std::errc::operation_canceled) return std::unexpected(ToolError::cancelled());
      if (ec && folders_failed) {
        if (auto made = create_error(target->given.parent_path(), ec); !made) return std::unexpected(made.error());
      }
      if (ec) {
        if (auto refused = actuator::files::kind_refusal("write", actuator::files::file_name_text(target->given), ec))
          return std::unexpected(*refused);
        return std::unexpected(image_external(fmt::format("write {}: {}", path_text(target->given), ec.message())));
      }
      return std::pair{target->given, bytes.size()};
    });
    written = co_await std::move(writing);
  } else {
    const std::int64_t secs = std::max<std::int64_t>(0, kit::now_ms() / 1000);
    // The default folder is the program's own, open to its owner alone.
    auto writing = kit::blocking([target = media_dir() / fmt::format("web_{}.{}", secs, *ext), bytes = std::move(bytes)]() -> Written {
      auto stored = store_image(target, bytes, false, ImageRights::OwnerOnly);
      if (!stored) return std::unexpected(stored.error());
      return std::pair{*stored, bytes.size()};
    });
    written = co_await std::move(writing);
  }
  if (!written) co_return std::unexpected(written.error());
  const fs::path& path = written->first;
  const std::size_t size = written->second;
  log::get("ostrel::actuator::browser")->info("save_image {}x{} {} bytes → {}", w, h, size, path_text(path));
  co_return ToolOutput::success(fmt::format("Saved {}x{} image to {}.", w, h, path_text(path)),
                                Json{{"path", path_text(path)},
                                     {"src", std::string(text::char_prefix(src, 300))},
                                     {"alt", alt},
                                     {"width", w},
                                     {"height", h},
                                     {"bytes", size}});
}

kit::Task<Verification> save_image_check(const Json& params, const ToolOutput& output) {
  auto path = image_param(output.data, "path");
  if (!path) co_return Verification::not_checked();
  const auto out_path = image_param(params, "out_path");
  const bool chosen = out_path && !text::trim(*out_path).empty();
  auto probing = kit::blocking([p = *path, chosen] {
    // A path the user chose is looked at through the gate, as it was written: a link swapped in since is not
    // followed. The program's own folder is its own.
    if (chosen) {
      auto file = actuator::files::open_written(p);
      if (!file) return false;
      auto size = file->size();
      return size && *size > 0;
    }
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    return !ec && size > 0;
  });
  const bool present = co_await std::move(probing);
  if (present) co_return Verification::passed();
  co_return Verification::failed("saved image missing or empty: " + *path);
}

}  // namespace ostrel::actuator::browser
