#pragma once
// Short-lived status files in the per-user cache folder: JSON records of a whole sampled snapshot, and small
// binary CPU-time samples that a later reading needs as its starting point. Every failure here stays here:
// a file that cannot be read is a miss, one that cannot be written stays as it was.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace ostrel::actuator::status_cache {

enum class File { SysStatus, NetworkSnapshot, MediaSessions, CpuSample, ProcessSample };

// "sys_status.json" and so on; the temporary name is the file name with ".tmp" added.
std::string_view file_name(File f);
// `USERPROFILE`\.ostrel\cache (an empty or relative value counts as unset); none without it.
std::optional<std::filesystem::path> folder();
std::optional<std::filesystem::path> path_of(File f);

// Milliseconds since 1970 from the program's clock (0 before 1970).
std::uint64_t unix_now_ms();

// The age of a stamp when it lies within the file's window, else none. A stamp up to one window ahead of now
// (a small clock skew) is age 0; one further ahead is a miss, so that a clock set back does not pin an old
// record for hours.
std::optional<std::uint64_t> fresh_age(File f, std::uint64_t now_ms, std::uint64_t stamp_ms);

// A version-1 JSON record's stamp and payload. Strict: one JSON object and only white space after it, no key
// twice at any depth, `version` and `fetched_unix_ms` unsigned integers, the payload an object or an array.
struct Record {
  std::uint64_t fetched_unix_ms = 0;
  nlohmann::json payload;
};
std::optional<Record> read_record(File f, std::string_view payload_key);

// Why a write did not happen. A writer that reports nothing ignores it.
struct WriteFailure {
  enum class Stage { NoProfile, Folder, Content, Write, Rename };
  Stage stage = Stage::NoProfile;
  std::string text;
};
// {"version":1,"fetched_unix_ms":N,"<payload_key>":payload}, compact, through the temporary file and a rename.
std::expected<void, WriteFailure> write_record(File f, std::uint64_t fetched_unix_ms, std::string_view payload_key,
                                               const nlohmann::ordered_json& payload);

// The whole file, or none.
std::optional<std::string> read_bytes(File f);
// The bytes through the temporary file and a rename; writers of one file in this process take turns.
std::expected<void, WriteFailure> write_bytes(File f, std::string_view bytes);

// cpu_sample.bin: 32 bytes, little-endian.
struct CpuSample {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
  std::uint64_t unix_ms = 0;
  bool operator==(const CpuSample&) const = default;
};
std::string encode_cpu_sample(const CpuSample& s);
std::optional<CpuSample> decode_cpu_sample(std::string_view bytes);

// process_sample.bin: version 1, the count, the time, then (pid, reserved 0, CPU time) per entry.
struct ProcessSample {
  std::uint64_t unix_ms = 0;
  std::unordered_map<std::uint32_t, std::uint64_t> cpu;
};
std::string encode_process_sample(const ProcessSample& s);
std::optional<ProcessSample> decode_process_sample(std::string_view bytes);

}  // namespace ostrel::actuator::status_cache
