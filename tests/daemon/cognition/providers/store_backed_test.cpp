// The providers that read the local database and the live world model, against a real database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/context_layer/providers/conversation.hpp"
#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/world_model/sqlite.hpp"
#include "tests/support/deep_json.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/cognition/providers/ambient_recent.hpp"
#include "daemon/cognition/providers/registration.hpp"
#include "daemon/cognition/providers/sidecar.hpp"
#include "daemon/cognition/providers/world.hpp"

namespace ostrel::context_providers {
namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;
using K = ambient::AmbientEventKind;

class StoreBacked : public testing::SimTest {
 protected:
  StoreBacked() {
    kit::set_clock(clock);
    auto pool = world_model::open_database_at(state_dir() / "ostrel.db");
    EXPECT_TRUE(pool) << (pool ? "" : pool.error().chain());
    store = std::make_shared<world_model::SqliteStore>(*pool);
  }
  ~StoreBacked() override { kit::set_clock(kit::system_clock()); }

  void event(std::int64_t ts, K kind) {
    EXPECT_TRUE(kit::run_sync(store->insert_ambient({static_cast<std::uint64_t>(ts), std::move(kind)})));
  }
  void raw_ambient_row(std::int64_t ts, const std::string& payload) {
    auto lease = store->pool()->acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->exec("INSERT INTO ambient_events (ts_ms, kind, payload) VALUES (" + std::to_string(ts) +
                               ", 'tool_dispatched', '" + payload + "')"));
  }
  void trace(std::int64_t started, nlohmann::json payload) {
    EXPECT_TRUE(kit::run_sync(store->save_trace_run("t", payload.dump(), started)));
  }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>(kNow);
  std::shared_ptr<world_model::SqliteStore> store;
};

TEST_F(StoreBacked, AmbientRecentReadsTheLastTenMinutes) {
  event(kNow - 600'001, K::ForegroundChanged{"Old.exe", "app", std::nullopt});  // outside the window
  event(kNow - 600'000, K::ForegroundChanged{"Code.exe", "app", std::nullopt});
  event(kNow - 300'000, K::ToolDispatched{"app.open", true, "ok"});
  raw_ambient_row(kNow - 200'000, "{not json");
  event(kNow - 100'000, K::ForegroundChanged{"chrome.exe", "browser", std::nullopt});
  event(kNow, K::ClipboardChanged{10, "x", std::string("github.com")});
  log::Capture logs;
  ambient_recent::AmbientRecentProvider p(store);
  auto s = kit::run_sync(p.gather(true));
  const std::string body =
      "Recent activity (last 10m): 4 events; fg=Code.exe→chrome.exe; tools=app.open(1); clip=github.com.";
  EXPECT_EQ(s.body, body);
  EXPECT_EQ(s.name, "ambient_recent");
  EXPECT_EQ(s.budget, 400u);
  EXPECT_EQ(s.priority, 2);
  EXPECT_TRUE(logs.contains("INFO ostrel::context: ambient_recent fragment=" + std::to_string(body.size()) +
                            " bytes events=4"));
}

TEST_F(StoreBacked, AmbientRecentWithNothingReadable) {
  ambient_recent::AmbientRecentProvider p(store);
  {
    log::Capture logs;
    EXPECT_EQ(kit::run_sync(p.gather(true)).body, "");
    EXPECT_FALSE(logs.contains("ambient_recent"));
  }
  raw_ambient_row(kNow - 1000, "[]");
  log::Capture logs;
  EXPECT_EQ(kit::run_sync(p.gather(true)).body, "");
  EXPECT_TRUE(logs.contains("INFO ostrel::context: ambient_recent fragment=0 bytes events=0"));
}

TEST_F(StoreBacked, SidecarRecallsTheNewestWalkthroughOfTheDay) {
  sidecar::SidecarProvider p(store);
  EXPECT_EQ(kit::run_sync(p.gather(false)).body, "");

  trace(kNow - 90'000'000, {{"tutor_goal", "too old"}});
  trace(kNow - 3'700'000, {{"tutor_goal", std::string(201, 'g')}, {"final_speak", "Click Save."}});
  trace(kNow - 200'000, {{"tutor_goal", ""}});
  trace(kNow - 100'000, {{"final_speak", "no goal here"}});
  // Nested too deep: malformed, passed over like any unreadable row.
  EXPECT_TRUE(kit::run_sync(
      store->save_trace_run("t", R"({"tutor_goal":"deep","x":)" + testing::deep_array() + "}", kNow - 50'000)));
  auto s = kit::run_sync(p.gather(true));
  EXPECT_EQ(s.body, "Earlier (1 hour ago) the user started a sidecar walkthrough: \"" + std::string(199, 'g') +
                        "…\". If the next turn references it (e.g. \"where were we\", \"keep going\"), call "
                        "sidecar.start with the same goal and pick up where it left off. Last thing Ostrel said: "
                        "\"Click Save.\".");
  EXPECT_EQ(s.budget, 512u);
  EXPECT_EQ(s.priority, 3);

  // An active session wins over the recall.
  sidecar::SidecarProvider active(store, [] {
    sidecar::TutorView v;
    v.goal = "now";
    return std::optional(v);
  });
  EXPECT_TRUE(kit::run_sync(active.gather(true)).body.starts_with("Sidecar walkthrough ACTIVE"));
}

TEST_F(StoreBacked, WorldBodyFromTheLiveModel) {
  world_model::WorldModel wm;
  desktop->windowing->put_window(42, {0, 0, 800, 600});
  world_model::set_foreground(wm, {"notepad.exe", 42, world_model::ForegroundKind::App,
                                   static_cast<std::uint64_t>(kNow)});
  std::vector<std::uint64_t> asked;
  world::WorldProvider p(wm, [&](std::uint64_t hwnd) {
    asked.push_back(hwnd);
    return std::optional(std::vector<std::optional<std::string>>{"[Button] \"Save\"", std::nullopt, "[Edit]"});
  });
  auto s = kit::run_sync(p.gather(true));
  EXPECT_EQ(s.body,
            R"(World snapshot: {"browser_attached":false,"foreground":"notepad.exe","last_action":null,)"
            R"("screen":{"foreground_rect":[0,0,800,600],"height":1080,"origin":[0,0],"width":1920},"tabs":[]})"
            "\nVisible controls: [Button] \"Save\" | [Edit]");
  EXPECT_EQ(asked, std::vector<std::uint64_t>{42});
  EXPECT_EQ(s.name, "world");
  EXPECT_EQ(s.budget, 2048u);
  EXPECT_EQ(s.priority, 1);

  // No cache entry, or no cache at all: no controls line.
  world::WorldProvider missing(wm, [](std::uint64_t) { return std::optional<std::vector<std::optional<std::string>>>(); });
  world::WorldProvider uncached(wm);
  for (auto* provider : {&missing, &uncached}) {
    EXPECT_EQ(kit::run_sync(provider->gather(true)).body.find("Visible controls"), std::string::npos);
  }
}

std::vector<std::string> names(const context_layer::ContextLayer& layer) {
  std::vector<std::string> out;
  for (const auto& p : layer.providers()) out.push_back(p->name());
  return out;
}

TEST_F(StoreBacked, RegistrationOrderWithAndWithoutAStore) {
  auto memory_only = context_layer::ContextLayer::make();
  world_model::WorldModel wm;
  auto registered = main::register_context_providers(*memory_only, wm);
  EXPECT_EQ(names(*memory_only),
            (std::vector<std::string>{"clock", "world", "installed_cli", "sidecar", "recent_conversation"}));
  ASSERT_TRUE(registered.buffer);
  ASSERT_TRUE(registered.provider_settings);
  EXPECT_EQ(*registered.provider_settings, settings::CoreSettings::default_());

  world_model::attach_store(wm, store);
  auto full = context_layer::ContextLayer::make();
  main::register_context_providers(*full, wm);
  EXPECT_EQ(names(*full), (std::vector<std::string>{"clock", "world", "installed_cli", "ambient_recent", "sidecar",
                                                    "task_recap", "recent_conversation"}));
}

TEST_F(StoreBacked, SessionContextStaysWithinItsBudget) {
  world_model::WorldModel wm;
  world_model::attach_store(wm, store);
  auto id = kit::run_sync(store->insert_task("sort the downloads folder", "voice", kNow - 1000));
  ASSERT_TRUE(id);
  main::ContextProviderSources sources;
  sources.parser_status = [] { return installed_cli::InstallStatus{installed_cli::Installing{}}; };
  sources.tutor_snapshot = [] {
    sidecar::TutorView v;
    v.goal = "Set up payments";
    v.plan = std::vector<std::string>(12, std::string(150, 'p'));
    const sidecar::StepRecord step{std::string(150, 's'), sidecar::StepStatus::Done};
    v.step_log.assign(9, step);
    return std::optional(v);
  };
  auto layer = context_layer::ContextLayer::make();
  auto registered = main::register_context_providers(*layer, wm, std::move(sources));
  for (int i = 0; i < 16; ++i) {
    context_layer::conversation::push(*registered.buffer, context_layer::Speaker::User, std::string(400, 'c'));
  }
  const auto context = kit::run_sync(context_layer::render_sections(*layer, false, layer->session_budget()));
  EXPECT_LE(context.size(), 8192u);
  // Priority order: the active walkthrough and the task recap, then the parser status; the conversation (12 turns
  // of 400 bytes) no longer fits whole and is left out.
  const auto sidecar_at = context.find("### sidecar\n");
  const auto recap_at = context.find("### task_recap\n");
  const auto cli_at = context.find("### installed_cli\n");
  ASSERT_NE(sidecar_at, std::string::npos);
  ASSERT_NE(cli_at, std::string::npos);
  EXPECT_LT(sidecar_at, recap_at);
  EXPECT_LT(recap_at, cli_at);
  EXPECT_EQ(context.find("### recent_conversation"), std::string::npos);
  EXPECT_EQ(context.find("### clock"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::context_providers
