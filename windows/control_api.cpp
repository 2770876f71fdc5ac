#include "windows/control_api.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/secrets.hpp"
#include "core/settings.hpp"
#include "platform/platform.hpp"
#include "windows/realtime_cog/state.hpp"

namespace ostrel::control_api {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;

std::atomic<std::uint64_t> CONTROL_API_STARTED_SECS{0};

namespace {

// What the reading side and the consumer share: complete requests waiting for the loop.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Request> ready;
  bool closed = false;
  std::atomic<bool> running{true};

  void close() {
    std::deque<Request> dropped;
    {
      std::lock_guard lock(mu);
      closed = true;
      dropped.swap(ready);
    }
    cv.notify_all();
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<net::io_context> ioc, tcp::socket socket, std::shared_ptr<State> state)
      : ioc_(std::move(ioc)), stream_(std::move(socket)), state_(std::move(state)) {}

  void read() {
    parser_.emplace();
    parser_->header_limit(HttpServer::kHeaderLimit);
    parser_->body_limit(HttpServer::kBodyLimit);
    stream_.expires_after(std::chrono::seconds(HttpServer::kReadTimeoutSeconds));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  // Runs on the server's thread; `done` is fulfilled once the answer is written (or failed).
  void write(std::shared_ptr<http::response<http::string_body>> res, bool head,
             std::shared_ptr<std::promise<beast::error_code>> done) {
    stream_.expires_after(std::chrono::seconds(HttpServer::kReadTimeoutSeconds));
    auto finish = [self = shared_from_this(), res, done](beast::error_code ec, std::size_t) {
      done->set_value(ec);
      if (ec || !res->keep_alive()) {
        self->shut();
        return;
      }
      self->read();
    };
    if (head) {
      auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
      http::async_write_header(stream_, *sr, [sr, finish](beast::error_code ec, std::size_t n) { finish(ec, n); });
    } else {
      http::async_write(stream_, *res, finish);
    }
  }

  void shut() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

 private:
  void on_read(beast::error_code ec);

  std::shared_ptr<net::io_context> ioc_;  // outlives the stream below
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<State> state_;
};

}  // namespace

struct Exchange {
  std::shared_ptr<Session> session;
  std::shared_ptr<State> state;
  std::shared_ptr<net::io_context> ioc;
  unsigned version = 11;
  bool keep_alive = true;
  bool head = false;
};

namespace {

void Session::on_read(beast::error_code ec) {
  if (ec) {
    // Time-out, oversize request, bad syntax or a client that left: drop this connection only.
    shut();
    return;
  }
  stream_.expires_never();
  auto msg = parser_->release();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& f : msg) req.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.exchange = std::make_shared<Exchange>(
      Exchange{shared_from_this(), state_, ioc_, msg.version(), msg.keep_alive(), msg.method() == http::verb::head});
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) {
      shut();
      return;
    }
    state_->ready.push_back(std::move(req));
  }
  state_->cv.notify_one();
}

}  // namespace

struct HttpServer::Impl {
  std::shared_ptr<net::io_context> ioc = std::make_shared<net::io_context>(1);
  tcp::acceptor acceptor{*ioc};
  net::steady_timer retry{*ioc};
  std::shared_ptr<State> state = std::make_shared<State>();
  std::mutex sessions_mu;
  std::vector<std::weak_ptr<Session>> sessions;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (!acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors and the like: try again shortly instead of spinning.
        retry.expires_after(std::chrono::milliseconds(100));
        retry.async_wait([this](beast::error_code wec) {
          if (!wec) accept();
        });
        return;
      }
      auto session = std::make_shared<Session>(ioc, std::move(socket), state);
      {
        std::lock_guard lock(sessions_mu);
        std::erase_if(sessions, [](const std::weak_ptr<Session>& w) { return w.expired(); });
        sessions.push_back(session);
      }
      session->read();
      accept();
    });
  }

  void stop() {
    state->close();
    if (!thread.joinable()) return;
    net::post(*ioc, [this] {
      beast::error_code ignored;
      acceptor.close(ignored);
      retry.cancel();
      std::lock_guard lock(sessions_mu);
      for (auto& w : sessions)
        if (auto s = w.lock()) s->shut();
    });
    work.reset();
    thread.join();
    state->running = false;
  }
};

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { impl_->stop(); }

kit::Result<std::unique_ptr<HttpServer>> HttpServer::bind(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return kit::fail(fmt::format("invalid socket address: {}", address));
  auto impl = std::make_shared<Impl>();
  try {
    auto ip = net::ip::make_address(std::string(address.substr(0, colon)));
    auto port = static_cast<std::uint16_t>(std::stoul(std::string(address.substr(colon + 1))));
    tcp::endpoint ep(ip, port);
    impl->acceptor.open(ep.protocol());
    impl->acceptor.bind(ep);
    impl->acceptor.listen(128);
  } catch (const std::exception& e) {
    return kit::fail(e.what());
  }
  impl->work.emplace(impl->ioc->get_executor());
  impl->accept();
  try {
    impl->thread = std::thread([ioc = impl->ioc] { ioc->run(); });
  } catch (const std::system_error& e) {
    return kit::fail(e.what());
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

kit::Result<Request> HttpServer::next() {
  auto& st = *impl_->state;
  std::unique_lock lock(st.mu);
  st.cv.wait(lock, [&] { return st.closed || !st.ready.empty(); });
  if (st.closed) return kit::fail("server closed");
  auto req = std::move(st.ready.front());
  st.ready.pop_front();
  return req;
}

std::function<void()> HttpServer::closer() {
  return [state = impl_->state] { state->close(); };
}

kit::Status HttpServer::respond(Request request, std::uint16_t status, Fields headers, std::string body) {
  auto ex = std::move(request.exchange);
  if (!ex || !ex->session) return kit::fail("request has no connection");
  if (!ex->state->running) return kit::fail("server closed");
  auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), ex->version);
  for (auto& [name, value] : headers) res->set(name, value);
  res->keep_alive(ex->keep_alive);
  res->body() = std::move(body);
  res->prepare_payload();
  auto done = std::make_shared<std::promise<beast::error_code>>();
  auto fut = done->get_future();
  net::post(*ex->ioc, [session = ex->session, res, head = ex->head, done] { session->write(res, head, done); });
  auto ec = fut.get();
  if (ec) return kit::fail(ec.message());
  return {};
}

namespace {

std::string error_body(std::string_view text) { return nlohmann::json{{"error", text}}.dump(); }

std::error_code errno_code() { return {errno, std::generic_category()}; }

kit::Status write_owner_only(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return kit::fail(errno_code().message());
  // An older file keeps its old rights on O_CREAT; the token must not be readable by others.
  if (::fchmod(fd, 0600) != 0) {
    auto ec = errno_code();
    ::close(fd);
    return kit::fail(ec.message());
  }
  for (std::size_t done = 0; done < bytes.size();) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = errno_code();
      ::close(fd);
      return kit::fail(ec.message());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return kit::fail(errno_code().message());
  return {};
}

std::uint64_t whole_seconds(std::int64_t ms) { return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000); }

}  // namespace

std::string format_token(std::array<std::uint8_t, 16> b) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

std::string control_file_text(std::uint16_t port, std::string_view token, std::int64_t pid) {
  nlohmann::ordered_json rec;
  rec["port"] = port;
  rec["token"] = token;
  rec["schema_version"] = 1;
  rec["pid"] = pid;
  return rec.dump(2);
}

bool authorized(const Fields& fields, std::string_view expected) {
  for (const auto& [name, value] : fields) {
    if (name.size() != 13 || !beast::iequals(name, "Authorization")) continue;
    if (value.size() != expected.size()) continue;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < value.size(); ++i)
      diff |= static_cast<unsigned char>(value[i]) ^ static_cast<unsigned char>(expected[i]);
    if (diff == 0) return true;
  }
  return false;
}

std::string health_body(std::int64_t now_ms) {
  auto now = whole_seconds(now_ms);
  auto started = CONTROL_API_STARTED_SECS.load();
  try {
    nlohmann::ordered_json rec;
    rec["version"] = kVersion;
    rec["uptime_seconds"] = now >= started ? now - started : 0;
    rec["realtime_connected"] = realtime_cog::REALTIME_CONNECTED.load(std::memory_order_relaxed);
    return rec.dump();
  } catch (const std::exception&) {
    return error_body("encode");
  }
}

void respond(HttpServer& server, Request request, std::uint16_t status, std::string body) {
  auto r = server.respond(std::move(request), status, {{"Content-Type", "application/json"}},
                          secrets::mask(std::move(body)));
  if (!r) log::get("ostrel::control")->warn("respond failed: {}", r.error().chain());
}

void serve(std::unique_ptr<HttpServer> server, std::string token) {
  const std::string expected = "Bearer " + token;
  for (;;) {
    auto next = server->next();
    if (!next) break;
    auto req = std::move(*next);
    if (!authorized(req.fields, expected)) {
      respond(*server, std::move(req), 401, error_body("unauthorized"));
      continue;
    }
    if (req.method != "GET" || req.target != "/health") {
      respond(*server, std::move(req), 404, error_body("not found"));
      continue;
    }
    respond(*server, std::move(req), 200, health_body(kit::clock()->now_ms()));
  }
}

kit::Status start() {
  auto bound = HttpServer::bind("127.0.0.1:0");
  if (!bound) return kit::fail(fmt::format("control api bind: {}", bound.error().chain()));
  auto server = std::move(*bound);

  std::array<std::uint8_t, 16> bytes{};
  auto random = platform::random();
  if (!random || !random->fill(bytes)) return kit::fail("control api token", kit::Error("random source failed"));
  auto token = format_token(bytes);
  secrets::add(token);

  auto port = server->port();
  auto pid = static_cast<std::int64_t>(::getpid());
  auto path = settings::control_file_path();
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return kit::fail("create ~/.ostrel", kit::Error(ec.message()));
  }
  if (auto w = write_owner_only(path, control_file_text(port, token, pid)); !w)
    return kit::fail(fmt::format("write {}", path.string()), w.error());

  CONTROL_API_STARTED_SECS = whole_seconds(kit::clock()->now_ms());
  log::get("ostrel::control")->info("control api on 127.0.0.1:{}; endpoint file {}", port, path.string());

  try {
    std::thread([server = std::move(server), token = std::move(token)]() mutable {
      ::pthread_setname_np(::pthread_self(), "ostrel-control-");  // the system keeps 15 characters
      serve(std::move(server), std::move(token));
    }).detach();
  } catch (const std::system_error& e) {
    return kit::fail("spawn control api thread", kit::Error(e.what()));
  }
  return {};
}

}  // namespace ostrel::control_api
