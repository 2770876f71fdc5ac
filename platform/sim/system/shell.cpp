#include "platform/sim/system/shell.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

#include "platform/utf8_path.hpp"

namespace ostrel::platform::sim {

namespace fs = std::filesystem;

namespace {

fs::path fresh_bin_path() {
  static std::atomic<std::uint64_t> counter{0};
  std::error_code ec;
  auto base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  return base / ("ostrel-sim-recycle-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

// The shell's "file not found" answer to a delete of an item that is not there.
constexpr int kNotFound = 2;
// Any other failure of the move (rights, a busy file).
constexpr int kAccessDenied = 5;

Recycling failed(int code) { return {Recycling::Outcome::Failed, code}; }

// Whole components: /a/b2 does not lie under /a/b.
bool below(const fs::path& item, const fs::path& folder) {
  auto i = item.begin();
  for (const auto& part : folder) {
    if (part.empty()) continue;
    if (i == item.end() || *i != part) return false;
    ++i;
  }
  return true;
}

std::string ascii_lower_units(const std::u16string& units) {
  std::string out;
  for (char16_t u : units) {
    if (u >= u'A' && u <= u'Z') u = static_cast<char16_t>(u - u'A' + u'a');
    // Catalogue names are ASCII; anything else can never match one.
    out.push_back(u < 0x80 ? static_cast<char>(u) : '\x7f');
  }
  return out;
}

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Where an item handed to the shell stands when the shell takes it, as its folder's final path, also when it
// was named through the handle of its folder (whose name the system gives as is: resolving that name again
// could lead elsewhere). Anything else (a web address, a program's name) as given.
fs::path item_shown(const fs::path& given) {
  std::error_code ec;
  const bool by_handle = given.string().starts_with("/proc/self/fd/");
  auto folder = by_handle ? fs::read_symlink(given.parent_path(), ec) : fs::canonical(given.parent_path(), ec);
  return ec ? given : folder / given.filename();
}

}  // namespace

SimShell::SimShell() : bin_(fresh_bin_path()) {}

SimShell::~SimShell() {
  std::error_code ec;
  fs::remove_all(bin_, ec);
}

std::intptr_t SimShell::open(const fs::path& item) {
  std::lock_guard lock(mu_);
  requests_.push_back({Request::Kind::Open, item_shown(item)});
  return open_answer_.value_or(42);
}

Recycling SimShell::recycle(const fs::path& given) {
  std::lock_guard lock(mu_);
  // The bin keeps where the item stood.
  std::error_code ec;
  const fs::path item = item_shown(given);
  requests_.push_back({Request::Kind::Recycle, item});
  if (recycle_answer_) return *recycle_answer_;
  if (!fs::exists(fs::symlink_status(given, ec))) return failed(kNotFound);
  if (!no_bin_.empty() && below(item, no_bin_)) return {Recycling::Outcome::Refused, 0};
  fs::create_directories(bin_, ec);
  // One slot per recycled item, so equal names never meet.
  auto slot = bin_ / std::to_string(next_++);
  fs::create_directory(slot, ec);
  auto stored = slot / given.filename();
  fs::rename(given, stored, ec);
  if (ec) {
    // Another device: copy, then remove the original.
    ec.clear();
    fs::copy(given, stored, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return failed(kAccessDenied);
    fs::remove_all(given, ec);
    if (ec) return failed(kAccessDenied);
  }
  recycled_.push_back({item, stored});
  return {Recycling::Outcome::Recycled, 0};
}

namespace {

bool bare_units(const std::u16string& name) { return name.find_first_of(u"\\/:") == std::u16string::npos; }

}  // namespace

std::map<std::string, SimShell::Application>::const_iterator SimShell::catalogued(const std::u16string& name) const {
  auto key = ascii_lower_units(name);
  auto it = apps_.find(key);
  // The shell finds a program under its name with or without the extension.
  if (it == apps_.end() && key.ends_with(".exe")) it = apps_.find(key.substr(0, key.size() - 4));
  return it;
}

void SimShell::run_probe() {
  std::function<void()> probe;
  {
    std::lock_guard lock(mu_);
    probe = open_probe_;
  }
  if (probe) probe();
}

std::optional<std::u16string> SimShell::find_program(const std::u16string& name) {
  run_probe();
  if (name.empty() || !bare_units(name)) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = catalogued(name);
  if (it == apps_.end()) return std::nullopt;
  if (it->second.image.empty()) return name;
  return path_units_of(it->second.image);
}

std::intptr_t SimShell::open_program(const std::u16string& file, const std::u16string& parameters) {
  run_probe();
  Application app;
  std::shared_ptr<SimWindowing> windowing;
  std::shared_ptr<SimProcesses> processes;
  {
    std::lock_guard lock(mu_);
    requests_.push_back({Request::Kind::OpenProgram, {}, file, parameters});
    if (open_answer_) return *open_answer_;
    const bool bare = !file.empty() && bare_units(file);
    if (bare) {
      std::error_code ec;
      const fs::path folder = working_folder_.empty() ? fs::current_path(ec) : working_folder_;
      const fs::path there = folder / fs::path(file);
      if (!folder.empty() && fs::is_regular_file(there, ec)) {
        requests_.back().started = there;
        return 42;
      }
    }
    auto it = apps_.cend();
    if (bare) {
      it = catalogued(file);
    } else {
      const auto key = ascii_lower_units(file);
      it = std::find_if(apps_.cbegin(), apps_.cend(),
                        [&](const auto& a) { return ascii_lower(a.second.image) == key; });
    }
    if (it == apps_.cend()) return kFileNotFound;
    app = it->second;
    windowing = windowing_.lock();
    processes = processes_.lock();
  }
  if (processes && app.process_id != 0) processes->start(app.process_id, app.image);
  if (windowing) windowing->show_window_at(app.window, windowing->now_ms() + app.show_after_ms);
  return 42;
}

bool SimShell::counts_as_program(std::string_view extension) {
  const auto wanted = ascii_lower(std::string(extension));
  std::lock_guard lock(mu_);
  for (const auto& t : program_types_)
    if (t == wanted) return true;
  return false;
}

void SimShell::set_program_types(std::vector<std::string> extensions) {
  for (auto& e : extensions) e = ascii_lower(std::move(e));
  std::lock_guard lock(mu_);
  program_types_ = std::move(extensions);
}

void SimShell::set_working_folder(std::filesystem::path folder) {
  std::lock_guard lock(mu_);
  working_folder_ = std::move(folder);
}

void SimShell::set_open_probe(std::function<void()> probe) {
  std::lock_guard lock(mu_);
  open_probe_ = std::move(probe);
}

void SimShell::attach(std::weak_ptr<SimWindowing> windowing, std::weak_ptr<SimProcesses> processes) {
  std::lock_guard lock(mu_);
  windowing_ = std::move(windowing);
  processes_ = std::move(processes);
}

void SimShell::add_application(const std::string& name, Application app) {
  std::lock_guard lock(mu_);
  if (app.window.process_id == 0) app.window.process_id = app.process_id;
  apps_[ascii_lower(name)] = std::move(app);
}

void SimShell::apply_scene(const nlohmann::json& scene) {
  auto it = scene.find("shell");
  if (it == scene.end()) return;
  if (!it->is_object()) throw std::runtime_error("shell must be an object");
  if (auto apps = it->find("applications"); apps != it->end()) {
    if (!apps->is_object()) throw std::runtime_error("shell: applications must be an object of names");
    for (const auto& [name, entry] : apps->items()) {
      if (!entry.is_object() || !entry.contains("window"))
        throw std::runtime_error("shell: application " + name + " needs a window");
      Application app;
      app.process_id = entry.value("pid", std::uint32_t{0});
      if (app.process_id == SimProcesses::own_process_id())
        throw std::runtime_error("shell: pid names the program's own process");
      app.image = entry.value("image", std::string());
      app.window = SimWindowing::window_from_scene(entry["window"]);
      app.show_after_ms = entry.value("after_ms", std::int64_t{0});
      add_application(name, std::move(app));
    }
  }
  if (auto code = it->find("open_error"); code != it->end()) set_open_answer(code->get<std::intptr_t>());
}

std::vector<SimShell::Request> SimShell::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<SimShell::Recycled> SimShell::recycled() const {
  std::lock_guard lock(mu_);
  return recycled_;
}

bool SimShell::restore(const fs::path& original) {
  std::lock_guard lock(mu_);
  for (auto it = recycled_.rbegin(); it != recycled_.rend(); ++it) {
    if (it->original != original) continue;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(original, ec))) return false;
    fs::rename(it->stored, original, ec);
    if (ec) return false;
    recycled_.erase(std::next(it).base());
    return true;
  }
  return false;
}

void SimShell::set_open_answer(std::optional<std::intptr_t> code) {
  std::lock_guard lock(mu_);
  open_answer_ = code;
}

void SimShell::set_recycle_answer(std::optional<Recycling> answer) {
  std::lock_guard lock(mu_);
  recycle_answer_ = answer;
}

void SimShell::set_no_bin(fs::path folder) {
  std::lock_guard lock(mu_);
  std::error_code ec;
  auto real = fs::canonical(folder, ec);
  no_bin_ = ec ? std::move(folder) : std::move(real);
}

}  // namespace ostrel::platform::sim
