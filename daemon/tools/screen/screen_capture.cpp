#include "daemon/tools/screen/screen_capture.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/platform.hpp"
#include "daemon/tools/files/path_gate.hpp"
#include "daemon/tools/screen/image_file.hpp"
#include "daemon/tools/desktop_text.hpp"

namespace ostrel::actuator {

std::uint32_t windows_error(std::uint32_t last_error, std::uint32_t fixed) {
  return last_error == 0 ? fixed : platform::hresult_from_win32(last_error);
}

IoError io_error(std::uint32_t result_code) { return IoError{IoError::Kind::Other, platform::describe_error(result_code)}; }

IoError io_error(std::uint32_t result_code, const std::optional<std::string>& description) {
  if (!description) return io_error(result_code);
  std::string text = *description;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (text.empty()) return io_error(result_code);
  return IoError{IoError::Kind::Other, fmt::format("{} (0x{:08X})", text, result_code)};
}

}  // namespace ostrel::actuator

namespace ostrel::actuator::screen_capture {

namespace {
std::mutex g_mu;
CaptureFn& scripted() {
  static auto* fn = new CaptureFn();
  return *fn;
}
}  // namespace

bool is_capturable(std::uint64_t hwnd, bool size_rule) {
  auto w = platform::windowing();
  if (!w->is_visible(hwnd) || w->is_iconic(hwnd)) return false;
  // The program's own windows (overlays, the side panel) are never what the user means by the window in front.
  if (auto name = w->class_name(hwnd, 64); name && name->starts_with("Ostrel")) return false;
  if ((w->ex_style(hwnd) & platform::kWsExToolWindow) != 0) return false;
  if (!size_rule) return true;
  auto rect = w->window_rect(hwnd);
  return rect && rect->width() >= 240 && rect->height() >= 160;
}

bool first_capturable_proc(std::uint64_t hwnd, std::intptr_t data) {
  if (!is_capturable(hwnd, true)) return true;
  *reinterpret_cast<std::uint64_t*>(data) = hwnd;
  return false;
}

std::expected<CaptureRect, std::string> foreground_rect() {
  auto w = platform::windowing();
  std::uint64_t chosen = w->foreground_window();
  if (chosen == 0 || !is_capturable(chosen, false)) {
    chosen = 0;
    w->enum_windows(first_capturable_proc, reinterpret_cast<std::intptr_t>(&chosen));
    if (chosen == 0) return std::unexpected(std::string("no foreground window"));
  }
  auto rect = w->window_rect(chosen);
  if (!rect) return std::unexpected(std::string("GetWindowRect failed"));
  // Only what the monitors show: a window reaching past them (or a maximised one's hidden border) adds nothing
  // to the picture but its size.
  const auto vs = w->virtual_screen();
  const std::int64_t l = rect->left, t = rect->top;
  const std::int64_t r = std::max<std::int64_t>(rect->right, l + 1), b = std::max<std::int64_t>(rect->bottom, t + 1);
  const std::int64_t left = std::max<std::int64_t>(l, vs.x), top = std::max<std::int64_t>(t, vs.y);
  const std::int64_t right = std::min<std::int64_t>(r, std::int64_t{vs.x} + vs.width);
  const std::int64_t bottom = std::min<std::int64_t>(b, std::int64_t{vs.y} + vs.height);
  constexpr const char* kOffScreen = "the foreground window lies off the screen";
  if (right <= left || bottom <= top) return std::unexpected(std::string(kOffScreen));
  // Monitors of different sizes leave gaps in that rectangle: a window wholly in one shows on no monitor.
  if (auto monitors = w->monitor_rects(); monitors && !monitors->empty()) {
    const bool shown = std::ranges::any_of(*monitors, [&](const platform::Rect& m) {
      return std::max<std::int64_t>(left, m.left) < std::min<std::int64_t>(right, m.right) &&
             std::max<std::int64_t>(top, m.top) < std::min<std::int64_t>(bottom, m.bottom);
    });
    if (!shown) return std::unexpected(std::string(kOffScreen));
  }
  return CaptureRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                     static_cast<std::int32_t>(right - left), static_cast<std::int32_t>(bottom - top)};
}

std::filesystem::path screens_dir() {
  const auto base = platform::profile_from_environment().value_or(std::filesystem::temp_directory_path());
  return base / ".ostrel" / "screens";
}

std::int64_t file_time_1601(std::filesystem::file_time_type t) {
  using namespace std::chrono;
  const auto sys = file_clock::to_sys(t);
  // 1601-01-01 lies 11644473600 seconds before 1970-01-01.
  return duration_cast<nanoseconds>(sys.time_since_epoch()).count() / 100 + 116'444'736'000'000'000LL;
}

namespace {

bool has_png_extension(const std::filesystem::path& p) {
  const std::string name = p.filename().string();
  if (name.empty() || name == "..") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (ext.size() != 3 || !text::is_valid_utf8(ext)) return false;
  return (ext[0] | 0x20) == 'p' && (ext[1] | 0x20) == 'n' && (ext[2] | 0x20) == 'g';
}

}  // namespace

PngListing::PngListing(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (!ec) it_ = std::move(it);
}

std::optional<PngEntry> PngListing::next() {
  while (it_) {
    std::error_code ec;
    if (*it_ == std::filesystem::directory_iterator()) {
      it_.reset();  // closes the listing; later calls return nothing
      return std::nullopt;
    }
    const auto entry = **it_;
    const auto path = entry.path();
    std::optional<PngEntry> found;
    if (has_png_extension(path)) {
      const auto t = entry.last_write_time(ec);
      if (!ec) found = PngEntry{file_time_1601(t), path};
    }
    it_->increment(ec);
    if (ec) it_.reset();
    if (found) return found;
  }
  return std::nullopt;
}

std::vector<PngEntry> list_png_files(const std::filesystem::path& folder) {
  std::vector<PngEntry> out;
  PngListing listing(folder);
  while (auto e = listing.next()) out.push_back(std::move(*e));
  return out;
}

namespace {

// The screenshot's name: "{n}.png", or "{n}-{k}.png" (k from 2) when that is taken already; a path once handed
// out keeps showing its own picture, also when two captures fall into one second.
std::string screenshot_name(std::int64_t n, int k) { return k == 1 ? fmt::format("{}.png", n) : fmt::format("{}-{}.png", n, k); }

// Creates the file the picture is written to before it gets its name: "{name}.part", which no reader of pictures
// takes for one. The picture is its owner's alone.
std::expected<std::pair<std::filesystem::path, platform::files::File>, std::string> create_part_file(
    const std::filesystem::path& dir, std::int64_t n) {
  for (int k = 1;; ++k) {
    auto path = dir / (screenshot_name(n, k) + ".part");
    auto file = platform::files::open_owner_only(path, platform::files::Write::Exclusive);
    if (file) return std::pair{std::move(path), std::move(*file)};
    if (file.error() != std::errc::file_exists || k > 10000) return std::unexpected(file.error().message());
  }
}

// Gives the whole picture its name, never over another's.
std::expected<std::filesystem::path, std::string> name_screenshot(const std::filesystem::path& part,
                                                                  const std::filesystem::path& dir, std::int64_t n) {
  for (int k = 1;; ++k) {
    auto path = dir / screenshot_name(n, k);
    const auto ec = platform::files::rename_no_replace(part, path);
    if (!ec) return path;
    if (ec != std::errc::file_exists || k > 10000) return std::unexpected(ec.message());
  }
}

// The file just written always stays, with the newest of the others. A file dated later than now (a clock set
// back, a copied folder) says nothing true about when it was written and goes first; a shot written in the last
// minute stays whatever the count, since its path may just have been handed out.
void keep_newest(const std::filesystem::path& dir, const std::filesystem::path& written) {
  auto files = list_png_files(dir);
  std::erase_if(files, [&written](const PngEntry& e) { return e.path.filename() == written.filename(); });
  constexpr std::size_t kOthers = kKeptScreenshots - 1;
  if (files.size() <= kOthers) return;
  const std::int64_t now = file_time_1601(std::filesystem::file_time_type::clock::now());
  constexpr std::int64_t kMinute = 60LL * 10'000'000;  // in the 100-ns units of the file times
  auto future = [now](const PngEntry& e) { return e.last_write > now; };
  std::ranges::stable_sort(files, [&](const PngEntry& a, const PngEntry& b) {
    return std::pair(!future(a), a.last_write) < std::pair(!future(b), b.last_write);
  });
  for (std::size_t i = 0; i < files.size() - kOthers; ++i) {
    if (!future(files[i]) && files[i].last_write > now - kMinute) break;
    std::error_code ec;
    std::filesystem::remove(files[i].path, ec);  // another capture may have removed it already
  }
}

constexpr const char* kCaptureCancelled = "screen capture cancelled";

std::expected<CaptureWithPixels, std::string> capture_screen(std::string_view target, files::CallWanted* wanted) {
  // A call that is no longer wanted (its time limit passed, it was stopped) goes no further: what it holds is
  // let go at the next step and nothing is written.
  auto gone = [wanted] { return wanted && !wanted->wanted(); };
  CaptureRect area;
  if (target == "monitor") {
    const auto size = platform::windowing()->primary_size();
    area = {0, 0, std::max(size.width, 1), std::max(size.height, 1)};
  } else {
    auto fg = foreground_rect();
    if (!fg) return std::unexpected(fg.error());
    area = *fg;
  }
  // A big copy holds gigabytes: none is made for a call that has ended.
  if (gone()) return std::unexpected(std::string(kCaptureCancelled));
  auto pixels = platform::screen_capture()->copy_area(area.left, area.top, area.width, area.height);
  if (!pixels) return std::unexpected(pixels.error());
  if (gone()) return std::unexpected(std::string(kCaptureCancelled));
  auto image = image_file::opaque_from_bgra(std::move(*pixels), static_cast<std::uint32_t>(area.width),
                                            static_cast<std::uint32_t>(area.height));
  const auto dir = screens_dir();
  if (auto ec = platform::files::create_private_folders(dir)) return std::unexpected(ec.message());
  // The encoding of a big picture takes seconds: it looks between bands of rows and stops with the call.
  std::function<bool()> still_wanted;
  if (wanted) still_wanted = [&gone] { return !gone(); };
  auto png = image_file::encode_png(image, still_wanted);
  if (gone()) return std::unexpected(std::string(kCaptureCancelled));
  if (!png) return std::unexpected(png.error());
  const std::int64_t n = std::max<std::int64_t>(kit::now_ms(), 0) / 1000;
  // Written under a name of its own, and named a screenshot only once it is whole: a save that fails or is
  // cut off leaves nothing a reader takes for a picture.
  auto created = create_part_file(dir, n);
  if (!created) return std::unexpected(created.error());
  auto& [part, file] = *created;
  auto ec = file.write_all(std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
  if (auto closed = file.close(); !ec) ec = closed;
  std::expected<std::filesystem::path, std::string> named = std::unexpected(ec ? ec.message() : std::string());
  if (!ec) {
    auto give_name = [&] { named = name_screenshot(part, dir, n); };
    if (!wanted) {
      give_name();
    } else if (!wanted->commit(give_name)) {
      named = std::unexpected(std::string(kCaptureCancelled));
    }
  }
  if (!named) {
    (void)platform::files::remove_file(part);
    return std::unexpected(named.error());
  }
  keep_newest(dir, *named);
  Capture capture{*named, image.width, image.height};
  return CaptureWithPixels{std::move(capture), std::move(image)};
}

}  // namespace

std::expected<CaptureWithPixels, std::string> capture_png_with_pixels(std::string_view target,
                                                                      files::CallWanted* wanted) {
  CaptureFn fn;
  {
    std::lock_guard lock(g_mu);
    fn = scripted();
  }
  if (fn) {
    auto shot = fn(target);
    if (!shot) return std::unexpected(std::move(shot.error()));
    return CaptureWithPixels{std::move(*shot), std::nullopt};
  }
  return capture_screen(target, wanted);
}

std::expected<Capture, std::string> capture_png(std::string_view target, files::CallWanted* wanted) {
  auto shot = capture_png_with_pixels(target, wanted);
  if (!shot) return std::unexpected(std::move(shot.error()));
  return std::move(shot->capture);
}

std::expected<platform::OcrText, std::string> ocr_file(const std::filesystem::path& image) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(std::filesystem::absolute(image, ec), ec);
  if (ec) return std::unexpected(ec.message());
  return platform::ocr()->recognize_file(resolved);
}

namespace {

using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::ToolResult;

std::shared_ptr<spdlog::logger> screen_log() { return log::get("ostrel::actuator::screen"); }

std::int64_t elapsed_ms(std::int64_t since) { return std::max<std::int64_t>(kit::now_ms() - since, 0); }

bool is_picture(const std::filesystem::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = text::to_lower(std::string_view(name).substr(dot + 1));
  return ext == "png" || ext == "jpg" || ext == "jpeg";
}

// The newest picture in the folder: the greatest last-write time, the first listed among equals.
std::optional<std::filesystem::path> newest_picture(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::optional<std::pair<std::int64_t, std::filesystem::path>> best;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_picture(it->path())) continue;
    std::error_code tec;
    const auto t = it->last_write_time(tec);
    if (tec) continue;
    const auto v = file_time_1601(t);
    if (!best || v > best->first) best = std::pair{v, it->path()};
  }
  if (!best) return std::nullopt;
  return best->second;
}

}  // namespace

boost::asio::awaitable<ToolResult> ScreenShotTool::call(const Json& params, tools::ToolContext& ctx) {
  std::string scope = "foreground";
  if (params.is_object()) {
    if (auto it = params.find("scope"); it != params.end() && it->is_string()) scope = it->get<std::string>();
  }
  if (scope != "foreground" && scope != "monitor")
    co_return std::unexpected(ToolError::bad_params("screen.shot scope must be foreground|monitor, got " + scope));
  std::expected<Capture, std::string> shot;
  files::CallLife life(ctx);
  auto job = kit::blocking([scope, wanted = life.wanted()] { return capture_png(scope, wanted.get()); });
  try {
    shot = co_await std::move(job);
  } catch (const std::exception& e) {
    co_return std::unexpected(ToolError::internal(fmt::format("screen.shot join: {}", e.what())));
  }
  if (!shot) co_return std::unexpected(ToolError::external(shot.error()));
  screen_log()->info("screen.shot path={} dims={}x{}", path_text(shot->path), shot->width, shot->height);
  Json data{{"height", shot->height}, {"path", path_text(shot->path)}, {"scope", scope}, {"width", shot->width}};
  co_return ToolOutput::success(fmt::format("Saved screenshot {}x{}.", shot->width, shot->height), std::move(data));
}

namespace {

struct OcrRead {
  platform::OcrText text;
  std::string path;
  std::int64_t latency_ms = 0;
};

// The whole of a screen.ocr call but its answer: the checks, the open through the file tools' gate and the
// recognition all block.
std::expected<OcrRead, ToolError> ocr_call(const Json& params) {
  namespace fs = std::filesystem;
  const auto dir = screens_dir();
  std::string path;
  if (params.is_object() && params.contains("path") && params["path"].is_string()) {
    path = params["path"].get<std::string>();
  } else {
    auto newest = newest_picture(dir);
    if (!newest) return std::unexpected(ToolError::bad_params("screen.ocr: no path given and no prior screen.shot found"));
    path = newest->string();
  }
  std::error_code ec;
  const auto folder = fs::canonical(dir, ec);
  if (ec)
    return std::unexpected(ToolError::bad_params(
        fmt::format("screen.ocr: screens dir {} does not exist yet — call screen.shot first", path_text(dir))));
  // The file tools' gate, held to the screens folder: whether a path outside it exists, and where a link in it
  // leads, is never looked at, let alone told; a NUL, another host's share or a device is refused as outside.
  const auto outside = ToolError::bad_params(fmt::format("screen.ocr: path must live under {} — got {}", path_text(folder), path));
  auto target = files::admit_within(path, folder, outside);
  if (!target) return std::unexpected(target.error());
  // Held through the gate as it was checked: a regular file with one link, its folder held against swaps.
  auto held = files::hold_checked(target->resolved);
  if (!held) {
    if (held.error() == std::errc::no_such_file_or_directory)
      return std::unexpected(ToolError::bad_params("screen.ocr: path does not exist: " + path));
    if (auto refused = files::kind_refusal("screen.ocr", files::file_name_text(target->given), held.error()))
      return std::unexpected(*refused);
    return std::unexpected(ToolError::external(fmt::format("screen.ocr: {}", held.error().message())));
  }
  const auto start = kit::now_ms();
  auto read = ocr_file(held->path());
  if (!read) return std::unexpected(ToolError::external(read.error()));
  return OcrRead{std::move(*read), std::move(path), elapsed_ms(start)};
}

}  // namespace

boost::asio::awaitable<ToolResult> ScreenOcrTool::call(const Json& params, tools::ToolContext&) {
  std::expected<OcrRead, ToolError> read;
  auto job = kit::blocking([params] { return ocr_call(params); });
  try {
    read = co_await std::move(job);
  } catch (const std::exception& e) {
    co_return std::unexpected(ToolError::internal(fmt::format("screen.ocr join: {}", e.what())));
  }
  if (!read) co_return std::unexpected(read.error());
  const auto latency = read->latency_ms;
  const auto& text = read->text;
  screen_log()->info("screen.ocr lines={} chars={} latency_ms={}", text.lines, text::char_count(text.text), latency);
  std::string shown = text.text;
  if (shown.size() > kOcrTextCap) shown = std::string(text::utf8_prefix(shown, kOcrTextCap)) + "\u2026";
  Json data{{"latency_ms", latency}, {"lines", text.lines}, {"path", read->path}, {"text", std::move(shown)}};
  co_return ToolOutput::success(fmt::format("OCR'd {} line(s) in {} ms.", text.lines, latency), std::move(data));
}

std::expected<std::vector<std::uint8_t>, std::string> scaled_area(const CaptureRect& area, std::int32_t out_width,
                                                                  std::int32_t out_height) {
  return platform::screen_capture()->scaled_area(area.left, area.top, area.width, area.height, out_width, out_height);
}

void set_capture_for_tests(CaptureFn fn) {
  std::lock_guard lock(g_mu);
  scripted() = std::move(fn);
}

}  // namespace ostrel::actuator::screen_capture
