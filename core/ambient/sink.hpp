#pragma once
// Where producers record activity events. emit never blocks and may be called from any thread.
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/ambient/event.hpp"
#include "core/world_model/store.hpp"

namespace ostrel::ambient {

class AmbientSink {
 public:
  virtual ~AmbientSink() = default;
  virtual void emit(AmbientEvent event) = 0;
};

// Writes each event as one timeline row on its own task on the given executor; a failed write logs
// "ambient write failed kind={}: {}" and is not retried. A disabled sink drops every event.
class SqliteAmbientSink : public AmbientSink {
 public:
  SqliteAmbientSink(boost::asio::any_io_executor executor, world_model::StoreHandle store, bool disabled);
  void emit(AmbientEvent event) override;
  bool disabled() const { return disabled_; }

 private:
  boost::asio::any_io_executor executor_;
  world_model::StoreHandle store_;
  bool disabled_;
};

}  // namespace ostrel::ambient
