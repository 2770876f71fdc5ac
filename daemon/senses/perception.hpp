#pragma once
// Foreground perception: a WinEvent hook on its own thread (`ostrel-winevent`) learns of every window that
// comes to the foreground, works out its program and whether that is a web browser, and queues the record;
// `run` writes each record into the world model, publishes it on the foreground broadcast, and records a
// `foreground_changed` activity event when the program changed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/ambient/sink.hpp"
#include "core/kit/channel.hpp"
#include "core/kit/error.hpp"
#include "core/kit/slot.hpp"
#include "core/world_model/world_model.hpp"

namespace ostrel::perception {

// `foreground_events`: hook thread → run, unbounded.
using ForegroundEvents = kit::Channel<world_model::ForegroundWindow>;
// `foreground_changes`: run → the daemon's watchers; the daemon makes it with room for 64 values.
using ForegroundBroadcast = kit::Broadcast<world_model::ForegroundWindow>;
inline constexpr std::size_t kForegroundBroadcastRoom = 64;

// The sender the hook thread sends through; filled once, by the first run, and never destroyed: the hook
// thread uses it until the process ends.
extern kit::OnceSlot<ForegroundEvents>& PERCEPTION_SENDER;

// Starts the hook thread and then follows its records; in practice it never returns after a successful start
// (the sender stays in PERCEPTION_SENDER). Errors: "perception event_hook already initialised" for a second
// call, "spawn ostrel-winevent thread: {error}" when the thread cannot start.
kit::Task<kit::Status> run(world_model::WorldModel world, std::shared_ptr<ForegroundBroadcast> broadcast,
                           std::shared_ptr<ambient::AmbientSink> sink);

// The window's record: its program's executable name (ASCII letters lower-cased; empty when the path has no
// file name or is not valid text), the browser kind, the time now. Nothing for a null handle, a window without
// a process, or a process whose image path cannot be read.
std::optional<world_model::ForegroundWindow> describe_window(std::uint64_t hwnd);

// The name perception gives the program from its image path.
std::string process_name_from_path(const std::u16string& image_path);

// The WinEvent callback (WINEVENTPROC): EVENT_SYSTEM_FOREGROUND's window is described and sent without waiting.
void win_event_proc(std::uint64_t hook, std::uint32_t event, std::uint64_t hwnd, std::int32_t object_id,
                    std::int32_t child_id, std::uint32_t event_thread, std::uint32_t event_time_ms);

namespace event_hook {
// The body of `ostrel-winevent`: the first reading, the hook, the message loop.
void thread_main();
}  // namespace event_hook

// Tests only: closes the channel in PERCEPTION_SENDER (which ends a running `run`) and empties the slot.
void reset_for_tests();

}  // namespace ostrel::perception
