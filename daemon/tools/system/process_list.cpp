#include "daemon/tools/system/process_list.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "daemon/tools/system/status_cache.hpp"

namespace ostrel::actuator::process_list {
namespace {

namespace cache = status_cache;
using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::ToolResult;

constexpr std::size_t kMaxPids = 2048;
constexpr std::int64_t kColdWindowMs = 120;

std::shared_ptr<spdlog::logger> process_log() { return log::get("ostrel::actuator::process"); }

CpuSample read_times(const std::vector<std::uint32_t>& ids) {
  CpuSample out;
  for (std::uint32_t id : ids)
    if (auto t = cpu_time(id)) out[id] = *t;
  return out;
}

// `top` as the model gave it: a non-negative integer written plainly, clamped to 1..30; 10 otherwise.
std::size_t top_from(const Json& params) {
  if (!params.is_object()) return 10;
  auto it = params.find("top");
  if (it == params.end() || !it->is_number_integer()) return 10;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return 10;
  const std::uint64_t n = it->get<std::uint64_t>();
  return n == 0 ? 1 : std::min<std::uint64_t>(n, 30);
}

}  // namespace

std::vector<std::uint32_t> enum_pids() {
  auto processes = platform::processes();
  if (!processes) return {};
  auto ids = processes->enum_processes(kMaxPids);
  if (!ids) return {};
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < ids->size() && i < kMaxPids; ++i)
    if ((*ids)[i] != 0) out.push_back((*ids)[i]);
  return out;
}

std::optional<std::uint64_t> cpu_time(std::uint32_t pid) {
  auto processes = platform::processes();
  if (!processes) return std::nullopt;
  auto query = processes->open_limited(pid);
  if (!query) return std::nullopt;
  return (*query)->cpu_time();
}

void write_sample(const CpuSample& sample, std::uint64_t unix_ms) {
  (void)cache::write_bytes(cache::File::ProcessSample, cache::encode_process_sample({unix_ms, sample}));
}

std::string exe_stem(const std::string& path) {
  const auto cut = path.find_last_of("\\/");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  if (name.empty()) return "?";
  if (name == "..") return name;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::vector<ProcessRow> build_rows(const CpuSample& current, const CpuSample& previous, std::uint64_t interval_ms,
                                   std::uint32_t processors) {
  std::vector<ProcessRow> rows;
  auto processes = platform::processes();
  if (!processes) return rows;
  for (const auto& [pid, time] : current) {
    auto before = previous.find(pid);
    if (before == previous.end()) continue;
    double pct = 0;
    if (interval_ms != 0) {
      const std::uint64_t delta = time > before->second ? time - before->second : 0;
      pct = std::min(100.0, static_cast<double>(delta) / 10'000.0 /
                                (static_cast<double>(processors) * static_cast<double>(interval_ms)) * 100.0);
    }
    auto query = processes->open_limited(pid);
    if (!query) continue;
    ProcessRow row;
    row.pid = pid;
    row.cpu_pct = static_cast<float>(pct);
    const std::u16string units = (*query)->module_file_name(260);
    row.exe = units.empty() ? "?" : exe_stem(text::from_utf16_lossy(units));
    row.ws_mb = (*query)->working_set().value_or(0) >> 20;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<ProcessRow> sample_top(std::size_t top) {
  const std::vector<std::uint32_t> ids = enum_pids();
  if (ids.empty()) return {};
  auto processes = platform::processes();
  std::uint32_t processors = processes ? processes->processor_count() : 1;
  if (processors == 0) processors = 1;
  const std::uint64_t now = cache::unix_now_ms();
  const CpuSample first = read_times(ids);

  std::vector<ProcessRow> rows;
  std::optional<cache::ProcessSample> stored;
  if (auto bytes = cache::read_bytes(cache::File::ProcessSample)) stored = cache::decode_process_sample(*bytes);
  bool warm = false;
  if (stored) {
    const std::uint64_t age = now > stored->unix_ms ? now - stored->unix_ms : 0;
    // A stored reading without entries would answer "No processes sampled." while processes run.
    if (cache::fresh_age(cache::File::ProcessSample, now, stored->unix_ms) && !stored->cpu.empty()) {
      write_sample(first, now);
      process_log()->debug("process.list cache=hit age_ms={} pids={}", age, first.size());
      rows = build_rows(first, stored->cpu, age, processors);
      warm = true;
    } else {
      process_log()->debug("process.list cache=stale age_ms={}", age);
    }
  }
  if (!warm) {
    write_sample(first, now);
    auto clock = kit::clock();
    const std::int64_t started = clock->steady_ms();
    clock->sleep_thread(std::chrono::milliseconds(kColdWindowMs));
    const auto elapsed = static_cast<std::uint64_t>(std::max<std::int64_t>(clock->steady_ms() - started, 0));
    const CpuSample second = read_times(ids);
    write_sample(second, cache::unix_now_ms());
    process_log()->debug("process.list cache=miss elapsed_ms={} pids={}", elapsed, first.size());
    rows = build_rows(second, first, elapsed, processors);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const ProcessRow& a, const ProcessRow& b) {
    if (a.cpu_pct != b.cpu_pct) return a.cpu_pct > b.cpu_pct;
    return a.ws_mb > b.ws_mb;
  });
  if (rows.size() > top) rows.resize(top);
  return rows;
}

boost::asio::awaitable<ToolResult> ProcessListTool::call(const Json& params, tools::ToolContext&) {
  const std::size_t top = top_from(params);
  std::vector<ProcessRow> rows;
  try {
    auto sampling = kit::blocking([top] { return sample_top(top); });
    rows = co_await std::move(sampling);
  } catch (const std::exception& e) {
    co_return std::unexpected(ToolError::internal(fmt::format("process.list join: {}", e.what())));
  }
  process_log()->info("process.list returned={} top={}", rows.size(), top);
  std::string summary = rows.empty() ? std::string("No processes sampled.")
                                     : fmt::format("Top: {} {:.0f}% cpu, {} MB", rows[0].exe, rows[0].cpu_pct, rows[0].ws_mb);
  Json list = Json::array();
  for (const auto& r : rows) {
    Json pct = nullptr;
    if (std::isfinite(r.cpu_pct)) pct = std::round(static_cast<double>(r.cpu_pct) * 10.0) / 10.0;
    list.push_back(Json{{"pid", r.pid}, {"exe", r.exe}, {"cpu_pct", pct}, {"ws_mb", r.ws_mb}});
  }
  Json data{{"processes", std::move(list)}, {"count", rows.size()}};
  ToolOutput out = ToolOutput::success(std::move(summary), std::move(data));
  co_return out;
}

}  // namespace ostrel::actuator::process_list
