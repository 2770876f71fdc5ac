// Registration of the whole catalogue: the sequence, what each run registers with and without a store, and the
// undo tool's handle on the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/registry.hpp"
#include "core/world_model/store.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/catalogue.hpp"
#include "daemon/tools/register_all.hpp"
#include "daemon/tools/desktop/undo.hpp"

namespace ostrel::actuator {
namespace {

using Kind = RegistrationStep::Kind;

struct ExpectedStep {
  Kind kind;
  const char* name;
  const char* owner;  // who builds the tool object or the builder; names what is missing
};

const ExpectedStep kSteps[] = {
    {Kind::Tool, "app.open", "desktop control"},
    {Kind::Tool, "app.focus", "desktop control"},
    {Kind::Builder, "browser", "actuator::browser::register_tools"},
    {Kind::Builder, "files", "actuator::files::register_tools"},
    {Kind::Tool, "input.type", "desktop control"},
    {Kind::Tool, "input.key", "desktop control"},
    {Kind::Tool, "input.shortcut", "desktop control"},
    {Kind::Tool, "system.volume", "system and media"},
    {Kind::Tool, "system.lock", "system and media"},
    {Kind::Builder, "ui", "actuator::ui::register_tools"},
    {Kind::Builder, "cursor", "actuator::cursor::register_tools"},
    {Kind::Tool, "window.minimize", "desktop control"},
    {Kind::Tool, "window.maximize", "desktop control"},
    {Kind::Tool, "window.switch", "desktop control"},
    {Kind::Tool, "app.close", "desktop control"},
    {Kind::Tool, "clipboard.write", "files and clipboard"},
    {Kind::Tool, "clipboard.read", "files and clipboard"},
    {Kind::Tool, "system.brightness", "system and media"},
    {Kind::Tool, "web.fetch", "browser"},
    {Kind::Tool, "browser.research", "browser"},
    {Kind::Tool, "sys.status", "system and media"},
    {Kind::Tool, "notes.add", "files and clipboard"},
    {Kind::Tool, "notes.list", "files and clipboard"},
    {Kind::Tool, "notes.search", "files and clipboard"},
    {Kind::Tool, "notes.edit", "files and clipboard"},
    {Kind::Tool, "notes.delete", "files and clipboard"},
    {Kind::Tool, "notes.clear", "files and clipboard"},
    {Kind::Tool, "window.snap", "desktop control"},
    {Kind::Tool, "time.list", "desktop control"},
    {Kind::Tool, "time.cancel", "desktop control"},
    {Kind::Tool, "time.remind", "desktop control"},
    {Kind::Tool, "time.timer", "desktop control"},
    {Kind::Tool, "media.toggle", "system and media"},
    {Kind::Tool, "media.play", "system and media"},
    {Kind::Tool, "media.pause", "system and media"},
    {Kind::Tool, "media.next", "system and media"},
    {Kind::Tool, "media.prev", "system and media"},
    {Kind::Tool, "media.status", "system and media"},
    {Kind::Tool, "media.position", "system and media"},
    {Kind::Tool, "media.sessions", "system and media"},
    {Kind::Tool, "media.switch", "system and media"},
    {Kind::Tool, "audio.devices", "system and media"},
    {Kind::Tool, "audio.switch", "system and media"},
    {Kind::Builder, "flow", "actuator::flow::register_tools"},
    {Kind::Tool, "windows.list", "desktop control"},
    {Kind::Tool, "process.list", "system and media"},
    {Kind::Tool, "file.grep", "files and clipboard"},
    {Kind::Tool, "clipboard.history", "files and clipboard"},
    {Kind::Tool, "network.status", "system and media"},
    {Kind::Tool, "apps.list", "desktop control"},
    {Kind::Tool, "screen.shot", "screen and vision"},
    {Kind::Tool, "screen.ocr", "screen and vision"},
    {Kind::Builder, "image_edit", "actuator::image_edit::register_tools"},
    {Kind::Tool, "screen.point", "screen and vision"},
    {Kind::Tool, "screen.point.park", "screen and vision"},
    {Kind::Tool, "screen.point.dismiss", "screen and vision"},
    {Kind::Builder, "screen_draw", "actuator::screen_draw::register_tools"},
    {Kind::Tool, "explain.plan", "explanations"},
    {Kind::Tool, "chess.best_move", "system and media"},
    {Kind::Builder, "screen_tutorial", "actuator::screen_tutorial::register_tools"},
    {Kind::Builder, "sidecar", "actuator::sidecar::register_tools"},
    {Kind::Builder, "vision", "actuator::vision::register_tools"},
    {Kind::Tool, "doc.parse", "files and clipboard"},
    {Kind::Tool, "browser.history", "browser"},
    {Kind::Tool, "browser.bookmarks", "browser"},
    {Kind::StoreTool, "memory.recall", "world model"},
    {Kind::StoreTool, "task.recall", "task agent"},
    {Kind::StoreTool, "journal.recall", "task agent"},
    {Kind::Tool, "task.start", "task agent"},
    {Kind::Tool, "task.steer", "task agent"},
    {Kind::Tool, "task.stop", "task agent"},
    {Kind::Tool, "task.status", "task agent"},
    {Kind::StoreTool, "ambient.summary", "world model"},
    {Kind::StoreTool, "ambient.purge", "world model"},
    {Kind::StoreTool, "ambient.recall", "world model"},
    {Kind::BackReference, "undo::REGISTRY", ""},
    {Kind::Tool, "action.undo", "desktop control"},
};

constexpr bool kAsks = true;  // the user confirms each call
constexpr bool kRuns = false;

struct CatalogueTool {
  const char* name;
  const char* step;  // the step that registers it: its own name, or the builder's group
  bool confirm;
  std::optional<std::uint64_t> timeout_ms;
};

// The whole catalogue in registration order; a builder's tools stand in the order the builder is said to list them.
const CatalogueTool kTools[] = {
    {"app.open", "app.open", kRuns, {}},
    {"app.focus", "app.focus", kRuns, {}},
    {"browser.tabs.list", "browser", kRuns, {}},
    {"browser.tabs.open", "browser", kRuns, 10000},
    {"browser.tabs.close", "browser", kAsks, {}},
    {"browser.tabs.close_all", "browser", kAsks, {}},
    {"browser.tabs.focus", "browser", kRuns, {}},
    {"browser.click", "browser", kRuns, {}},
    {"browser.fill", "browser", kRuns, {}},
    {"browser.read", "browser", kRuns, {}},
    {"browser.save_image", "browser", kRuns, 25000},
    {"browser.scroll", "browser", kRuns, {}},
    {"browser.search", "browser", kRuns, 10000},
    {"browser.youtube", "browser", kRuns, 20000},
    {"browser.youtube.pause", "browser", kRuns, {}},
    {"browser.youtube.resume", "browser", kRuns, {}},
    {"browser.youtube.nextvideo", "browser", kRuns, {}},
    {"browser.youtube.adskip", "browser", kRuns, {}},
    {"browser.goto", "browser", kRuns, 10000},
    {"browser.newtab", "browser", kRuns, {}},
    {"browser.closetab", "browser", kAsks, {}},
    {"browser.back", "browser", kRuns, {}},
    {"browser.refresh", "browser", kRuns, {}},
    {"browser.site", "browser", kRuns, 10000},
    {"file.create", "files", kRuns, {}},
    {"file.read", "files", kRuns, {}},
    {"file.write", "files", kAsks, {}},
    {"file.append", "files", kRuns, {}},
    {"file.list", "files", kRuns, {}},
    {"file.mkdir", "files", kRuns, {}},
    {"file.find", "files", kRuns, {}},
    {"file.open", "files", kRuns, {}},
    {"file.delete", "files", kAsks, {}},
    {"file.rename", "files", kRuns, {}},
    {"file.move", "files", kRuns, {}},
    {"input.type", "input.type", kRuns, {}},
    {"input.key", "input.key", kRuns, {}},
    {"input.shortcut", "input.shortcut", kRuns, {}},
    {"system.volume", "system.volume", kRuns, {}},
    {"system.lock", "system.lock", kAsks, {}},
    {"ui.list", "ui", kRuns, {}},
    {"ui.click", "ui", kRuns, {}},
    {"ui.fill", "ui", kRuns, {}},
    {"ui.read", "ui", kRuns, {}},
    {"screen.read", "ui", kRuns, {}},
    {"cursor.move", "cursor", kRuns, {}},
    {"cursor.click", "cursor", kRuns, {}},
    {"cursor.drag", "cursor", kRuns, {}},
    {"cursor.draw", "cursor", kRuns, {}},
    {"cursor.scroll", "cursor", kRuns, {}},
    {"window.minimize", "window.minimize", kRuns, {}},
    {"window.maximize", "window.maximize", kRuns, {}},
    {"window.switch", "window.switch", kRuns, {}},
    {"app.close", "app.close", kAsks, {}},
    {"clipboard.write", "clipboard.write", kRuns, {}},
    {"clipboard.read", "clipboard.read", kRuns, {}},
    {"system.brightness", "system.brightness", kRuns, {}},
    {"web.fetch", "web.fetch", kRuns, {}},
    {"browser.research", "browser.research", kRuns, 15000},
    {"sys.status", "sys.status", kRuns, {}},
    {"notes.add", "notes.add", kRuns, {}},
    {"notes.list", "notes.list", kRuns, {}},
    {"notes.search", "notes.search", kRuns, {}},
    {"notes.edit", "notes.edit", kAsks, {}},
    {"notes.delete", "notes.delete", kAsks, {}},
    {"notes.clear", "notes.clear", kAsks, {}},
    {"window.snap", "window.snap", kRuns, {}},
    {"time.list", "time.list", kRuns, {}},
    {"time.cancel", "time.cancel", kRuns, {}},
    {"time.remind", "time.remind", kRuns, {}},
    {"time.timer", "time.timer", kRuns, {}},
    {"media.toggle", "media.toggle", kRuns, {}},
    {"media.play", "media.play", kRuns, {}},
    {"media.pause", "media.pause", kRuns, {}},
    {"media.next", "media.next", kRuns, {}},
    {"media.prev", "media.prev", kRuns, {}},
    {"media.status", "media.status", kRuns, {}},
    {"media.position", "media.position", kRuns, {}},
    {"media.sessions", "media.sessions", kRuns, {}},
    {"media.switch", "media.switch", kRuns, {}},
    {"audio.devices", "audio.devices", kRuns, {}},
    {"audio.switch", "audio.switch", kRuns, {}},
    {"flow.wait", "flow", kRuns, 16000},
    {"flow.wait.any", "flow", kRuns, 16000},
    {"flow.wait.all", "flow", kRuns, 16000},
    {"windows.list", "windows.list", kRuns, {}},
    {"process.list", "process.list", kRuns, {}},
    {"file.grep", "file.grep", kRuns, {}},
    {"clipboard.history", "clipboard.history", kRuns, {}},
    {"network.status", "network.status", kRuns, {}},
    {"apps.list", "apps.list", kRuns, {}},
    {"screen.shot", "screen.shot", kRuns, {}},
    {"screen.ocr", "screen.ocr", kRuns, {}},
    {"image.crop", "image_edit", kRuns, {}},
    {"image.annotate", "image_edit", kRuns, {}},
    {"screen.point", "screen.point", kRuns, {}},
    {"screen.point.park", "screen.point.park", kRuns, {}},
    {"screen.point.dismiss", "screen.point.dismiss", kRuns, {}},
    {"draw.arrow", "screen_draw", kRuns, {}},
    {"draw.line", "screen_draw", kRuns, {}},
    {"draw.rect", "screen_draw", kRuns, {}},
    {"draw.circle", "screen_draw", kRuns, {}},
    {"draw.polygon", "screen_draw", kRuns, {}},
    {"draw.label", "screen_draw", kRuns, {}},
    {"draw.right_angle", "screen_draw", kRuns, {}},
    {"draw.graph", "screen_draw", kRuns, {}},
    {"draw.clear", "screen_draw", kRuns, {}},
    {"draw.stamp", "screen_draw", kRuns, {}},
    {"explain.plan", "explain.plan", kRuns, 20000},
    {"chess.best_move", "chess.best_move", kRuns, {}},
    {"screen.tutorial.start", "screen_tutorial", kRuns, {}},
    {"screen.tutorial.next", "screen_tutorial", kRuns, 12100},  // its longest settle and poll fit
    {"screen.tutorial.cancel", "screen_tutorial", kRuns, {}},
    {"screen.tutorial.status", "screen_tutorial", kRuns, {}},
    {"sidecar.start", "sidecar", kRuns, {}},
    {"sidecar.step", "sidecar", kRuns, {}},
    {"sidecar.end", "sidecar", kRuns, {}},
    {"sidecar.recap", "sidecar", kRuns, {}},
    {"sidecar.plan", "sidecar", kRuns, {}},
    {"sidecar.advance", "sidecar", kRuns, {}},
    {"sidecar.replan", "sidecar", kRuns, {}},
    {"sidecar.ask", "sidecar", kRuns, {}},
    {"vision.see", "vision", kRuns, 15000},
    {"vision.find", "vision", kRuns, 15000},
    {"vision.locate", "vision", kRuns, 15000},
    {"vision.locate_points", "vision", kRuns, 15000},
    {"vision.list_buttons", "vision", kRuns, 15000},
    {"doc.parse", "doc.parse", kRuns, 65000},
    {"browser.history", "browser.history", kRuns, 8000},
    {"browser.bookmarks", "browser.bookmarks", kRuns, 5000},
    {"memory.recall", "memory.recall", kRuns, {}},
    {"task.recall", "task.recall", kRuns, {}},
    {"journal.recall", "journal.recall", kRuns, {}},
    {"task.start", "task.start", kRuns, {}},
    {"task.steer", "task.steer", kRuns, {}},
    {"task.stop", "task.stop", kRuns, {}},
    {"task.status", "task.status", kRuns, {}},
    {"ambient.summary", "ambient.summary", kRuns, {}},
    {"ambient.purge", "ambient.purge", kAsks, {}},
    {"ambient.recall", "ambient.recall", kRuns, {}},
    {"action.undo", "action.undo", kAsks, {}},
};

// Declared by the browser builder, whose bodies come later: they join the registry with them. None is left.
const std::set<std::string> kBodiesToCome = {};

const std::set<std::string> kStoreBacked = {"memory.recall",   "task.recall",   "journal.recall",
                                            "ambient.summary", "ambient.purge", "ambient.recall"};

std::size_t step_index(std::string_view step) {
  for (std::size_t i = 0; i < std::size(kSteps); ++i)
    if (kSteps[i].name == step && kSteps[i].kind != Kind::BackReference) return i;
  ADD_FAILURE() << "no step " << step;
  return 0;
}

const CatalogueTool* catalogue_tool(std::string_view name) {
  for (const auto& t : kTools)
    if (t.name == name) return &t;
  return nullptr;
}

// A store that registration must only hand on: no operation of it may run while the catalogue is built.
class UntouchedStore final : public world_model::PersistenceStore {
  template <class T>
  static kit::Task<T> refuse() {
    ADD_FAILURE() << "a store operation ran during registration";
    co_return kit::fail("not during registration");
  }

 public:
  kit::Task<kit::Status> save_snapshot(world_model::Snapshot, std::int64_t) override { return refuse<kit::Status>(); }
  kit::Task<kit::Status> save_trace_run(std::string, std::string, std::int64_t) override {
    return refuse<kit::Status>();
  }
  kit::Task<kit::Status> apply_retention(std::int64_t) override { return refuse<kit::Status>(); }
  kit::Task<kit::Result<std::vector<world_model::SnapshotRow>>> query_snapshots(std::int64_t, std::int64_t,
                                                                                std::uint32_t) override {
    return refuse<kit::Result<std::vector<world_model::SnapshotRow>>>();
  }
  kit::Task<kit::Result<std::vector<world_model::TraceRunRow>>> query_trace_runs(std::int64_t, std::int64_t,
                                                                                 std::uint32_t) override {
    return refuse<kit::Result<std::vector<world_model::TraceRunRow>>>();
  }
  kit::Task<kit::Status> insert_ambient(ambient::AmbientEvent) override { return refuse<kit::Status>(); }
  kit::Task<kit::Result<std::vector<world_model::AmbientRow>>> query_ambient(std::int64_t, std::int64_t,
                                                                             std::optional<std::vector<std::string>>,
                                                                             std::uint32_t) override {
    return refuse<kit::Result<std::vector<world_model::AmbientRow>>>();
  }
  kit::Task<kit::Result<std::uint64_t>> purge_ambient(std::optional<std::int64_t>) override {
    return refuse<kit::Result<std::uint64_t>>();
  }
  kit::Task<kit::Result<std::int64_t>> insert_task(std::string, std::string, std::int64_t) override {
    return refuse<kit::Result<std::int64_t>>();
  }
  kit::Task<kit::Status> set_task_status(std::int64_t, std::string, std::string, std::int64_t) override {
    return refuse<kit::Status>();
  }
  kit::Task<kit::Status> append_task_step(world_model::TaskStepRow) override { return refuse<kit::Status>(); }
  kit::Task<kit::Status> update_task_goal(std::int64_t, std::string) override { return refuse<kit::Status>(); }
  kit::Task<kit::Result<std::vector<world_model::TaskRow>>> list_tasks(std::optional<std::string>,
                                                                       std::uint32_t) override {
    return refuse<kit::Result<std::vector<world_model::TaskRow>>>();
  }
  kit::Task<kit::Result<std::vector<world_model::TaskStepRow>>> list_task_steps(std::int64_t,
                                                                                std::uint32_t) override {
    return refuse<kit::Result<std::vector<world_model::TaskStepRow>>>();
  }
  kit::Task<kit::Result<std::int64_t>> add_journal(std::string, std::optional<std::int64_t>, std::string,
                                                   std::int64_t) override {
    return refuse<kit::Result<std::int64_t>>();
  }
  kit::Task<kit::Result<std::vector<world_model::JournalRow>>> query_journal(std::optional<std::string>,
                                                                             std::uint32_t) override {
    return refuse<kit::Result<std::vector<world_model::JournalRow>>>();
  }
};

// Builders may touch the desktop, so every run gets a fresh stand-in.
class RegisterAll : public testing::SimTest {};

TEST(RegistrationSequence, RunsTheCatalogueStepsInOrder) {
  const auto sequence = registration_sequence();
  ASSERT_EQ(sequence.size(), std::size(kSteps));
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    EXPECT_EQ(sequence[i].kind, kSteps[i].kind);
    EXPECT_EQ(sequence[i].name, kSteps[i].name);
  }
}

TEST_F(RegisterAll, RegistersEveryBuiltStepInOrderWithAndWithoutAStore) {
  const auto declared = catalogue::core_specs();
  const auto sequence = registration_sequence();
  for (const bool with_store : {false, true}) {
    SCOPED_TRACE(with_store ? "with a store" : "without a store");
    world_model::StoreHandle store = with_store ? std::make_shared<UntouchedStore>() : nullptr;
    auto registry = tools::ToolRegistry::make();
    register_all(registry, store);

    // What the built steps should have brought, step by step.
    std::multiset<std::string> expected;
    std::size_t store_tools = 0;
    for (const auto& step : sequence) {
      if (!step.built()) continue;
      if (step.kind == Kind::Builder) {
        for (const auto& t : kTools)
          if (t.step == step.name && !kBodiesToCome.contains(t.name)) expected.insert(t.name);
      } else if (step.kind == Kind::Tool || (step.kind == Kind::StoreTool && store)) {
        expected.insert(std::string(step.name));
        store_tools += step.kind == Kind::StoreTool;
      }
    }
    const auto names = tools::list_names(*registry);
    EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()), expected);

    std::size_t last_step = 0;
    for (const auto& name : names) {
      SCOPED_TRACE(name);
      const auto* want = catalogue_tool(name);
      ASSERT_NE(want, nullptr) << "registered a tool the catalogue does not have";
      if (!store) {
        EXPECT_FALSE(kStoreBacked.contains(name));
      }
      const std::size_t at = step_index(want->step);
      EXPECT_GE(at, last_step) << "registered out of order";
      last_step = at;

      const auto tool = tools::get(*registry, name);
      EXPECT_EQ(tool->requires_confirmation(), want->confirm);
      EXPECT_EQ(tool->timeout_ms(), want->timeout_ms);
      // The catalogue's own tools carry their declaration unchanged.
      auto decl = std::find_if(declared.begin(), declared.end(), [&](const auto& s) { return s.name == name; });
      if (decl != declared.end()) {
        EXPECT_EQ(tool->spec().description, decl->description);
        EXPECT_EQ(tool->spec().parameters, decl->parameters);
        EXPECT_EQ(tool->spec().requires_confirmation, decl->requires_confirmation);
      }
    }

    // Each store-backed tool keeps a share of its own; the caller keeps its own too.
    if (store) {
      EXPECT_EQ(store.use_count(), static_cast<long>(1 + store_tools));
    }
    EXPECT_EQ(undo::REGISTRY.upgrade(), registry);
  }
}

TEST_F(RegisterAll, OffersTheWholeCatalogue) {
  // What is missing, by who builds it: a builder stands for all of its tools.
  std::map<std::string, std::string> missing;
  const auto sequence = registration_sequence();
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    if (sequence[i].built()) continue;
    std::string& entry = missing[kSteps[i].owner];
    if (kSteps[i].kind == Kind::Builder) {
      const auto count = std::count_if(std::begin(kTools), std::end(kTools),
                                       [&](const auto& t) { return t.step == std::string_view(kSteps[i].name); });
      entry = " (" + std::to_string(count) + " tools)";
    } else {
      entry += std::string(" ") + kSteps[i].name;
    }
  }
  for (const auto& name : kBodiesToCome) missing["browser tool bodies"] += " " + name;
  if (!missing.empty()) {
    std::string report;
    for (const auto& [owner, what] : missing) report += "\n  " + owner + ":" + what;
    FAIL() << "groups missing from the registration:" << report;
  }

  auto full = tools::ToolRegistry::make();
  register_all(full, std::make_shared<UntouchedStore>());
  std::vector<std::string> all;
  for (const auto& t : kTools) all.push_back(t.name);
  auto names = tools::list_names(*full);
  EXPECT_EQ(names.size(), 141u);
  std::sort(all.begin(), all.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, all);
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [&](const auto& n) { return tools::requires_confirmation(*full, n); }),
            12);
  EXPECT_EQ(tools::list_names(*full).back(), "action.undo");

  auto bare = tools::ToolRegistry::make();
  register_all(bare, nullptr);
  EXPECT_EQ(tools::list_names(*bare).size(), 135u);
  for (const auto& name : kStoreBacked) EXPECT_EQ(tools::get(*bare, name), nullptr) << name;
  EXPECT_EQ(tools::list_names(*bare).back(), "action.undo");
}

TEST(UndoRegistrySlot, HoldsTheRegistryWeakly) {
  undo::RegistrySlot slot;
  EXPECT_EQ(slot.upgrade(), nullptr) << "never pointed";
  auto first = tools::ToolRegistry::make();
  slot.point_at(first);
  EXPECT_EQ(slot.upgrade(), first);
  auto second = tools::ToolRegistry::make();
  slot.point_at(second);
  EXPECT_EQ(slot.upgrade(), second);
  second.reset();
  EXPECT_EQ(slot.upgrade(), nullptr) << "kept the registry alive";
}

}  // namespace
}  // namespace ostrel::actuator
