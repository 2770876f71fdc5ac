#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/gemini_live_peer.hpp"
#include "tests/support/settings_file.hpp"
#include "tests/support/sim_fixture.hpp"
#include "windows/ambient_emitter.hpp"
#include "windows/hotkeys.hpp"
#include "windows/hud/hud.hpp"
#include "windows/hud/sidecar_backend.hpp"
#include "windows/main.hpp"
#include "windows/task_manager.hpp"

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
    reset_process_slots();
    kit::set_clock(nullptr);
  }

  // Starts the daemon on the runtime; its result arrives in `done`.
  std::future<kit::Status> start() {
    auto done = std::make_shared<std::promise<kit::Status>>();
    kit::asio::co_spawn(kit::runtime().task_executor(), run_daemon(), [done](std::exception_ptr e, kit::Status s) {
      if (e)
        done->set_exception(e);
      else
        done->set_value(std::move(s));
    });
    return done->get_future();
  }
  // The daemon ends with its session driver; the user's part in that is played by closing `hotkey_events` once
  // the start has made it, which ends the push-to-talk gate and with it `utterances`.
  static kit::Status finish(std::future<kit::Status> result) {
    while (result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      if (auto events = hotkeys::HOTKEY_SENDER.get()) events->close();
    }
    return result.get();
  }
  // Runs the daemon to its end and returns its result with what it printed.
  kit::Status run_to_end() {
    ::testing::internal::CaptureStdout();
    auto result = finish(start());
    printed = ::testing::internal::GetCapturedStdout();
    return result;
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

  // One line for each part this build has not got, and no failure that never happened.
  std::vector<std::string> missing;
  for (const auto& line : logs.lines())
    if (line.starts_with("INFO ostrel::boot: ") && line.ends_with(" not built yet")) missing.push_back(line.substr(19));
  EXPECT_EQ(missing, (std::vector<std::string>{
                         "indicator window (ostrel-hud) not built yet",
                         "UI Automation element cache and its refresher not built yet",
                         "guidance watcher not built yet",
                         "coach watcher not built yet",
                         "browser tab listener not built yet",
                         "clipboard listener thread (clipboard-listener) not built yet",
                         "foreground watcher (perception) not built yet",
                     }));
  EXPECT_FALSE(logs.contains("HUD startup failed"));
  EXPECT_FALSE(logs.contains("sidecar startup failed"));

  // The one-time slots: no indicator window, the side panel's window, the reset path, the task context and
  // the clipboard's sink over the database.
  auto hud_window = hud::direct2d::HUD_WINDOW.get();
  ASSERT_NE(hud_window, nullptr);
  EXPECT_EQ(*hud_window, std::nullopt);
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
  EXPECT_TRUE(logs.contains("INFO ostrel::boot: foreground watcher (perception) not built yet")) << "the start went on";
  EXPECT_EQ(printed, kBanner);
}

TEST_F(DaemonStart, ClipboardHistoryIsOffOnlyForExactlyZero) {
  const std::string off = "INFO ostrel::actuator::clipboard: clipboard listener disabled via OSTREL_CLIPBOARD_HISTORY=0";
  const std::string on = "INFO ostrel::boot: clipboard listener thread (clipboard-listener) not built yet";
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
    EXPECT_EQ(logs.contains(off), c.disabled);
    EXPECT_EQ(logs.contains(on), !c.disabled);
  }
}

// The driver's error is told at once, on the console and in the daemon log; without the foreground watcher
// the run then ends with it, after removing the endpoint file.
TEST_F(DaemonStart, VoiceAgentThatCannotBeBuiltEndsTheRunWithItsError) {
  testing::write_settings(profile_dir.path(), "local-peer-key", "[voice]\nkind = \"carrier_pigeon\"\n");
  auto r = run_to_end();
  ASSERT_FALSE(r.has_value());
  const std::string error = r.error().chain();
  EXPECT_TRUE(error.starts_with("build voice agent: ")) << error;
  EXPECT_TRUE(logs.contains("ERROR ostrel::realtime: session driver ended: " + error))
      << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(daemon_log_entries(), (std::vector<std::string>{start_entry(), "ERROR session driver ended: " + error}));
  EXPECT_FALSE(fs::exists(state_dir() / "control.json"));
}

// The voice daemon in this process with its real side-panel thread, driven through the user's hotkeys and
// the speech service's messages.
class DaemonSidePanel : public DaemonStart {
 protected:
  ~DaemonSidePanel() override {
    if (!result.valid()) return;
    EXPECT_TRUE(finish(std::move(result)).has_value());
  }

  void start_panel() {
    result = start();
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
  bool visible() { return desktop->windowing->is_visible(panel); }
  std::vector<std::string> drawn_texts() {
    std::vector<std::string> out;
    if (auto frame = desktop->overlay->last_frame(panel))
      for (const auto& t : frame->texts) out.push_back(text::from_utf16(t.text));
    return out;
  }
  bool shows(const std::string& text) {
    const auto texts = drawn_texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  static constexpr std::uint32_t kT = 0x54;
  static constexpr std::uint32_t kR = 0x52;
  std::future<kit::Status> result;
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
  start_panel();
  peer.wait_client_message(0);
  peer.send(gl::input_transcription("hello"));
  peer.send(gl::output_transcription("Hi."));
  peer.send(gl::turn_complete());
  ASSERT_TRUE(testing::eventually([] { return hud::sidecar::model_copy().turns.size() == 1; }));
  press(kT);
  ASSERT_TRUE(testing::eventually([&] { return visible(); }));
  const auto rect = desktop->windowing->own_window(panel)->rect;
  const auto reset = hud::sidecar::button_rects().reset;
  desktop->windowing->click({rect.left + reset.left + 5, rect.top + reset.top + 5});
  ASSERT_TRUE(testing::eventually([&] { return !visible() && hud::sidecar::model_copy().turns.empty(); }));
  EXPECT_TRUE(logs.contains("session reset")) << ::testing::PrintToString(logs.lines());
  EXPECT_FALSE(logs.contains("Reset button clicked but no reset sender installed"));
}

// A panel that cannot start leaves the daemon without it; its posts go nowhere.
TEST_F(DaemonSidePanel, StartFailureIsOnlyAWarning) {
  desktop->overlay->fail_bitmaps(8);
  result = start();
  ASSERT_TRUE(testing::eventually([&] { return hotkeys::HOTKEY_SENDER.get() != nullptr; }));
  EXPECT_TRUE(logs.contains("ERROR ostrel::sidecar: sidecar boot failed: ")) << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.contains("WARN ostrel::sidecar: sidecar startup failed; cognition will run without the side panel"));
  auto slot = hud::sidecar::window_slot();
  std::lock_guard lock(slot->mu);
  EXPECT_EQ(slot->window, std::nullopt);
}

}  // namespace
}  // namespace ostrel::main
