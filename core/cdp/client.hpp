#pragma once
// A Chrome DevTools Protocol client: discovery through `/json/version`, one browser WebSocket, numbered
// commands with a 30 s limit each, and flat per-page sessions. Nothing moves unless the session's Handler is
// polled: each poll reads one message from Chrome and hands answers and events to whoever waits for them.
//
//   auto opened = co_await cdp::Browser::open("http://127.0.0.1:9222", 1s);
//   kit::spawn(poll_until_end(opened->handler));            // keeps the session alive
//   auto pages = co_await opened->browser->pages();
//   auto value = co_await (*pages)[0].evaluate("1 + 1");     // 2
//
// Log targets: "ostrel::cdp::connection" (opening, closing) and "ostrel::cdp::handler" (messages that could
// not be read); the console's default filter keeps both off.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kit/async.hpp"

namespace ostrel::cdp {

using Json = nlohmann::json;

// The client's description of a failure (what follows "CDP: " in a tool's error).
struct Error {
  std::string text;
  bool timed_out = false;  // an opening attempt that ran out of its time
};

// How long one command may wait for Chrome's answer, on the injectable clock.
inline constexpr std::chrono::milliseconds kCommandLimit{30'000};
// How often the navigation wait looks at a document whose load events it may not see.
inline constexpr std::chrono::milliseconds kNavigationPoll{100};
// The largest message read from Chrome: a whole page's text or a large `data:` image fits.
inline constexpr std::size_t kMessageLimit = 256u * 1024 * 1024;

class Browser;
struct Connection;

// What the page list said of a target when it was read.
struct Listed {
  std::optional<std::string> url;
  std::optional<std::string> title;
};

// One page target and its flat session (attached on first use, shared by every handle to the target).
class Page {
 public:
  Page(std::shared_ptr<Browser> browser, std::string target_id, Listed listed = {})
      : browser_(std::move(browser)), target_id_(std::move(target_id)), listed_(std::move(listed)) {}

  const std::string& target_id() const { return target_id_; }
  // The address and title from the page list this handle came from, without asking Chrome again; nothing for
  // a handle made otherwise. They are as fresh as the list.
  const Listed& listed() const { return listed_; }
  // The page's current address and document title as Chrome reports them; nothing when it reports none.
  kit::Task<std::expected<std::optional<std::string>, Error>> url() const;
  kit::Task<std::expected<std::optional<std::string>, Error>> title() const;
  // Runtime.evaluate in the main frame, result by value, a returned promise awaited. A thrown exception is an
  // error; a result without a JSON value (undefined) is null.
  kit::Task<std::expected<Json, Error>> evaluate(std::string expression) const;
  // Page.navigate with the address only; an answer with `errorText` is an error.
  kit::Task<std::expected<void, Error>> navigate(std::string url) const;
  // Page.reload with no parameters.
  kit::Task<std::expected<void, Error>> reload() const;
  // Returns once the page's current navigation has finished (loaded or failed); at once when none is running.
  kit::Task<std::expected<void, Error>> wait_for_navigation() const;
  // Target.activateTarget.
  kit::Task<std::expected<void, Error>> activate() const;

 private:
  kit::Task<std::expected<std::string, Error>> session() const;
  kit::Task<std::expected<Json, Error>> target_info() const;
  bool closed_here() const;
  std::shared_ptr<Browser> browser_;
  std::string target_id_;
  Listed listed_;
};

// The session's message pump. Each `next` reads one message and delivers it; an item is either nothing
// (a message delivered) or the error of a message that could not be read. Nothing once the connection ended.
class Handler {
 public:
  explicit Handler(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  kit::Task<std::optional<std::expected<void, Error>>> next();

 private:
  std::shared_ptr<Connection> conn_;
};

class Browser : public std::enable_shared_from_this<Browser> {
 public:
  struct Opened {
    std::shared_ptr<Browser> browser;
    Handler handler;
  };
  // Reads `{endpoint}/json/version` for the browser's WebSocket address and opens it, within `limit` of the
  // injectable clock (the attempt is cut when it runs out, and the error says `timed_out`).
  static kit::Task<std::expected<Opened, Error>> open(std::string endpoint, std::chrono::milliseconds limit);

  explicit Browser(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  // Dropping the last handle closes the WebSocket, which ends the handler stream.
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // A browser-level command (no session) or one on a page session; the answer's `result` object.
  kit::Task<std::expected<Json, Error>> command(std::string method, Json params,
                                                std::optional<std::string> session_id = std::nullopt);

  // A command whose answer nobody waits for.
  void send(std::string method, Json params, std::optional<std::string> session_id = std::nullopt);

  // The page targets in the order Chrome lists them, each with its listed address and title.
  kit::Task<std::expected<std::vector<Page>, Error>> pages();
  // Target.createTarget with the address, and `background` when asked: Chrome brings a new page to the front
  // otherwise.
  kit::Task<std::expected<Page, Error>> new_page(std::string url, bool background = false);
  // Target.closeTarget.
  kit::Task<std::expected<void, Error>> close_page(std::string target_id);

  const std::shared_ptr<Connection>& connection() const { return conn_; }

 private:
  std::shared_ptr<Connection> conn_;
};

}  // namespace ostrel::cdp
