#include "daemon/tools/system/sys_status.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/kit/async.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "daemon/tools/system/status_cache.hpp"

namespace ostrel::actuator::sys_status {
namespace {

namespace cache = status_cache;
using tools::Json;
using tools::ToolOutput;
using tools::ToolResult;

std::shared_ptr<spdlog::logger> sys_status_log() { return log::get("ostrel::actuator::sys_status"); }

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The float as its shortest decimal form, so that the record reads back as the same single-precision value.
Json float_json(const std::optional<float>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  const std::string shortest = fmt::format("{}", *v);
  return std::strtod(shortest.c_str(), nullptr);
}

// The file name of a Windows path: what follows the last separator.
std::optional<std::string> last_component(const std::string& path) {
  const auto cut = path.find_last_of("\\/");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> foreground_app() {
  auto windows = platform::windowing();
  auto processes = platform::processes();
  if (!windows || !processes) return std::nullopt;
  const std::uint64_t hwnd = windows->foreground_window();
  if (hwnd == 0) return std::nullopt;
  const std::uint32_t pid = windows->window_process_id(hwnd);
  if (pid == 0) return std::nullopt;
  auto query = processes->open_limited(pid);
  if (!query) return std::nullopt;
  const std::u16string units = (*query)->module_file_name(260);
  if (units.empty()) return std::nullopt;
  return last_component(text::from_utf16_lossy(units));
}

std::optional<float> cpu_percent(const platform::CpuTimes& now_times, std::uint64_t now) {
  std::optional<cache::CpuSample> previous;
  if (auto bytes = cache::read_bytes(cache::File::CpuSample)) previous = cache::decode_cpu_sample(*bytes);
  (void)cache::write_bytes(cache::File::CpuSample,
                           cache::encode_cpu_sample({now_times.idle, now_times.kernel, now_times.user, now}));
  if (!previous || previous->unix_ms >= now || !cache::fresh_age(cache::File::CpuSample, now, previous->unix_ms))
    return std::nullopt;
  const auto delta = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : std::uint64_t{0}; };
  const std::uint64_t kernel = delta(now_times.kernel, previous->kernel);
  const std::uint64_t user = delta(now_times.user, previous->user);
  const std::uint64_t idle = delta(now_times.idle, previous->idle);
  const std::uint64_t total = kernel + user;
  if (total == 0) return std::nullopt;
  const std::uint64_t busy = delta(total, idle);
  return static_cast<float>(busy) / static_cast<float>(total) * 100.0f;
}

// Field readers of the strict snapshot form.
template <class T>
std::expected<std::optional<T>, std::string> optional_unsigned(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<T>();
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<T>::max())
    return std::unexpected(fmt::format("invalid value for field `{}`", key));
  return std::optional<T>(static_cast<T>(it->get<std::uint64_t>()));
}

}  // namespace

nlohmann::ordered_json StatusSnapshot::serialize() const {
  nlohmann::ordered_json j;
  j["battery_percent"] = battery_percent ? nlohmann::ordered_json(*battery_percent) : nlohmann::ordered_json(nullptr);
  j["battery_plugged"] = battery_plugged ? nlohmann::ordered_json(*battery_plugged) : nlohmann::ordered_json(nullptr);
  j["battery_minutes_left"] = battery_minutes_left ? nlohmann::ordered_json(*battery_minutes_left) : nlohmann::ordered_json(nullptr);
  j["mem_used_mb"] = mem_used_mb ? nlohmann::ordered_json(*mem_used_mb) : nlohmann::ordered_json(nullptr);
  j["mem_total_mb"] = mem_total_mb ? nlohmann::ordered_json(*mem_total_mb) : nlohmann::ordered_json(nullptr);
  const Json cpu = float_json(cpu_percent);
  j["cpu_percent"] = cpu.is_null() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(cpu.get<double>());
  j["foreground_app"] = foreground_app ? nlohmann::ordered_json(*foreground_app) : nlohmann::ordered_json(nullptr);
  j["local_time"] = local_time;
  j["tz_offset_minutes"] = tz_offset_minutes;
  j["uptime_seconds"] = uptime_seconds;
  j["online"] = online ? nlohmann::ordered_json(*online) : nlohmann::ordered_json(nullptr);
  return j;
}

std::expected<StatusSnapshot, std::string> StatusSnapshot::deserialize(const Json& j) {
  if (!j.is_object()) return std::unexpected(std::string("invalid type: expected struct StatusSnapshot"));
  StatusSnapshot s;
  const auto bad = [](const char* key) { return std::unexpected(fmt::format("invalid value for field `{}`", key)); };

  auto percent = optional_unsigned<std::uint8_t>(j, "battery_percent");
  if (!percent) return std::unexpected(percent.error());
  s.battery_percent = *percent;
  if (auto it = j.find("battery_plugged"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return bad("battery_plugged");
    s.battery_plugged = it->get<bool>();
  }
  if (auto it = j.find("battery_minutes_left"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
      return bad("battery_minutes_left");
    s.battery_minutes_left = it->get<std::int64_t>();
  }
  auto used = optional_unsigned<std::uint64_t>(j, "mem_used_mb");
  if (!used) return std::unexpected(used.error());
  s.mem_used_mb = *used;
  auto total = optional_unsigned<std::uint64_t>(j, "mem_total_mb");
  if (!total) return std::unexpected(total.error());
  s.mem_total_mb = *total;
  if (auto it = j.find("cpu_percent"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return bad("cpu_percent");
    s.cpu_percent = static_cast<float>(it->get<double>());
  }
  if (auto it = j.find("foreground_app"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return bad("foreground_app");
    s.foreground_app = it->get<std::string>();
  }
  for (const char* key : {"local_time", "tz_offset_minutes", "uptime_seconds"})
    if (!j.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!j["local_time"].is_string()) return bad("local_time");
  s.local_time = j["local_time"].get<std::string>();
  const Json& tz = j["tz_offset_minutes"];
  if (!tz.is_number_integer() || (tz.is_number_unsigned() ? tz.get<std::uint64_t>() > 0x7FFFFFFFu
                                                          : (tz.get<std::int64_t>() < std::numeric_limits<std::int32_t>::min())))
    return bad("tz_offset_minutes");
  s.tz_offset_minutes = tz.get<std::int32_t>();
  if (!j["uptime_seconds"].is_number_unsigned()) return bad("uptime_seconds");
  s.uptime_seconds = j["uptime_seconds"].get<std::uint64_t>();
  if (auto it = j.find("online"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return bad("online");
    s.online = it->get<bool>();
  }
  return s;
}

StatusSnapshot sample() {
  StatusSnapshot s;
  auto system = platform::system_status();

  if (system) {
    const platform::LocalTime t = system->local_time();
    const platform::TimeZoneReading zone = system->time_zone();
    std::int32_t bias = zone.bias;
    if (zone.result == platform::kTimeZoneIdStandard) bias += zone.standard_bias;
    else if (zone.result == platform::kTimeZoneIdDaylight) bias += zone.daylight_bias;
    s.tz_offset_minutes = -bias;
    const std::int32_t magnitude = std::abs(s.tz_offset_minutes);
    const std::string offset =
        fmt::format("{}{:02}:{:02}", s.tz_offset_minutes >= 0 ? "+" : "-", magnitude / 60, magnitude % 60);
    s.local_time = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", t.year, t.month, t.day, t.hour, t.minute,
                               t.second, offset);

    if (auto power = system->power()) {
      if (power->battery_life_percent != 255) s.battery_percent = power->battery_life_percent;
      if (power->ac_line_status == 1) s.battery_plugged = true;
      else if (power->ac_line_status == 0) s.battery_plugged = false;
      if (power->battery_life_time != 0xFFFFFFFFu) s.battery_minutes_left = power->battery_life_time / 60;
    }
    if (auto memory = system->memory()) {
      s.mem_used_mb = (memory->total_phys - std::min(memory->avail_phys, memory->total_phys)) >> 20;
      s.mem_total_mb = memory->total_phys >> 20;
    }
    s.uptime_seconds = system->tick_count_ms() / 1000;
  }
  s.foreground_app = foreground_app();

  const std::uint64_t now = cache::unix_now_ms();
  if (system)
    if (auto times = system->system_times()) s.cpu_percent = cpu_percent(*times, now);

  auto network = platform::network();
  s.online = network && network->tcp_probe(kProbeResolver, 53, std::chrono::milliseconds(800));
  return s;
}

void write_cache(const StatusSnapshot& snapshot, std::uint64_t fetched_unix_ms) {
  (void)cache::write_record(cache::File::SysStatus, fetched_unix_ms, "snapshot", snapshot.serialize());
}

std::string summary_text(const StatusSnapshot& s) {
  std::vector<std::string> pieces;
  if (!s.local_time.empty()) {
    const auto t = s.local_time.find('T');
    std::string when = s.local_time;
    if (t != std::string::npos) {
      // The first five characters after the "T", counted as characters, not bytes.
      const std::string after = s.local_time.substr(t + 1);
      std::size_t end = 0, chars = 0;
      while (end < after.size() && chars < 5) {
        ++end;
        while (end < after.size() && (static_cast<unsigned char>(after[end]) & 0xC0) == 0x80) ++end;
        ++chars;
      }
      when = fmt::format("{} ({})", after.substr(0, end), s.local_time.substr(0, t));
    }
    pieces.push_back("time " + when);
  }
  if (s.battery_percent)
    pieces.push_back(fmt::format("battery {}%{}", *s.battery_percent,
                                 s.battery_plugged.value_or(false) ? " (plugged)" : ""));
  if (s.mem_used_mb && s.mem_total_mb) pieces.push_back(fmt::format("mem {}/{} MB", *s.mem_used_mb, *s.mem_total_mb));
  if (s.cpu_percent) pieces.push_back(fmt::format("cpu {:.0f}%", *s.cpu_percent));
  if (s.foreground_app) pieces.push_back("foreground " + *s.foreground_app);
  if (pieces.empty()) return "Status read.";
  return fmt::format("Status: {}.", fmt::join(pieces, ", "));
}

Json snapshot_data(const StatusSnapshot& s) {
  Json data;
  data["battery"] = Json{{"percent", or_null(s.battery_percent)},
                         {"plugged", or_null(s.battery_plugged)},
                         {"minutes_left", or_null(s.battery_minutes_left)}};
  data["memory"] = Json{{"used_mb", or_null(s.mem_used_mb)}, {"total_mb", or_null(s.mem_total_mb)}};
  data["cpu_percent"] = s.cpu_percent && std::isfinite(*s.cpu_percent) ? Json(static_cast<double>(*s.cpu_percent)) : Json(nullptr);
  data["foreground_app"] = or_null(s.foreground_app);
  data["local_time"] = s.local_time;
  data["tz_offset_minutes"] = s.tz_offset_minutes;
  data["uptime_seconds"] = s.uptime_seconds;
  data["online"] = or_null(s.online);
  return data;
}

boost::asio::awaitable<ToolResult> SysStatusTool::call(const Json&, tools::ToolContext&) {
  // The sample blocks for its system calls and up to 800 ms of probe: it belongs on the blocking pool.
  auto answering = kit::blocking([] {
    const std::uint64_t now = cache::unix_now_ms();
    if (auto record = cache::read_record(cache::File::SysStatus, "snapshot")) {
      if (auto age = cache::fresh_age(cache::File::SysStatus, now, record->fetched_unix_ms)) {
        if (auto cached = StatusSnapshot::deserialize(record->payload)) {
          sys_status_log()->info("sys.status cache=hit age_ms={}", *age);
          return std::move(*cached);
        }
      }
    }
    StatusSnapshot fresh = sample();
    write_cache(fresh, now);
    sys_status_log()->info("sys.status cache=miss");
    return fresh;
  });
  StatusSnapshot snapshot = co_await std::move(answering);
  ToolOutput out = ToolOutput::success(summary_text(snapshot), snapshot_data(snapshot));
  co_return out;
}

}  // namespace ostrel::actuator::sys_status
