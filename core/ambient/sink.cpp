#include "core/ambient/sink.hpp"

#include <optional>

#include "core/kit/background.hpp"
#include "core/log.hpp"
#include "core/secrets.hpp"

namespace ostrel::ambient {

namespace {

kit::Task<void> write_event(world_model::StoreHandle store, AmbientEvent event) {
  auto call = store->insert_ambient(event);  // bound first: see world_model.cpp on g++ 12 and co_await arguments
  auto r = co_await std::move(call);
  if (!r) log::get("ostrel::ambient")->warn("ambient write failed kind={}: {}", event.kind.tag(), r.error().chain());
}

// Any field of any kind may quote a key in play (a window title, a tool's error): the row is stored masked.
std::optional<AmbientEvent> without_secrets(AmbientEvent event) {
  return secrets::mask_record(
      std::move(event), [](const AmbientEvent& e) { return e.to_json_text(); }, AmbientEvent::deserialize);
}

}  // namespace

SqliteAmbientSink::SqliteAmbientSink(boost::asio::any_io_executor executor, world_model::StoreHandle store,
                                     bool disabled)
    : executor_(std::move(executor)), store_(std::move(store)), disabled_(disabled) {}

void SqliteAmbientSink::emit(AmbientEvent event) {
  if (disabled_ || !store_) return;
  log::get("ostrel::ambient")->info("emit kind={} ts_ms={}", event.kind.tag(), event.ts_ms);
  auto stored = without_secrets(std::move(event));
  if (stored) kit::spawn_write(write_event(store_, std::move(*stored)), executor_);
}

}  // namespace ostrel::ambient
