#pragma once
// "installed_cli": tells each new session whether the document parser behind doc.parse is ready, still
// installing or failed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "core/context_layer/layer.hpp"
#include "daemon/tools/files/liteparse_install.hpp"

namespace ostrel::context_providers::installed_cli {

// The install record's types, as the installer writes them.
using liteparse_install::InstallFailReason;
using liteparse_install::InstallStatus;
using liteparse_install::Installed;
using liteparse_install::Installing;
using liteparse_install::Failed;
using liteparse_install::NodeMissing;
using liteparse_install::WingetFailed;
using liteparse_install::NpmFailed;
using liteparse_install::LitMissingAfterInstall;
using liteparse_install::reason_text;

// The parser's current install state. An empty function stands for a process without the installer: the
// provider then gives no section at all.
using InstallStatusFn = std::function<InstallStatus()>;

std::string body_for(const InstallStatus& status);

class InstalledCliProvider : public context_layer::ContextProvider {
 public:
  explicit InstalledCliProvider(InstallStatusFn status = {});
  std::string name() const override { return "installed_cli"; }
  context_layer::ContextCadence cadence() const override { return context_layer::ContextCadence::SessionStart; }
  kit::Task<context_layer::ContextSection> gather(bool turn_pass) override;

 private:
  InstallStatusFn status_;
};

}  // namespace ostrel::context_providers::installed_cli
