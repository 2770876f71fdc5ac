// The voice daemon (`--cog`): one instance per machine; it starts the control interface, boots the world model
// and the tool registry, starts the hotkey, audio and window threads with the tasks and channels between
// them, and then runs the session driver and the foreground watcher side by side until both have ended.
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/kit/channel.hpp"
#include "core/kit/panic.hpp"
#include "core/kit/thread.hpp"
#include "core/log.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "daemon/watchers/ambient_emitter.hpp"
#include "daemon/senses/audio/capture.hpp"
#include "daemon/senses/audio/playback.hpp"
#include "daemon/boot.hpp"
#include "daemon/watchers/coach_watch.hpp"
#include "daemon/cognition/providers/registration.hpp"
#include "daemon/control_api.hpp"
#include "daemon/watchers/daemon_watchers.hpp"
#include "daemon/watchers/guidance_watch.hpp"
#include "daemon/senses/hotkey_routing.hpp"
#include "daemon/senses/hotkeys.hpp"
#include "daemon/hud/direct2d.hpp"
#include "daemon/hud/hud.hpp"
#include "daemon/tools/browser/browser_listener.hpp"
#include "daemon/tools/desktop/timing.hpp"
#include "daemon/tools/desktop/uia_cache.hpp"
#include "daemon/tools/files/clipboard_history.hpp"
#include "daemon/tools/screen/screen_capture.hpp"
#include "daemon/hud/sidecar_backend.hpp"
#include "daemon/main.hpp"
#include "daemon/senses/perception.hpp"
#include "daemon/senses/ptt.hpp"
#include "daemon/cognition/cog.hpp"
#include "daemon/tools/agent/task_manager.hpp"
#include "daemon/tools/tutor/tutorial_session.hpp"

namespace ostrel::main {

namespace {

constexpr const char* kMutexName = "Global\\TamrivoVoiceDaemon";
constexpr const char* kClipboardHistoryEnv = "OSTREL_CLIPBOARD_HISTORY";

std::shared_ptr<spdlog::logger> boot_log() { return log::get("ostrel::boot"); }

// True when another daemon holds the name. A failed creation counts as the only instance.
bool another_daemon_runs() {
  auto single = platform::single_instance();
  return single && single->create_mutex(kMutexName).already_exists();
}

// The start runs on the main thread, which nothing else may hold up: a thread that cannot be created is an
// internal error of the start.
void start_thread(std::string name, std::string_view what, std::move_only_function<void()> body) {
  if (auto started = kit::spawn_detached(std::move(name), std::move(body)); !started) {
    kit::panic(fmt::format("spawn {} thread: {}", what, started.error().chain()));
  }
}

void start_control_api() {
  auto started = control_api::start();
  if (started) return;
  const std::string e = started.error().chain();
  boot_log()->warn("control api unavailable: {}", e);
  append_startup_log("WARN control api unavailable: " + e);
}

// Exactly "0" turns the history off; anything else, an absent or unreadable value included, leaves it on.
void start_clipboard_listener() {
  const char* value = std::getenv(kClipboardHistoryEnv);
  if (value != nullptr && std::string_view(value) == "0") {
    log::get("ostrel::actuator::clipboard")->info("clipboard listener disabled via OSTREL_CLIPBOARD_HISTORY=0");
    return;
  }
  start_thread("clipboard-listener", "clipboard listener", actuator::clipboard_history::thread_main);
}

// The session driver, whose error is told at once: the daemon would otherwise sit there without a voice.
kit::Task<kit::Status> run_session_driver(realtime_cog::CogContext ctx, realtime_cog::CogInputs inputs) {
  auto ended = co_await realtime_cog::run(std::move(ctx), std::move(inputs));
  if (!ended) {
    const std::string e = ended.error().chain();
    log::get("ostrel::realtime")->error("session driver ended: {}", e);
    auto append = [line = "ERROR session driver ended: " + e] { append_startup_log(line); };
    co_await kit::blocking(std::move(append));
  }
  co_return ended;
}

// The foreground watcher: it returns only when it could not start, which is told at once as well, since the
// run goes on with the session driver.
kit::Task<kit::Status> run_foreground_watcher(world_model::WorldModel world,
                                              std::shared_ptr<perception::ForegroundBroadcast> changes,
                                              std::shared_ptr<ambient::AmbientSink> sink) {
  auto ended = co_await perception::run(std::move(world), std::move(changes), std::move(sink));
  if (!ended) {
    const std::string e = ended.error().chain();
    log::get("ostrel::perception")->error("foreground watcher ended: {}", e);
    auto append = [line = "ERROR foreground watcher ended: " + e] { append_startup_log(line); };
    co_await kit::blocking(std::move(append));
  }
  co_return ended;
}

// The foreground watcher as a task of its own: `ended` gets its result, or closes empty should the task die.
kit::Task<void> watch_foreground(world_model::WorldModel world, std::shared_ptr<perception::ForegroundBroadcast> changes,
                                 std::shared_ptr<ambient::AmbientSink> sink,
                                 std::shared_ptr<kit::Oneshot<kit::Status>> ended) {
  struct CloseOnExit {
    std::shared_ptr<kit::Oneshot<kit::Status>> ended;
    ~CloseOnExit() { ended->close(); }
  } guard{ended};
  auto watching = run_foreground_watcher(std::move(world), std::move(changes), std::move(sink));
  ended->send(co_await std::move(watching));
}

}  // namespace

kit::Task<kit::Status> run_daemon() {
  // Single instance: the handle stays open until the process ends.
  if (another_daemon_runs()) {
    append_startup_log("INFO second instance detected \u2014 exiting (existing daemon keeps running)");
    print_line("[Tamrivo] another Tamrivo daemon is already running \u2014 exiting");
    EXIT_STATUS = kExitSecondInstance;  // scripts can tell that no daemon of theirs started
    co_return kit::Status{};
  }

  auto load = [] { return settings::load(); };
  std::shared_ptr<const settings::CoreSettings> settings = co_await kit::blocking(std::move(load));
  print_line("[Tamrivo] cognition demo \u2014 hold RAlt and ask, Ctrl+Shift+F9 to cancel, Ctrl+C to exit");

  auto control = [] {
    start_control_api();
    append_startup_log(fmt::format("INFO daemon start v{} pid {}", control_api::kVersion, platform::process::id()));
  };
  co_await kit::blocking(std::move(control));

  auto booting = boot(settings);
  Booted booted = co_await std::move(booting);

  // The indicator and the side panel: without their windows nothing is shown and every post is dropped.
  WindowThreadLines hud_lines{.target = "ostrel::hud",
                              .ready = "HUD ready (hwnd={})",
                              .failed = "HUD startup failed; cognition will run without overlay",
                              .aborted = "HUD thread aborted before reporting status: {}",
                              .spawn = "spawn hud thread"};
  auto hud_starting = start_window_thread("ostrel-hud", hud::direct2d::thread_main, std::move(hud_lines));
  const hud::IndicatorHandle indicator = co_await std::move(hud_starting);
  hud::direct2d::HUD_WINDOW.set(std::make_shared<hud::IndicatorHandle>(indicator));
  actuator::timing::TIMER_HUD.set(std::make_shared<hud::IndicatorHandle>(indicator));
  std::shared_ptr<hud::SidecarHandle> panel = hud::sidecar::window_slot();
  auto panel_starting = start_window_thread(
      "ostrel-sidecar", hud::sidecar::thread_main,
      {.target = "ostrel::sidecar",
       .ready = "sidecar ready (hwnd={})",
       .failed = "sidecar startup failed; cognition will run without the side panel",
       .aborted = "sidecar thread aborted before reporting status: {}",
       .spawn = "spawn sidecar thread"});
  if (auto window = co_await std::move(panel_starting)) {
    std::lock_guard lock(panel->mu);
    panel->window = *window;
  }

  auto hotkeys_started = hotkeys::start();
  if (!hotkeys_started) kit::panic(hotkeys_started.error().chain());
  kit::spawn(watch_hotkey_status(indicator, std::move(hotkeys_started->status)));

  std::array<std::shared_ptr<hotkeys::HotkeyChannel>, 5> fan_out;
  for (auto& channel : fan_out) channel = hotkeys::HotkeyChannel::unbounded();
  auto reset_requests = kit::Channel<bool>::unbounded();
  hud::sidecar::RESET_SENDER.set(reset_requests);
  kit::spawn(fan_out_hotkeys(std::move(hotkeys_started->events), fan_out));
  kit::spawn(hotkeys_to_hud(indicator, fan_out[1]));
  kit::spawn(toggle_sidecar(fan_out[2], panel));
  kit::spawn(forward_reset(fan_out[3], reset_requests));

  auto capture_frames = kit::Channel<hud::AudioFrame>::bounded(100);
  auto capture_status = audio::DeviceStatusWatch::make(audio::AudioDeviceStatus::starting());
  auto listening = std::make_shared<audio::capture::HeardUntil>(audio::capture::kNothingHeard);
  start_thread("ostrel-audio-capture", "capture", [capture_frames, capture_status, listening] {
    audio::capture::thread_main(capture_frames, capture_status, listening);
  });

  auto mic_levels = kit::Channel<float>::unbounded();
  kit::spawn(forward_mic_level(indicator, mic_levels));

  auto utterances = kit::Channel<hud::UtteranceEvent>::bounded(256);
  kit::spawn(ptt::run_gate(fan_out[0], capture_frames, utterances, mic_levels, listening));

  auto playback_chunks = kit::Channel<hud::AudioFrame>::bounded(200);
  auto playback_status = audio::DeviceStatusWatch::make(audio::AudioDeviceStatus::starting());
  start_thread("ostrel-audio-playback", "playback",
               [playback_chunks, playback_status] { audio::playback::thread_main(playback_chunks, playback_status); });

  kit::spawn(check_audio_devices(indicator, capture_status, playback_status));

  auto hud_idle_signal = realtime_cog::IdleSignal::unbounded();
  kit::spawn(hud_idle_debounce(indicator, hud_idle_signal));

  // The foreground changes that perception publishes, for the watchers that follow the user's programs.
  auto foreground_changes = perception::ForegroundBroadcast::make(perception::kForegroundBroadcastRoom);
  auto uia = std::make_shared<actuator::uia_cache::UiaCache>();
  actuator::uia_cache::UIA_CACHE.set(uia);
  kit::spawn(actuator::uia_cache::run_refresher(uia, foreground_changes->subscribe()));
  auto system_events = kit::Channel<realtime_cog::SystemEventText>::unbounded();
  kit::spawn(guidance_watch::run(foreground_changes->subscribe(), system_events));
  kit::spawn(coach_watch::run(system_events));
  kit::spawn(toggle_coaching(indicator, fan_out[4], system_events));

  task_manager::init(settings, booted.registry, booted.world, system_events);
  kit::spawn(actuator::browser_listener::run(booted.world));
  start_clipboard_listener();

  auto layer = context_layer::ContextLayer::make();
  ContextProviderSources sources = parser_sources();
  sources.control_labels = actuator::uia_cache::cached_labels;
  sources.ocr_file = [](const std::filesystem::path& image) -> std::expected<std::string, std::string> {
    auto read = actuator::screen_capture::ocr_file(image);
    if (!read) return std::unexpected(read.error());
    return std::move(read->text);
  };
  sources.tutor_snapshot = tutorial_session::view;
  tutorial_session::install_trace_lookup();
  RegisteredContext registered = register_context_providers(*layer, booted.world, std::move(sources));

  std::shared_ptr<ambient::AmbientSink> sink;
  if (auto store = world_model::store_handle(booted.world)) {
    sink = ambient_emitter::init_sink(std::move(store));
    if (!ambient_emitter::ambient_disabled_by_env()) actuator::clipboard_history::AMBIENT_SINK.set(sink);
  }

  realtime_cog::CogContext ctx{
      .indicator = indicator,
      .settings = settings,
      .registry = booted.registry,
      .world = booted.world,
      .layer = layer,
      .conversation = registered.buffer,
      .provider_settings = registered.provider_settings,
      .playback = playback_chunks,
      .sidecar = panel,
      .ledger = agent::TaskLedger(world_model::store_handle(booted.world)),
      .idle_signal = hud_idle_signal,
      .sink = sink,
  };
  realtime_cog::CogInputs inputs{utterances, reset_requests, system_events};
  // The daemon ends once both the driver and the watcher have. The watcher does not return after a good start,
  // so a driver that ends (a voice agent that cannot be built, say) leaves the daemon up, voiceless, until the
  // process ends.
  auto feed = foreground_changes;
  auto watcher_ended = std::make_shared<kit::Oneshot<kit::Status>>();
  kit::spawn(watch_foreground(booted.world, std::move(foreground_changes), sink, watcher_ended));
  auto driving = run_session_driver(std::move(ctx), std::move(inputs));
  kit::Status driver = co_await std::move(driving);
  auto watched = co_await watcher_ended->recv();
  kit::Status watcher = watched ? std::move(*watched) : kit::fail("foreground watcher ended without a result");
  // Tells the refresher that no foreground change follows.
  feed->close();
  kit::Status result = !driver ? std::move(driver) : std::move(watcher);

  auto withdrawing = kit::blocking([] { control_api::withdraw(); });
  co_await std::move(withdrawing);
  co_return result;
}

}  // namespace ostrel::main
