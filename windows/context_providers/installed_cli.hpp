#pragma once
// "installed_cli": tells each new session whether the document parser behind doc.parse is ready, still
// installing or failed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "core/context_layer/layer.hpp"

namespace ostrel::context_providers::installed_cli {

// Why the parser's installation failed.
struct NodeMissing {};
struct WingetFailed {
  std::int32_t code = -1;
  std::string stderr_tail;
};
struct NpmFailed {
  std::int32_t code = -1;
  std::string stderr_tail;
};
struct LitMissingAfterInstall {};
using InstallFailReason = std::variant<NodeMissing, WingetFailed, NpmFailed, LitMissingAfterInstall>;

struct Installed {
  std::filesystem::path lit_path;
  std::string version;
};
struct Installing {};
struct Failed {
  InstallFailReason reason;
};
using InstallStatus = std::variant<Installed, Installing, Failed>;

// The diagnostic form: the variant's name, with its fields in braces where it has any:
// NpmFailed { code: 1, stderr_tail: "npm ERR! \"x\"" }.
std::string reason_text(const InstallFailReason& reason);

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
