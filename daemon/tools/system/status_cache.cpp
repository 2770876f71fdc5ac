#include "daemon/tools/system/status_cache.hpp"

#include <array>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/kit/clock.hpp"
#include "platform/folders.hpp"

namespace ostrel::actuator::status_cache {
namespace {

namespace fs = std::filesystem;

struct FileRule {
  std::string_view name;
  std::uint64_t min_age;
  std::uint64_t max_age;
};

constexpr std::array<FileRule, 5> kRules{{
    {"sys_status.json", 0, 3'000},
    {"network_snapshot.json", 0, 30'000},
    {"media_sessions.json", 0, 2'000},
    {"cpu_sample.bin", 1, 30'000},
    {"process_sample.bin", 50, 30'000},
}};

const FileRule& rule(File f) { return kRules[static_cast<std::size_t>(f)]; }

// One writer per file at a time within the process: they share the temporary name.
std::mutex& file_lock(File f) {
  static auto* locks = new std::array<std::mutex, kRules.size()>();
  return (*locks)[static_cast<std::size_t>(f)];
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::uint64_t get_le(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

// Parses one JSON value and refuses a key that occurs twice in one object, at any depth.
std::optional<nlohmann::json> parse_strict(const std::string& bytes) {
  std::vector<std::vector<std::string>> keys;
  bool duplicate = false;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      keys.emplace_back();
    } else if (event == E::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (event == E::key && !keys.empty()) {
      auto& seen = keys.back();
      const auto& k = parsed.get_ref<const std::string&>();
      for (const auto& s : seen)
        if (s == k) duplicate = true;
      seen.push_back(k);
    }
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(bytes, watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

std::expected<void, WriteFailure> fail(WriteFailure::Stage stage, std::string text = {}) {
  return std::unexpected(WriteFailure{stage, std::move(text)});
}

}  // namespace

std::string_view file_name(File f) { return rule(f).name; }

std::optional<fs::path> folder() {
  auto profile = platform::profile_from_environment();
  if (!profile) return std::nullopt;
  return *profile / ".ostrel" / "cache";
}

std::optional<fs::path> path_of(File f) {
  auto dir = folder();
  if (!dir) return std::nullopt;
  return *dir / std::string(file_name(f));
}

std::uint64_t unix_now_ms() {
  const std::int64_t now = kit::now_ms();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

std::optional<std::uint64_t> fresh_age(File f, std::uint64_t now_ms, std::uint64_t stamp_ms) {
  const FileRule& r = rule(f);
  if (stamp_ms > now_ms) {
    if (stamp_ms - now_ms > r.max_age) return std::nullopt;
    return r.min_age == 0 ? std::optional<std::uint64_t>(0) : std::nullopt;
  }
  const std::uint64_t age = now_ms - stamp_ms;
  if (age < r.min_age || age > r.max_age) return std::nullopt;
  return age;
}

std::optional<std::string> read_bytes(File f) {
  auto p = path_of(f);
  if (!p) return std::nullopt;
  try {
    std::ifstream in(*p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    // A folder in the file's place cannot be read.
    return std::nullopt;
  }
}

std::expected<void, WriteFailure> write_bytes(File f, std::string_view bytes) {
  auto target = path_of(f);
  if (!target) return fail(WriteFailure::Stage::NoProfile);
  std::error_code ec;
  fs::create_directories(target->parent_path(), ec);
  if (ec) return fail(WriteFailure::Stage::Folder, ec.message());
  fs::path temporary = *target;
  temporary += ".tmp";
  std::lock_guard turn(file_lock(f));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return fail(WriteFailure::Stage::Write, "cannot create " + temporary.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) return fail(WriteFailure::Stage::Write, "cannot write " + temporary.string());
  }
  fs::rename(temporary, *target, ec);
  if (ec) return fail(WriteFailure::Stage::Rename, ec.message());
  return {};
}

std::optional<Record> read_record(File f, std::string_view payload_key) {
  auto bytes = read_bytes(f);
  if (!bytes) return std::nullopt;
  auto value = parse_strict(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  auto version = value->find("version");
  auto stamp = value->find("fetched_unix_ms");
  auto payload = value->find(std::string(payload_key));
  if (version == value->end() || stamp == value->end() || payload == value->end()) return std::nullopt;
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 0xFFFFFFFFu) return std::nullopt;
  if (!stamp->is_number_unsigned()) return std::nullopt;
  if (!payload->is_object() && !payload->is_array()) return std::nullopt;
  if (version->get<std::uint64_t>() != 1) return std::nullopt;
  return Record{stamp->get<std::uint64_t>(), std::move(*payload)};
}

std::expected<void, WriteFailure> write_record(File f, std::uint64_t fetched_unix_ms, std::string_view payload_key,
                                               const nlohmann::ordered_json& payload) {
  if (!folder()) return fail(WriteFailure::Stage::NoProfile);
  std::string bytes;
  try {
    nlohmann::ordered_json record;
    record["version"] = 1;
    record["fetched_unix_ms"] = fetched_unix_ms;
    record[std::string(payload_key)] = payload;
    bytes = record.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(WriteFailure::Stage::Content, e.what());
  }
  return write_bytes(f, bytes);
}

std::string encode_cpu_sample(const CpuSample& s) {
  std::string out;
  out.reserve(32);
  put_u64(out, s.idle);
  put_u64(out, s.kernel);
  put_u64(out, s.user);
  put_u64(out, s.unix_ms);
  return out;
}

std::optional<CpuSample> decode_cpu_sample(std::string_view bytes) {
  if (bytes.size() != 32) return std::nullopt;
  return CpuSample{get_le(bytes, 0, 8), get_le(bytes, 8, 8), get_le(bytes, 16, 8), get_le(bytes, 24, 8)};
}

std::string encode_process_sample(const ProcessSample& s) {
  std::string out;
  out.reserve(16 + 16 * s.cpu.size());
  put_u32(out, 1);
  put_u32(out, static_cast<std::uint32_t>(s.cpu.size()));
  put_u64(out, s.unix_ms);
  for (const auto& [pid, time] : s.cpu) {
    put_u32(out, pid);
    put_u32(out, 0);
    put_u64(out, time);
  }
  return out;
}

std::optional<ProcessSample> decode_process_sample(std::string_view bytes) {
  if (bytes.size() < 16 || get_le(bytes, 0, 4) != 1) return std::nullopt;
  const std::uint64_t n = get_le(bytes, 4, 4);
  if (bytes.size() != 16 + 16 * n) return std::nullopt;
  ProcessSample s;
  s.unix_ms = get_le(bytes, 8, 8);
  s.cpu.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::size_t at = 16 + 16 * static_cast<std::size_t>(i);
    s.cpu[static_cast<std::uint32_t>(get_le(bytes, at, 4))] = get_le(bytes, at + 8, 8);
  }
  return s;
}

}  // namespace ostrel::actuator::status_cache
