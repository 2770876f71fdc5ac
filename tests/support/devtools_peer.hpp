#pragma once
// A scripted DevTools peer: `/json/version` over HTTP and the browser WebSocket, answering the client's commands
// from a table of pages the test sets. It covers what a real Chromium will not do on demand: a discovery that
// never answers, sessions that drop, visibility answers of the test's choosing and closes that fail.
//
//   testing::DevToolsPeer peer;
//   peer.set_pages({{"A", "https://a.test/", "A"}, {"B", "https://b.test/", "B", /*visible=*/true}});
//   browser::testing::set_endpoint(peer.endpoint());
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ostrel::testing {

struct PeerPage {
  std::string id;
  std::string url;
  std::string title;
  // The visibility probe's answer; nothing: the probe throws.
  std::optional<bool> visible = false;
  bool close_fails = false;
  // Scripts sent to the page are never answered, as Chrome does for a page it is closing.
  bool scripts_hang = false;
  // As Chrome does with a tab it is closing: the close is answered, but the target stays listed and activatable.
  bool lingers = false;
};

class DevToolsPeer {
 public:
  DevToolsPeer();
  ~DevToolsPeer();
  DevToolsPeer(const DevToolsPeer&) = delete;
  DevToolsPeer& operator=(const DevToolsPeer&) = delete;

  // "http://127.0.0.1:{port}"
  std::string endpoint() const;
  void set_pages(std::vector<PeerPage> pages);
  std::vector<PeerPage> pages() const;
  // `/json/version` is held unanswered from now on.
  void stall_discovery();
  // Cuts every WebSocket accepted so far (waiting for the first) without a Close frame.
  void drop_sessions();
  // Sends `text` as it is, as one message on every WebSocket accepted so far (waiting for the first).
  void send_raw(const std::string& text);
  // The number of WebSockets accepted, once the server has recorded at least `at_least` of them.
  std::size_t connections(std::size_t at_least = 1) const;
  // Every command received, in order ({"id", "method", "params", "sessionId"?}).
  std::vector<nlohmann::json> commands() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::testing

namespace ostrel::testing {
// Empties the browser tools' connection cache and waits until every session it ever held has ended, so that no
// late end of an old session empties the cache under the next test. Sessions still held elsewhere are cut.
void forget_browser_connections();

// Points the browser tools at the shared headless Chromium, started if need be, with a tab probe limit meant for
// tests. The reason it could not, empty on success.
std::string use_shared_chromium();
// Leaves the browser with exactly one tab, blank and in front. Closing all of them first asks no tab whether it
// is visible, so a slow answer cannot change what is left.
::testing::AssertionResult one_blank_tab();
}  // namespace ostrel::testing

#include "core/tools/tool.hpp"

namespace ostrel::testing {
// Calls and verifies one browser tool as the dispatcher would, from a fresh registry of the browser group.
tools::ToolResult call_browser_tool(std::string_view name, const nlohmann::json& params = nlohmann::json::object());
tools::Verification verify_browser_tool(std::string_view name, const tools::ToolOutput& output);

// What a call failed with, nothing when it succeeded: compared in place of reading an error that is not there.
template <class T, class E>
std::optional<E> error_of(const std::expected<T, E>& result) {
  if (result) return std::nullopt;
  return result.error();
}
// A call's summary or data when it succeeded; the failure's text in their place otherwise.
inline std::string summary_of(const tools::ToolResult& result) {
  return result ? result->summary : "<failed: " + result.error().text() + ">";
}
inline nlohmann::json data_of(const tools::ToolResult& result) {
  return result ? result->data : nlohmann::json("<failed: " + result.error().text() + ">");
}
}  // namespace ostrel::testing
