#include "daemon/boot.hpp"

#include "core/log.hpp"
#include "core/permissions.hpp"
#include "daemon/tools/desktop/flow_browser.hpp"
#include "daemon/tools/register_all.hpp"
#include "daemon/boot_drift.hpp"
#include "daemon/main.hpp"
#include "daemon/cognition/instructions.hpp"

namespace ostrel::main {

void check_prompt_drift(std::string_view prompt, const tools::ToolRegistry& registry) {
  auto drift = prompt_drift(prompt, tools::list_names(registry));
  if (drift.empty()) return;
  auto list = drift_list_text(drift);
  log::get("ostrel::boot")->error("PROMPT\u2194REGISTRY DRIFT \u2014 system prompt mentions unregistered tools: {}", list);
  append_startup_log("ERROR prompt\u2194registry drift: unregistered tool mentions " + list);
}

kit::Task<Booted> boot(std::shared_ptr<const settings::CoreSettings> settings) {
  world_model::WorldModel world(settings ? settings->context_ttl_ms : 30000);
  co_await world_model::open_persistence(world);

  auto registry = tools::ToolRegistry::make();
  actuator::register_all(registry, world_model::store_handle(world));
  actuator::flow_browser::install();

  auto profile = settings::profile_folder();
  auto load_permissions = [profile] { permissions::load(profile); };
  co_await kit::blocking(std::move(load_permissions));

  check_prompt_drift(realtime_cog::persona_prompt(), *registry);
  co_return Booted{std::move(world), std::move(registry)};
}

}  // namespace ostrel::main
