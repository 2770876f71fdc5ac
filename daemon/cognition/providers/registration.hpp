#pragma once
// Construction and registration of the context providers, in their fixed order.
#include <memory>

#include "core/context_layer/layer.hpp"
#include "core/context_layer/providers/conversation.hpp"
#include "core/settings.hpp"
#include "core/world_model/world_model.hpp"
#include "daemon/cognition/providers/installed_cli.hpp"
#include "daemon/cognition/providers/sidecar.hpp"
#include "daemon/cognition/providers/world.hpp"

namespace ostrel::main {

// The services of other subsystems that some providers read. An empty member means the service is not part of
// this process; each provider then behaves as its source being absent.
struct ContextProviderSources {
  context_providers::world::ControlLabelsFn control_labels;         // the UI Automation element cache
  context_providers::installed_cli::InstallStatusFn parser_status;  // the document parser's install state
  context_providers::sidecar::TutorSnapshotFn tutor_snapshot;       // the tutor session
  context_providers::sidecar::OcrFileFn ocr_file;                   // text recognition of an image file
};

// The sources of a process that runs the document-parser installer.
ContextProviderSources parser_sources();

struct RegisteredContext {
  std::shared_ptr<context_layer::ConversationBuffer> buffer;
  // A default settings record that the recent-conversation provider holds with the buffer.
  std::shared_ptr<const settings::CoreSettings> provider_settings;
};

// Registers clock, world, installed_cli, ambient_recent (with a store), sidecar, task_recap (with a store) and
// recent_conversation, in this order.
RegisteredContext register_context_providers(context_layer::ContextLayer& layer, world_model::WorldModel wm,
                                             ContextProviderSources sources = {});

}  // namespace ostrel::main
