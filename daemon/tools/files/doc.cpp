#include "daemon/tools/files/doc.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/kit/timeout.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/utf8_path.hpp"
#include "daemon/tools/files/path_gate.hpp"
#include "daemon/tools/files/liteparse_install.hpp"
#include "daemon/program_end.hpp"
#include "daemon/tools/desktop_text.hpp"

namespace ostrel::actuator::doc {
namespace {

using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::ToolResult;
using tools::Verification;

constexpr std::size_t kDocTailChars = 500;
constexpr const char* kSupported[] = {"pdf", "docx", "xlsx", "pptx", "jpg", "jpeg",
                                      "png", "tiff", "tif", "gif", "webp", "bmp"};

std::shared_ptr<spdlog::logger> doc_log() { return log::get("ostrel::actuator::doc"); }

std::string doc_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string doc_first_chars(std::string_view s, std::size_t n) { return std::string(text::char_prefix(s, n)); }
std::string doc_last_chars(std::string_view s, std::size_t n) { return std::string(text::char_suffix(s, n)); }

ToolOutput soft(std::string error, Json data) { return ToolOutput::failure("", std::move(error), std::move(data)); }

// The program the parser says it lacks ("LibreOffice is not installed", "Ghostscript is required … but is not
// installed"): the first word of that sentence, letters and digits only, as it goes into the error text.
std::optional<std::string> missing_program(std::string_view err) {
  const auto at = err.find(" is not installed");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t start = err.substr(0, at).find_last_of(":\n");
  start = start == std::string_view::npos ? 0 : start + 1;
  while (start < at && (err[start] == ' ' || err[start] == '\t')) ++start;
  std::string name;
  for (std::size_t i = start; i < at && name.size() < 40; ++i) {
    const unsigned char c = static_cast<unsigned char>(err[i]);
    if (!std::isalnum(c)) break;
    name.push_back(static_cast<char>(c));
  }
  if (name.empty()) return std::nullopt;
  return name;
}

// What the parser says went wrong, as the error text passes it on: the program it lacks, else the message of its
// first "Error: " line (escape sequences and other control characters taken out, at most 200 characters).
std::optional<std::string> parser_reason(std::string_view err) {
  if (auto lacking = missing_program(err)) return *lacking + " is not installed";
  constexpr std::string_view kLead = "Error: ";
  for (std::size_t start = 0; start < err.size();) {
    const auto nl = std::min(err.find('\n', start), err.size());
    const std::string line = text::trim(err.substr(start, nl - start));
    start = nl + 1;
    if (!line.starts_with(kLead)) continue;
    std::string plain;
    for (std::size_t i = kLead.size(); i < line.size(); ++i) {
      if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
        // A terminal's colour or cursor sequence: parameters up to the final letter.
        i += 2;
        while (i < line.size() && !(line[i] >= '@' && line[i] <= '~')) ++i;
        continue;
      }
      plain += line[i];
    }
    plain = text::trim(text::without_controls(plain));
    if (plain.empty()) continue;
    if (text::char_count(plain) > 200) plain = doc_first_chars(plain, 200) + "\u2026";
    return plain;
  }
  return std::nullopt;
}

bool is_office(const fs::path& p) {
  const std::string ext = doc_lower(platform::path_bytes(p.extension()));
  return ext == ".docx" || ext == ".xlsx" || ext == ".pptx";
}

// A file of the program's own (a parse in the cache).
std::expected<std::string, std::string> read_text(const fs::path& p) {
  auto bytes = platform::files::read_all(p);
  if (!bytes) return std::unexpected(io_error_text(bytes.error()));
  return text::utf8_lossy(*bytes);
}

// A name no other run shares: process, counter and time.
fs::path unique_partner(const fs::path& output) {
  static std::atomic<std::uint64_t> counter{0};
  const auto n = counter.fetch_add(1);
  const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
  return output.parent_path() /
         fmt::format(".{}.{}-{}-{:x}{}", output.stem().string(), platform::process::id(), n, t, output.extension().string());
}

// The stop of one parser run: kills the parser with everything it started, and keeps a parse that ends at that
// moment from taking its name in the cache.
struct RunStop {
  platform::child::Canceller canceller;
  std::mutex mu;
  bool stopped = false;
  void stop() {
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    canceller.cancel();
  }
};

// Stops an abandoned run: the waiting call's frame goes away with this guard when the call is dropped.
struct CancelOnDrop {
  std::shared_ptr<RunStop> run;
  bool done = false;
  ~CancelOnDrop() {
    if (!done) run->stop();
  }
};

// One parse of a file version with its options, shared by every call that asks for it while it runs. It goes on
// while one of them still waits for it; once the last has been cut off (its time limit, the user's stop), the
// parser is killed with what it started and nothing of the run is kept.
struct Flight {
  std::mutex mu;
  std::optional<std::expected<Parsed, LiteparseError>> result;
  std::vector<std::shared_ptr<kit::Notify>> waiters;
  int callers = 0;  // under the lock of flights()
  std::shared_ptr<kit::Notify> unwanted = kit::Notify::make();
  std::atomic<bool> dropped{false};  // set with `unwanted`, for the copy on the blocking pool
};

struct Flights {
  std::mutex mu;
  std::map<fs::path, std::shared_ptr<Flight>> running;  // by cache file
};

// Detached parses may finish after everything else has ended.
Flights& flights() {
  static auto* f = new Flights();
  return *f;
}

// A call that waits for a flight: leaving unanswered, the last of them stops it, and a later call starts afresh.
struct Caller {
  std::shared_ptr<Flight> flight;
  fs::path cache_file;
  bool answered = false;
  ~Caller() {
    {
      std::lock_guard lock(flights().mu);
      if (--flight->callers > 0 || answered) return;
      if (auto it = flights().running.find(cache_file); it != flights().running.end() && it->second == flight)
        flights().running.erase(it);
    }
    flight->dropped = true;
    flight->unwanted->notify();
  }
};

// The user's document as the parser gets it: copied from the file the gate opened into a file of the program's
// own beside the cache, so that the parser, which takes a path, never opens the user's path itself. The copy
// stops at the parser's limits of size and time and when the program ends, and goes with the returned guard.
std::expected<program_end::MadeFile, LiteparseError> snapshot(platform::files::File& source, const fs::path& dir,
                                                              std::string_view ext, const std::atomic<bool>& dropped) {
  static std::atomic<std::uint64_t> counter{0};
  program_end::MadeFile copy(dir / fmt::format(".source-{}-{}.{}", platform::process::id(), counter.fetch_add(1), ext));
  auto out = platform::files::open_owner_only(copy.path(), platform::files::Write::Exclusive);
  if (!out) return std::unexpected(LiteparseError::io("copy document: " + io_error_text(out.error())));
  constexpr std::size_t kChunk = 1 << 20;
  const auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  std::optional<LiteparseError> stopped;
  std::uintmax_t copied = 0;
  for (;;) {
    if (platform::child::runs_abandoned() || dropped) {
      stopped = LiteparseError::io("parser run abandoned");
      break;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (elapsed.count() >= static_cast<std::int64_t>(kParseLimitMs)) {
      stopped = LiteparseError::timeout(static_cast<std::uint64_t>(elapsed.count()));
      break;
    }
    auto chunk = source.read_up_to(kChunk);
    if (!chunk) {
      ec = chunk.error();
      break;
    }
    if (chunk->empty()) break;
    // The file grew past the limit after its size was checked.
    if ((copied += chunk->size()) > kDocumentLimitBytes) {
      stopped = LiteparseError::io(fmt::format("copy document: more than the {} limit of doc.parse", kDocumentLimitText));
      break;
    }
    if ((ec = out->write_all(*chunk))) break;
  }
  if (auto closed = out->close(); !ec) ec = closed;
  if (stopped) return std::unexpected(*stopped);
  if (ec) return std::unexpected(LiteparseError::io("copy document: " + io_error_text(ec)));
  return copy;
}

kit::Task<void> fly(std::shared_ptr<LiteparseRunner> runner, std::shared_ptr<Flight> flight, fs::path lit_path,
                    std::shared_ptr<platform::files::File> source, std::string ext, fs::path cache_file,
                    std::optional<std::string> pages, std::string format, bool ocr) {
  std::expected<Parsed, LiteparseError> ran = std::unexpected(LiteparseError::io("parser run abandoned"));
  try {
    auto copying = kit::blocking([source, flight, dir = cache_file.parent_path(), ext] {
      return snapshot(*source, dir, ext, flight->dropped);
    });
    auto input = co_await std::move(copying);
    source.reset();
    if (!input) {
      ran = std::unexpected(input.error());
    } else {
      // Nobody waiting any more cancels the run, which then kills the parser and keeps nothing of it.
      auto running = kit::unless_notified(
          runner->run(std::move(lit_path), input->path(), cache_file, std::move(pages), std::move(format), ocr),
          flight->unwanted);
      auto finished = co_await std::move(running);
      if (finished) ran = std::move(*finished);
      auto removing = kit::blocking([copy = std::move(*input)]() mutable { copy = program_end::MadeFile(); });
      co_await std::move(removing);
    }
  } catch (const std::exception& e) {
    ran = std::unexpected(LiteparseError::io(e.what()));
  }
  {
    std::lock_guard lock(flights().mu);
    if (auto it = flights().running.find(cache_file); it != flights().running.end() && it->second == flight)
      flights().running.erase(it);
  }
  std::lock_guard lock(flight->mu);
  flight->result = std::move(ran);
  for (auto& w : flight->waiters) w->notify();
  flight->waiters.clear();
}

// What the blocking part of a call found: an answer already (a refusal, a soft failure, a cached parse), or the
// parse it needs, with the document opened through the gate.
struct Prelude {
  std::optional<ToolResult> answer;
  std::optional<Parsed> hit;
  std::shared_ptr<platform::files::File> source;
  std::string ext;
  fs::path lit_path;
  fs::path cache_file;
  fs::path expanded;
};

Prelude prelude(const std::string& trimmed, const std::optional<std::string>& pages, const std::string& format) {
  Prelude out;
  auto answer = [&](ToolResult r) {
    out.answer = std::move(r);
    return std::move(out);
  };
  fs::path expanded;
  if (trimmed.size() >= 2 && trimmed[0] == '~' && (trimmed[1] == '/' || trimmed[1] == '\\')) {
    const auto profile = platform::profile_from_environment();
    if (!profile) return answer(std::unexpected(ToolError::internal("home dir not set")));
    expanded = *profile / files::model_path(trimmed.substr(2));
  } else {
    expanded = platform::utf8_path(trimmed);
  }
  const std::string shown = path_text(expanded);
  out.expanded = expanded;
  if (!platform::profile_from_environment()) return answer(std::unexpected(ToolError::internal("home dir not set")));

  // The file tools' gate: the folder check on the resolved form, ".." and links included, then the document
  // opened relative to the checked folder.
  auto target = files::admit_path(trimmed.starts_with('~') ? shown : trimmed);
  if (!target) {
    if (files::refused_as_private(target.error()))
      return answer(std::unexpected(ToolError::bad_params("that path is Ostrel's private config and can't be parsed")));
    // The gate's other refusals (a path too long, a name Windows reads as another) keep their own reason.
    if (!target.error().message().starts_with("path is outside your user folders"))
      return answer(std::unexpected(target.error()));
    return answer(std::unexpected(ToolError::bad_params(
        fmt::format("path is outside your user folders, which Ostrel won't read: {}", shown))));
  }
  auto opened = files::open_checked(*target);
  if (!opened && opened.error() == std::errc::no_such_file_or_directory)
    return answer(soft(fmt::format("file not found: {}", shown), Json{{"failure_kind", "FileNotFound"}, {"path", shown}}));

  const std::string name = platform::path_bytes(expanded.filename());
  const auto dot = name.rfind('.');
  const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
  const std::string lower = doc_lower(ext);
  bool supported = text::is_valid_utf8(ext) && !ext.empty();
  if (supported) supported = std::ranges::any_of(kSupported, [&](const char* s) { return lower == s; });
  if (!supported) {
    Json list = Json::array();
    for (auto s : kSupported) list.push_back(s);
    const std::string ext_text = text::utf8_lossy(ext);
    return answer(soft(fmt::format("unsupported extension: .{}", ext_text),
                       Json{{"failure_kind", "UnsupportedExtension"}, {"ext", ext_text}, {"supported", std::move(list)}}));
  }
  if (!opened) {
    if (auto refused = files::kind_refusal("doc.parse", files::file_name_text(expanded), opened.error()))
      return answer(std::unexpected(*refused));
    return answer(std::unexpected(ToolError::external("doc.parse: " + io_error_text(opened.error()))));
  }
  // A document the parser cannot take is never copied: a sparse file of gigabytes would become a real copy.
  if (auto size = opened->size(); size && *size > kDocumentLimitBytes)
    return answer(soft(fmt::format("{} is {} bytes, above the {} limit of doc.parse", files::file_name_text(expanded),
                                   *size, kDocumentLimitText),
                       Json{{"failure_kind", "TooLarge"}, {"size_bytes", *size}, {"limit_bytes", kDocumentLimitBytes}}));

  const auto status = liteparse_install::current_status();
  if (std::holds_alternative<liteparse_install::Installing>(status))
    return answer(soft("liteparse is still installing \u2014 try again in a moment",
                       Json{{"failure_kind", "LiteparseNotReady"}, {"reason", "installing"}}));
  if (const auto* failed = std::get_if<liteparse_install::Failed>(&status)) {
    const std::string kind = liteparse_install::reason_kind(failed->reason);
    return answer(soft(fmt::format("liteparse install not ready: {}", kind),
                       Json{{"failure_kind", "LiteparseNotReady"},
                            {"reason", kind},
                            {"details", liteparse_install::reason_json(failed->reason)}}));
  }
  out.lit_path = std::get<liteparse_install::Installed>(status).lit_path;

  const std::string key = cache_key(expanded, file_mtime_nanos(expanded), pages, format);
  auto dir = parsed_cache_dir();
  if (!dir) return answer(std::unexpected(dir.error()));
  if (auto made = platform::files::create_private_folders(*dir))
    return answer(std::unexpected(ToolError::external("create cache dir: " + io_error_text(made))));
  out.cache_file = *dir / (key + (format == "text" ? ".txt" : ".json"));
  std::error_code ec;
  if (fs::exists(out.cache_file, ec)) {
    auto text = read_text(out.cache_file);
    if (!text) return answer(std::unexpected(ToolError::external("read cache: " + text.error())));
    out.hit = Parsed{format == "text" ? count_pages(*text) : 0, std::move(*text)};
    return out;
  }
  out.source = std::make_shared<platform::files::File>(std::move(*opened));
  out.ext = lower;
  return out;
}

// Lines that tell what went wrong, as the parser words them.
bool reports_failure(std::string_view line) {
  const std::string lower = doc_lower(std::string(line));
  for (std::string_view w : {"error", "not installed", "not found", "missing", "failed"})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

std::expected<void, LiteparseError> write_ocr_config(const fs::path& path, const fs::path& data) {
  auto out = platform::files::open_owner_only(path, platform::files::Write::Exclusive);
  if (!out) return std::unexpected(LiteparseError::io("write parser settings: " + io_error_text(out.error())));
  const std::string text = Json{{"tessdataPath", text::utf8_lossy(platform::path_bytes(data))}}.dump();
  std::error_code ec = out->write_all(text);
  if (auto closed = out->close(); !ec) ec = closed;
  if (ec) return std::unexpected(LiteparseError::io("write parser settings: " + io_error_text(ec)));
  return {};
}

}  // namespace

std::optional<fs::path> ocr_data_folder() {
  if (const char* set = std::getenv("TESSDATA_PREFIX"); set && *set) return std::nullopt;
  // Debian's tesseract-ocr-eng, by the engine's major version.
  for (const char* dir : {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata"}) {
    std::error_code ec;
    if (fs::is_regular_file(fs::path(dir) / "eng.traineddata", ec)) return fs::path(dir);
  }
  return std::nullopt;
}

std::string error_tail(std::string_view err, std::size_t limit) {
  if (text::char_count(err) <= limit) return std::string(err);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= err.size();) {
    const auto nl = err.find('\n', start);
    lines.push_back(err.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::vector<std::string> kept(lines.size());
  std::vector<bool> chosen(lines.size(), false);
  std::size_t used = 0;
  // False when the line does not fit whole: a reporting line then keeps its head, another its end.
  auto take = [&](std::size_t i, bool head) {
    const std::size_t sep = used == 0 ? 0 : 1;
    if (used + sep >= limit) return false;
    const std::size_t room = limit - used - sep;
    const std::size_t n = text::char_count(lines[i]);
    kept[i] = n <= room ? std::string(lines[i]) : head ? doc_first_chars(lines[i], room) : doc_last_chars(lines[i], room);
    chosen[i] = true;
    used += sep + text::char_count(kept[i]);
    return n <= room;
  };
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (reports_failure(lines[i])) take(i, true);
  if (used == 0) return doc_last_chars(err, limit);
  // The end of the output, without a gap of its own.
  for (std::size_t i = lines.size(); i-- > 0;)
    if (!chosen[i] && !take(i, false)) break;
  std::string out;
  bool first = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!chosen[i]) continue;
    if (!first) out += '\n';
    out += kept[i];
    first = false;
  }
  return out;
}

std::expected<std::vector<std::string>, LiteparseError> ProductionRunner::command(
    const fs::path& lit_path, const fs::path& input, const fs::path& output, const std::optional<std::string>& pages,
    const std::string& format, bool ocr, const std::optional<fs::path>& config) {
  std::vector<std::string> argv;
  const std::string ext = doc_lower(lit_path.extension().string());
  bool chosen = false;
  if ((ext == ".cmd" || ext == ".ps1") && lit_path.has_parent_path()) {
    const fs::path script =
        lit_path.parent_path() / "node_modules" / "@llamaindex" / "liteparse" / "dist" / "src" / "index.js";
    std::error_code ec;
    if (fs::exists(script, ec)) {
      auto node = platform::child::find_program("node", platform::child::startup_search_path());
      if (!node) return std::unexpected(LiteparseError::io("node not on PATH: program not found"));
      argv = {node->string(), script.string()};
      chosen = true;
    }
  }
  if (!chosen) argv = {lit_path.string()};
  for (auto a : {"parse"}) argv.emplace_back(a);
  argv.push_back(input.string());
  argv.insert(argv.end(), {"--format", format, "-o", output.string()});
  if (pages) argv.insert(argv.end(), {"--target-pages", *pages});
  if (config) argv.insert(argv.end(), {"--config", config->string()});
  // The installed parser recognises text by default and takes only the switch that turns it off.
  if (!ocr) argv.emplace_back("--no-ocr");
  return argv;
}

kit::Task<std::expected<Parsed, LiteparseError>> ProductionRunner::run(fs::path lit_path, fs::path input,
                                                                       fs::path output,
                                                                       std::optional<std::string> pages,
                                                                       std::string format, bool ocr) {
  const fs::path partner = unique_partner(output);
  // Recognition reads the system's language data when there is some, instead of fetching it.
  std::optional<fs::path> config;
  if (ocr && ocr_data_folder()) config = fs::path(partner).replace_extension(".ocr.json");
  auto argv = command(lit_path, input, partner, pages, format, ocr, config);
  if (!argv) co_return std::unexpected(argv.error());
  CancelOnDrop guard{std::make_shared<RunStop>()};
  auto job = kit::blocking([argv = std::move(*argv), partner, output, format, config,
                            stop = guard.run]() -> std::expected<Parsed, LiteparseError> {
    // What the run makes beside the cache goes with it, and with any end of the program.
    program_end::MadeFile made(partner);
    program_end::MadeFile settings;
    if (config) {
      auto data = ocr_data_folder();
      if (!data) return std::unexpected(LiteparseError::io("write parser settings: the language data went away"));
      settings = program_end::MadeFile(*config);
      if (auto written = write_ocr_config(*config, *data); !written) return std::unexpected(written.error());
    }
    platform::child::Request req;
    req.program = argv.front();
    req.args.assign(argv.begin() + 1, argv.end());
    req.limit = std::chrono::milliseconds(kParseLimitMs);
    req.kill_on_stop = true;
    auto ran = platform::child::run(req, &stop->canceller);
    if (!ran) {
      if (ran.error().kind == platform::child::RunError::Kind::TimedOut)
        return std::unexpected(LiteparseError::timeout(ran.error().elapsed_ms));
      if (ran.error().kind == platform::child::RunError::Kind::Cancelled)
        return std::unexpected(LiteparseError::io("parser run abandoned"));
      return std::unexpected(LiteparseError::io(ran.error().text));
    }
    if (ran->code != 0)
      return std::unexpected(LiteparseError::exit(ran->code, error_tail(text::utf8_lossy(ran->err), kDocTailChars)));
    auto text = read_text(partner);
    if (!text) return std::unexpected(LiteparseError::io("read cache: " + text.error()));
    if (text->empty()) return std::unexpected(LiteparseError::empty());
    // The parser made the file with the usual rights; the entry is its owner's alone before it takes its name, so
    // that a run whose caller has gone leaves none open to others either.
    std::error_code ec;
    fs::permissions(partner, fs::perms::owner_read | fs::perms::owner_write, ec);
    // A run stopped by now is one nobody waits for: its text does not become an entry.
    std::lock_guard lock(stop->mu);
    if (stop->stopped) return std::unexpected(LiteparseError::io("parser run abandoned"));
    if (!ec) fs::rename(partner, output, ec);
    if (ec) return std::unexpected(LiteparseError::io("read cache: " + io_error_text(ec)));
    made.keep();
    return Parsed{format == "text" ? count_pages(*text) : 0u, std::move(*text)};
  });
  auto result = co_await std::move(job);
  guard.done = true;
  co_return result;
}

std::expected<fs::path, ToolError> parsed_cache_dir() {
  if (const char* dir = std::getenv("OSTREL_CACHE_DIR")) return platform::utf8_path(dir) / "parsed";
  const auto profile = platform::profile_from_environment();
  if (!profile) return std::unexpected(ToolError::internal("home dir not set"));
  return *profile / ".ostrel" / "cache" / "parsed";
}

unsigned __int128 file_mtime_nanos(const fs::path& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return 0;
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::file_clock::to_sys(t).time_since_epoch());
  return since.count() < 0 ? 0 : static_cast<unsigned __int128>(since.count());
}

std::string cache_key(const fs::path& path, unsigned __int128 mtime_nanos, const std::optional<std::string>& pages,
                      std::string_view format) {
  std::string bytes = text::utf8_lossy(platform::path_bytes(path));
  bytes += ':';
  for (int i = 0; i < 16; ++i) bytes += static_cast<char>(static_cast<unsigned char>(mtime_nanos >> (8 * i)));
  bytes += ':';
  if (pages) bytes += *pages;
  bytes += ':';
  bytes += format;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::uint32_t count_pages(std::string_view text) {
  std::uint32_t pages = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.starts_with("Page ")) ++pages;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return pages;
}

boost::asio::awaitable<ToolResult> DocParseTool::call(const Json& params, tools::ToolContext&) {
  if (!params.is_object() || !params.contains("path") || !params["path"].is_string())
    co_return std::unexpected(ToolError::bad_params("doc.parse requires `path`"));
  std::optional<std::string> pages;
  if (auto it = params.find("pages"); it != params.end() && it->is_string()) pages = it->get<std::string>();
  std::string format = "text";
  if (auto it = params.find("format"); it != params.end() && it->is_string()) format = it->get<std::string>();
  bool ocr = false;
  if (auto it = params.find("ocr"); it != params.end() && it->is_boolean()) ocr = it->get<bool>();
  if (format != "text" && format != "json")
    co_return std::unexpected(
        ToolError::bad_params(fmt::format("unknown format {} (expected \"text\" or \"json\")", format)));

  const std::string trimmed = text::trim(params["path"].get_ref<const std::string&>());
  if (trimmed.empty()) co_return std::unexpected(ToolError::bad_params("path is required"));
  // The checks, the open and the cache all block: they run on the blocking pool, never on this worker.
  Prelude found;
  auto preparing = kit::blocking([trimmed, pages, format] { return prelude(trimmed, pages, format); });
  try {
    found = co_await std::move(preparing);
  } catch (const std::exception& e) {
    co_return std::unexpected(ToolError::internal(fmt::format("doc.parse join: {}", e.what())));
  }
  if (found.answer) co_return std::move(*found.answer);
  const fs::path& expanded = found.expanded;
  const std::string shown = path_text(expanded);
  const fs::path cache_file = found.cache_file;

  Parsed parsed;
  const bool hit = found.hit.has_value();
  if (hit) {
    parsed = std::move(*found.hit);
  } else {
    std::shared_ptr<Flight> flight;
    bool first = false;
    {
      std::lock_guard lock(flights().mu);
      auto& slot = flights().running[cache_file];
      if (!slot) {
        slot = std::make_shared<Flight>();
        first = true;
      }
      flight = slot;
      ++flight->callers;
    }
    Caller caller{flight, cache_file};
    auto landed = kit::Notify::make();
    {
      std::lock_guard lock(flight->mu);
      if (flight->result) {
        landed->notify();
      } else {
        flight->waiters.push_back(landed);
      }
    }
    if (first)
      kit::spawn(fly(runner_, flight, found.lit_path, found.source, found.ext, cache_file, pages, format, ocr));
    found.source.reset();
    // Cut off here, the call stops the parse unless another call still waits for it.
    if (!co_await landed->wait()) co_return std::unexpected(ToolError::cancelled());
    caller.answered = true;
    std::expected<Parsed, LiteparseError> ran = [&] {
      std::lock_guard lock(flight->mu);
      return *flight->result;
    }();
    if (!ran) {
      const auto& e = ran.error();
      switch (e.kind) {
        case LiteparseError::Kind::Io:
          co_return std::unexpected(ToolError::external("lit io: " + e.message));
        case LiteparseError::Kind::Empty:
          // Without recognition a picture or a scanned page gives no text at all; an office document may be
          // empty as well.
          if (!ocr && is_office(expanded))
            co_return soft(fmt::format("{} holds no text (an empty document, or only pictures); call doc.parse "
                                       "again with \"ocr\": true to read text in pictures",
                                       files::file_name_text(expanded)),
                           Json{{"failure_kind", "NoTextLayer"}});
          if (!ocr)
            co_return soft(fmt::format("{} has no text layer (a picture or a scanned page); call doc.parse again "
                                       "with \"ocr\": true to read the text in it",
                                       files::file_name_text(expanded)),
                           Json{{"failure_kind", "NoTextLayer"}});
          co_return soft(fmt::format("no text found in {}, not even by OCR", files::file_name_text(expanded)),
                         Json{{"failure_kind", "NoText"}});
        case LiteparseError::Kind::Timeout:
          co_return soft(fmt::format("liteparse timed out after {}ms", e.elapsed_ms),
                         Json{{"failure_kind", "Timeout"}, {"elapsed_ms", e.elapsed_ms}, {"limit_ms", kParseLimitMs}});
        case LiteparseError::Kind::ExitNonZero:
          co_return soft(parser_reason(e.stderr_tail)
                             ? fmt::format("liteparse failed (exit {}): {}", e.exit_code, *parser_reason(e.stderr_tail))
                             : fmt::format("liteparse failed (exit {})", e.exit_code),
                         Json{{"failure_kind", "LiteparseExitNonZero"},
                              {"exit_code", e.exit_code},
                              {"stderr_tail", e.stderr_tail}});
      }
    }
    parsed = std::move(*ran);
  }

  const std::size_t chars = text::char_count(parsed.text);
  Json data{{"page_count", parsed.page_count}, {"char_count", chars}, {"cache_path", path_text(cache_file)},
            {"format", format}};
  if (chars <= kWholeTextChars) {
    data["text"] = parsed.text;
  } else {
    data["preview"] = doc_first_chars(parsed.text, kPreviewChars);
    data["hint"] = "Content truncated. Call doc.parse again with `pages` to read specific pages.";
  }
  if (hit) data["cache_hit"] = true;
  doc_log()->debug("doc.parse ok: {} ({} chars, {} pages, cache_hit={})", shown, chars, parsed.page_count, hit);
  co_return ToolOutput::success(fmt::format("Parsed {}.", files::file_name_text(expanded)), std::move(data));
}

boost::asio::awaitable<Verification> DocParseTool::verify(const Json&, tools::ToolContext&, const ToolOutput& output) {
  if (!output.data.is_object() || !output.data.contains("cache_path") || !output.data["cache_path"].is_string())
    co_return Verification::not_checked();
  std::error_code ec;
  const auto size = fs::file_size(platform::utf8_path(output.data["cache_path"].get<std::string>()), ec);
  if (ec) co_return Verification::failed("cache file missing: " + io_error_text(ec));
  if (size == 0) co_return Verification::failed("cache file is empty");
  co_return Verification::passed();
}

int calls_waiting_for_tests(const fs::path& cache_file) {
  std::lock_guard lock(flights().mu);
  auto it = flights().running.find(cache_file);
  return it == flights().running.end() ? 0 : it->second->callers;
}

std::shared_ptr<tools::Tool> make_doc_parse(tools::ToolSpec spec) {
  return std::make_shared<DocParseTool>(std::move(spec), std::make_shared<ProductionRunner>());
}

}  // namespace ostrel::actuator::doc
