#include "daemon/tools/files/file_grep.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/kit/runtime.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/utf8_path.hpp"
#include "daemon/tools/files/path_gate.hpp"
#include "daemon/tools/desktop_text.hpp"

namespace ostrel::actuator::file_grep {
namespace {

namespace fs = std::filesystem;
using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::ToolResult;

constexpr std::size_t kGrepBinaryProbe = 512;
constexpr std::size_t kGrepSnippetChars = 80;

std::shared_ptr<spdlog::logger> grep_log() { return log::get("ostrel::actuator::file_grep"); }

char grep_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string grep_snippet(std::string_view line) {
  std::string t = text::trim(line);
  const auto head = text::char_prefix(t, kGrepSnippetChars);
  if (head.size() < t.size()) return std::string(head) + "\u2026";
  return t;
}

bool grep_has_extension(const fs::path& name, const std::vector<std::string>& filter) {
  const std::string n = platform::path_bytes(name);
  const auto dot = n.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = n.substr(dot + 1);
  for (auto& c : ext) c = grep_lower(c);
  for (const auto& f : filter)
    if (f == ext) return true;
  return false;
}

// How common a byte is in source code and prose, letters of both cases together: the scan looks first for the
// needle's two least common bytes, so that few places call for the whole comparison.
int grep_byte_weight(unsigned char c) {
  static constexpr std::string_view kLetters = "etaoinsrhldcumfpgwybvkxjqz";
  if (c == ' ') return 255;
  if (c >= 'a' && c <= 'z') return 230 - 8 * static_cast<int>(kLetters.find(static_cast<char>(c)));
  if (c >= '0' && c <= '9') return 90;
  if (c == '\t' || c == '_' || c == '(' || c == ')' || c == ',' || c == ';' || c == '*' || c == '/' || c == '.' ||
      c == '-' || c == '=' || c == ':' || c == '<' || c == '>' || c == '"' || c == '#' || c == '&' || c == '{' ||
      c == '}')
    return 80;
  if (c >= 0x80) return 40;
  if (c < 0x20) return 0;
  return 30;
}

// The needle, ASCII letters lower-cased, and how to find it in bytes as they are: a letter matches either case,
// every other byte only itself. Candidates are the places where the two rarest needle bytes stand; only there is
// the whole needle compared.
class GrepFinder {
 public:
  explicit GrepFinder(std::string needle) : needle_(std::move(needle)), folds_(needle_.size(), '\0') {
    for (std::size_t i = 0; i < needle_.size(); ++i) {
      const char c = needle_[i];
      if (c >= 'a' && c <= 'z') folds_[i] = 0x20;
    }
    auto weight = [&](std::size_t i) { return grep_byte_weight(static_cast<unsigned char>(needle_[i])); };
    for (std::size_t i = 1; i < needle_.size(); ++i)
      if (weight(i) < weight(first_)) first_ = i;
    second_ = first_;
    for (std::size_t i = 0; i < needle_.size(); ++i) {
      if (i == first_) continue;
      if (second_ == first_) {
        second_ = i;
        continue;
      }
      // A second byte equal to the first tells few places apart.
      const bool differs = needle_[i] != needle_[first_], did = needle_[second_] != needle_[first_];
      if (differs > did || (differs == did && weight(i) < weight(second_))) second_ = i;
    }
  }

  const std::string& needle() const { return needle_; }

  // The first place at or after `from` where the needle stands; npos when none.
  std::size_t find(const char* text, std::size_t size, std::size_t from) const {
    const std::size_t m = needle_.size();
    if (m == 0 || size < m || from > size - m) return std::string_view::npos;
    const std::size_t last = size - m;  // the last place the needle may start
    std::size_t i = from;
#if defined(__x86_64__)
    const std::size_t found = grep_has_avx2() ? find_avx2(text, last, i) : find_sse2(text, last, i);
    if (found != kMore) return found;
#endif
    const auto b1 = static_cast<unsigned char>(needle_[first_]), f1 = static_cast<unsigned char>(folds_[first_]);
    const auto b2 = static_cast<unsigned char>(needle_[second_]), f2 = static_cast<unsigned char>(folds_[second_]);
    for (; i <= last; ++i) {
      if ((static_cast<unsigned char>(text[i + first_]) | f1) != b1) continue;
      if ((static_cast<unsigned char>(text[i + second_]) | f2) != b2) continue;
      if (matches_at(text + i)) return i;
    }
    return std::string_view::npos;
  }

 private:
  // What a vector scan answers when the whole blocks it looked at hold no match; `i` is then where they end.
  static constexpr std::size_t kMore = std::string_view::npos;

  static bool grep_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
  }

  bool matches_at(const char* at) const {
    for (std::size_t k = 0; k < needle_.size(); ++k)
      if ((at[k] | folds_[k]) != needle_[k]) return false;
    return true;
  }

#if defined(__x86_64__)
  // Looks at the whole blocks of 16 places from `i`; loads stay inside the text, since a place at most `last`
  // plus a needle offset is below its size.
  std::size_t find_sse2(const char* text, std::size_t last, std::size_t& i) const {
    const __m128i b1 = _mm_set1_epi8(needle_[first_]), f1 = _mm_set1_epi8(folds_[first_]);
    const __m128i b2 = _mm_set1_epi8(needle_[second_]), f2 = _mm_set1_epi8(folds_[second_]);
    for (; i + 16 <= last + 1; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + first_));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + second_));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(x, f1), b1), _mm_cmpeq_epi8(_mm_or_si128(y, f2), b2))));
      while (mask != 0) {
        const auto j = static_cast<std::size_t>(__builtin_ctz(mask));
        if (matches_at(text + i + j)) return i + j;
        mask &= mask - 1;
      }
    }
    return kMore;
  }

  __attribute__((target("avx2"))) std::size_t find_avx2(const char* text, std::size_t last, std::size_t& i) const {
    const __m256i b1 = _mm256_set1_epi8(needle_[first_]), f1 = _mm256_set1_epi8(folds_[first_]);
    const __m256i b2 = _mm256_set1_epi8(needle_[second_]), f2 = _mm256_set1_epi8(folds_[second_]);
    for (; i + 32 <= last + 1; i += 32) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + first_));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + second_));
      auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(
          _mm256_cmpeq_epi8(_mm256_or_si256(x, f1), b1), _mm256_cmpeq_epi8(_mm256_or_si256(y, f2), b2))));
      while (mask != 0) {
        const auto j = static_cast<std::size_t>(__builtin_ctz(mask));
        if (matches_at(text + i + j)) return i + j;
        mask &= mask - 1;
      }
    }
    return kMore;
  }
#endif

  std::string needle_;
  std::string folds_;  // 0x20 where the needle holds a letter: OR-ing it in lower-cases the text's byte
  std::size_t first_ = 0, second_ = 0;
};

// The file's matching lines, at most `room` of them, in line order. The bytes are searched as they are; only a
// reported line is decoded, with invalid UTF-8 as U+FFFD (a needle of valid UTF-8 matches the bytes wherever it
// matches their decoded text, unless it holds U+FFFD itself: then the whole text is decoded first).
void grep_text(std::string_view bytes, const GrepFinder& finder, const std::string& path, std::size_t room,
               std::vector<Hit>& out, std::string& converted) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  if (finder.needle().find(kReplacement) != std::string::npos && !text::is_valid_utf8(bytes)) {
    converted = text::utf8_lossy(bytes);
    bytes = converted;
  }
  const char* base = bytes.data();
  const std::size_t size = bytes.size();
  const std::size_t m = finder.needle().size();
  std::size_t from = 0;          // where the search goes on
  std::size_t counted_to = 0;    // line feeds before this offset are in `line_no`
  std::uint32_t line_no = 1;
  std::size_t taken = 0;
  while (taken < room && from < size) {
    const std::size_t pos = finder.find(base, size, from);
    if (pos == std::string_view::npos) break;
    const std::size_t prev_nl = pos == 0 ? std::string_view::npos : std::string_view(base, pos).rfind('\n');
    const std::size_t start = prev_nl == std::string_view::npos ? 0 : prev_nl + 1;
    const void* next_nl = ::memchr(base + pos, '\n', size - pos);
    std::size_t end = next_nl ? static_cast<std::size_t>(static_cast<const char*>(next_nl) - base) : size;
    const std::size_t after = next_nl ? end + 1 : size;
    if (end > start && base[end - 1] == '\r') --end;
    // A match that runs into the line's end (a needle holding a carriage return) is not inside the line.
    if (pos + m <= end) {
      for (std::size_t i = counted_to; i < start; ++line_no) {
        const void* nl = ::memchr(base + i, '\n', start - i);
        if (nl == nullptr) break;
        i = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
      }
      counted_to = start;
      const std::string_view line = bytes.substr(start, end - start);
      const std::string decoded = text::is_valid_utf8(line) ? std::string(line) : text::utf8_lossy(line);
      out.push_back(Hit{path, line_no, grep_snippet(decoded)});
      ++taken;
    }
    from = after;
  }
}

using platform::files::Folder;

// One file the walk found, and what reading it gave.
struct GrepJob {
  std::shared_ptr<const Folder> dir;
  fs::path name;
  fs::path path;
  std::vector<Hit> hits;
  std::string failure;  // the read error's text; empty when the file was read
};

// One step of the walk, in walk order: a file to read, or a skip to note (noted only if the walk, read one file
// after another, would have come that far).
struct GrepStep {
  std::size_t job = 0;
  std::string note;  // not empty: a DEBUG event instead of a file
};

// The files of one search, read by the calling thread and the helpers it asks of the blocking pool. Helpers
// take files in walk order under the lock; a helper that starts after the search has ended finds nothing to do.
struct GrepBatch {
  GrepBatch(std::vector<GrepJob> j, const GrepFinder& f, const StopCheck* s)
      : jobs(std::move(j)), finder(f), stop_check(s), done(jobs.size(), false) {}

  std::vector<GrepJob> jobs;
  const GrepFinder finder;
  std::mutex mu;
  std::condition_variable idle;
  const StopCheck* stop_check;  // only asked under `mu` while `over` is false, when the caller still holds it
  bool over = false;            // no file is taken any more
  bool cut = false;             // the stop check answered true
  std::size_t next = 0;         // the next file to take
  std::size_t busy = 0;         // files being read now
  std::vector<bool> done;
  std::size_t frontier = 0;     // files before it are done
  std::size_t hits_to_frontier = 0;

  // The next file to read, if the search goes on.
  std::optional<std::size_t> take() {
    std::lock_guard lock(mu);
    if (!over && stop_check && *stop_check && (*stop_check)()) over = cut = true;
    if (over || next == jobs.size()) return std::nullopt;
    ++busy;
    return next++;
  }

  void finish(std::size_t i) {
    std::lock_guard lock(mu);
    done[i] = true;
    --busy;
    // Once the files read in walk order hold enough hits, the files after them are not needed.
    for (; frontier < jobs.size() && done[frontier]; ++frontier) hits_to_frontier += jobs[frontier].hits.size();
    if (hits_to_frontier >= kHitsCap) over = true;
    if (busy == 0) idle.notify_all();
  }

  // Reads files until none is left to take.
  void work() {
    std::string bytes, converted;
    while (auto i = take()) {
      try {
        read(jobs[*i], bytes, converted);
      } catch (const std::exception& e) {
        // Out of memory, say: the file counts as one that could not be read.
        jobs[*i].hits.clear();
        jobs[*i].failure = e.what();
      }
      finish(*i);
    }
  }

  void read(GrepJob& job, std::string& bytes, std::string& converted) const {
    auto file = job.dir->open_read(job.name);
    if (!file) {
      job.failure = io_error_text(file.error());
      return;
    }
    if (auto ec = file->read_all_into(bytes)) {
      job.failure = io_error_text(ec);
      return;
    }
    const std::size_t probe = std::min(bytes.size(), kGrepBinaryProbe);
    if (std::memchr(bytes.data(), '\0', probe) != nullptr) return;
    grep_text(bytes, finder, path_text(job.path), kHitsCap, job.hits, converted);
  }

  // Ends the search: no file is taken any more, and the files being read are waited for.
  void close() {
    std::unique_lock lock(mu);
    over = true;
    idle.wait(lock, [&] { return busy == 0; });
  }
};

// The calling thread and at most this many helpers read files.
constexpr std::size_t kGrepHelpers = 3;

}  // namespace

std::optional<std::string> normalize_extension(std::string_view raw) {
  const auto first = raw.find_first_not_of('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string out(raw.substr(first));
  for (auto& c : out) c = grep_lower(c);
  return out;
}

SearchResult search(const fs::path& root, const std::string& needle,
                    const std::optional<std::vector<std::string>>& filter, const StopCheck& stopped) {
  using platform::files::Kind;
  SearchResult result;
  const auto stop_now = [&] { return stopped && stopped(); };
  // Every folder is entered through its parent's handle without following a link, so a folder swapped for a
  // link while the walk runs leads nowhere.
  auto opened = Folder::open(root);
  if (!opened) {
    if (opened.error() == std::errc::no_such_file_or_directory)
      grep_log()->debug("root does not exist: {}", path_text(root));
    else
      grep_log()->debug("skip dir (read_dir err): {} ({})", path_text(root), io_error_text(opened.error()));
    return result;
  }

  // The walk first: it lists folders and sizes only, and stops where reading would stop at the latest, at the
  // file cap. Its skips are noted later, in walk order, as far as the reading goes.
  struct Pending {
    std::shared_ptr<const Folder> parent;  // none for the root, which is open already
    fs::path name;
    fs::path path;
    std::uint64_t depth = 0;
  };
  auto root_folder = std::make_shared<const Folder>(std::move(*opened));
  std::vector<Pending> stack{{nullptr, {}, root, 0}};
  std::vector<GrepJob> jobs;
  std::vector<GrepStep> steps;
  const auto walk_full = [&] { return jobs.size() > kFilesCap - 1; };
  while (!stack.empty() && !walk_full()) {
    if (stop_now()) {
      result.stopped = true;
      return result;
    }
    Pending next = std::move(stack.back());
    stack.pop_back();
    if (next.depth > kDepthCap) continue;
    std::shared_ptr<const Folder> dir = root_folder;
    if (next.parent) {
      auto child = next.parent->folder(next.name);
      if (!child) {
        steps.push_back({0, fmt::format("skip dir (read_dir err): {} ({})", path_text(next.path),
                                        io_error_text(child.error()))});
        continue;
      }
      dir = std::make_shared<const Folder>(std::move(*child));
    }
    auto listed = dir->entries();
    if (!listed) {
      steps.push_back({0, fmt::format("skip dir (read_dir err): {} ({})", path_text(next.path),
                                      io_error_text(listed.error()))});
      continue;
    }
    for (const auto& [file_name, kind] : *listed) {
      if (walk_full()) {
        result.files_capped = true;
        break;
      }
      const std::string name = platform::path_bytes(file_name);
      if (!name.empty() && name[0] == '.') continue;
      fs::path path = next.path / file_name;
      if (kind == Kind::Folder) {
        stack.push_back({dir, file_name, std::move(path), next.depth + 1});
        continue;
      }
      // Links are never followed, and only regular files are read.
      if (kind != Kind::File) continue;
      const auto size = dir->file_size(file_name);
      if (size && *size > kMaxFileBytes) {
        steps.push_back({0, fmt::format("skip oversize ({} bytes): {}", *size, path_text(path))});
        continue;
      }
      if (filter && !grep_has_extension(file_name, *filter)) continue;
      steps.push_back({jobs.size(), {}});
      jobs.push_back(GrepJob{dir, file_name, std::move(path), {}, {}});
    }
  }

  if (walk_full() && std::ranges::any_of(stack, [](const Pending& p) { return p.depth <= kDepthCap; }))
    result.files_capped = true;

  auto batch = std::make_shared<GrepBatch>(std::move(jobs), GrepFinder(needle), stopped ? &stopped : nullptr);
  const std::size_t helpers = std::min(kGrepHelpers, batch->jobs.size() / 2);
  for (std::size_t h = 0; h < helpers; ++h)
    boost::asio::post(kit::runtime().blocking_executor(), [batch] { batch->work(); });
  batch->work();
  batch->close();

  // The answer is that of reading the files one after another: counted up to the one that filled the hits.
  for (const auto& step : steps) {
    if (result.hits.size() > kHitsCap - 1) break;
    if (!step.note.empty()) {
      grep_log()->debug("{}", step.note);
      continue;
    }
    if (!batch->done[step.job]) {
      result.stopped = true;
      break;
    }
    auto& job = batch->jobs[step.job];
    ++result.files_scanned;
    if (!job.failure.empty()) {
      grep_log()->debug("skip file (read err): {} ({})", path_text(job.path), job.failure);
      continue;
    }
    for (auto& h : job.hits) {
      if (result.hits.size() == kHitsCap) break;
      result.hits.push_back(std::move(h));
    }
  }
  if (batch->cut) result.stopped = true;
  return result;
}

boost::asio::awaitable<ToolResult> FileGrepTool::call(const Json& params, tools::ToolContext& ctx) {
  auto text_param = [&](const char* key) -> std::optional<std::string> {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto raw_query = text_param("query");
  const std::string query = raw_query ? text::trim(*raw_query) : std::string();
  if (query.empty()) co_return std::unexpected(ToolError::bad_params("file.grep requires non-empty query"));
  if (query.size() > kMaxQueryBytes)
    co_return std::unexpected(ToolError::bad_params(fmt::format("query too long (max {})", kMaxQueryBytes)));

  const auto hint = text_param("locationHint");
  std::optional<std::vector<std::string>> filter;
  if (params.is_object()) {
    if (auto it = params.find("extensions"); it != params.end() && it->is_array()) {
      filter.emplace();
      for (const auto& e : *it)
        if (e.is_string())
          if (auto entry = normalize_extension(e.get_ref<const std::string&>())) filter->push_back(std::move(*entry));
    }
  }
  auto root = files::location_root(hint ? std::optional<std::string_view>(*hint) : std::nullopt);
  if (!root) co_return std::unexpected(root.error());
  // The location folder is held to the file tools' path rule: one that is a link into the private folder or
  // out of the user's folders is refused, not searched.
  auto admitted = files::admit_path(root->string());
  if (!admitted) co_return std::unexpected(admitted.error());
  std::string needle = query;
  for (auto& c : needle) c = grep_lower(c);

  // Set when this call ends, however it ends: a search the dispatcher gave up on reads no further file.
  struct Ended {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    ~Ended() { flag->store(true); }
  } ended;
  StopCheck stop = [ended = ended.flag, cancel = ctx.cancel] { return ended->load() || (cancel && cancel->load()); };
  SearchResult found;
  try {
    auto job = kit::blocking(
        [root = admitted->resolved, needle, filter, stop] { return search(root, needle, filter, stop); });
    found = co_await std::move(job);
  } catch (const std::exception& e) {
    co_return std::unexpected(ToolError::internal(fmt::format("grep join: {}", e.what())));
  }
  if (found.stopped) co_return std::unexpected(ToolError::cancelled());
  const std::string root_text = path_text(*root);
  grep_log()->info("file.grep query.len={} root={} files_scanned={} hits={}", query.size(), root_text,
                   found.files_scanned, found.hits.size());

  Json hits = Json::array();
  for (auto& h : found.hits) hits.push_back(Json{{"line", h.line}, {"path", std::move(h.path)}, {"snippet", std::move(h.snippet)}});
  const std::size_t count = hits.size();
  // A search cut at its file cap says so: a match may lie in the files it never read.
  const bool capped = found.files_capped && count < kHitsCap;
  Json data{{"depth_cap", kDepthCap}, {"files_cap", kFilesCap}, {"files_cap_reached", capped},
            {"files_scanned", found.files_scanned}, {"hits", std::move(hits)}, {"hits_cap", kHitsCap},
            {"query", query}, {"root", root_text}};
  std::string summary = count > 0 ? fmt::format("{} hit(s) across {} files.", count, found.files_scanned)
                                  : fmt::format("No matches in {} files.", found.files_scanned);
  if (capped)
    summary += fmt::format(" The search stopped at its limit of {} files; files beyond it were not searched.",
                           kFilesCap);
  co_return ToolOutput::success(std::move(summary), std::move(data));
}

}  // namespace ostrel::actuator::file_grep
