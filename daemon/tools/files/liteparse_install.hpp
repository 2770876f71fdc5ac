#pragma once
// The outside document parser behind doc.parse (the `lit` command of an npm package): its install record in
// the state folder and in memory, and the background task that finds or installs it at every start.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "core/kit/async.hpp"
#include "core/tools/tool.hpp"

namespace ostrel::liteparse_install {

inline constexpr const char* kPackage = "@llamaindex/liteparse";
inline constexpr const char* LITEPARSE_VERSION = "^1.5.0";

// Why the installation failed; the variants keep this order.
struct NodeMissing {
  bool operator==(const NodeMissing&) const = default;
};
struct WingetFailed {
  std::int32_t code = -1;
  std::string stderr_tail;
  bool operator==(const WingetFailed&) const = default;
};
struct NpmFailed {
  std::int32_t code = -1;
  std::string stderr_tail;
  bool operator==(const NpmFailed&) const = default;
};
struct LitMissingAfterInstall {
  bool operator==(const LitMissingAfterInstall&) const = default;
};
using InstallFailReason = std::variant<NodeMissing, WingetFailed, NpmFailed, LitMissingAfterInstall>;

struct Installed {
  std::filesystem::path lit_path;
  std::string version;
  bool operator==(const Installed&) const = default;
};
struct Installing {
  bool operator==(const Installing&) const = default;
};
struct Failed {
  InstallFailReason reason;
  bool operator==(const Failed&) const = default;
};
using InstallStatus = std::variant<Installed, Installing, Failed>;

// The content of liteparse.json.
struct InstallRecord {
  InstallStatus status;
  std::optional<std::uint64_t> installed_at_unix;
  std::uint64_t last_check_unix = 0;
  bool operator==(const InstallRecord&) const = default;
};

// "node_missing", "winget_failed", "npm_failed", "lit_missing_after_install".
std::string reason_kind(const InstallFailReason& reason);
// The diagnostic form: NpmFailed { code: 1, stderr_tail: "npm ERR! \"x\"" }.
std::string reason_text(const InstallFailReason& reason);
// {"kind"} plus "code" and "stderr_tail" for the two failures that carry them.
tools::Json reason_json(const InstallFailReason& reason);

// OSTREL_STATE_DIR verbatim, else USERPROFILE/.ostrel/state; none for an unset, empty or relative USERPROFILE.
std::optional<std::filesystem::path> state_dir();
// liteparse.json exactly as written for `record`; fails for a lit_path that is not valid text.
std::expected<std::string, std::string> serialize(const InstallRecord& record);
// The strict reader: any deviation gives no record.
std::optional<InstallRecord> parse_record(std::string_view text);
std::optional<InstallRecord> read_status();
// Writes the record through liteparse.json.tmp, then sets the memory copy.
std::expected<void, std::string> write_status(const InstallStatus& status);
// The memory copy, else the file's status, else Installing.
InstallStatus current_status();

// Tests only: empties the memory copy.
void reset_status_for_tests();

// What the installer may be pointed at instead of the process's own surroundings.
struct Options {
  std::string search_path;  // PATH as the process received it
  std::chrono::milliseconds version_limit{5000};
  std::chrono::milliseconds npm_query_limit{5000};
  std::chrono::milliseconds winget_limit{90000};
  std::chrono::milliseconds npm_limit{120000};
  static Options defaults();
};

// 500 characters of a child's standard error that keep what went wrong (doc::error_tail), decoded with U+FFFD
// for invalid bytes.
std::string stderr_tail(std::string_view raw);

std::string lit_version(const std::filesystem::path& lit_path, const Options& options);
std::expected<void, InstallFailReason> install_node(const Options& options);
std::expected<void, InstallFailReason> install_liteparse(const Options& options);
std::optional<std::filesystem::path> find_npm_cli(const Options& options);

// Whether this process runs the installer: OSTREL_LITEPARSE_INSTALL set to exactly "0" turns it off.
bool installer_enabled();

// The background task: never fails; its result is the final status.
kit::Task<InstallStatus> run(Options options = Options::defaults());

}  // namespace ostrel::liteparse_install
