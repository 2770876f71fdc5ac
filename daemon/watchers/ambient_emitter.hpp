#pragma once
// Builds the activity sink at start-up.
#include <memory>

#include "core/ambient/sink.hpp"
#include "core/kit/slot.hpp"
#include "daemon/cognition/envelope.hpp"

namespace ostrel::ambient_emitter {

// The sink the clipboard listener records copies into; filled once by the daemon start, and only when the
// world model has a store.
extern kit::OnceSlot<ambient::AmbientSink>& CLIPBOARD_AMBIENT_SINK;
// The same slot, made on first use: other files' start-up bind to it through this, whatever order the
// program's static initialisers run in.
kit::OnceSlot<ambient::AmbientSink>& clipboard_ambient_sink();

// True when OSTREL_AMBIENT_DISABLE is exactly "1", "on", "yes" or "true".
bool ambient_disabled_by_env();

// The sink over `store`, writing on the process runtime's executor whatever thread builds it or emits into it.
// When the timeline is switched off by OSTREL_AMBIENT_DISABLE it logs the OFF warning and drops every event.
std::shared_ptr<ambient::SqliteAmbientSink> init_sink(world_model::StoreHandle store);

// The timeline's record of one tool dispatch: the summary on success, else the error ("{} ok" / "{} failed"
// when empty), passed through the credential redaction before it is cut to 200 bytes.
ambient::AmbientEvent tool_dispatched(std::uint64_t ts_ms, std::string tool, const realtime_cog::ToolEnvelope& env);

}  // namespace ostrel::ambient_emitter
