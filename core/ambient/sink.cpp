#include "core/ambient/sink.hpp"

#include "core/kit/background.hpp"
#include "core/log.hpp"

namespace ostrel::ambient {

namespace {

kit::Task<void> write_event(world_model::StoreHandle store, AmbientEvent event) {
  auto call = store->insert_ambient(event);  // bound first: see world_model.cpp on g++ 12 and co_await arguments
  auto r = co_await std::move(call);
  if (!r) log::get("ostrel::ambient")->warn("ambient write failed kind={}: {}", event.kind.tag(), r.error().chain());
}

}  // namespace

SqliteAmbientSink::SqliteAmbientSink(boost::asio::any_io_executor executor, world_model::StoreHandle store,
                                     bool disabled)
    : executor_(std::move(executor)), store_(std::move(store)), disabled_(disabled) {}

void SqliteAmbientSink::emit(AmbientEvent event) {
  if (disabled_ || !store_) return;
  log::get("ostrel::ambient")->info("emit kind={} ts_ms={}", event.kind.tag(), event.ts_ms);
  kit::spawn_write(write_event(store_, std::move(event)), executor_);
}

}  // namespace ostrel::ambient
