#include "daemon/tools/files/file_grep.hpp"

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/utf8_path.hpp"
#include "daemon/tools/files/files.hpp"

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

std::string grep_path_text(const fs::path& p) {
  const std::string raw = platform::path_bytes(p);
  return text::is_valid_utf8(raw) ? raw : text::utf8_lossy(raw);
}

std::string grep_snippet(std::string_view line) {
  std::string t = text::trim(line);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
    if (chars++ == kGrepSnippetChars) return t.substr(0, i) + "\u2026";
  }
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

std::string grep_io_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// The file's matching lines, at most `room` of them, in line order.
void grep_text(std::string_view text, const std::string& needle, const std::string& path, std::size_t room,
               std::vector<Hit>& out, std::string& lowered) {
  lowered.assign(text);
  for (auto& c : lowered) c = grep_lower(c);
  const char* base = lowered.data();
  const std::size_t size = lowered.size();
  std::size_t from = 0;          // where the search goes on
  std::size_t counted_to = 0;    // line feeds before this offset are in `line_no`
  std::uint32_t line_no = 1;
  std::size_t taken = 0;
  while (taken < room && from < size) {
    const std::size_t pos = std::string_view(lowered).find(needle, from);
    if (pos == std::string_view::npos) break;
    const std::size_t prev_nl = pos == 0 ? std::string_view::npos : std::string_view(base, pos).rfind('\n');
    const std::size_t start = prev_nl == std::string_view::npos ? 0 : prev_nl + 1;
    const void* next_nl = ::memchr(base + pos, '\n', size - pos);
    std::size_t end = next_nl ? static_cast<std::size_t>(static_cast<const char*>(next_nl) - base) : size;
    const std::size_t after = next_nl ? end + 1 : size;
    if (end > start && base[end - 1] == '\r') --end;
    // A match that runs into the line's end (a needle holding a carriage return) is not inside the line.
    if (pos + needle.size() <= end) {
      for (std::size_t i = counted_to; i < start; ++i) line_no += base[i] == '\n';
      counted_to = start;
      out.push_back(Hit{path, line_no, grep_snippet(text.substr(start, end - start))});
      ++taken;
    }
    from = after;
  }
}

}  // namespace

std::optional<std::string> normalize_extension(std::string_view raw) {
  const auto first = raw.find_first_not_of('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string out(raw.substr(first));
  for (auto& c : out) c = grep_lower(c);
  return out;
}

SearchResult search(const fs::path& root, const std::string& needle,
                    const std::optional<std::vector<std::string>>& filter) {
  using platform::files::Folder;
  using platform::files::Kind;
  SearchResult result;
  // Every folder is entered through its parent's handle without following a link, so a folder swapped for a
  // link while the walk runs leads nowhere.
  auto opened = Folder::open(root);
  if (!opened) {
    if (opened.error() == std::errc::no_such_file_or_directory)
      grep_log()->debug("root does not exist: {}", grep_path_text(root));
    else
      grep_log()->debug("skip dir (read_dir err): {} ({})", grep_path_text(root), grep_io_text(opened.error()));
    return result;
  }
  const auto capped = [&] { return result.files_scanned > kFilesCap - 1 || result.hits.size() > kHitsCap - 1; };
  struct Pending {
    std::shared_ptr<const Folder> parent;  // none for the root, which is open already
    fs::path name;
    fs::path path;
    std::uint64_t depth = 0;
  };
  auto root_folder = std::make_shared<const Folder>(std::move(*opened));
  std::vector<Pending> stack{{nullptr, {}, root, 0}};
  std::string bytes, lowered, converted;
  std::vector<Hit> file_hits;
  while (!stack.empty()) {
    if (capped()) break;
    Pending next = std::move(stack.back());
    stack.pop_back();
    if (next.depth > kDepthCap) continue;
    std::shared_ptr<const Folder> dir = root_folder;
    if (next.parent) {
      auto child = next.parent->folder(next.name);
      if (!child) {
        grep_log()->debug("skip dir (read_dir err): {} ({})", grep_path_text(next.path), grep_io_text(child.error()));
        continue;
      }
      dir = std::make_shared<const Folder>(std::move(*child));
    }
    auto listed = dir->entries();
    if (!listed) {
      grep_log()->debug("skip dir (read_dir err): {} ({})", grep_path_text(next.path), grep_io_text(listed.error()));
      continue;
    }
    for (const auto& [file_name, kind] : *listed) {
      if (capped()) break;
      const std::string name = platform::path_bytes(file_name);
      if (!name.empty() && name[0] == '.') continue;
      const fs::path path = next.path / file_name;
      if (kind == Kind::Folder) {
        stack.push_back({dir, file_name, path, next.depth + 1});
        continue;
      }
      // Links are never followed, and only regular files are read.
      if (kind != Kind::File) continue;
      const auto size = dir->file_size(file_name);
      if (size && *size > kMaxFileBytes) {
        grep_log()->debug("skip oversize ({} bytes): {}", *size, grep_path_text(path));
        continue;
      }
      if (filter && !grep_has_extension(file_name, *filter)) continue;
      ++result.files_scanned;
      auto file = dir->open_read(file_name);
      std::expected<std::string, std::error_code> read = std::unexpected(std::error_code{});
      if (file)
        read = file->read_all();
      else
        read = std::unexpected(file.error());
      if (!read) {
        grep_log()->debug("skip file (read err): {} ({})", grep_path_text(path), grep_io_text(read.error()));
        continue;
      }
      bytes = std::move(*read);
      const std::size_t probe = std::min(bytes.size(), kGrepBinaryProbe);
      if (std::memchr(bytes.data(), '\0', probe) != nullptr) continue;
      std::string_view text = bytes;
      if (!text::is_valid_utf8(text)) {
        converted = text::utf8_lossy(text);
        text = converted;
      }
      file_hits.clear();
      grep_text(text, needle, grep_path_text(path), kHitsCap, file_hits, lowered);
      for (auto& h : file_hits) {
        if (result.hits.size() == kHitsCap) break;
        result.hits.push_back(std::move(h));
      }
    }
  }
  return result;
}

boost::asio::awaitable<ToolResult> FileGrepTool::call(const Json& params, tools::ToolContext&) {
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
  auto admitted = files::guard_target(root->string());
  if (!admitted) co_return std::unexpected(admitted.error());
  std::string needle = query;
  for (auto& c : needle) c = grep_lower(c);

  SearchResult found;
  try {
    auto job = kit::blocking([root = admitted->resolved, needle, filter] { return search(root, needle, filter); });
    found = co_await std::move(job);
  } catch (const std::exception& e) {
    co_return std::unexpected(ToolError::internal(fmt::format("grep join: {}", e.what())));
  }
  const std::string root_text = grep_path_text(*root);
  grep_log()->info("file.grep query.len={} root={} files_scanned={} hits={}", query.size(), root_text,
                   found.files_scanned, found.hits.size());

  Json hits = Json::array();
  for (auto& h : found.hits) hits.push_back(Json{{"line", h.line}, {"path", std::move(h.path)}, {"snippet", std::move(h.snippet)}});
  const std::size_t count = hits.size();
  Json data{{"depth_cap", kDepthCap}, {"files_cap", kFilesCap}, {"files_scanned", found.files_scanned},
            {"hits", std::move(hits)}, {"hits_cap", kHitsCap}, {"query", query}, {"root", root_text}};
  std::string summary = count > 0 ? fmt::format("{} hit(s) across {} files.", count, found.files_scanned)
                                  : fmt::format("No matches in {} files.", found.files_scanned);
  co_return ToolOutput::success(std::move(summary), std::move(data));
}

}  // namespace ostrel::actuator::file_grep
