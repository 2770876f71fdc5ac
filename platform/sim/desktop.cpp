#include "platform/sim/desktop.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/folders.hpp"

namespace ostrel::platform::sim {

namespace fs = std::filesystem;

std::optional<fs::path> SimFolders::known_folder(KnownFolder f) {
  std::optional<fs::path> profile;
  {
    std::lock_guard lock(mu_);
    if (unresolvable_) return std::nullopt;
    if (overridden_) {
      profile = profile_;
    } else {
      profile = profile_from_environment();
    }
  }
  if (!profile) return std::nullopt;
  switch (f) {
    case KnownFolder::Profile: return profile;
    case KnownFolder::LocalAppData: return *profile / "AppData" / "Local";
    case KnownFolder::Documents: return *profile / "Documents";
    case KnownFolder::Downloads: return *profile / "Downloads";
    case KnownFolder::Desktop: return *profile / "Desktop";
    case KnownFolder::Music: return *profile / "Music";
    case KnownFolder::Pictures: return *profile / "Pictures";
    case KnownFolder::Videos: return *profile / "Videos";
    case KnownFolder::Public:
      if (const char* pub = std::getenv("PUBLIC"); pub && *pub) return fs::path(pub);
      return profile->parent_path() / "Public";
    case KnownFolder::PublicDesktop: {
      auto pub = known_folder(KnownFolder::Public);
      if (!pub) return std::nullopt;
      return *pub / "Desktop";
    }
  }
  return std::nullopt;
}

void SimFolders::set_profile(std::optional<fs::path> p) {
  std::lock_guard lock(mu_);
  overridden_ = true;
  profile_ = std::move(p);
}

void SimFolders::set_unresolvable(bool v) {
  std::lock_guard lock(mu_);
  unresolvable_ = v;
}

bool SimDisplay::set_per_monitor_dpi_awareness() {
  std::lock_guard lock(mu_);
  ++calls_;
  if (aware_) return false;  // the system refuses a second setting
  aware_ = true;
  return true;
}
int SimDisplay::dpi_awareness_calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
bool SimDisplay::dpi_aware() const {
  std::lock_guard lock(mu_);
  return aware_;
}

BoxAnswer SimDialogs::show(const MessageBoxRequest& box) {
  std::function<void()> action;
  {
    std::lock_guard lock(mu_);
    action = while_shown_;
  }
  if (action) action();
  auto withdrawn = [&] { return box.withdrawn && box.withdrawn->load(); };
  std::unique_lock lock(mu_);
  shown_.push_back(box);
  ++up_;
  // The program's withdrawal is a flag, not a call: it is looked at as often as a real box's timer would.
  while (held_ && !withdrawn()) held_cv_.wait_for(lock, std::chrono::milliseconds(5));
  --up_;
  if (withdrawn()) return (box.style & box_style::kYesNo) != 0 ? BoxAnswer::No : BoxAnswer::Cancel;
  if (!answers_.empty()) {
    auto a = answers_.front();
    answers_.pop_front();
    return a;
  }
  return default_;
}
void SimDialogs::script(std::vector<BoxAnswer> answers) {
  std::lock_guard lock(mu_);
  answers_.assign(answers.begin(), answers.end());
}
void SimDialogs::set_while_shown(std::function<void()> action) {
  std::lock_guard lock(mu_);
  while_shown_ = std::move(action);
}
void SimDialogs::set_held(bool on) {
  std::lock_guard lock(mu_);
  held_ = on;
  held_cv_.notify_all();
}
std::size_t SimDialogs::up() const {
  std::lock_guard lock(mu_);
  return up_;
}
void SimDialogs::set_default_answer(BoxAnswer a) {
  std::lock_guard lock(mu_);
  default_ = a;
}
std::vector<MessageBoxRequest> SimDialogs::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

bool SimRandom::fill(std::span<std::uint8_t> out) {
  if (failing_) return false;
  // The kernel's source keeps no per-thread state: a library generator leaves some behind on every runtime
  // worker that draws, and those threads live until the process ends.
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Desktop::Desktop()
    : folders(std::make_shared<SimFolders>()),
      display(std::make_shared<SimDisplay>()),
      dialogs(std::make_shared<SimDialogs>()),
      random(std::make_shared<SimRandom>()),
      ocr(std::make_shared<SimOcr>()),
      messages(std::make_shared<SimMessages>()),
      errors(std::make_shared<SimErrorText>()),
      single_instance(std::make_shared<SimSingleInstance>()),
      keyboard(std::make_shared<SimKeyboard>(messages)),
      audio(std::make_shared<SimAudio>()),
      processes(std::make_shared<SimProcesses>()),
      overlay(std::make_shared<SimOverlay>()),
      shell(std::make_shared<SimShell>()),
      clipboard(std::make_shared<SimClipboard>()),
      timeline(std::make_shared<Timeline>()),
      system_status(std::make_shared<SimSystemStatus>()),
      network(std::make_shared<SimNetwork>()) {
  // Windows belong to threads: the window manager queues through the thread queues.
  windowing = std::make_shared<SimWindowing>(messages);
  clipboard->connect(messages);
  shell->attach(windowing, processes);
  mouse = std::make_shared<SimMouse>(messages, windowing);
  automation = std::make_shared<SimAutomation>();
  screen = std::make_shared<SimScreen>(windowing, automation, overlay);
  keyboard->attach_mouse(mouse);
  keyboard->attach_text_targets(automation, clipboard);
  // The user's mouse events through the window manager reach the low-level mouse hooks first.
  windowing->set_low_level_mouse([m = std::weak_ptr<SimMouse>(mouse)](std::uint32_t message, Point at) {
    if (auto mouse = m.lock()) mouse->deliver(message, at);
  });
  // A click on another program's window focuses its element there, which may answer as scripted.
  windowing->set_foreign_click([w = std::weak_ptr<SimWindowing>(windowing),
                                a = std::weak_ptr<SimAutomation>(automation)](std::uint64_t hwnd, Point at) {
    auto windows = w.lock();
    auto uia = a.lock();
    if (!windows || !uia) return;
    if (uia->click_at(hwnd, at.x, at.y) == "close_window") windows->remove_window(hwnd);
  });
  mouse->add_to(*timeline);
  keyboard->add_to(*timeline);
  windowing->add_to(*timeline);
  keyboard->on_alt_tab([w = std::weak_ptr<SimWindowing>(windowing)] {
    if (auto wm = w.lock()) wm->alt_tab();
  });
  add_audio_timeline(*timeline, audio);
  processes->add_to(*timeline);
  system_status->add_to(*timeline);
  media->add_to(*timeline);
  // A layered window takes the size of the picture it is given, and moves when given a destination point.
  overlay->set_window_placer(
      [w = std::weak_ptr<SimWindowing>(windowing)](std::uint64_t hwnd, const Presentation& how) -> std::optional<Rect> {
        auto windows = w.lock();
        if (!windows) return std::nullopt;
        auto now = windows->window_rect(hwnd);
        if (!now) return std::nullopt;
        const std::int32_t x = how.x.value_or(now->left), y = how.y.value_or(now->top);
        const Rect placed{x, y, x + how.width, y + how.height};
        // Only the program's own windows take its pictures.
        if (!windows->move_window(hwnd, placed)) return std::nullopt;
        return placed;
      });
}

std::shared_ptr<Platform> Desktop::platform() const {
  auto p = std::make_shared<Platform>();
  p->folders = folders;
  p->display = display;
  p->dialogs = dialogs;
  p->random = random;
  p->windowing = windowing;
  p->ocr = ocr;
  p->messages = messages;
  p->errors = errors;
  p->single_instance = single_instance;
  p->input = keyboard;
  p->hotkeys = keyboard;
  p->audio = audio;
  p->processes = processes;
  p->overlay = overlay;
  p->shell = shell;
  p->registry = registry;
  p->clipboard = clipboard;
  p->automation = automation;
  p->system_status = system_status;
  p->network = network;
  p->screen_capture = screen;
  p->media_sessions = media;
  return p;
}

void Desktop::set_time_source(const std::function<std::int64_t()>& steady_ms) {
  system_status->set_time_source(steady_ms);
  processes->set_time_source(steady_ms);
  windowing->set_time_source(steady_ms);
  media->set_time_source(steady_ms);
}

namespace {
BoxAnswer answer_from_text(const std::string& s) {
  if (s == "ok") return BoxAnswer::Ok;
  if (s == "cancel") return BoxAnswer::Cancel;
  if (s == "yes") return BoxAnswer::Yes;
  if (s == "no") return BoxAnswer::No;
  if (s == "failed") return BoxAnswer::Failed;
  throw std::runtime_error("unknown message box answer: " + s);
}
}  // namespace

// Scene keys:
//   "profile": path of the user's profile folder
//   "dialogs": {"answers": ["yes","no",...], "default": "ok"}
//   "single_instance": {"folder": path, "error": Win32 code}
//   "keyboard": see SimKeyboard::apply_scene
//   "audio": the microphone and the speaker (apply_audio_scene)
//   "windows", "foreground", "work_area": see SimWindowing::apply_scene
//   "monitors": [{"handle": N, "rect": [l, t, r, b], "dpi": N or null}], in enumeration order
//   "mouse": see SimMouse::apply_scene; "automation": see SimAutomation::apply_scene
//   "screen": see SimScreen::apply_scene
void Desktop::apply_scene(const nlohmann::json& scene) {
  if (!scene.is_object()) throw std::runtime_error("scene must be a JSON object");
  if (auto it = scene.find("profile"); it != scene.end()) {
    folders->set_profile(fs::path(it->get<std::string>()));
  }
  if (auto it = scene.find("dialogs"); it != scene.end()) {
    if (auto a = it->find("answers"); a != it->end()) {
      std::vector<BoxAnswer> answers;
      for (const auto& s : *a) answers.push_back(answer_from_text(s.get<std::string>()));
      dialogs->script(std::move(answers));
    }
    if (auto d = it->find("default"); d != it->end()) dialogs->set_default_answer(answer_from_text(d->get<std::string>()));
  }
  if (auto it = scene.find("single_instance"); it != scene.end()) apply_single_instance_scene(*single_instance, *it);
  keyboard->apply_scene(scene);
  mouse->apply_scene(scene);
  automation->apply_scene(scene);
  registry->apply_scene(scene);
  if (auto it = scene.find("monitors"); it != scene.end()) {
    if (!it->is_array()) throw std::runtime_error("monitors must be a list");
    std::vector<SimMonitor> list;
    for (const auto& m : *it) {
      const auto& r = m.at("rect");
      if (!r.is_array() || r.size() != 4) throw std::runtime_error("monitors: rect must be [l, t, r, b]");
      SimMonitor sm{m.at("handle").get<std::uint64_t>(),
                    {r[0].get<std::int32_t>(), r[1].get<std::int32_t>(), r[2].get<std::int32_t>(), r[3].get<std::int32_t>()},
                    96, {}};
      if (auto d = m.find("dpi"); d != m.end()) sm.dpi = d->is_null() ? std::nullopt : std::optional(d->get<std::uint32_t>());
      if (auto w = m.find("work"); w != m.end()) {
        if (!w->is_array() || w->size() != 4) throw std::runtime_error("monitors: work must be [l, t, r, b]");
        sm.work = Rect{(*w)[0].get<std::int32_t>(), (*w)[1].get<std::int32_t>(), (*w)[2].get<std::int32_t>(),
                       (*w)[3].get<std::int32_t>()};
      }
      list.push_back(sm);
    }
    windowing->set_monitors(std::move(list));
  }
  windowing->apply_scene(scene, *processes);
  shell->apply_scene(scene);
  apply_audio_scene(*audio, scene);
  processes->apply_scene(scene);
  system_status->apply_scene(scene);
  network->apply_scene(scene);
  media->apply_scene(scene);
  screen->apply_scene(scene);
  // Last: the timeline may name what the keys above set up.
  if (auto it = scene.find("timeline"); it != scene.end()) timeline->load(*it);
}

std::shared_ptr<Desktop> install_fresh() {
  auto d = std::make_shared<Desktop>();
  install(d->platform());
  return d;
}

std::shared_ptr<Desktop> install_from_env(std::string* error) {
  auto d = std::make_shared<Desktop>();
  // The program's own devices run in real time.
  d->audio->set_real_time(true);
  d->windowing->set_real_time(true);
  if (const char* path = std::getenv(kSceneEnv); path && *path) {
    try {
      std::ifstream in(path, std::ios::binary);
      if (!in) throw std::runtime_error(std::string("cannot read scene file ") + path);
      std::stringstream ss;
      ss << in.rdbuf();
      d->apply_scene(nlohmann::json::parse(ss.str()));
    } catch (const std::exception& e) {
      if (error) *error = e.what();
    }
  }
  install(d->platform());
  d->timeline->start();
  return d;
}

}  // namespace ostrel::platform::sim

namespace ostrel::platform {
std::string install_default() {
  std::string err;
  // The program's desktop lives until the process ends: its timeline and device threads run that long.
  static auto* program_desktop = new std::shared_ptr<sim::Desktop>();
  *program_desktop = sim::install_from_env(&err);
  return err;
}
}  // namespace ostrel::platform
