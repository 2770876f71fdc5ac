#include <gtest/gtest.h>

#include <future>

#include "core/kit/clock.hpp"
#include "core/kit/thread.hpp"
#include "core/log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/recording_store.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/senses/perception.hpp"

namespace ostrel::perception {
namespace {

using world_model::ForegroundKind;
using world_model::ForegroundWindow;

constexpr std::int64_t kNow = 1'700'000'123'456;

using testing::RecordingSink;

ambient::AmbientEvent foreground_changed(std::string name, std::string kind) {
  return {static_cast<std::uint64_t>(kNow), ambient::AmbientEventKind::ForegroundChanged{std::move(name), std::move(kind), std::nullopt}};
}

// Windows of other programs on the stand-in desktop, with the executables behind them.
constexpr std::uint64_t kChromeInbox = 0x10010;
constexpr std::uint64_t kChromeDocs = 0x10020;
constexpr std::uint64_t kEdge = 0x10030;
constexpr std::uint64_t kNotepad = 0x10040;
constexpr std::uint64_t kProtected = 0x10050;

// Perception on a stand-in desktop, with a world model over a recording store.
class Perception : public testing::SimTest {
 protected:
  Perception() {
    reset_for_tests();
    kit::set_clock(clock);
    world_model::attach_store(world, store);
    add(kChromeInbox, 100, u"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
    add(kChromeDocs, 101, u"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
    add(kEdge, 200, u"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe");
    add(kNotepad, 300, u"C:\\Windows\\System32\\notepad.exe");
    desktop->windowing->add_window({kProtected, "Task Manager", "TaskManagerWindow", {0, 0, 800, 600}, 400, 0});
    desktop->processes->refuse(400, 5);
  }
  ~Perception() override {
    end_hook_thread();
    reset_for_tests();
    if (running.valid()) {
      EXPECT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    kit::refuse_spawns_for_tests(std::nullopt);
    kit::set_clock(nullptr);
  }

  void add(std::uint64_t hwnd, std::uint32_t pid, std::u16string image) {
    desktop->windowing->add_window({hwnd, "window", "class", {0, 0, 800, 600}, pid, 0});
    desktop->processes->set_image(pid, std::move(image));
  }

  // Starts perception::run on the runtime; its result arrives in `running`.
  void start(std::shared_ptr<ForegroundBroadcast> to = nullptr, std::shared_ptr<ambient::AmbientSink> into = nullptr) {
    auto done = std::make_shared<std::promise<kit::Status>>();
    running = done->get_future();
    kit::asio::co_spawn(kit::runtime().task_executor(), run(world, std::move(to), std::move(into)),
                        [done](std::exception_ptr e, kit::Status s) {
                          if (e) {
                            done->set_exception(e);
                          } else {
                            done->set_value(std::move(s));
                          }
                        });
  }
  // The hook thread has made its first reading and hooked the foreground.
  bool hooked() {
    return testing::eventually([&] { return desktop->windowing->foreground_hook_thread().has_value(); });
  }
  // The hook thread would run until the process ends; each test ends its own.
  void end_hook_thread() {
    if (auto id = desktop->windowing->foreground_hook_thread()) {
      desktop->messages->quit_thread(*id);
      EXPECT_TRUE(desktop->messages->wait_ended(*id));
    }
  }
  std::optional<ForegroundWindow> foreground() { return world_model::snapshot(world).foreground; }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>(kNow);
  world_model::WorldModel world{0};
  std::shared_ptr<testing::RecordingStore> store = std::make_shared<testing::RecordingStore>();
  std::future<kit::Status> running;
  log::Capture logs;
};

TEST_F(Perception, FollowsTheForegroundAndRecordsOnlyChangesOfProgram) {
  log::set_filter("info,ostrel::perception=debug");
  desktop->windowing->switch_foreground(kChromeInbox);
  auto changes = ForegroundBroadcast::make(kForegroundBroadcastRoom);
  auto watcher = changes->subscribe();
  auto sink = std::make_shared<RecordingSink>();
  start(changes, sink);
  ASSERT_TRUE(hooked());

  // Before any switch the world holds the window in front.
  ASSERT_TRUE(store->wait_for_calls(1));
  const ForegroundWindow inbox{"chrome.exe", kChromeInbox, ForegroundKind::Browser, static_cast<std::uint64_t>(kNow)};
  EXPECT_EQ(foreground(), inbox);

  auto& wm = *desktop->windowing;
  wm.switch_foreground(kChromeDocs);   // another window of the same program
  wm.switch_foreground(kEdge);
  wm.switch_foreground(kProtected);    // a process that cannot be opened: no record
  wm.switch_foreground(kNotepad);
  wm.switch_foreground(kChromeInbox);
  ASSERT_TRUE(store->wait_for_calls(5));
  EXPECT_EQ(foreground(), inbox);

  std::vector<ForegroundWindow> published;
  while (published.size() < 5 && testing::eventually([&] { return watcher->ready(); })) published.push_back(*watcher->try_recv());
  const std::uint64_t t = kNow;
  EXPECT_EQ(published, (std::vector<ForegroundWindow>{
                           inbox,
                           {"chrome.exe", kChromeDocs, ForegroundKind::Browser, t},
                           {"msedge.exe", kEdge, ForegroundKind::Browser, t},
                           {"notepad.exe", kNotepad, ForegroundKind::App, t},
                           inbox,
                       }));
  // Every record is a snapshot, a switch within one program included.
  std::multiset<std::uint64_t> stored;
  for (const auto& s : store->snapshots()) stored.insert(s.snapshot.foreground->hwnd.value_or(0));
  EXPECT_EQ(stored, (std::multiset<std::uint64_t>{kChromeInbox, kChromeInbox, kChromeDocs, kEdge, kNotepad}));

  EXPECT_EQ(sink->events(), (std::vector<ambient::AmbientEvent>{
                                foreground_changed("chrome.exe", "browser"),
                                foreground_changed("msedge.exe", "browser"),
                                foreground_changed("notepad.exe", "app"),
                                foreground_changed("chrome.exe", "browser"),
                            }));
  std::vector<std::string> lines;
  for (const auto& l : logs.lines())
    if (l.starts_with("DEBUG ostrel::perception: ")) lines.push_back(l.substr(26));
  EXPECT_EQ(lines, (std::vector<std::string>{"foreground=chrome.exe", "foreground=msedge.exe", "foreground=notepad.exe",
                                             "foreground=chrome.exe"}));
  log::set_filter("info");

  // The thread ends only when its loop is told to.
  end_hook_thread();
  EXPECT_TRUE(logs.contains("WARN ostrel::perception: winevent thread exiting"));
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "run keeps following";
}

TEST_F(Perception, TheProgramsOwnWindowsAndUnreadableProcessesLeaveTheWorldAlone) {
  // No broadcast and no sink: the world model still follows.
  desktop->windowing->switch_foreground(kProtected);
  start();
  ASSERT_TRUE(hooked());
  EXPECT_EQ(foreground(), std::nullopt) << "the first reading found nothing it could describe";

  std::promise<std::uint64_t> made;
  auto made_future = made.get_future();
  std::thread own([&, made = std::move(made)]() mutable {
    auto& wm = *desktop->windowing;
    wm.register_class("OstrelPerceptionTest", [&wm](auto h, auto m, auto w, auto l) { return wm.default_window_proc(h, m, w, l); });
    auto hwnd = wm.create_window({"OstrelPerceptionTest", "own", 0, platform::kWsPopup, 0, 0, 10, 10});
    made.set_value(hwnd.value_or(0));
    while (auto m = desktop->messages->get_message()) desktop->messages->translate_dispatch(*m);
  });
  const auto own_window = made_future.get();
  desktop->windowing->switch_foreground(own_window);
  desktop->windowing->switch_foreground(kNotepad);
  ASSERT_TRUE(store->wait_for_calls(1));
  EXPECT_EQ(foreground(), (ForegroundWindow{"notepad.exe", kNotepad, ForegroundKind::App, static_cast<std::uint64_t>(kNow)}));
  EXPECT_EQ(store->calls(), 1u) << "neither the program's own window nor the protected process made a record";
  desktop->processes->refuse(300, 5);
  desktop->windowing->switch_foreground(kEdge);
  desktop->windowing->switch_foreground(kNotepad);
  ASSERT_TRUE(store->wait_for_calls(2));
  EXPECT_EQ(foreground()->process_name, "msedge.exe");
  EXPECT_FALSE(logs.contains("ostrel::perception")) << ::testing::PrintToString(logs.lines());

  desktop->messages->quit_thread(desktop->windowing->own_window(own_window)->thread);
  own.join();
}

TEST_F(Perception, NamesAndKindsComeFromTheWholeImagePath) {
  struct Case {
    std::u16string path;
    std::string name;
    ForegroundKind kind;
  };
  std::u16string deep = u"C:\\Users\\someone\\AppData\\Local";
  while (deep.size() < 300) deep += u"\\nested folder";
  const Case cases[] = {
      {u"C:\\Program Files\\Google\\Chrome\\Application\\CHROME.EXE", "chrome.exe", ForegroundKind::Browser},
      {u"C:\\Apps\\Chrome.Exe", "chrome.exe", ForegroundKind::Browser},
      {u"C:\\Program Files\\Mozilla Firefox\\FireFox.exe", "firefox.exe", ForegroundKind::Browser},
      {u"C:\\Apps\\chromedriver.exe", "chromedriver.exe", ForegroundKind::App},
      {u"C:\\Apps\\chrome.exe.bak", "chrome.exe.bak", ForegroundKind::App},
      {u"C:\\Apps\\\u00C9DITEUR\u00C5.EXE", "\u00C9diteur\u00C5.exe", ForegroundKind::App},
      {deep + u"\\msedge.exe", "msedge.exe", ForegroundKind::Browser},
      {deep + u"\\Launcher.exe", "launcher.exe", ForegroundKind::App},
      {u"\\\\?\\C:\\Tools\\Code.exe", "code.exe", ForegroundKind::App},
      {u"\\Device\\HarddiskVolume3\\Windows\\explorer.exe", "explorer.exe", ForegroundKind::App},
      {u"\\\\fileserver\\apps\\Tool.EXE", "tool.exe", ForegroundKind::App},
      {u"C:\\Tools\\Folder\\", "folder", ForegroundKind::App},
      {u"C:\\Tools\\.\\app.exe\\.", "app.exe", ForegroundKind::App},
      {u"C:\\", "", ForegroundKind::App},
      {u"C:\\Tools\\..", "", ForegroundKind::App},
      {u"\\\\fileserver\\apps", "", ForegroundKind::App},
      {std::u16string{u'C', u':', u'\\', char16_t(0xDC00), u'.', u'e', u'x', u'e'}, "", ForegroundKind::App},
      {std::u16string{u'C', u':', u'\\', char16_t(0xD800), u'\\', u'a', u'.', u'e', u'x', u'e'}, "", ForegroundKind::App},
  };
  std::uint32_t pid = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.empty() ? std::string("(no name)") : c.name);
    ++pid;
    const std::uint64_t hwnd = 0x20000 + pid;
    desktop->windowing->add_window({hwnd, "", "", {0, 0, 1, 1}, pid, 0});
    desktop->processes->set_image(pid, c.path);
    auto record = describe_window(hwnd);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(*record, (ForegroundWindow{c.name, hwnd, c.kind, static_cast<std::uint64_t>(kNow)}));
  }
  // No record for a null handle, a handle that names no window, a refused or a vanished process.
  EXPECT_EQ(describe_window(0), std::nullopt);
  EXPECT_EQ(describe_window(0x77777), std::nullopt);
  EXPECT_EQ(describe_window(kProtected), std::nullopt);
  desktop->processes->remove(300);
  EXPECT_EQ(describe_window(kNotepad), std::nullopt);
  // A clock before 1970 stamps 0.
  clock->set_now_ms(-5);
  EXPECT_EQ(describe_window(kEdge)->set_at_ms, 0u);
}

TEST_F(Perception, ASecondStartFailsAtOnceAndTheFirstKeepsRunning) {
  start();
  ASSERT_TRUE(hooked());
  auto second = kit::run_sync(run(world, nullptr, nullptr));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().chain(), "perception event_hook already initialised");
  desktop->windowing->switch_foreground(kNotepad);
  ASSERT_TRUE(store->wait_for_calls(1));
  EXPECT_EQ(foreground()->process_name, "notepad.exe");
}

TEST_F(Perception, AThreadThatCannotStartIsTheRunsError) {
  kit::refuse_spawns_for_tests("Resource temporarily unavailable");
  auto r = kit::run_sync(run(world, nullptr, nullptr));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain(), "spawn ostrel-winevent thread: Resource temporarily unavailable");
}

TEST_F(Perception, ARefusedHookLeavesOnlyTheFirstReading) {
  desktop->windowing->switch_foreground(kEdge);
  desktop->windowing->refuse_win_event_hooks(true);
  start();
  ASSERT_TRUE(testing::eventually([&] { return logs.contains("ERROR ostrel::perception: SetWinEventHook returned NULL"); }));
  ASSERT_TRUE(store->wait_for_calls(1));
  EXPECT_EQ(foreground()->process_name, "msedge.exe");
  desktop->windowing->switch_foreground(kNotepad);
  EXPECT_EQ(foreground()->process_name, "msedge.exe");
  EXPECT_EQ(store->calls(), 1u);
}

}  // namespace
}  // namespace ostrel::perception
