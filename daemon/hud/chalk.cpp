#include "daemon/hud/chalk.hpp"

#include "core/kit/thread.hpp"
#include "core/log.hpp"
#include "platform/platform.hpp"
#include "daemon/hud/chalk_backend.hpp"
#include "daemon/hud/overlay.hpp"

namespace ostrel::hud::chalk {

// The overlay thread and any caller use these until the process ends: never destroyed.
std::atomic<std::uint64_t>& NEXT_MARK_ID = *new std::atomic<std::uint64_t>(1);
std::atomic<std::uint64_t>& CURRENT_BEAT = *new std::atomic<std::uint64_t>(1);

namespace {

struct ChalkOverlaySlot {
  std::mutex mu;  // held through the one start, so that callers arriving meanwhile wait for it
  std::optional<OverlayHandle> handle;
};

ChalkOverlaySlot& chalk_overlay() {
  static auto& slot = *new ChalkOverlaySlot();
  return slot;
}

std::shared_ptr<spdlog::logger> chalk_log() { return log::get("ostrel::hud::chalk"); }

OverlayHandle overlay_started() {
  auto& slot = chalk_overlay();
  std::lock_guard lock(slot.mu);
  if (!slot.handle) slot.handle = start_overlay();
  return *slot.handle;
}

}  // namespace

MarkBeats& mark_beats() {
  static auto& beats = *new MarkBeats();
  return beats;
}

std::uint64_t add_mark(ChalkMark mark) {
  const std::uint64_t id = NEXT_MARK_ID.fetch_add(1);
  const std::uint64_t beat = mark.beat.value_or(CURRENT_BEAT.load());
  mark.beat = beat;
  {
    auto& beats = mark_beats();
    std::lock_guard lock(beats.mu);
    beats.beats[id] = beat;
  }
  post({ChalkCommand::Add{std::move(mark), id}});
  return id;
}

std::size_t clear_marks(const ClearSelector& selector) {
  std::size_t count = 0;
  {
    auto& beats = mark_beats();
    std::lock_guard lock(beats.mu);
    if (std::holds_alternative<ClearSelector::All>(selector.value)) {
      count = beats.beats.size();
      beats.beats.clear();
    } else if (const auto* one = std::get_if<ClearSelector::Id>(&selector.value)) {
      count = beats.beats.erase(one->id);
    } else if (const auto* beat = std::get_if<ClearSelector::Beat>(&selector.value)) {
      count = std::erase_if(beats.beats, [&](const auto& entry) { return entry.second == beat->beat; });
    }
  }
  post({ChalkCommand::Clear{selector}});
  return count;
}

void clear_all() {
  {
    auto& beats = mark_beats();
    std::lock_guard lock(beats.mu);
    beats.beats.clear();
  }
  post({ChalkCommand::Clear{{ClearSelector::All{}}}});
}

void post(ChalkCommand command) {
  const OverlayHandle overlay = overlay_started();
  // Without an overlay the command goes; a snapshot's asker sees its channel close.
  if (!overlay.started) return;
  overlay::post_boxed(overlay.hwnd, std::move(command));
}

OverlayHandle start_overlay() {
  auto [report, started] = StartChannel::make();
  auto spawned = kit::spawn_detached("ostrel-chalk", [report = std::move(report)]() mutable {
    backend::thread_main(std::move(report));
  });
  if (!spawned) {
    // The caller goes on without an overlay rather than failing its drawing request.
    chalk_log()->error("spawn chalk thread: {}", spawned.error().chain());
    chalk_log()->warn("overlay failed to start");
    return {};
  }
  auto outcome = started.wait();
  if (outcome && *outcome) {
    chalk_log()->info("overlay ready (hwnd={:#x})", (*outcome)->hwnd);
    return {true, (*outcome)->hwnd, (*outcome)->thread};
  }
  chalk_log()->warn("overlay failed to start");
  return {};
}

std::optional<OverlayHandle> overlay_handle() {
  auto& slot = chalk_overlay();
  std::lock_guard lock(slot.mu);
  return slot.handle;
}

std::optional<ChalkSnapshot> request_snapshot(std::chrono::milliseconds limit) {
  auto [reply, answer] = SnapshotReply::make();
  post({ChalkCommand::Snapshot{std::move(reply)}});
  auto image = answer.wait_for(limit);
  if (!image) return std::nullopt;
  return std::move(*image);
}

std::optional<std::uint32_t> reset_for_tests() {
  std::optional<OverlayHandle> was;
  {
    auto& slot = chalk_overlay();
    std::lock_guard lock(slot.mu);
    was = std::exchange(slot.handle, std::nullopt);
  }
  NEXT_MARK_ID.store(1);
  CURRENT_BEAT.store(1);
  {
    auto& beats = mark_beats();
    std::lock_guard lock(beats.mu);
    beats.beats.clear();
  }
  if (!was || !was->started) return std::nullopt;
  if (auto messages = platform::messages()) messages->quit_thread(was->thread);
  return was->thread;
}

}  // namespace ostrel::hud::chalk
