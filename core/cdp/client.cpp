#include "core/cdp/client.hpp"

#include <atomic>
#include <charconv>
#include <map>
#include <set>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "core/kit/channel.hpp"
#include "core/kit/clock.hpp"
#include "core/kit/timeout.hpp"
#include "core/log.hpp"
#include "core/numeric_endpoint.hpp"

namespace ostrel::cdp {

namespace asio = boost::asio;

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

struct HostPort {
  std::string host;
  std::string port;
  std::string target;
};

std::expected<HostPort, Error> split_address(const std::string& url, std::string_view scheme) {
  auto r = boost::urls::parse_uri(url);
  if (!r || r->scheme() != scheme) return fail(fmt::format("not a {} address: {}", scheme, url));
  HostPort a{std::string(r->encoded_host_address()), r->has_port() ? std::string(r->port()) : "80",
             std::string(r->encoded_path())};
  if (a.host.empty()) return fail(fmt::format("no host in {}", url));
  if (a.target.empty()) a.target = "/";
  return a;
}

// Waiters of one page session: whether its main frame is loading, and a count of finished loads.
struct SessionState {
  std::string session_id;                                        // empty until attached
  std::shared_ptr<kit::Channel<int>> gate = kit::Channel<int>::bounded(1);  // one attach at a time
  bool loading = false;
  bool gone = false;
  std::uint64_t stops = 0;
  std::vector<std::shared_ptr<kit::Notify>> waiters;
};

void wake(SessionState& s) {
  auto w = std::move(s.waiters);
  s.waiters.clear();
  for (auto& n : w) n->notify();
}

using Answer = std::expected<Json, Error>;

}  // namespace

struct Connection {
  explicit Connection(Strand s) : strand(s), ws(s) {}

  Strand strand;
  websocket::stream<beast::tcp_stream> ws;
  // Written by one writer task in order; commands never wait for the socket.
  std::shared_ptr<kit::Channel<std::string>> outbound = kit::Channel<std::string>::unbounded();
  std::atomic<std::int64_t> next_id{0};

  std::mutex mu;
  bool ended = false;
  std::map<std::int64_t, std::shared_ptr<kit::Oneshot<Answer>>> pending;
  // The session each waiting command was sent on: a page that goes away answers none of them.
  std::map<std::int64_t, std::string> pending_session;
  std::map<std::string, std::shared_ptr<SessionState>> by_target;
  std::map<std::string, std::shared_ptr<SessionState>> by_session;
  // Chrome lists a closed target for a moment after answering the close, and scripts sent to it then never
  // answer; target ids are never reused, so closed ones are left out of every later list.
  std::set<std::string> closed_targets;

  void cut() {
    outbound->close();
    asio::post(strand, [this, keep = keep_alive.lock()] {
      (void)keep;
      beast::error_code ec;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws).close();
    });
  }

  // The connection is over: every waiter learns it now, later commands fail at once.
  void finish() {
    std::map<std::int64_t, std::shared_ptr<kit::Oneshot<Answer>>> waiting;
    std::map<std::string, std::shared_ptr<SessionState>> sessions;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      waiting.swap(pending);
      pending_session.clear();
      sessions.swap(by_target);
      by_session.clear();
      for (auto& [id, s] : sessions) {
        s->gone = true;
        wake(*s);
      }
    }
    outbound->close();
    for (auto& [id, w] : waiting) w->send(fail("connection to Chrome closed"));
    log::get("ostrel::cdp::connection")->debug("connection to Chrome ended");
  }

  // Commands still waiting on a session whose page is gone fail now instead of at their limit.
  void fail_session(const std::string& session) {
    if (session.empty()) return;
    std::vector<std::shared_ptr<kit::Oneshot<Answer>>> waiting;
    {
      std::lock_guard lock(mu);
      for (auto it = pending_session.begin(); it != pending_session.end();) {
        if (it->second != session) {
          ++it;
          continue;
        }
        if (auto w = pending.find(it->first); w != pending.end()) {
          waiting.push_back(std::move(w->second));
          pending.erase(w);
        }
        it = pending_session.erase(it);
      }
    }
    for (auto& w : waiting) w->send(fail("No target with given id found"));
  }

  std::shared_ptr<SessionState> state_of(const std::string& target_id) {
    std::lock_guard lock(mu);
    auto& s = by_target[target_id];
    if (!s) s = std::make_shared<SessionState>();
    return s;
  }

  // Hands the command with this id its answer; an id no command waits for is dropped.
  void answer(std::int64_t id, Answer a) {
    std::shared_ptr<kit::Oneshot<Answer>> w;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(id);
      if (it == pending.end()) return;
      w = std::move(it->second);
      pending.erase(it);
      pending_session.erase(id);
    }
    w->send(std::move(a));
  }

  void deliver(const Json& msg) {
    if (auto id = msg.find("id"); id != msg.end() && id->is_number_integer()) {
      if (auto err = msg.find("error"); err != msg.end()) {
        std::string text = err->is_object() && err->value("message", Json()).is_string()
                               ? (*err)["message"].get<std::string>()
                               : err->dump();
        if (err->is_object() && err->contains("data") && (*err)["data"].is_string())
          text += ": " + (*err)["data"].get<std::string>();
        answer(id->get<std::int64_t>(), fail(std::move(text)));
      } else {
        auto res = msg.find("result");
        answer(id->get<std::int64_t>(), res != msg.end() ? *res : Json::object());
      }
      return;
    }
    auto method = msg.value("method", std::string());
    const Json params = msg.value("params", Json::object());
    if (method == "Target.detachedFromTarget") {
      const std::string session = params.value("sessionId", std::string());
      fail_session(session);
      std::lock_guard lock(mu);
      auto it = by_session.find(session);
      if (it == by_session.end()) return;
      auto s = it->second;
      by_session.erase(it);
      for (auto t = by_target.begin(); t != by_target.end(); ++t)
        if (t->second == s) {
          by_target.erase(t);
          break;
        }
      s->gone = true;
      wake(*s);
      return;
    }
    if (method != "Page.frameStartedLoading" && method != "Page.frameStoppedLoading") return;
    std::lock_guard lock(mu);
    auto it = by_session.find(msg.value("sessionId", std::string()));
    if (it == by_session.end()) return;
    // A page's main frame carries the target's id; frames inside the page do not count.
    auto target = std::find_if(by_target.begin(), by_target.end(), [&](auto& e) { return e.second == it->second; });
    if (target == by_target.end() || params.value("frameId", std::string()) != target->first) return;
    if (method == "Page.frameStartedLoading") {
      it->second->loading = true;
    } else {
      it->second->loading = false;
      ++it->second->stops;
      wake(*it->second);
    }
  }

  std::weak_ptr<Connection> keep_alive;
};

namespace {

std::shared_ptr<Connection> make_connection(Strand strand) {
  auto c = std::make_shared<Connection>(strand);
  c->keep_alive = c;
  return c;
}

kit::Task<void> write_all(std::shared_ptr<Connection> c) {
  for (;;) {
    auto msg = co_await c->outbound->recv();
    if (!msg) break;
    auto write = [](std::shared_ptr<Connection> c, std::string text) -> kit::Task<beast::error_code> {
      c->ws.text(true);
      auto [ec, n] = co_await c->ws.async_write(asio::buffer(text), kAsTuple);
      (void)n;
      co_return ec;
    };
    auto ec = co_await asio::co_spawn(c->strand, write(c, std::move(*msg)), asio::use_awaitable);
    if (ec) {
      c->cut();
      break;
    }
  }
  co_return;
}

// One opening attempt: its lookups and sockets, so that running out of time can stop whichever is under way.
// Everything here is touched on the attempt's strand only.
struct Attempt {
  explicit Attempt(Strand s) : strand(s), resolver(s), http_socket(s) {}
  Strand strand;
  tcp::resolver resolver;
  tcp::socket http_socket;
  std::shared_ptr<Connection> conn;
  bool cut = false;

  void cut_now() {
    cut = true;
    resolver.cancel();
    beast::error_code ec;
    http_socket.close(ec);
    if (conn) beast::get_lowest_layer(conn->ws).close();
  }
};

// The endpoints of `addr`; a numeric address needs no lookup.
kit::Task<std::expected<tcp::resolver::results_type, Error>> resolve(std::shared_ptr<Attempt> a, HostPort addr) {
  if (auto direct = numeric_endpoint(addr.host, addr.port)) co_return std::move(*direct);
  auto [rec, results] = co_await a->resolver.async_resolve(addr.host, addr.port, kAsTuple);
  if (a->cut) co_return fail("cut");
  if (rec) co_return fail(fmt::format("resolve {}: {}", addr.host, rec.message()));
  co_return std::move(results);
}

kit::Task<std::expected<std::string, Error>> discover(std::shared_ptr<Attempt> a, HostPort addr) {
  auto results = co_await resolve(a, addr);
  if (!results) co_return std::unexpected(results.error());
  auto [cec, ep] = co_await asio::async_connect(a->http_socket, *results, kAsTuple);
  (void)ep;
  if (a->cut) co_return fail("cut");
  if (cec) co_return fail(cec.message());
  http::request<http::empty_body> req{http::verb::get, "/json/version", 11};
  req.set(http::field::host, addr.host + ":" + addr.port);
  auto [wec, wn] = co_await http::async_write(a->http_socket, req, kAsTuple);
  (void)wn;
  if (wec) co_return fail(fmt::format("GET /json/version: {}", wec.message()));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  auto [hec, hn] = co_await http::async_read(a->http_socket, buf, res, kAsTuple);
  (void)hn;
  if (hec) co_return fail(fmt::format("GET /json/version: {}", hec.message()));
  beast::error_code ignored;
  a->http_socket.close(ignored);
  if (res.result_int() != 200) co_return fail(fmt::format("GET /json/version: HTTP {}", res.result_int()));
  auto doc = bounded_json::parse_or_discarded(res.body());
  if (!doc.is_object() || !doc.value("webSocketDebuggerUrl", Json()).is_string())
    co_return fail("GET /json/version: no webSocketDebuggerUrl in the answer");
  co_return doc["webSocketDebuggerUrl"].get<std::string>();
}

kit::Task<std::expected<std::shared_ptr<Connection>, Error>> open_socket(std::shared_ptr<Attempt> a, HostPort endpoint) {
  auto ws_url = co_await discover(a, endpoint);
  if (!ws_url) co_return std::unexpected(ws_url.error());
  auto addr = split_address(*ws_url, "ws");
  if (!addr) co_return std::unexpected(addr.error());
  if (a->cut) co_return fail("cut");
  a->conn = make_connection(a->strand);
  auto& ws = a->conn->ws;
  auto results = co_await resolve(a, *addr);
  if (!results) co_return std::unexpected(results.error());
  auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(*results, kAsTuple);
  (void)ep;
  if (a->cut) co_return fail("cut");
  if (cec) co_return fail(cec.message());
  ws.read_message_max(kMessageLimit);
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
  auto [hec] = co_await ws.async_handshake(addr->host + ":" + addr->port, addr->target, kAsTuple);
  if (hec) co_return fail(fmt::format("WebSocket handshake: {}", hec.message()));
  co_return a->conn;
}

// The number under the key "id" of the outermost object of a message that did not read as a whole, found
// without reading it: strings are skipped, brackets counted. Nothing when there is none.
std::optional<std::int64_t> top_level_id(std::string_view text) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      if (end >= text.size()) return std::nullopt;
      const bool id_key = depth == 1 && text.substr(i + 1, end - i - 1) == "id";
      i = end;
      if (!id_key) continue;
      auto rest = text.substr(end + 1);
      auto skip_blanks = [&rest] {
        while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\n' || rest[0] == '\r'))
          rest.remove_prefix(1);
      };
      skip_blanks();
      if (rest.empty() || rest[0] != ':') continue;  // a value "id", not the key
      rest.remove_prefix(1);
      skip_blanks();
      std::int64_t id = 0;
      auto [end_of_number, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
      if (ec != std::errc() || end_of_number == rest.data()) return std::nullopt;
      return id;
    }
  }
  return std::nullopt;
}

struct AttachGuard {
  std::shared_ptr<kit::Channel<int>> gate;
  ~AttachGuard() { gate->try_recv(); }
};

}  // namespace

kit::Task<std::optional<std::expected<void, Error>>> Handler::next() {
  {
    std::lock_guard lock(conn_->mu);
    if (conn_->ended) co_return std::nullopt;
  }
  auto read = [](std::shared_ptr<Connection> c) -> kit::Task<std::expected<std::string, std::string>> {
    beast::flat_buffer buf;
    auto [ec, n] = co_await c->ws.async_read(buf, kAsTuple);
    (void)n;
    if (ec) co_return std::unexpected(ec.message());
    co_return beast::buffers_to_string(buf.data());
  };
  auto msg = co_await asio::co_spawn(conn_->strand, read(conn_), asio::use_awaitable);
  if (!msg) {
    log::get("ostrel::cdp::connection")->debug("read from Chrome ended: {}", msg.error());
    conn_->cut();
    conn_->finish();
    co_return std::nullopt;
  }
  // Read with the nesting bound: copying a value recurses once per level.
  auto doc = bounded_json::parse(*msg);
  if (!doc || !doc->is_object()) {
    log::get("ostrel::cdp::handler")->debug("unreadable message from Chrome ({} bytes)", msg->size());
    // The command it answers fails now rather than at its limit.
    if (auto id = top_level_id(*msg))
      conn_->answer(*id, fail("unreadable reply from Chrome: " +
                              (doc ? std::string("not a JSON object") : doc.error().text)));
    co_return std::optional<std::expected<void, Error>>(fail("message from Chrome is not a JSON object"));
  }
  conn_->deliver(*doc);
  co_return std::optional<std::expected<void, Error>>(std::expected<void, Error>{});
}

kit::Task<std::expected<Browser::Opened, Error>> Browser::open(std::string endpoint, std::chrono::milliseconds limit) {
  auto addr = split_address(endpoint, "http");
  if (!addr) co_return std::unexpected(addr.error());
  auto strand = asio::make_strand(kit::runtime().executor());
  auto attempt = std::make_shared<Attempt>(strand);
  // The attempt lives on its sockets' strand and is never cancelled from this one: running out of time closes
  // its sockets there, which ends it, and the call returns once it has.
  auto cut = [attempt] { asio::post(attempt->strand, [attempt] { attempt->cut_now(); }); };
  auto opening = kit::cut_after(asio::co_spawn(strand, open_socket(attempt, *addr), asio::use_awaitable), limit,
                                std::move(cut));
  auto opened = co_await std::move(opening);
  auto& conn = opened.value;
  if (opened.cut) {
    if (conn) (*conn)->cut();
    co_return std::unexpected(Error{"timed out", true});
  }
  if (!conn) co_return std::unexpected(conn.error());
  kit::spawn(write_all(*conn));
  log::get("ostrel::cdp::connection")->debug("connected to Chrome at {}", endpoint);
  co_return Opened{std::make_shared<Browser>(*conn), Handler(*conn)};
}

Browser::~Browser() { conn_->cut(); }

kit::Task<std::expected<Json, Error>> Browser::command(std::string method, Json params,
                                                       std::optional<std::string> session_id) {
  auto waiter = std::make_shared<kit::Oneshot<Answer>>();
  const std::int64_t id = ++conn_->next_id;
  {
    std::lock_guard lock(conn_->mu);
    if (conn_->ended) co_return fail("connection to Chrome closed");
    conn_->pending[id] = waiter;
    if (session_id) conn_->pending_session[id] = *session_id;
  }
  // However the wait ends (answered, timed out, or the caller's own limit cutting it), no waiter stays behind.
  struct Forget {
    Connection& c;
    std::int64_t id;
    ~Forget() {
      std::lock_guard lock(c.mu);
      c.pending.erase(id);
      c.pending_session.erase(id);
    }
  } forget{*conn_, id};
  Json msg{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (session_id) msg["sessionId"] = *session_id;
  if (!conn_->outbound->offer(msg.dump())) co_return fail("connection to Chrome closed");
  auto got = co_await kit::with_timeout(waiter->recv(), kCommandLimit);
  if (!got) co_return fail(fmt::format("{} timed out after {}s", method, kCommandLimit.count() / 1000));
  if (!*got) co_return fail("connection to Chrome closed");
  co_return std::move(**got);
}

void Browser::send(std::string method, Json params, std::optional<std::string> session_id) {
  Json msg{{"id", ++conn_->next_id}, {"method", std::move(method)}, {"params", std::move(params)}};
  if (session_id) msg["sessionId"] = *session_id;
  conn_->outbound->offer(msg.dump());
}

kit::Task<std::expected<std::vector<Page>, Error>> Browser::pages() {
  auto r = co_await command("Target.getTargets", Json::object());
  if (!r) co_return std::unexpected(r.error());
  std::vector<Page> out;
  std::lock_guard lock(conn_->mu);
  auto text = [](const Json& t, const char* key) {
    auto it = t.find(key);
    return it != t.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
  };
  for (const auto& t : r->value("targetInfos", Json::array()))
    if (t.is_object() && t.value("type", std::string()) == "page" && t.value("targetId", Json()).is_string() &&
        !conn_->closed_targets.contains(t["targetId"].get<std::string>()))
      out.emplace_back(shared_from_this(), t["targetId"].get<std::string>(), Listed{text(t, "url"), text(t, "title")});
  co_return out;
}

kit::Task<std::expected<Page, Error>> Browser::new_page(std::string url, bool background) {
  Json params{{"url", std::move(url)}};
  if (background) params["background"] = true;
  auto r = co_await command("Target.createTarget", std::move(params));
  if (!r) co_return std::unexpected(r.error());
  if (!r->value("targetId", Json()).is_string()) co_return fail("Target.createTarget answered without a targetId");
  co_return Page(shared_from_this(), (*r)["targetId"].get<std::string>());
}

kit::Task<std::expected<void, Error>> Browser::close_page(std::string target_id) {
  Json params{{"targetId", target_id}};
  auto r = co_await command("Target.closeTarget", std::move(params));
  if (!r) co_return std::unexpected(r.error());
  if (r->value("success", true) == false) co_return fail("Chrome did not close the target");
  std::string session;
  {
    std::lock_guard lock(conn_->mu);
    if (auto s = conn_->by_target.find(target_id); s != conn_->by_target.end()) session = s->second->session_id;
    conn_->closed_targets.insert(std::move(target_id));
  }
  // Scripts already sent to the closing page would wait out their whole limit.
  conn_->fail_session(session);
  co_return std::expected<void, Error>{};
}

kit::Task<std::expected<std::string, Error>> Page::session() const {
  auto& conn = browser_->connection();
  auto state = conn->state_of(target_id_);
  co_await state->gate->send(1);
  AttachGuard guard{state->gate};
  {
    std::lock_guard lock(conn->mu);
    if (!state->session_id.empty() && !state->gone) co_return state->session_id;
  }
  Json params{{"targetId", target_id_}, {"flatten", true}};
  auto r = co_await browser_->command("Target.attachToTarget", std::move(params));
  if (!r) co_return std::unexpected(r.error());
  if (!r->value("sessionId", Json()).is_string()) co_return fail("Target.attachToTarget answered without a sessionId");
  std::string id = (*r)["sessionId"].get<std::string>();
  {
    std::lock_guard lock(conn->mu);
    state->session_id = id;
    state->gone = false;
    conn->by_target[target_id_] = state;
    conn->by_session[id] = state;
  }
  // Load events tell the navigation wait when a page has finished. Chrome may hold this answer back while
  // the page swaps renderers, so nothing waits for it.
  browser_->send("Page.enable", Json::object(), id);
  co_return id;
}

// Chrome goes on answering for a tab it is closing (its address, its activation) for a moment after it said
// it closed it: one closed through this connection is refused in the words Chrome uses for a target that is gone.
bool Page::closed_here() const {
  auto& conn = browser_->connection();
  std::lock_guard lock(conn->mu);
  return conn->closed_targets.contains(target_id_);
}

kit::Task<std::expected<Json, Error>> Page::target_info() const {
  if (closed_here()) co_return fail("No target with given id found");
  Json params{{"targetId", target_id_}};
  auto r = co_await browser_->command("Target.getTargetInfo", std::move(params));
  if (!r) co_return std::unexpected(r.error());
  co_return r->value("targetInfo", Json::object());
}

kit::Task<std::expected<std::optional<std::string>, Error>> Page::url() const {
  auto info = co_await target_info();
  if (!info) co_return std::unexpected(info.error());
  if (!info->value("url", Json()).is_string()) co_return std::optional<std::string>();
  co_return std::optional<std::string>((*info)["url"].get<std::string>());
}

kit::Task<std::expected<std::optional<std::string>, Error>> Page::title() const {
  auto info = co_await target_info();
  if (!info) co_return std::unexpected(info.error());
  if (!info->value("title", Json()).is_string()) co_return std::optional<std::string>();
  co_return std::optional<std::string>((*info)["title"].get<std::string>());
}

kit::Task<std::expected<Json, Error>> Page::evaluate(std::string expression) const {
  auto sid = co_await session();
  if (!sid) co_return std::unexpected(sid.error());
  Json params{{"expression", std::move(expression)}, {"returnByValue", true}, {"awaitPromise", true}};
  auto r = co_await browser_->command("Runtime.evaluate", std::move(params), *sid);
  if (!r) co_return std::unexpected(r.error());
  if (auto ex = r->find("exceptionDetails"); ex != r->end()) {
    const Json thrown = ex->value("exception", Json::object());
    if (thrown.is_object() && thrown.value("description", Json()).is_string())
      co_return fail(thrown["description"].get<std::string>());
    if (thrown.is_object() && thrown.contains("value")) co_return fail("Uncaught " + thrown["value"].dump());
    co_return fail(ex->value("text", std::string("script threw")));
  }
  const Json result = r->value("result", Json::object());
  if (!result.is_object() || !result.contains("value")) co_return Json();
  co_return result["value"];
}

kit::Task<std::expected<void, Error>> Page::navigate(std::string url) const {
  auto sid = co_await session();
  if (!sid) co_return std::unexpected(sid.error());
  Json params{{"url", std::move(url)}};
  auto r = co_await browser_->command("Page.navigate", std::move(params), *sid);
  if (!r) co_return std::unexpected(r.error());
  if (auto e = r->find("errorText"); e != r->end() && e->is_string() && !e->get<std::string>().empty())
    co_return fail(e->get<std::string>());
  co_return std::expected<void, Error>{};
}

kit::Task<std::expected<void, Error>> Page::reload() const {
  auto sid = co_await session();
  if (!sid) co_return std::unexpected(sid.error());
  auto r = co_await browser_->command("Page.reload", Json::object(), *sid);
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, Error>{};
}

kit::Task<std::expected<void, Error>> Page::activate() const {
  if (closed_here()) co_return fail("No target with given id found");
  Json params{{"targetId", target_id_}};
  auto r = co_await browser_->command("Target.activateTarget", std::move(params));
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, Error>{};
}

kit::Task<std::expected<void, Error>> Page::wait_for_navigation() const {
  auto sid = co_await session();
  if (!sid) co_return std::unexpected(sid.error());
  auto& conn = browser_->connection();
  auto state = conn->state_of(target_id_);
  std::uint64_t started = 0;
  {
    std::lock_guard lock(conn->mu);
    started = state->stops;
  }
  std::optional<bool> blank_target;
  for (;;) {
    auto woken = kit::Notify::make();
    bool loading = false;
    {
      std::lock_guard lock(conn->mu);
      if (state->gone || conn->ended) co_return fail("page closed while waiting for its navigation");
      if (state->stops > started) co_return std::expected<void, Error>{};
      loading = state->loading;
      state->waiters.push_back(woken);
    }
    if (!loading) {
      // Load events may not flow yet (a page opened before we attached, or one whose Page.enable is still
      // pending), so the document itself is asked: it has finished once a complete document stands at an
      // address other than the first blank one of a page opened at an address.
      if (!blank_target) {
        auto info = co_await target_info();
        if (!info) co_return std::unexpected(info.error());
        blank_target = info->value("url", std::string()) == "about:blank";
      }
      auto done = co_await evaluate(*blank_target ? "document.readyState === 'complete'"
                                                  : "document.readyState === 'complete' && location.href !== 'about:blank'");
      if (done && *done == Json(true)) co_return std::expected<void, Error>{};
    }
    // Woken by a load event, or looks again after a while.
    auto waiting = kit::with_timeout(woken->wait(), kNavigationPoll);
    (void)co_await std::move(waiting);
  }
}

}  // namespace ostrel::cdp
