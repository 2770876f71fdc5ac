#pragma once
// An activity sink that keeps every event a producer hands over, in order.
#include <mutex>
#include <vector>

#include "core/ambient/sink.hpp"

namespace ostrel::testing {

class RecordingSink : public ambient::AmbientSink {
 public:
  void emit(ambient::AmbientEvent event) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<ambient::AmbientEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ambient::AmbientEvent> events_;
};

}  // namespace ostrel::testing
