#include "daemon/cognition/providers/registration.hpp"

#include "core/context_layer/providers/clock.hpp"
#include "core/context_layer/providers/task_recap.hpp"
#include "daemon/cognition/providers/ambient_recent.hpp"

namespace ostrel::main {

ContextProviderSources parser_sources() {
  ContextProviderSources sources;
  sources.parser_status = liteparse_install::current_status;
  return sources;
}

RegisteredContext register_context_providers(context_layer::ContextLayer& layer, world_model::WorldModel wm,
                                             ContextProviderSources sources) {
  namespace cp = context_providers;
  layer.register_(std::make_shared<context_layer::clock::ClockProvider>());
  layer.register_(std::make_shared<cp::world::WorldProvider>(wm, std::move(sources.control_labels)));
  layer.register_(std::make_shared<cp::installed_cli::InstalledCliProvider>(std::move(sources.parser_status)));
  // Each store-backed step looks the store up afresh.
  if (auto store = world_model::store_handle(wm)) {
    layer.register_(std::make_shared<cp::ambient_recent::AmbientRecentProvider>(std::move(store)));
  }
  layer.register_(std::make_shared<cp::sidecar::SidecarProvider>(
      world_model::store_handle(wm), std::move(sources.tutor_snapshot), std::move(sources.ocr_file)));
  if (auto store = world_model::store_handle(wm)) {
    layer.register_(std::make_shared<context_layer::task_recap::TaskRecapProvider>(std::move(store)));
  }
  RegisteredContext out{context_layer::ConversationBuffer::make(),
                        std::make_shared<const settings::CoreSettings>(settings::CoreSettings::default_())};
  layer.register_(std::make_shared<context_layer::conversation::RecentConversationProvider>(
      out.buffer, context_layer::conversation::RecentConversationProvider::kRenderLimit, out.provider_settings));
  return out;
}

}  // namespace ostrel::main
