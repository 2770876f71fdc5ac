#include "daemon/cognition/providers/installed_cli.hpp"

#include <fmt/format.h>


namespace ostrel::context_providers::installed_cli {

namespace {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string body_for(const InstallStatus& status) {
  return std::visit(
      Overloaded{
          [](const Installed& s) {
            return fmt::format(
                "doc.parse is READY (liteparse {}). Call doc_parse for PDF / DOCX / XLSX / PPTX / scanned-image reads.",
                s.version);
          },
          [](const Installing&) {
            return std::string(
                "doc.parse is INSTALLING in the background (winget + npm bootstrap, typically ~25 s on a fresh box). "
                "If the user asks to read a PDF/DOCX right now, tell them it's coming up in a moment — do NOT call "
                "doc_parse yet; it will return a structured 'not ready' error.");
          },
          [](const Failed& s) {
            return fmt::format(
                "doc.parse INSTALL FAILED ({}). PDF/DOCX reads will not work this session. Tell the user once if "
                "asked; suggest the manual install in the docs.",
                reason_text(s.reason));
          },
      },
      status);
}

InstalledCliProvider::InstalledCliProvider(InstallStatusFn status) : status_(std::move(status)) {}

kit::Task<context_layer::ContextSection> InstalledCliProvider::gather(bool) {
  // Without the installer nothing is installing: an empty body leaves the section out.
  std::string body = status_ ? body_for(status_()) : std::string();
  co_return context_layer::ContextSection{std::move(body), name(), 256, 2};
}

}  // namespace ostrel::context_providers::installed_cli
