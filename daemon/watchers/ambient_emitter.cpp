#include "daemon/watchers/ambient_emitter.hpp"

#include <cstdlib>
#include <string_view>

#include "core/ambient/redact.hpp"
#include "core/kit/runtime.hpp"
#include "core/log.hpp"

namespace ostrel::ambient_emitter {

kit::OnceSlot<ambient::AmbientSink>& clipboard_ambient_sink() {
  static auto& slot = *new kit::OnceSlot<ambient::AmbientSink>();
  return slot;
}

kit::OnceSlot<ambient::AmbientSink>& CLIPBOARD_AMBIENT_SINK = clipboard_ambient_sink();

bool ambient_disabled_by_env() {
  const char* v = std::getenv("OSTREL_AMBIENT_DISABLE");
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

std::shared_ptr<ambient::SqliteAmbientSink> init_sink(world_model::StoreHandle store) {
  const bool disabled = ambient_disabled_by_env();
  if (disabled) {
    log::get("ostrel::ambient")
        ->warn("OSTREL_AMBIENT_DISABLE set \u2014 ambient activity timeline is OFF for this session");
  }
  // The process runtime's executor is taken explicitly, so writes happen whichever thread built the sink.
  return std::make_shared<ambient::SqliteAmbientSink>(kit::runtime().executor(), std::move(store), disabled);
}

ambient::AmbientEvent tool_dispatched(std::uint64_t ts_ms, std::string tool, const realtime_cog::ToolEnvelope& env) {
  const auto& text = env.ok ? env.action : env.error;
  auto summary = text.empty() ? tool + (env.ok ? " ok" : " failed") : ambient::redact_summary(text);
  return {ts_ms, ambient::AmbientEventKind::ToolDispatched{std::move(tool), env.ok, std::move(summary)}};
}

}  // namespace ostrel::ambient_emitter
