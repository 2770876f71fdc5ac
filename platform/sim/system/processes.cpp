#include "platform/sim/system/processes.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "platform/files.hpp"
#include "platform/sim/timeline.hpp"

namespace ostrel::platform::sim {

class SimProcessQuery : public ProcessQuery {
 public:
  SimProcessQuery(SimProcesses& owner, std::uint32_t pid) : owner_(owner), pid_(pid) {}
  std::optional<std::uint64_t> cpu_time() override {
    std::lock_guard lock(owner_.mu_);
    auto it = owner_.figures_.find(pid_);
    if (it == owner_.figures_.end()) return owner_.images_.contains(pid_) ? std::optional<std::uint64_t>(0) : std::nullopt;
    if (it->second.f.times_fail) return std::nullopt;
    const double ms = static_cast<double>(owner_.now_locked() - it->second.since);
    return it->second.f.cpu_time + static_cast<std::uint64_t>(it->second.f.cores * 10'000.0 * std::max(ms, 0.0));
  }
  std::u16string module_file_name(std::size_t capacity) override {
    std::lock_guard lock(owner_.mu_);
    auto it = owner_.images_.find(pid_);
    if (it == owner_.images_.end() || !it->second || capacity == 0) return {};
    return it->second->substr(0, capacity - 1);
  }
  std::optional<std::uint64_t> working_set() override {
    std::lock_guard lock(owner_.mu_);
    auto it = owner_.figures_.find(pid_);
    if (it == owner_.figures_.end()) return owner_.images_.contains(pid_) ? std::optional<std::uint64_t>(0) : std::nullopt;
    if (it->second.f.memory_fail) return std::nullopt;
    return it->second.f.working_set;
  }

 private:
  SimProcesses& owner_;
  std::uint32_t pid_;
};

SimProcesses::SimProcesses() {
  images_[own_process_id()] = u"C:\\Program Files\\Tamrivo\\ostrel-windows.exe";
}

std::uint32_t SimProcesses::own_process_id() { return static_cast<std::uint32_t>(process::id()); }

std::expected<std::u16string, std::uint32_t> SimProcesses::image_path(std::uint32_t process_id) {
  std::lock_guard lock(mu_);
  ++queries_;
  auto it = images_.find(process_id);
  if (it == images_.end()) return std::unexpected(kNoSuchProcess);
  return it->second;
}

void SimProcesses::set_image(std::uint32_t process_id, std::u16string path) {
  std::lock_guard lock(mu_);
  images_[process_id] = std::move(path);
}

void SimProcesses::set_image_text(std::uint32_t process_id, std::string_view path) {
  set_image(process_id, utf16_from_utf8(path));
}

void SimProcesses::refuse(std::uint32_t process_id, std::uint32_t code) {
  std::lock_guard lock(mu_);
  images_[process_id] = std::unexpected(code);
}

void SimProcesses::remove(std::uint32_t process_id) {
  std::lock_guard lock(mu_);
  images_.erase(process_id);
  figures_.erase(process_id);
}

std::int64_t SimProcesses::now_locked() const {
  if (now_) return now_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::expected<std::vector<std::uint32_t>, std::uint32_t> SimProcesses::enum_processes(std::size_t capacity) {
  std::lock_guard lock(mu_);
  if (enum_error_ != 0) return std::unexpected(enum_error_);
  // The System Idle Process comes first, as on the system.
  std::vector<std::uint32_t> ids{0};
  for (const auto& [pid, image] : images_)
    if (pid != 0) ids.push_back(pid);
  if (ids.size() > capacity) ids.resize(capacity);
  return ids;
}

std::expected<std::unique_ptr<ProcessQuery>, std::uint32_t> SimProcesses::open_limited(std::uint32_t process_id) {
  std::lock_guard lock(mu_);
  auto it = images_.find(process_id);
  if (process_id == 0 || it == images_.end()) return std::unexpected(kNoSuchProcess);
  if (!it->second) return std::unexpected(it->second.error());
  return std::make_unique<SimProcessQuery>(*this, process_id);
}

std::uint32_t SimProcesses::processor_count() {
  std::lock_guard lock(mu_);
  return processors_;
}

void SimProcesses::set_figures(std::uint32_t process_id, Figures f) {
  std::lock_guard lock(mu_);
  figures_[process_id] = Running{f, now_locked()};
}

void SimProcesses::start(std::uint32_t process_id, std::string_view image, Figures f) {
  set_image_text(process_id, image);
  set_figures(process_id, f);
}

void SimProcesses::set_processor_count(std::uint32_t n) {
  std::lock_guard lock(mu_);
  processors_ = n;
}

void SimProcesses::fail_enumeration(std::uint32_t code) {
  std::lock_guard lock(mu_);
  enum_error_ = code;
}

void SimProcesses::set_time_source(std::function<std::int64_t()> steady_ms) {
  std::lock_guard lock(mu_);
  const std::int64_t before = now_locked();
  now_ = std::move(steady_ms);
  // Times accrued so far stay; from here on they follow the new clock.
  const std::int64_t after = now_locked();
  for (auto& [pid, r] : figures_) {
    r.f.cpu_time += static_cast<std::uint64_t>(r.f.cores * 10'000.0 * static_cast<double>(std::max<std::int64_t>(before - r.since, 0)));
    r.since = after;
  }
}

// "processes": {"processors": N, "enum_error": code,
//               "list": [{"pid": N, "image": text, "cores": x, "cpu_time": N, "working_set": bytes}]}
void SimProcesses::apply_scene(const nlohmann::json& scene) {
  auto it = scene.find("processes");
  if (it == scene.end()) return;
  if (!it->is_object()) throw std::runtime_error("processes must be an object");
  if (auto n = it->find("processors"); n != it->end()) set_processor_count(n->get<std::uint32_t>());
  if (auto e = it->find("enum_error"); e != it->end()) fail_enumeration(e->get<std::uint32_t>());
  if (auto list = it->find("list"); list != it->end()) {
    for (const auto& p : *list) start_from(p);
  }
}

void SimProcesses::start_from(const nlohmann::json& p) {
  const auto pid = p.at("pid").get<std::uint32_t>();
  if (pid == 0 || pid == own_process_id()) throw std::runtime_error("a scene process may not have id 0 or the program's own");
  Figures f;
  f.cores = p.value("cores", 0.0);
  f.cpu_time = p.value("cpu_time", std::uint64_t{0});
  f.working_set = p.value("working_set", std::uint64_t{0});
  start(pid, p.value("image", std::string("C:\\Windows\\System32\\svchost.exe")), f);
}

void SimProcesses::add_to(Timeline& timeline) {
  std::weak_ptr<SimProcesses> weak = weak_from_this();
  timeline.on("process_start", [weak](const nlohmann::json& entry) {
    if (auto self = weak.lock()) self->start_from(entry);
  });
  timeline.on("process_end", [weak](const nlohmann::json& entry) {
    if (auto self = weak.lock()) self->remove(entry.at("pid").get<std::uint32_t>());
  });
}

std::size_t SimProcesses::queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

std::u16string utf16_from_utf8(std::string_view text) {
  std::u16string out;
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    const unsigned char c = byte(i);
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if (c >= 0xC2 && c <= 0xF4) {
      // Shortest forms only; a sequence that breaks off becomes one U+FFFD for the bytes it got right, so a
      // title cut inside a character ends in one replacement.
      const std::size_t want = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      const unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
      std::uint32_t v = c & (0x7F >> want);
      std::size_t k = 1;
      for (; k < want && i + k < text.size(); ++k) {
        const unsigned char b = byte(i + k);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
        v = (v << 6) | (b & 0x3F);
      }
      len = k;
      if (k == want) cp = v;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

}  // namespace ostrel::platform::sim
