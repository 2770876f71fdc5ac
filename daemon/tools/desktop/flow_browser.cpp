#include "daemon/tools/desktop/flow_browser.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "daemon/tools/browser/browser.hpp"
#include "daemon/tools/desktop/flow.hpp"

namespace ostrel::actuator::flow_browser {

namespace {

class SharedPages final : public flow::BrowserPages {
 public:
  explicit SharedPages(std::shared_ptr<browser::CdpConnection> connection) : connection_(std::move(connection)) {}

  kit::Task<std::expected<std::vector<flow::BrowserPage>, std::string>> list_pages() override {
    auto listing = browser::list_pages(*connection_);
    auto pages = co_await std::move(listing);
    if (!pages) co_return std::unexpected(pages.error().message());
    std::vector<flow::BrowserPage> out;
    out.reserve(pages->size());
    for (const auto& page : *pages) {
      auto reading = page.url();
      auto url = co_await std::move(reading);
      flow::BrowserPage listed{page.target_id(), url ? *url : std::nullopt};
      {
        std::lock_guard lock(mu_);
        by_id_.insert_or_assign(page.target_id(), page);
      }
      out.push_back(std::move(listed));
    }
    co_return out;
  }

  kit::Task<std::expected<tools::Json, std::string>> evaluate(const flow::BrowserPage& page,
                                                            std::string expression) override {
    std::optional<browser::CdpPage> target;
    {
      std::lock_guard lock(mu_);
      if (auto it = by_id_.find(page.id); it != by_id_.end()) target = it->second;
    }
    if (!target) co_return std::unexpected(std::string("page not listed"));
    auto running = browser::eval_js(*target, std::move(expression));
    auto value = co_await std::move(running);
    if (!value) co_return std::unexpected(value.error().message());
    co_return std::move(*value);
  }

 private:
  std::shared_ptr<browser::CdpConnection> connection_;
  std::mutex mu_;
  std::map<std::string, browser::CdpPage> by_id_;
};

kit::Task<std::expected<std::shared_ptr<flow::BrowserPages>, std::string>> connect_shared() {
  auto connecting = browser::connect();
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(connection.error().message());
  co_return std::make_shared<SharedPages>(std::move(*connection));
}

}  // namespace

void install() { flow::set_browser_connect(connect_shared); }

}  // namespace ostrel::actuator::flow_browser
