// One per-turn render of the context layer with every provider registered, against a real database: the clock,
// the world snapshot with visible controls, the last ten minutes of activity, an active walkthrough (without a
// screenshot, so no text recognition runs) and a full conversation buffer. Reported as the median per turn.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <sys/resource.h>
#include <unistd.h>

#include "bench/goal.hpp"
#include "core/context_layer/layer.hpp"
#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/world_model/world_model.hpp"
#include "platform/sim/desktop.hpp"
#include "daemon/cognition/providers/registration.hpp"

namespace {

using namespace ostrel;

struct Fixture {
  std::filesystem::path profile;
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
  }
  std::shared_ptr<context_layer::ContextLayer> layer = context_layer::ContextLayer::make();

  Fixture() {
    profile = std::filesystem::temp_directory_path() / ("ostrel-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(profile);
    ::setenv("USERPROFILE", profile.c_str(), 1);
    auto desktop = platform::sim::install_fresh();
    desktop->windowing->put_window(42, {0, 0, 1280, 800});

    world_model::WorldModel wm;
    kit::run_sync(world_model::open_persistence(wm));
    auto store = world_model::store_handle(wm);
    if (!store) std::abort();
    world_model::set_foreground(wm, {"chrome.exe", 42, world_model::ForegroundKind::Browser,
                                     static_cast<std::uint64_t>(kit::now_ms())});
    std::vector<world_model::TabInfo> tabs;
    for (int i = 0; i < 12; ++i) {
      tabs.push_back({std::to_string(i), "Search results for something " + std::to_string(i),
                      "https://www.example.com/search?q=item+" + std::to_string(i), i == 0});
    }
    world_model::set_tabs(wm, tabs);
    world_model::set_last_action(wm, {"browser.goto", {{"url", "https://www.example.com/"}}, nullptr, "open it",
                                      static_cast<std::uint64_t>(kit::now_ms())});

    const auto now = kit::now_ms();
    for (int i = 0; i < 80; ++i) {
      ambient::AmbientEvent e;
      e.ts_ms = static_cast<std::uint64_t>(now - 500'000 + i * 5000);
      if (i % 3 == 0) {
        e.kind = ambient::AmbientEventKind::ForegroundChanged{i % 2 ? "chrome.exe" : "Code.exe", "app", std::nullopt};
      } else if (i % 3 == 1) {
        e.kind = ambient::AmbientEventKind::ToolDispatched{"app.open", true, "opened"};
      } else {
        e.kind = ambient::AmbientEventKind::ClipboardChanged{12, "some text", std::string("example.com")};
      }
      if (!kit::run_sync(store->insert_ambient(e))) std::abort();
    }

    context_providers::sidecar::TutorView tutor;
    tutor.goal = "Set up payments in the shop dashboard";
    tutor.plan = {"Open settings", "Find payments", "Connect the provider", "Enter the key", "Test a payment"};
    tutor.current_index = 2;
    tutor.turns_without_advance = 3;
    for (int i = 0; i < 6; ++i) tutor.step_log.push_back({"Step number " + std::to_string(i), {}});

    main::ContextProviderSources sources;
    sources.tutor_snapshot = [tutor] { return std::optional(tutor); };
    sources.control_labels = [](std::uint64_t) {
      std::vector<std::optional<std::string>> labels;
      for (int i = 0; i < 40; ++i) labels.emplace_back("[Button] \"Action " + std::to_string(i) + "\"");
      return std::optional(labels);
    };
    auto registered = main::register_context_providers(*layer, wm, std::move(sources));
    for (int i = 0; i < 16; ++i) {
      context_layer::conversation::push(*registered.buffer,
                                        i % 2 ? context_layer::Speaker::Assistant : context_layer::Speaker::User,
                                        "A turn of ordinary conversation about the task at hand, number " +
                                            std::to_string(i));
    }
  }
};

// Times the process's threads gave up the processor to wait (each a wake-up of some thread), all threads together.
long waits_so_far() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

void BM_TurnRender(benchmark::State& state) {
  static Fixture fixture;
  const long waits_before = waits_so_far();
  for (auto _ : state) {
    auto text = kit::run_sync(context_layer::render_sections(*fixture.layer, true, fixture.layer->turn_budget()));
    benchmark::DoNotOptimize(text);
  }
  // Includes the two hops of run_sync itself (onto the runtime and back to this thread).
  state.counters["waits_per_turn"] = benchmark::Counter(static_cast<double>(waits_so_far() - waits_before),
                                                        benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TurnRender)->Unit(benchmark::kMicrosecond)->Repetitions(9)->DisplayAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::bench;
  return run_with_goals(
      argc, argv,
      {
          {"per-turn context render (median)", "BM_TurnRender/repeats:9_median", Better::Lower, 200, kMicros},
      });
}
