#include "core/context_layer/layer.hpp"

#include <chrono>
#include <mutex>

#include "core/context_layer/budget.hpp"
#include "core/log.hpp"

namespace ostrel::context_layer {

void ContextLayer::register_(std::shared_ptr<ContextProvider> provider) {
  std::unique_lock lock(mu_);
  providers_.push_back(std::move(provider));
}

std::vector<std::shared_ptr<ContextProvider>> ContextLayer::providers() const {
  std::shared_lock lock(mu_);
  return providers_;
}

kit::Task<std::string> render_sections(const ContextLayer& layer, bool turn_pass, std::size_t budget) {
  // The lock is held only for the copy, so a slow provider never blocks registration.
  auto providers = layer.providers();
  std::vector<ContextSection> kept;
  kept.reserve(providers.size());
  for (const auto& p : providers) {
    const auto cadence = p->cadence();
    if (!turn_pass && cadence == ContextCadence::EveryTurn) continue;
    if (turn_pass && cadence == ContextCadence::SessionStart) continue;
    // One after another: providers share the store and the blocking pool, and the order keeps passes
    // reproducible.
    const auto started = std::chrono::steady_clock::now();
    auto section = co_await p->gather(turn_pass);
    // Which provider a slow snapshot spent its time in.
    log::get("ostrel::context")
        ->debug("provider {} took {} us", p->name(),
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
                    .count());
    if (!section.body.empty()) kept.push_back(std::move(section));
  }
  co_return budget::fit(std::move(kept), budget);
}

}  // namespace ostrel::context_layer
