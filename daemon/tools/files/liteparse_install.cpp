#include "daemon/tools/files/liteparse_install.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "core/config_file.hpp"
#include "core/kit/child.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/utf8_path.hpp"
#include "daemon/tools/files/doc.hpp"

// g++ 12 at -O2 pairs Asio's aligned frame allocation with its own delete across inlining and reports a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::liteparse_install {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

constexpr std::uint64_t kFreshSeconds = 86'400;
constexpr std::size_t kTailChars = 500;

constexpr std::string_view kNoHome = "home dir not set";

std::shared_ptr<spdlog::logger> install_log() { return log::get("ostrel::install::liteparse"); }

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The memory copy; window and pool threads may read it until the process ends.
struct StatusSlot {
  std::shared_mutex mu;
  std::optional<InstallStatus> status;
};
StatusSlot& LITEPARSE_STATUS = *new StatusSlot();

std::uint64_t now_seconds() {
  const auto ms = kit::now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

OJson reason_object(const InstallFailReason& reason) {
  OJson o;
  o["kind"] = reason_kind(reason);
  std::visit(Overloaded{[&](const WingetFailed& r) {
                          o["code"] = r.code;
                          o["stderr_tail"] = r.stderr_tail;
                        },
                        [&](const NpmFailed& r) {
                          o["code"] = r.code;
                          o["stderr_tail"] = r.stderr_tail;
                        },
                        [](const auto&) {}},
             reason);
  return o;
}

std::optional<std::uint64_t> unsigned_member(const tools::Json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

std::optional<InstallFailReason> reason_from(const tools::Json& r) {
  if (!r.is_object()) return std::nullopt;
  auto kind = r.find("kind");
  if (kind == r.end() || !kind->is_string()) return std::nullopt;
  const auto& k = kind->get_ref<const std::string&>();
  if (k == "node_missing") return NodeMissing{};
  if (k == "lit_missing_after_install") return LitMissingAfterInstall{};
  if (k != "winget_failed" && k != "npm_failed") return std::nullopt;
  auto code = r.find("code");
  auto tail = r.find("stderr_tail");
  if (code == r.end() || !code->is_number_integer() || tail == r.end() || !tail->is_string()) return std::nullopt;
  std::int64_t c = 0;
  if (code->is_number_unsigned()) {
    if (code->get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
    c = static_cast<std::int64_t>(code->get<std::uint64_t>());
  } else {
    c = code->get<std::int64_t>();
  }
  if (c < INT32_MIN || c > INT32_MAX) return std::nullopt;
  if (k == "winget_failed") return WingetFailed{static_cast<std::int32_t>(c), tail->get<std::string>()};
  return NpmFailed{static_cast<std::int32_t>(c), tail->get<std::string>()};
}

kit::Task<std::expected<platform::child::Exited, platform::child::RunError>> run_child(fs::path program,
                                                                                      std::vector<std::string> args,
                                                                                      std::chrono::milliseconds limit) {
  // Waited for on the task's own loop: the version query at start-up holds no blocking thread.
  auto job = kit::run_child({.program = std::move(program), .args = std::move(args), .limit = limit, .kill_on_stop = false});
  co_return co_await std::move(job);
}

// The child steps run on the blocking pool; the synchronous forms below wait there too.
template <class T>
T on_pool(kit::Task<T> task) {
  return kit::run_sync(std::move(task));
}

}  // namespace

std::string reason_kind(const InstallFailReason& reason) {
  static constexpr const char* kKinds[] = {"node_missing", "winget_failed", "npm_failed", "lit_missing_after_install"};
  return kKinds[reason.index()];
}

std::string reason_text(const InstallFailReason& reason) {
  return std::visit(Overloaded{
                        [](const NodeMissing&) { return std::string("NodeMissing"); },
                        [](const WingetFailed& r) {
                          return fmt::format("WingetFailed {{ code: {}, stderr_tail: {} }}", r.code,
                                             config_file::quote(r.stderr_tail));
                        },
                        [](const NpmFailed& r) {
                          return fmt::format("NpmFailed {{ code: {}, stderr_tail: {} }}", r.code,
                                             config_file::quote(r.stderr_tail));
                        },
                        [](const LitMissingAfterInstall&) { return std::string("LitMissingAfterInstall"); },
                    },
                    reason);
}

tools::Json reason_json(const InstallFailReason& reason) { return tools::Json(reason_object(reason)); }

std::optional<fs::path> state_dir() {
  if (const char* dir = std::getenv("OSTREL_STATE_DIR")) return platform::utf8_path(dir);
  auto profile = platform::profile_from_environment();
  if (!profile) return std::nullopt;
  return *profile / ".ostrel" / "state";
}

std::expected<std::string, std::string> serialize(const InstallRecord& record) {
  OJson o;
  std::optional<std::string> bad;
  std::visit(Overloaded{[&](const Installed& s) {
                          o["status"] = "installed";
                          if (!text::is_valid_utf8(platform::path_bytes(s.lit_path))) {
                            bad = "path contains invalid UTF-8 characters";
                            return;
                          }
                          o["lit_path"] = platform::path_bytes(s.lit_path);
                          o["version"] = s.version;
                        },
                        [&](const Installing&) { o["status"] = "installing"; },
                        [&](const Failed& s) {
                          o["status"] = "failed";
                          o["reason"] = reason_object(s.reason);
                        }},
             record.status);
  if (bad) return std::unexpected(*bad);
  o["installed_at_unix"] = record.installed_at_unix ? OJson(*record.installed_at_unix) : OJson(nullptr);
  o["last_check_unix"] = record.last_check_unix;
  return o.dump(2, ' ', false, OJson::error_handler_t::replace);
}

std::optional<InstallRecord> parse_record(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  // A member that occurs twice in one object makes the record unreadable.
  bool duplicate = false;
  std::vector<std::set<std::string>> keys;
  tools::Json::parser_callback_t watch = [&](int, tools::Json::parse_event_t event, tools::Json& parsed) {
    if (event == tools::Json::parse_event_t::object_start) keys.emplace_back();
    if (event == tools::Json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == tools::Json::parse_event_t::key && !keys.empty() &&
        !keys.back().insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  tools::Json j = bounded_json::parse(text, watch).value_or(tools::Json(tools::Json::value_t::discarded));
  if (j.is_discarded() || duplicate || !j.is_object()) return std::nullopt;
  auto member = [&](const char* key) -> const tools::Json* {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  const auto* status = member("status");
  const auto* checked = member("last_check_unix");
  if (!status || !status->is_string() || !checked) return std::nullopt;
  InstallRecord record;
  auto last = unsigned_member(*checked);
  if (!last) return std::nullopt;
  record.last_check_unix = *last;
  if (const auto* at = member("installed_at_unix"); at && !at->is_null()) {
    auto v = unsigned_member(*at);
    if (!v) return std::nullopt;
    record.installed_at_unix = *v;
  }
  const auto& s = status->get_ref<const std::string&>();
  if (s == "installed") {
    const auto* path = member("lit_path");
    const auto* version = member("version");
    if (!path || !path->is_string() || !version || !version->is_string()) return std::nullopt;
    record.status = Installed{platform::utf8_path(path->get<std::string>()), version->get<std::string>()};
  } else if (s == "installing") {
    record.status = Installing{};
  } else if (s == "failed") {
    const auto* reason = member("reason");
    if (!reason) return std::nullopt;
    auto r = reason_from(*reason);
    if (!r) return std::nullopt;
    record.status = Failed{std::move(*r)};
  } else {
    return std::nullopt;
  }
  return record;
}

std::optional<InstallRecord> read_status() {
  const auto dir = state_dir();
  if (!dir) return std::nullopt;
  std::ifstream in(*dir / "liteparse.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return parse_record(text);
}

std::expected<void, std::string> write_status(const InstallStatus& status) {
  const auto state = state_dir();
  if (!state) return std::unexpected(std::string(kNoHome));
  const fs::path& dir = *state;
  const auto now = now_seconds();
  InstallRecord record{status, std::holds_alternative<Installed>(status) ? std::optional(now) : std::nullopt, now};
  auto bytes = serialize(record);
  if (!bytes) return std::unexpected(bytes.error());
  // A folder the user named (OSTREL_STATE_DIR) keeps its rights: it may be shared, or the home folder itself.
  const auto folder = std::getenv("OSTREL_STATE_DIR") ? platform::files::Existing::Keep
                                                      : platform::files::Existing::Close;
  if (auto replaced = platform::files::replace_owner_only(dir / "liteparse.json", *bytes, folder); !replaced) {
    const auto& e = replaced.error();
    if (e.step == platform::files::ReplaceFailure::Step::Write)
      return std::unexpected(fmt::format("write {}: failed", (dir / "liteparse.json.tmp").string()));
    return std::unexpected(fmt::format("{} (os error {})", e.error.message(), e.error.value()));
  }
  std::unique_lock lock(LITEPARSE_STATUS.mu);
  LITEPARSE_STATUS.status = status;
  return {};
}

InstallStatus current_status() {
  {
    std::shared_lock lock(LITEPARSE_STATUS.mu);
    if (LITEPARSE_STATUS.status) return *LITEPARSE_STATUS.status;
  }
  if (auto record = read_status()) return record->status;
  return Installing{};
}

void reset_status_for_tests() {
  std::unique_lock lock(LITEPARSE_STATUS.mu);
  LITEPARSE_STATUS.status.reset();
}

bool installer_enabled() {
  const char* off = std::getenv("OSTREL_LITEPARSE_INSTALL");
  return off == nullptr || std::string_view(off) != "0";
}

Options Options::defaults() {
  Options o;
  o.search_path = platform::child::startup_search_path();
  return o;
}

std::string stderr_tail(std::string_view raw) { return actuator::doc::error_tail(text::utf8_lossy(raw), kTailChars); }

namespace {

// The version the installed package states in its manifest: a file read, so the answer does not hang on how busy
// the machine is, where `lit --version` has to start Node. npm leaves `lit` either as a link into the package's
// own folder (Unix) or as a script beside the node_modules folder that holds the package (Windows).
std::optional<std::string> manifest_version(const fs::path& lit_path) {
  std::vector<fs::path> folders;
  std::error_code ec;
  const fs::path target = fs::canonical(lit_path, ec);
  if (!ec)
    for (fs::path p = target.parent_path(); !p.empty() && p != p.parent_path(); p = p.parent_path()) folders.push_back(p);
  folders.push_back(lit_path.parent_path() / "node_modules" / "@llamaindex" / "liteparse");
  for (const auto& folder : folders) {
    auto read = platform::files::read_all(folder / "package.json");
    if (!read) continue;
    const auto manifest = bounded_json::parse_or_discarded(*read);
    if (!manifest.is_object() || manifest.value("name", tools::Json()) != kPackage) continue;
    auto version = manifest.find("version");
    if (version == manifest.end() || !version->is_string()) return std::nullopt;
    std::string text = text::trim(version->get<std::string>());
    if (text.empty()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

kit::Task<std::string> lit_version_async(fs::path lit_path, const Options& options) {
  if (auto stated = manifest_version(lit_path)) co_return *stated;
  std::vector<std::string> args{"--version"};
  auto running = run_child(std::move(lit_path), std::move(args), options.version_limit);
  auto ran = co_await std::move(running);
  if (!ran || ran->code != 0) co_return std::string("unknown");
  std::string version = text::trim(text::utf8_lossy(ran->out));
  co_return version.empty() ? std::string("unknown") : version;
}

kit::Task<std::expected<void, InstallFailReason>> install_node_async(const Options& options) {
  install_log()->info("installing Node.js via winget");
  auto winget = platform::child::find_program("winget", options.search_path);
  if (!winget) {
    install_log()->warn("winget spawn failed: {}", std::error_code(ENOENT, std::generic_category()).message() +
                                                       " (os error " + std::to_string(ENOENT) + ")");
    co_return std::unexpected(NodeMissing{});
  }
  std::vector<std::string> args{"install",
                                "OpenJS.NodeJS.LTS",
                                "--silent",
                                "--accept-package-agreements",
                                "--accept-source-agreements",
                                "--disable-interactivity"};
  auto running = run_child(*winget, std::move(args), options.winget_limit);
  auto ran = co_await std::move(running);
  if (!ran && ran.error().kind == platform::child::RunError::Kind::TimedOut) {
    install_log()->warn("winget timed out (90s)");
    co_return std::unexpected(WingetFailed{-1, "timeout after 90s"});
  }
  if (!ran) {
    install_log()->warn("winget spawn failed: {}", ran.error().text);
    co_return std::unexpected(NodeMissing{});
  }
  if (ran->code != 0) co_return std::unexpected(WingetFailed{ran->code, stderr_tail(ran->err)});
  co_return std::expected<void, InstallFailReason>{};
}

kit::Task<std::optional<fs::path>> find_npm_cli_async(const Options& options) {
  auto node = platform::child::find_program("node", options.search_path);
  if (!node) co_return std::nullopt;
  if (auto beside = platform::child::npm_cli_for(*node, options.search_path)) co_return beside;
  std::vector<std::string> args{"-e",
                                "console.log(require('path').join(require('child_process').execSync('npm prefix "
                                "-g').toString().trim(),'node_modules/npm/bin/npm-cli.js'))"};
  auto running = run_child(*node, std::move(args), options.npm_query_limit);
  auto ran = co_await std::move(running);
  if (!ran || ran->code != 0) co_return std::nullopt;
  std::string out = text::trim(text::utf8_lossy(ran->out));
  std::error_code ec;
  if (out.empty() || !fs::exists(platform::utf8_path(out), ec)) co_return std::nullopt;
  co_return platform::utf8_path(out);
}

kit::Task<std::expected<void, InstallFailReason>> install_liteparse_async(const Options& options) {
  auto node = platform::child::find_program("node", options.search_path);
  if (!node) co_return std::unexpected(NodeMissing{});
  auto finding = find_npm_cli_async(options);
  auto npm_cli = co_await std::move(finding);
  if (!npm_cli) co_return std::unexpected(NodeMissing{});
  const std::string package = fmt::format("{}@{}", kPackage, LITEPARSE_VERSION);
  install_log()->info("running: {} {} install -g {}", node->string(), npm_cli->string(), package);
  std::vector<std::string> args{npm_cli->string(), "install", "-g", package};
  auto running = run_child(*node, std::move(args), options.npm_limit);
  auto ran = co_await std::move(running);
  if (!ran) {
    if (ran.error().kind == platform::child::RunError::Kind::TimedOut)
      co_return std::unexpected(NpmFailed{-1, "timeout after 120s"});
    co_return std::unexpected(NpmFailed{-1, "spawn: " + ran.error().text});
  }
  if (ran->code != 0) co_return std::unexpected(NpmFailed{ran->code, stderr_tail(ran->err)});
  co_return std::expected<void, InstallFailReason>{};
}

void write_or_warn(const InstallStatus& status) {
  if (auto w = write_status(status); !w) install_log()->warn("marker write failed: {}", w.error());
}

}  // namespace

std::string lit_version(const fs::path& lit_path, const Options& options) {
  return on_pool(lit_version_async(lit_path, options));
}
std::expected<void, InstallFailReason> install_node(const Options& options) { return on_pool(install_node_async(options)); }
std::expected<void, InstallFailReason> install_liteparse(const Options& options) {
  return on_pool(install_liteparse_async(options));
}
std::optional<fs::path> find_npm_cli(const Options& options) { return on_pool(find_npm_cli_async(options)); }

// A child's answer cut short because the process is ending says nothing about the install: no record is written
// from it.
kit::Task<InstallStatus> run(Options options) {
  const auto record = read_status();
  if (record && std::holds_alternative<Installed>(record->status)) {
    const auto now = now_seconds();
    const std::uint64_t age = now > record->last_check_unix ? now - record->last_check_unix : 0;
    const auto& installed = std::get<Installed>(record->status);
    std::error_code ec;
    const auto st = fs::status(installed.lit_path, ec);
    if (age <= kFreshSeconds && !ec && fs::exists(st)) {
      {
        std::unique_lock lock(LITEPARSE_STATUS.mu);
        LITEPARSE_STATUS.status = record->status;
      }
      install_log()->info("lit already installed at {}", installed.lit_path.string());
      co_return record->status;
    }
  }
  if (auto lit = platform::child::find_program("lit", options.search_path)) {
    auto asking = lit_version_async(*lit, options);
    std::string version = co_await std::move(asking);
    if (platform::child::runs_abandoned()) co_return current_status();
    InstallStatus done = Installed{*lit, std::move(version)};
    write_or_warn(done);
    install_log()->info("lit detected at {}", lit->string());
    co_return done;
  }
  // npm keeps its cache and global folder below the profile: without one it would write below the working folder.
  if (!platform::profile_from_environment()) {
    install_log()->error("liteparse not installed: {}", kNoHome);
    co_return current_status();
  }
  write_or_warn(Installing{});
  if (!platform::child::find_program("node", options.search_path)) {
    auto installing_node = install_node_async(options);
    auto node = co_await std::move(installing_node);
    if (platform::child::runs_abandoned()) co_return current_status();
    if (!node) {
      InstallStatus failed = Failed{node.error()};
      (void)write_status(failed);
      install_log()->warn("node install failed, doc.parse disabled");
      co_return failed;
    }
  }
  auto installing = install_liteparse_async(options);
  auto installed = co_await std::move(installing);
  if (platform::child::runs_abandoned()) co_return current_status();
  std::optional<fs::path> lit;
  if (installed) lit = platform::child::find_program("lit", options.search_path);
  if (!installed || !lit) {
    InstallStatus failed = Failed{installed ? InstallFailReason(LitMissingAfterInstall{}) : installed.error()};
    (void)write_status(failed);
    install_log()->warn("liteparse install failed, doc.parse disabled");
    co_return failed;
  }
  auto asking = lit_version_async(*lit, options);
  std::string version = co_await std::move(asking);
  if (platform::child::runs_abandoned()) co_return current_status();
  InstallStatus done = Installed{*lit, version};
  write_or_warn(done);
  install_log()->info("liteparse {} installed at {}", version, lit->string());
  co_return done;
}

}  // namespace ostrel::liteparse_install
