#include "platform/sim/system/system_status.hpp"

#include "platform/sim/timeline.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace ostrel::platform::sim {

std::int64_t SimSystemStatus::now_locked() const {
  if (now_) return now_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Brings the CPU times up to now at the load that held since the last change.
void SimSystemStatus::accrue_locked() {
  const std::int64_t now = now_locked();
  const double total = static_cast<double>(std::max<std::int64_t>(now - accrued_at_, 0)) * 10'000.0 * processors_;
  const auto idle = static_cast<std::uint64_t>(total * (1.0 - busy_));
  const auto kernel_busy = static_cast<std::uint64_t>(total * busy_ * kernel_share_);
  const auto user = static_cast<std::uint64_t>(total * busy_ * (1.0 - kernel_share_));
  times_.idle += idle;
  times_.kernel += idle + kernel_busy;
  times_.user += user;
  accrued_at_ = now;
}

std::optional<PowerStatus> SimSystemStatus::power() {
  std::lock_guard lock(mu_);
  return power_;
}

std::optional<MemoryStatus> SimSystemStatus::memory() {
  std::lock_guard lock(mu_);
  return memory_;
}

std::optional<CpuTimes> SimSystemStatus::system_times() {
  std::lock_guard lock(mu_);
  if (times_fail_) return std::nullopt;
  accrue_locked();
  return times_;
}

std::uint64_t SimSystemStatus::tick_count_ms() {
  std::lock_guard lock(mu_);
  return uptime_base_ + static_cast<std::uint64_t>(std::max<std::int64_t>(now_locked() - uptime_at_, 0));
}

LocalTime SimSystemStatus::local_time() {
  std::lock_guard lock(mu_);
  return local_;
}

TimeZoneReading SimSystemStatus::time_zone() {
  std::lock_guard lock(mu_);
  return zone_;
}

std::expected<void, std::uint32_t> SimSystemStatus::lock_workstation() {
  std::lock_guard lock(mu_);
  if (lock_error_ != 0) return std::unexpected(lock_error_);
  ++locks_;
  return {};
}

void SimSystemStatus::set_power(std::optional<PowerStatus> p) {
  std::lock_guard lock(mu_);
  power_ = p;
}

void SimSystemStatus::set_memory(std::optional<MemoryStatus> m) {
  std::lock_guard lock(mu_);
  memory_ = m;
}

void SimSystemStatus::set_load(double busy, double kernel_share, std::uint32_t processors) {
  std::lock_guard lock(mu_);
  accrue_locked();
  busy_ = busy;
  kernel_share_ = kernel_share;
  processors_ = processors;
}

void SimSystemStatus::fail_system_times(bool fail) {
  std::lock_guard lock(mu_);
  times_fail_ = fail;
}

void SimSystemStatus::set_uptime_ms(std::uint64_t ms) {
  std::lock_guard lock(mu_);
  uptime_base_ = ms;
  uptime_at_ = now_locked();
}

void SimSystemStatus::set_local_time(LocalTime t) {
  std::lock_guard lock(mu_);
  local_ = t;
}

void SimSystemStatus::set_time_zone(TimeZoneReading z) {
  std::lock_guard lock(mu_);
  zone_ = z;
}

void SimSystemStatus::fail_lock(std::uint32_t code) {
  std::lock_guard lock(mu_);
  lock_error_ = code;
}

int SimSystemStatus::locks() const {
  std::lock_guard lock(mu_);
  return locks_;
}

void SimSystemStatus::set_time_source(std::function<std::int64_t()> steady_ms) {
  std::lock_guard lock(mu_);
  accrue_locked();
  const std::uint64_t uptime = uptime_base_ + static_cast<std::uint64_t>(std::max<std::int64_t>(now_locked() - uptime_at_, 0));
  now_ = std::move(steady_ms);
  accrued_at_ = now_locked();
  uptime_base_ = uptime;
  uptime_at_ = accrued_at_;
}

// "system": {"power": null | {"ac": N, "percent": N, "seconds_left": N}, "memory": null | {"total": bytes,
//            "available": bytes}, "load": x, "processors": N, "uptime_ms": N,
//            "local_time": "YYYY-MM-DDTHH:MM:SS", "time_zone": {"result": N, "bias": N, "standard_bias": N,
//            "daylight_bias": N}, "lock_error": code}
void SimSystemStatus::apply_scene(const nlohmann::json& scene) {
  auto it = scene.find("system");
  if (it == scene.end()) return;
  const auto& s = *it;
  if (!s.is_object()) throw std::runtime_error("system must be an object");
  if (auto p = s.find("power"); p != s.end()) {
    if (p->is_null()) {
      set_power(std::nullopt);
    } else {
      set_power(PowerStatus{p->value("ac", std::uint8_t{255}), p->value("percent", std::uint8_t{255}),
                            p->value("seconds_left", std::uint32_t{0xFFFFFFFF})});
    }
  }
  if (auto m = s.find("memory"); m != s.end()) {
    if (m->is_null()) set_memory(std::nullopt);
    else set_memory(MemoryStatus{m->at("total").get<std::uint64_t>(), m->at("available").get<std::uint64_t>()});
  }
  if (s.contains("load") || s.contains("processors"))
    set_load(s.value("load", 0.1), 0.25, s.value("processors", std::uint32_t{8}));
  if (auto u = s.find("uptime_ms"); u != s.end()) set_uptime_ms(u->get<std::uint64_t>());
  if (auto t = s.find("local_time"); t != s.end()) {
    LocalTime lt;
    const auto text = t->get<std::string>();
    if (std::sscanf(text.c_str(), "%hu-%hu-%huT%hu:%hu:%hu", &lt.year, &lt.month, &lt.day, &lt.hour, &lt.minute,
                    &lt.second) != 6)
      throw std::runtime_error("system local_time must read YYYY-MM-DDTHH:MM:SS");
    set_local_time(lt);
  }
  if (auto z = s.find("time_zone"); z != s.end())
    set_time_zone(TimeZoneReading{z->value("result", kTimeZoneIdUnknown), z->value("bias", 0),
                                  z->value("standard_bias", 0), z->value("daylight_bias", 0)});
  if (auto e = s.find("lock_error"); e != s.end()) fail_lock(e->get<std::uint32_t>());
}

void SimSystemStatus::add_to(Timeline& timeline) {
  std::weak_ptr<SimSystemStatus> weak = weak_from_this();
  timeline.on("system_load", [weak](const nlohmann::json& entry) {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      self->accrue_locked();
      self->busy_ = entry.at("load").get<double>();
    }
  });
}

}  // namespace ostrel::platform::sim
