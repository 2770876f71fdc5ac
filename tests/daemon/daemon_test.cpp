#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "tests/support/database.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/gemini_live_peer.hpp"
#include "tests/support/png.hpp"
#include "tests/support/settings_file.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/watchers/ambient_emitter.hpp"
#include "daemon/senses/hotkeys.hpp"
#include "daemon/hud/direct2d.hpp"
#include "daemon/hud/hud.hpp"
#include "daemon/hud/sidecar_backend.hpp"
#include "daemon/main.hpp"
#include "daemon/senses/perception.hpp"
#include "daemon/tools/agent/task_manager.hpp"
#include "daemon/tools/tutor/tutorial_session.hpp"

namespace ostrel::main {
namespace {

namespace fs = std::filesystem;
namespace gl = testing::gemini_live;

void reset_process_slots() {
  hotkeys::reset_for_tests();
  hud::direct2d::HUD_WINDOW.reset_for_tests();
  hud::sidecar::RESET_SENDER.reset_for_tests();
  hud::sidecar::reset_for_tests();
  ambient_emitter::CLIPBOARD_AMBIENT_SINK.reset_for_tests();
  task_manager::TASK_MANAGER_CONTEXT.reset_for_tests();
  perception::reset_for_tests();
}

// The daemon start in this process, on a stand-in desktop with a profile and a mutex folder of its own.
class DaemonStart : public testing::SimTest {
 protected:
  DaemonStart() {
    // The daemon leaves tasks asleep on the clock (the database's retention, for one), which in the program
    // live as long as the process: so does the clock.
    static auto* kept = new std::vector<std::shared_ptr<kit::ManualClock>>();
    kept->push_back(clock);
    kit::set_clock(clock);
    desktop->single_instance->set_folder(profile_dir.path() / "mutexes");
    testing::write_settings(profile_dir.path());
    reset_process_slots();
  }
  ~DaemonStart() override {
    end_foreground_hook_thread();
    // The window threads live as long as the process in the program; here they end with their test.
    for (const char* window_class : {"OstrelHudClass", "OstrelSidecarClass"}) {
      for (auto window : desktop->windowing->own_windows(window_class)) {
        if (auto w = desktop->windowing->own_window(window)) {
          desktop->messages->quit_thread(w->thread);
          EXPECT_TRUE(desktop->messages->wait_ended(w->thread));
        }
      }
    }
    hud::direct2d::backend::reset_state_for_tests();
    reset_process_slots();
    kit::set_clock(nullptr);
  }

  // Starts the daemon; its result arrives in `result`.
  void start() {
    auto done = std::make_shared<std::promise<kit::Status>>();
    result = done->get_future();
    ::testing::internal::CaptureStdout();
    kit::asio::co_spawn(kit::runtime().task_executor(), run_daemon(), [done](std::exception_ptr e, kit::Status s) {
      if (e)
        done->set_exception(e);
      else
        done->set_value(std::move(s));
    });
  }
  // Ends what the daemon waits for and returns its result with what it printed. The session driver ends when
  // the user's part is played by closing `hotkey_events` once the start has made it, which ends the
  // push-to-talk gate and with it `utterances`; the foreground watcher, which the process's end would stop,
  // ends when its event channel closes.
  kit::Status finish(bool end_driver = true, bool end_watcher = true) {
    while (result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      if (auto events = hotkeys::HOTKEY_SENDER.get(); events && end_driver) events->close();
      if (auto foreground = perception::PERCEPTION_SENDER.get(); foreground && end_watcher) foreground->close();
    }
    // A run that ended by itself leaves the tasks that serve the hotkeys waiting: the user's part ends them.
    if (auto events = hotkeys::HOTKEY_SENDER.get()) events->close();
    printed = ::testing::internal::GetCapturedStdout();
    // Failures reported while the output was captured would be lost with it.
    if (HasFailure()) std::cerr << printed;
    return result.get();
  }
  kit::Status run_to_end() {
    start();
    return finish();
  }
  // The foreground hook thread would serve until the process ends; each test ends its own once it has hooked.
  void end_foreground_hook_thread() {
    if (!perception::PERCEPTION_SENDER.get() || perception::PERCEPTION_SENDER.get() == planted_sender) return;
    if (!testing::eventually([&] { return desktop->windowing->foreground_hook_thread().has_value(); })) return;
    const auto id = *desktop->windowing->foreground_hook_thread();
    desktop->messages->quit_thread(id);
    EXPECT_TRUE(desktop->messages->wait_ended(id));
    perception::reset_for_tests();
  }

  std::string daemon_log() const { return testing::read_file(state_dir() / "logs" / "startup_error.log"); }
  std::vector<std::string> daemon_log_entries() const { return testing::daemon_log_entries(profile_dir.path()); }
  std::string start_entry() const { return fmt::format("INFO daemon start v0.3.0 pid {}", platform::process::id()); }
  static constexpr const char* kBanner =
      "[Tamrivo] cognition demo \u2014 hold RAlt and ask, Ctrl+Shift+F9 to cancel, Ctrl+C to exit\n";

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  // The driver opens its session as it starts.
  testing::GeminiLivePeer peer;
  testing::ScopedEnv endpoint{"GEMINI_LIVE_ENDPOINT", peer.endpoint().c_str()};
  log::Capture logs;
  std::string printed;
  std::future<kit::Status> result;
  // A sender put into the watcher's slot before the start, which makes the watcher's own start fail.
  std::shared_ptr<perception::ForegroundEvents> planted_sender;
};

TEST_F(DaemonStart, SecondInstanceLeavesBeforeTheSettings) {
  ASSERT_FALSE(desktop->single_instance->create_mutex("Global\\TamrivoVoiceDaemon").already_exists());
  auto r = run_to_end();
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_EQ(printed, "[Tamrivo] another Tamrivo daemon is already running \u2014 exiting\n");
  EXPECT_EQ(daemon_log_entries(),
            std::vector<std::string>{"INFO second instance detected \u2014 exiting (existing daemon keeps running)"});
  EXPECT_FALSE(fs::exists(state_dir() / "control.json"));
  EXPECT_FALSE(fs::exists(state_dir() / "ostrel.db"));
  EXPECT_EQ(hotkeys::HOTKEY_SENDER.get(), nullptr);
}

// A mutex the system cannot create is no reason to stay away: the daemon runs as the only one.
TEST_F(DaemonStart, MutexThatCannotBeCreatedCountsAsTheOnlyInstance) {
  desktop->single_instance->set_failing(5);
  auto r = run_to_end();
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_EQ(printed, kBanner);
  EXPECT_EQ(daemon_log_entries(), std::vector<std::string>{start_entry()});
}

TEST_F(DaemonStart, StartsEveryPartAndEndsWithTheDriver) {
  auto r = run_to_end();
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_EQ(printed, kBanner);
  EXPECT_EQ(daemon_log_entries().front(), start_entry());
  EXPECT_EQ(daemon_log().find("ERROR session driver"), std::string::npos);
  EXPECT_TRUE(logs.contains("INFO ostrel::control: control api on 127.0.0.1:")) << ::testing::PrintToString(logs.lines());

  // No part of the start is missing from this build, and no failure that never happened.
  std::vector<std::string> missing;
  for (const auto& line : logs.lines())
    if (line.starts_with("INFO ostrel::boot: ") && line.ends_with(" not built yet")) missing.push_back(line.substr(19));
  EXPECT_EQ(missing, std::vector<std::string>{});
  EXPECT_FALSE(logs.contains("HUD startup failed"));
  EXPECT_FALSE(logs.contains("sidecar startup failed"));

  // The one-time slots: the indicator's window, the side panel's window, the reset path, the task context and
  // the clipboard's sink over the database.
  const auto indicators = desktop->windowing->own_windows("OstrelHudClass");
  ASSERT_EQ(indicators.size(), 1u);
  EXPECT_TRUE(logs.contains(fmt::format("INFO ostrel::hud: HUD ready (hwnd={:#x})", indicators[0])))
      << ::testing::PrintToString(logs.lines());
  auto hud_window = hud::direct2d::HUD_WINDOW.get();
  ASSERT_NE(hud_window, nullptr);
  EXPECT_EQ(*hud_window, indicators[0]);
  {
    auto panel = hud::sidecar::window_slot();
    std::lock_guard lock(panel->mu);
    ASSERT_TRUE(panel->window.has_value());
    EXPECT_TRUE(logs.contains(fmt::format("INFO ostrel::sidecar: sidecar ready (hwnd={:#x})", *panel->window)));
    EXPECT_EQ(desktop->windowing->own_windows("OstrelSidecarClass"), std::vector<std::uint64_t>{*panel->window});
  }
  EXPECT_NE(hud::sidecar::RESET_SENDER.get(), nullptr);
  auto task_context = task_manager::TASK_MANAGER_CONTEXT.get();
  ASSERT_NE(task_context, nullptr);
  EXPECT_NE(task_context->system_events, nullptr);
  EXPECT_NE(ambient_emitter::CLIPBOARD_AMBIENT_SINK.get(), nullptr);

  EXPECT_FALSE(fs::exists(state_dir() / "control.json")) << "a normal end removes the endpoint file";
}

// Without its window the daemon runs on: every post to the indicator is dropped.
TEST_F(DaemonStart, AnIndicatorThatCannotStartLeavesTheDaemonRunningWithoutIt) {
  desktop->windowing->refuse_windows(8u);
  auto r = run_to_end();
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_TRUE(logs.contains("ERROR ostrel::hud: HUD boot failed: Not enough memory resources are available to "
                            "process this command. (0x80070008)"));
  EXPECT_TRUE(logs.contains("WARN ostrel::hud: HUD startup failed; cognition will run without overlay"));
  EXPECT_FALSE(logs.contains("HUD ready"));
  auto hud_window = hud::direct2d::HUD_WINDOW.get();
  ASSERT_NE(hud_window, nullptr);
  EXPECT_EQ(*hud_window, std::nullopt);
  EXPECT_TRUE(logs.contains("WARN ostrel::sidecar: sidecar startup failed; cognition will run without the side panel"))
      << "the start went on";
  EXPECT_EQ(printed, kBanner);
}

// What the user sees: the strip while right Alt is held, its bars rising with the voice, and gone on release.
TEST_F(DaemonStart, TheIndicatorShowsWhileRightAltIsHeldWithBarsFollowingTheMicrophone) {
  using platform::AudioFlow;
  start();
  // The user's part; the daemon is ended below whatever happens here.
  [&] {
    ASSERT_TRUE(testing::eventually([] { return hud::direct2d::HUD_WINDOW.get() != nullptr; }));
    ASSERT_TRUE(hud::direct2d::HUD_WINDOW.get()->has_value());
    const auto hwnd = **hud::direct2d::HUD_WINDOW.get();
    ASSERT_TRUE(testing::eventually(
        [&] { return desktop->keyboard->hook_installed() && desktop->audio->running(AudioFlow::Capture); }));
    auto visible = [&] {
      auto w = desktop->windowing->own_window(hwnd);
      return w && w->visible;
    };
    auto bar_pixels = [&] {
      std::size_t n = 0;
      if (auto shown = desktop->overlay->last_frame(hwnd))
        for (auto px : shown->pixels) n += (px >> 24) != 0;
      return n;
    };
    EXPECT_FALSE(visible());

    desktop->keyboard->key_down({platform::kVkRMenu});
    // Shown, then painted at once.
    ASSERT_TRUE(testing::eventually([&] { return visible() && desktop->overlay->presents(hwnd) > 0; }));
    const std::size_t quiet = bar_pixels();

    // Half-scale speech: a level of about 0.35, well above the 0.205 that makes the bars full height.
    std::vector<std::int16_t> voice(24000 * 2);
    for (std::size_t i = 0; i < voice.size(); ++i) voice[i] = static_cast<std::int16_t>(16000 * std::sin(i * 0.07));
    desktop->audio->capture_play(std::move(voice));
    ASSERT_TRUE(testing::eventually([&] {
      desktop->audio->step_and_settle(AudioFlow::Capture, 1);
      return hud::direct2d::backend::indicator_state().peak > 0.3f;
    }));
    ASSERT_TRUE(desktop->windowing->fire_timer(hwnd, hud::direct2d::kAnimationTimer));
    EXPECT_GT(bar_pixels(), quiet + 16) << "the bars stand taller while the user speaks";
    EXPECT_TRUE(visible());

    desktop->keyboard->key_up({platform::kVkRMenu});
    // The press ends with the packet that holds the release, which the running device still delivers.
    ASSERT_TRUE(testing::eventually([&] {
      desktop->audio->step_and_settle(AudioFlow::Capture, 1);
      return !visible();
    }));
    auto w = desktop->windowing->own_window(hwnd);
    ASSERT_TRUE(w.has_value());
    EXPECT_TRUE(w->timers.empty());
    testing::write_png("daemon_indicator_speaking", desktop->overlay->last_frame(hwnd)->pixels, 120, 22);
  }();
  auto r = finish();
  ASSERT_TRUE(r.has_value()) << r.error().chain();
}

// Without a database there is no activity sink, so the clipboard finds none either.
TEST_F(DaemonStart, WorldInMemoryLeavesTheClipboardWithoutASink) {
  fs::create_directories(state_dir() / "ostrel.db" / "in-the-way");
  auto r = run_to_end();
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_NE(task_manager::TASK_MANAGER_CONTEXT.get(), nullptr);
  EXPECT_EQ(ambient_emitter::CLIPBOARD_AMBIENT_SINK.get(), nullptr);
}

TEST_F(DaemonStart, ControlInterfaceThatCannotStartIsOnlyAWarning) {
  // A folder where control.json should be written: the write fails, and so does the removal at the end.
  const fs::path endpoint = state_dir() / "control.json";
  fs::create_directories(endpoint / "in-the-way");
  auto r = run_to_end();
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  const auto entries = daemon_log_entries();
  ASSERT_EQ(entries.size(), 2u) << daemon_log();
  EXPECT_TRUE(entries[0].starts_with("WARN control api unavailable: write " + endpoint.string() + ": ")) << entries[0];
  EXPECT_EQ(entries[1], start_entry());
  EXPECT_TRUE(logs.contains("WARN ostrel::boot: " + entries[0].substr(5)));
  EXPECT_TRUE(testing::eventually(
      [&] { return logs.contains("INFO ostrel::actuator::clipboard: clipboard listener installed hwnd="); }))
      << "the start went on";
  EXPECT_EQ(printed, kBanner);
}

TEST_F(DaemonStart, ClipboardHistoryIsOffOnlyForExactlyZero) {
  const std::string off = "INFO ostrel::actuator::clipboard: clipboard listener disabled via OSTREL_CLIPBOARD_HISTORY=0";
  const std::string on = "INFO ostrel::actuator::clipboard: clipboard listener installed hwnd=";
  struct Case {
    const char* value;  // nullptr: unset
    bool disabled;
  } cases[] = {{"0", true}, {nullptr, false}, {"", false}, {" 0", false}, {"00", false}, {"false", false}};
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : std::string("unset"));
    testing::ScopedEnv env("OSTREL_CLIPBOARD_HISTORY", c.value);
    // Each run is a daemon of its own, which would otherwise find the one before still holding the name.
    desktop->single_instance->set_folder(profile_dir.path() / ("mutexes-" + std::to_string(++run)));
    reset_process_slots();
    logs.clear();
    ASSERT_TRUE(run_to_end().has_value());
    end_foreground_hook_thread();
    EXPECT_EQ(logs.contains(off), c.disabled);
    if (c.disabled) {
      EXPECT_FALSE(logs.contains(on));
    } else {
      EXPECT_TRUE(testing::eventually([&] { return logs.contains(on); }));
    }
  }
}

// The driver's error is told at once, on the console and in the daemon log; the daemon stays up, voiceless,
// with its foreground watcher, and the driver's error is its result once both have ended.
TEST_F(DaemonStart, VoiceAgentThatCannotBeBuiltLeavesTheDaemonUpAndIsItsResult) {
  testing::write_settings(profile_dir.path(), "local-peer-key", "[voice]\nkind = \"carrier_pigeon\"\n");
  start();
  ASSERT_TRUE(testing::eventually([&] { return logs.contains("ERROR ostrel::realtime: session driver ended: "); }));
  ASSERT_TRUE(testing::eventually([&] { return desktop->windowing->foreground_hook_thread().has_value(); }));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "the watcher runs on";
  EXPECT_TRUE(fs::exists(state_dir() / "control.json"));

  auto r = finish();
  ASSERT_FALSE(r.has_value());
  const std::string error = r.error().chain();
  EXPECT_TRUE(error.starts_with("build voice agent: ")) << error;
  EXPECT_TRUE(logs.contains("ERROR ostrel::realtime: session driver ended: " + error))
      << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(daemon_log_entries(), (std::vector<std::string>{start_entry(), "ERROR session driver ended: " + error}));
  EXPECT_FALSE(fs::exists(state_dir() / "control.json"));
}

// The watcher's own failure is told at once and is the result when the driver ends well; when both fail, the
// driver's error wins.
TEST_F(DaemonStart, ForegroundWatcherErrorIsTheResultOnlyWhenTheDriverEndedWell) {
  const std::string watcher_error = "perception event_hook already initialised";
  for (bool driver_fails : {false, true}) {
    SCOPED_TRACE(driver_fails ? "driver fails too" : "driver ends well");
    desktop->single_instance->set_folder(profile_dir.path() / (driver_fails ? "mutexes-2" : "mutexes-1"));
    reset_process_slots();
    logs.clear();
    if (driver_fails)
      testing::write_settings(profile_dir.path(), "local-peer-key", "[voice]\nkind = \"carrier_pigeon\"\n");
    planted_sender = perception::ForegroundEvents::unbounded();
    perception::PERCEPTION_SENDER.set(planted_sender);

    start();
    ASSERT_TRUE(testing::eventually([&] { return logs.contains("ERROR ostrel::perception: foreground watcher ended: "); }));
    EXPECT_TRUE(logs.contains("ERROR ostrel::perception: foreground watcher ended: " + watcher_error));
    auto r = finish(true, false);
    ASSERT_FALSE(r.has_value());
    if (driver_fails) {
      EXPECT_TRUE(r.error().chain().starts_with("build voice agent: ")) << r.error().chain();
    } else {
      EXPECT_EQ(r.error().chain(), watcher_error);
    }
    auto entries = daemon_log_entries();
    EXPECT_NE(std::ranges::find(entries, "ERROR foreground watcher ended: " + watcher_error), entries.end());
    EXPECT_FALSE(fs::exists(state_dir() / "control.json"));
    EXPECT_FALSE(planted_sender->is_closed()) << "the daemon never touched the sender it did not make";
    fs::remove(state_dir() / "logs" / "startup_error.log");
  }
}

// The watcher follows the desktop's foreground into the world model, and so into the database.
TEST_F(DaemonStart, ForegroundReachesTheWorldModelsDatabase) {
  desktop->windowing->add_window({0x10010, "Inbox", "Chrome_WidgetWin_1", {0, 0, 800, 600}, 4000, 0});
  desktop->processes->set_image_text(4000, "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
  desktop->windowing->switch_foreground(0x10010);
  start();
  // The first reading, before any switch: one snapshot and one timeline event.
  const auto db = state_dir() / "ostrel.db";
  auto rows = [&](const char* sql) { return testing::query_texts(db, sql); };
  ASSERT_TRUE(testing::eventually([&] {
    return rows("SELECT payload FROM snapshots").size() == 1 && rows("SELECT payload FROM ambient_events").size() == 1;
  }));
  const auto snapshot = nlohmann::json::parse(rows("SELECT payload FROM snapshots").front());
  EXPECT_EQ(snapshot["foreground"]["process_name"], "chrome.exe");
  EXPECT_EQ(snapshot["foreground"]["hwnd"], 0x10010);
  EXPECT_EQ(snapshot["foreground"]["kind"], "browser");
  EXPECT_EQ(rows("SELECT kind FROM ambient_events"), std::vector<std::string>{"foreground_changed"});
  auto r = finish();
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_FALSE(logs.contains("foreground watcher ended"));
}

// While a walkthrough runs, the guidance watcher the daemon started tells the model where the user went, and the
// session driver relays it as a guidance observation.
TEST_F(DaemonStart, TheModelHearsWhereTheUserWentDuringAWalkthrough) {
  desktop->windowing->add_window({0x10010, "Untitled - Notepad", "Notepad", {0, 0, 800, 600}, 4000, 0});
  desktop->processes->set_image_text(4000, "C:\\Windows\\notepad.exe");
  desktop->windowing->add_window({0x10020, "Calculator", "CalcFrame", {0, 0, 400, 600}, 4100, 0});
  desktop->processes->set_image_text(4100, "C:\\Windows\\calc.exe");
  desktop->windowing->switch_foreground(0x10010);
  tutorial_session::TutorSession walkthrough;
  walkthrough.goal = "learn the calculator";
  walkthrough.last_activity_ms = tutorial_session::now_ms();
  tutorial_session::begin(walkthrough);
  start();
  peer.wait_client_message(0);
  ASSERT_TRUE(testing::eventually([&] { return desktop->windowing->foreground_hook_thread().has_value(); }));
  desktop->windowing->switch_foreground(0x10020);
  const std::string line = "INFO ostrel::realtime: guidance event \u2192 nudging model: screen changed: the user is now in "
                           "calc.exe \u2014 window title \"Calculator\"";
  // The settle delays (Notepad's first reading may take one too) on the program's clock.
  for (int i = 0; i < 3 && !logs.contains(line); ++i) {
    ASSERT_TRUE(testing::eventually([&] { return clock->has_sleeper(std::chrono::milliseconds(1200)); }));
    clock->advance(std::chrono::milliseconds(1200));
    for (int k = 0; k < 100 && !logs.contains(line); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  EXPECT_TRUE(logs.contains(line)) << ::testing::PrintToString(logs.lines());
  tutorial_session::clear();
  auto r = finish();
  ASSERT_TRUE(r.has_value()) << r.error().chain();
}

// The voice daemon in this process with its real side-panel thread, driven through the user's hotkeys and
// the speech service's messages.
class DaemonSidePanel : public DaemonStart {
 protected:
  ~DaemonSidePanel() override {
    if (!result.valid()) return;
    EXPECT_TRUE(finish().has_value());
  }

  void start_panel() {
    start();
    ASSERT_TRUE(testing::eventually([] {
      auto slot = hud::sidecar::window_slot();
      std::lock_guard lock(slot->mu);
      return slot->window.has_value();
    })) << ::testing::PrintToString(logs.lines());
    {
      auto slot = hud::sidecar::window_slot();
      std::lock_guard lock(slot->mu);
      panel = *slot->window;
    }
    // The hotkeys count once their thread has registered them and waits for messages.
    ASSERT_TRUE(testing::eventually([&] { return desktop->keyboard->hook_thread().has_value(); }));
    ASSERT_TRUE(desktop->messages->wait_idle(*desktop->keyboard->hook_thread()));
  }

  void press(std::uint32_t vk) { desktop->keyboard->key_tap({.vk = vk, .ctrl = true, .shift = true}); }
  // One finished turn, then the panel shown.
  void show_after_one_turn(const std::string& heard, const std::string& said) {
    ASSERT_NO_FATAL_FAILURE(start_panel());
    peer.wait_client_message(0);
    peer.send(gl::input_transcription(heard));
    peer.send(gl::output_transcription(said));
    peer.send(gl::turn_complete());
    ASSERT_TRUE(testing::eventually([] { return hud::sidecar::model_copy().turns.size() == 1; }));
    press(kT);
    ASSERT_TRUE(testing::eventually([&] { return visible(); }));
  }
  // A click inside one of the panel's buttons (client coordinates).
  void click_button(const platform::Rect& button) {
    const auto rect = desktop->windowing->own_window(panel)->rect;
    desktop->windowing->click({rect.left + button.left + 4, rect.top + button.top + 4});
  }
  bool visible() { return desktop->windowing->is_visible(panel); }
  std::vector<std::string> drawn_texts() {
    std::vector<std::string> out;
    if (auto frame = desktop->overlay->last_frame(panel))
      for (const auto& t : frame->texts) out.push_back(text::from_utf16(t.text).value_or(""));
    return out;
  }
  bool shows(const std::string& text) {
    const auto texts = drawn_texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  static constexpr std::uint32_t kT = 0x54;
  static constexpr std::uint32_t kR = 0x52;
  std::uint64_t panel = 0;
};

TEST_F(DaemonSidePanel, HotkeyTogglesTurnsAppearAndResetClears) {
  start_panel();
  EXPECT_TRUE(logs.contains(fmt::format("INFO ostrel::sidecar: sidecar ready (hwnd={:#x})", panel)));
  EXPECT_FALSE(logs.contains("side panel window (ostrel-sidecar) not built yet"));
  const auto own = desktop->windowing->own_window(panel);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->class_name, "OstrelSidecarClass");
  EXPECT_EQ(own->title, "Tamrivo Sidecar");
  EXPECT_EQ(own->rect, (platform::Rect{1480, 344, 1900, 944})) << "20 in from the right, 96 above the bottom";
  EXPECT_FALSE(visible());

  // Ctrl+Shift+T shows the idle panel, and hides it again.
  press(kT);
  ASSERT_TRUE(testing::eventually([&] { return visible(); }));
  EXPECT_TRUE(shows("SIDECAR \u00b7 IDLE"));
  EXPECT_TRUE(shows("CURRENT STEP"));
  EXPECT_TRUE(shows(std::string(hud::sidecar::kReady)));
  press(kT);
  ASSERT_TRUE(testing::eventually([&] { return !visible(); }));

  // Each finished turn is added, shown or not.
  peer.wait_client_message(0);  // the session is open
  for (const auto& [heard, said] : {std::pair{"open the mail", "Opening your mail."},
                                    std::pair{"and the calendar", "Here it is."}}) {
    peer.send(gl::input_transcription(heard));
    peer.send(gl::output_transcription(said));
    peer.send(gl::turn_complete());
  }
  ASSERT_TRUE(testing::eventually([] { return hud::sidecar::model_copy().turns.size() == 2; }));
  EXPECT_EQ(hud::sidecar::model_copy().turns,
            (std::deque<hud::sidecar::ConversationTurn>{{"open the mail", "Opening your mail."},
                                                        {"and the calendar", "Here it is."}}));
  press(kT);
  ASSERT_TRUE(testing::eventually([&] { return visible(); }));
  EXPECT_TRUE(shows("Opening your mail."));
  EXPECT_TRUE(shows("CONVERSATION"));

  // Ctrl+Shift+R: the session driver resets the session and with it the panel, which it hides.
  press(kR);
  ASSERT_TRUE(testing::eventually([&] { return !visible() && hud::sidecar::model_copy().turns.empty(); }));
  EXPECT_EQ(hud::sidecar::model_copy(), hud::sidecar::SidecarModel{});
  press(kT);
  ASSERT_TRUE(testing::eventually([&] { return visible(); }));
  EXPECT_TRUE(shows("SIDECAR \u00b7 IDLE"));
  EXPECT_FALSE(shows("Opening your mail."));
}

// The panel's reset button reaches the session driver the same way.
TEST_F(DaemonSidePanel, ResetButtonResetsTheSession) {
  ASSERT_NO_FATAL_FAILURE(show_after_one_turn("hello", "Hi."));
  click_button(hud::sidecar::button_rects().reset);
  ASSERT_TRUE(testing::eventually([&] { return !visible() && hud::sidecar::model_copy().turns.empty(); }));
  EXPECT_TRUE(logs.contains("session reset")) << ::testing::PrintToString(logs.lines());
  EXPECT_FALSE(logs.contains("Reset button clicked but no reset sender installed"));
}

// The panel's copy button puts the conversation on the desktop's clipboard.
TEST_F(DaemonSidePanel, CopyButtonReachesTheClipboard) {
  ASSERT_NO_FATAL_FAILURE(show_after_one_turn("what is \xF0\x9F\x8C\x8D", "The Earth."));
  click_button(hud::sidecar::button_rects().copy);
  const auto model = hud::sidecar::model_copy();
  const std::string want = hud::sidecar::copy_text(model.goal, model.turns);
  ASSERT_TRUE(testing::eventually([&] { return desktop->clipboard->units().has_value(); }));
  EXPECT_EQ(desktop->clipboard->units(), text::to_utf16(want) + u'\0');
  const auto chars = std::count_if(want.begin(), want.end(), [](char c) { return (c & 0xC0) != 0x80; });
  EXPECT_TRUE(logs.contains(fmt::format("copied {} chars of conversation to clipboard", chars)))
      << ::testing::PrintToString(logs.lines());
}

// A panel that cannot start leaves the daemon without it; its posts go nowhere.
TEST_F(DaemonSidePanel, StartFailureIsOnlyAWarning) {
  desktop->overlay->fail_bitmaps(8);
  start();
  ASSERT_TRUE(testing::eventually([&] { return hotkeys::HOTKEY_SENDER.get() != nullptr; }));
  EXPECT_TRUE(logs.contains("ERROR ostrel::sidecar: sidecar boot failed: ")) << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.contains("WARN ostrel::sidecar: sidecar startup failed; cognition will run without the side panel"));
  auto slot = hud::sidecar::window_slot();
  std::lock_guard lock(slot->mu);
  EXPECT_EQ(slot->window, std::nullopt);
}

}  // namespace
}  // namespace ostrel::main
