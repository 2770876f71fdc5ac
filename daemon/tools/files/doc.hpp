#pragma once
// doc.parse: documents and images in the user's folders read as text through the outside parser, with every
// parse kept in a cache per file version and options.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/kit/async.hpp"
#include "core/tools/tool.hpp"

namespace ostrel::actuator::doc {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kParseLimitMs = 60000;
// The largest document the parser is given: it reads the whole file into memory.
inline constexpr std::uintmax_t kDocumentLimitBytes = std::uintmax_t{1} << 30;
inline constexpr const char* kDocumentLimitText = "1 GiB";
inline constexpr std::size_t kWholeTextChars = 12000;
inline constexpr std::size_t kPreviewChars = 1500;

struct LiteparseError {
  enum class Kind { Io, Timeout, ExitNonZero, Empty };
  Kind kind = Kind::Io;
  std::string message;          // Io
  std::uint64_t elapsed_ms = 0;  // Timeout
  std::int32_t exit_code = 0;    // ExitNonZero
  std::string stderr_tail;       // ExitNonZero

  static LiteparseError io(std::string m) { return {Kind::Io, std::move(m), 0, 0, {}}; }
  static LiteparseError timeout(std::uint64_t ms) { return {Kind::Timeout, {}, ms, 0, {}}; }
  static LiteparseError exit(std::int32_t code, std::string tail) { return {Kind::ExitNonZero, {}, 0, code, std::move(tail)}; }
  // A clean exit that wrote no text.
  static LiteparseError empty() { return {Kind::Empty, {}, 0, 0, {}}; }
};

struct Parsed {
  std::uint32_t page_count = 0;
  std::string text;
};

// Runs the outside parser once; the result lands in `output`, readable and writable by its owner only.
class LiteparseRunner {
 public:
  virtual ~LiteparseRunner() = default;
  virtual kit::Task<std::expected<Parsed, LiteparseError>> run(fs::path lit_path, fs::path input, fs::path output,
                                                               std::optional<std::string> pages, std::string format,
                                                               bool ocr) = 0;
};

// The `lit` command. Its output goes to a unique file beside `output` that replaces `output` only after a clean
// exit with something written, so a failed, timed-out or abandoned run never leaves an entry behind; a run past
// its limit or abandoned by its caller is killed with everything it started.
class ProductionRunner : public LiteparseRunner {
 public:
  kit::Task<std::expected<Parsed, LiteparseError>> run(fs::path lit_path, fs::path input, fs::path output,
                                                       std::optional<std::string> pages, std::string format,
                                                       bool ocr) override;
  // The program and its arguments for a run (a .cmd or .ps1 shim with the package's script beside it runs
  // node directly), with `config` as the parser's settings file when given. Io when node is needed and not on
  // the search path.
  static std::expected<std::vector<std::string>, LiteparseError> command(
      const fs::path& lit_path, const fs::path& input, const fs::path& output, const std::optional<std::string>& pages,
      const std::string& format, bool ocr, const std::optional<fs::path>& config = std::nullopt);
};

// The folder of the system's English text-recognition data (eng.traineddata) for the parser's OCR, which would
// otherwise fetch it from the net: none when TESSDATA_PREFIX names one already (the parser reads it itself) or
// when no system folder holds the data.
std::optional<fs::path> ocr_data_folder();

// At most `limit` characters of a child's error output that keep what went wrong: the lines that report an
// error or a missing program (the head of one too long), then the end of the output as far as it still fits, in
// their order; the plain end when no line reports anything.
std::string error_tail(std::string_view err, std::size_t limit);

// OSTREL_CACHE_DIR/parsed, else USERPROFILE/.ostrel/cache/parsed; Internal "home dir not set" without either.
std::expected<fs::path, tools::ToolError> parsed_cache_dir();
// The last-write time in nanoseconds since 1970 (0 when unreadable or earlier).
unsigned __int128 file_mtime_nanos(const fs::path& path);
std::string cache_key(const fs::path& path, unsigned __int128 mtime_nanos, const std::optional<std::string>& pages,
                      std::string_view format);
// Lines that begin with "Page ".
std::uint32_t count_pages(std::string_view text);

// A call for the same file version and options while one runs waits for that run instead of starting another. A
// parse whose callers were all cut off (their time limit, the user's stop) is stopped with them: the parser and
// what it started are killed and nothing of the run lands in the cache.
class DocParseTool : public tools::Tool {
 public:
  DocParseTool(tools::ToolSpec spec, std::shared_ptr<LiteparseRunner> runner)
      : Tool(std::move(spec)), runner_(std::move(runner)) {}
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
  boost::asio::awaitable<tools::Verification> verify(const tools::Json& params, tools::ToolContext& ctx,
                                                     const tools::ToolOutput& output) override;
  std::optional<std::uint64_t> timeout_ms() const override { return 65000; }

 private:
  std::shared_ptr<LiteparseRunner> runner_;
};

// Tests only: how many calls wait for the parse that writes `cache_file` now.
int calls_waiting_for_tests(const fs::path& cache_file);

// The catalogue's maker: the declaration with the production runner.
std::shared_ptr<tools::Tool> make_doc_parse(tools::ToolSpec spec);

}  // namespace ostrel::actuator::doc
