#include "tests/support/devtools_peer.hpp"

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "tests/support/http_server.hpp"
#include "tests/support/ws_server.hpp"

namespace ostrel::testing {

using nlohmann::json;

struct DevToolsPeer::Impl {
  HttpServer http;
  WsServer ws;
  mutable std::mutex mu;
  std::vector<PeerPage> pages;
  std::vector<json> commands;
  int created = 0;

  // The answer's `result`, or an `error` object; null: no answer.
  json answer(const json& cmd) {
    const std::string method = cmd.value("method", "");
    const json params = cmd.value("params", json::object());
    std::lock_guard lock(mu);
    commands.push_back(cmd);
    auto page_of = [&](const std::string& id) {
      return std::find_if(pages.begin(), pages.end(), [&](const PeerPage& p) { return p.id == id; });
    };
    auto no_target = json{{"error", {{"code", -32602}, {"message", "No target with given id found"}}}};
    if (method == "Target.getTargets") {
      json infos = json::array();
      for (const auto& p : pages)
        infos.push_back({{"targetId", p.id}, {"type", "page"}, {"url", p.url}, {"title", p.title}, {"attached", false}});
      return {{"result", {{"targetInfos", infos}}}};
    }
    if (method == "Target.attachToTarget") {
      auto p = page_of(params.value("targetId", ""));
      if (p == pages.end()) return no_target;
      return {{"result", {{"sessionId", "S-" + p->id}}}};
    }
    if (method == "Target.getTargetInfo" || method == "Target.activateTarget" || method == "Target.closeTarget") {
      auto p = page_of(params.value("targetId", ""));
      if (p == pages.end()) return no_target;
      if (method == "Target.getTargetInfo")
        return {{"result", {{"targetInfo", {{"targetId", p->id}, {"type", "page"}, {"url", p->url}, {"title", p->title}}}}}};
      if (method == "Target.closeTarget") {
        if (p->close_fails) return {{"error", {{"code", -32000}, {"message", "Target close refused"}}}};
        if (!p->lingers) pages.erase(p);
        return {{"result", {{"success", true}}}};
      }
      return {{"result", json::object()}};
    }
    if (method == "Target.createTarget") {
      PeerPage p{"N" + std::to_string(++created), params.value("url", ""), "", false};
      pages.push_back(p);
      return {{"result", {{"targetId", p.id}}}};
    }
    if (method == "Runtime.evaluate") {
      std::string session = cmd.value("sessionId", "");
      auto p = page_of(session.size() > 2 ? session.substr(2) : std::string());
      if (p == pages.end()) return no_target;
      if (p->scripts_hang) return json();
      if (params.value("expression", "") == "document.visibilityState === 'visible' && !document.hidden") {
        if (!p->visible) return {{"result", {{"result", {{"type", "object"}}}, {"exceptionDetails", {{"text", "Uncaught"}}}}}};
        return {{"result", {{"result", {{"type", "boolean"}, {"value", *p->visible}}}}}};
      }
      return {{"result", {{"result", {{"type", "boolean"}, {"value", true}}}}}};
    }
    return {{"result", json::object()}};
  }
};

DevToolsPeer::DevToolsPeer() : impl_(std::make_shared<Impl>()) {
  std::weak_ptr<Impl> weak = impl_;
  impl_->http.route("/json/version", [weak](const HttpRequest&) {
    auto self = weak.lock();
    if (!self) return HttpReply::text(500, "gone");
    return HttpReply::json({{"Browser", "Peer/1.0"}, {"webSocketDebuggerUrl", self->ws.url("/devtools/browser/peer")}});
  });
  impl_->ws.on_message([weak](WsConnection& c, const std::string& text) {
    auto self = weak.lock();
    if (!self) return;
    json cmd = json::parse(text, nullptr, false);
    if (!cmd.is_object()) return;
    json reply = self->answer(cmd);
    if (reply.is_null()) return;
    reply["id"] = cmd.value("id", 0);
    if (cmd.contains("sessionId")) reply["sessionId"] = cmd["sessionId"];
    c.send_json(reply);
  });
}

DevToolsPeer::~DevToolsPeer() = default;

std::string DevToolsPeer::endpoint() const { return impl_->http.base_url(); }

void DevToolsPeer::set_pages(std::vector<PeerPage> pages) {
  std::lock_guard lock(impl_->mu);
  impl_->pages = std::move(pages);
}

std::vector<PeerPage> DevToolsPeer::pages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pages;
}

void DevToolsPeer::stall_discovery() { impl_->http.route("/json/version", HttpReply::stalled()); }

void DevToolsPeer::drop_sessions() {
  impl_->ws.wait_connection(0);
  for (std::size_t i = 0; i < impl_->ws.connection_count(); ++i)
    if (auto c = impl_->ws.wait_connection(i)) c->drop();
}

void DevToolsPeer::send_raw(const std::string& text) {
  impl_->ws.wait_connection(0);
  for (std::size_t i = 0; i < impl_->ws.connection_count(); ++i)
    if (auto c = impl_->ws.wait_connection(i)) c->send_text(text);
}

std::size_t DevToolsPeer::connections(std::size_t at_least) const {
  if (at_least > 0) impl_->ws.wait_connection(at_least - 1);
  return impl_->ws.connection_count();
}

std::vector<json> DevToolsPeer::commands() const {
  std::lock_guard lock(impl_->mu);
  return impl_->commands;
}

}  // namespace ostrel::testing

#include "core/kit/async.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/eventually.hpp"
#include "daemon/tools/browser/browser.hpp"

namespace ostrel::testing {

std::string use_shared_chromium() {
  auto& chrome = Chromium::shared();
  if (std::string why = chrome.start(); !why.empty()) return why;
  forget_browser_connections();
  actuator::browser::testing::set_endpoint(chrome.endpoint());
  actuator::browser::testing::set_tab_answer_limit(kTestWait);
  return {};
}

::testing::AssertionResult one_blank_tab() {
  auto closed = call_browser_tool("browser.tabs.close_all", {{"keep_active", false}});
  if (!closed) return ::testing::AssertionFailure() << "browser.tabs.close_all: " << closed.error().text();
  auto opened = call_browser_tool("browser.newtab");
  if (!opened) return ::testing::AssertionFailure() << "browser.newtab: " << opened.error().text();
  return ::testing::AssertionSuccess();
}

void forget_browser_connections() {
  namespace browser = actuator::browser;
  kit::run_sync(browser::invalidate_cache());
  if (!eventually([] { return browser::testing::live_handlers() == 0; }))
    ADD_FAILURE() << "a DevTools session of an earlier test is still open";
}

}  // namespace ostrel::testing

#include "core/tools/registry.hpp"

namespace ostrel::testing {

namespace {
std::shared_ptr<tools::Tool> browser_tool(std::string_view name) {
  auto reg = tools::ToolRegistry::make();
  actuator::browser::register_tools(*reg);
  return tools::get(*reg, name);
}
}  // namespace

tools::ToolResult call_browser_tool(std::string_view name, const nlohmann::json& params) {
  tools::ToolContext ctx;
  return kit::run_sync(browser_tool(name)->call(params, ctx));
}

tools::Verification verify_browser_tool(std::string_view name, const tools::ToolOutput& output) {
  tools::ToolContext ctx;
  return kit::run_sync(browser_tool(name)->verify(nlohmann::json::object(), ctx, output));
}

}  // namespace ostrel::testing
