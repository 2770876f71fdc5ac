#include "daemon/control_api.hpp"

#include <chrono>
#include <filesystem>
#include <list>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/secrets.hpp"
#include "core/settings.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/sockets.hpp"
#include "daemon/cognition/state.hpp"
#include "daemon/program_end.hpp"

namespace ostrel::control_api {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;

std::atomic<std::uint64_t> CONTROL_API_STARTED_SECS{0};

// Everything below runs on the server's one thread, inside `run`; `closer` only posts to it.
struct HttpServer::Impl {
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer retry{ioc};
  std::list<beast::tcp_stream*> open;  // the connections being served, for closing them
  bool closed = false;

  net::awaitable<void> accept_loop(std::shared_ptr<const Handler> handler) {
    auto token = net::as_tuple(net::use_awaitable);
    while (!closed) {
      auto [ec, socket] = co_await acceptor.async_accept(token);
      if (closed) break;
      if (ec) {
        // Out of descriptors and the like: try again shortly instead of spinning.
        retry.expires_after(std::chrono::milliseconds(100));
        co_await retry.async_wait(token);
        continue;
      }
      net::co_spawn(net::make_strand(ioc), serve_connection(beast::tcp_stream(std::move(socket)), handler),
                    net::detached);
    }
  }

  net::awaitable<void> serve_connection(beast::tcp_stream stream, std::shared_ptr<const Handler> handler) {
    auto entry = open.insert(open.end(), &stream);
    co_await exchange_requests(stream, *handler);
    open.erase(entry);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }

  // One request at a time on this connection: a client that pipelines and never reads stalls only itself.
  net::awaitable<void> exchange_requests(beast::tcp_stream& stream, const Handler& handler) {
    auto token = net::as_tuple(net::use_awaitable);
    const auto limit = std::chrono::seconds(kReadTimeoutSeconds);
    beast::flat_buffer buffer;
    while (!closed) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      stream.expires_after(limit);
      // Time-out, oversize request, bad syntax or a client that left: drop this connection only.
      if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, token); ec) co_return;
      auto msg = parser.release();
      Request req{std::string(msg.method_string()), std::string(msg.target()), {}};
      for (const auto& f : msg) req.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
      auto answer = handler.answer(req);

      http::response<http::string_body> res(static_cast<http::status>(answer.status), msg.version());
      for (auto& [name, value] : answer.headers) res.set(name, value);
      res.keep_alive(msg.keep_alive());
      res.body() = std::move(answer.body);
      res.prepare_payload();
      stream.expires_after(limit);
      beast::error_code ec;
      if (msg.method() == http::verb::head) {
        http::response_serializer<http::string_body> sr(res);
        std::tie(ec, std::ignore) = co_await http::async_write_header(stream, sr, token);
      } else {
        std::tie(ec, std::ignore) = co_await http::async_write(stream, res, token);
      }
      if (ec) {
        if (!closed && handler.write_failed) handler.write_failed(kit::Error(ec.message()));
        co_return;
      }
      if (!res.keep_alive()) co_return;
    }
  }

  void close() {
    closed = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    for (auto* stream : open) stream->socket().close(ignored);
  }
};

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

kit::Result<std::unique_ptr<HttpServer>> HttpServer::bind(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return kit::fail(fmt::format("invalid socket address: {}", address));
  auto impl = std::make_shared<Impl>();
  try {
    auto ip = net::ip::make_address(std::string(address.substr(0, colon)));
    auto port = static_cast<std::uint16_t>(std::stoul(std::string(address.substr(colon + 1))));
    tcp::endpoint ep(ip, port);
    impl->acceptor.open(ep.protocol());
    // Before the bind: no other program may bind the same port and take the connections meant for this one.
    if (auto ec = platform::sockets::claim_address_exclusively(static_cast<std::intptr_t>(impl->acceptor.native_handle())))
      return kit::fail(fmt::format("exclusive address use: {}", ec.message()));
    impl->acceptor.bind(ep);
    impl->acceptor.listen(128);
  } catch (const std::exception& e) {
    return kit::fail(e.what());
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HttpServer::run(Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  net::co_spawn(net::make_strand(impl_->ioc), impl_->accept_loop(shared), net::detached);
  impl_->ioc.run();
}

std::function<void()> HttpServer::closer() {
  return [weak = std::weak_ptr<Impl>(impl_)] {
    if (auto impl = weak.lock()) net::post(impl->ioc, [impl] { impl->close(); });
  };
}

namespace {

std::string error_body(std::string_view text) { return nlohmann::json{{"error", text}}.dump(); }

kit::Status write_owner_only(const fs::path& path, std::string_view bytes) {
  namespace files = platform::files;
  auto file = files::open_owner_only(path, files::Write::Replace);
  if (!file) return kit::fail(file.error().message());
  if (auto ec = file->write_all(bytes)) return kit::fail(ec.message());
  if (auto ec = file->close()) return kit::fail(ec.message());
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

Response respond(std::uint16_t status, std::string body) {
  return {status, {{"Content-Type", "application/json"}}, secrets::mask(std::move(body))};
}

Response answer(const Request& request, std::string_view expected_value, std::int64_t now_ms) {
  if (!authorized(request.fields, expected_value)) return respond(401, error_body("unauthorized"));
  if (request.method != "GET" || request.target != "/health") return respond(404, error_body("not found"));
  return respond(200, health_body(now_ms));
}

namespace {

class RespondFailedLog {
 public:
  static constexpr std::int64_t kWindowMs = 60'000;

  void operator()(const kit::Error& e) {
    const std::int64_t now = kit::clock()->now_ms();
    // A clock set back opens the window again.
    if (logged_once_ && now >= last_ms_ && now - last_ms_ < kWindowMs) {
      ++left_out_;
      return;
    }
    auto lg = log::get("ostrel::control");
    if (left_out_ == 0) lg->warn("respond failed: {}", e.chain());
    else lg->warn("respond failed: {} ({} more since the last such line)", e.chain(), left_out_);
    logged_once_ = true;
    last_ms_ = now;
    left_out_ = 0;
  }

 private:
  bool logged_once_ = false;
  std::int64_t last_ms_ = 0;
  std::uint64_t left_out_ = 0;
};

}  // namespace

std::function<void(const kit::Error&)> respond_failure_log() {
  auto state = std::make_shared<RespondFailedLog>();
  return [state](const kit::Error& e) { (*state)(e); };
}

void serve(std::unique_ptr<HttpServer> server, std::string token) {
  const std::string expected = "Bearer " + token;
  // Failed writes are reported on the server's one thread.
  server->run({[&expected](const Request& request) { return answer(request, expected, kit::clock()->now_ms()); },
               respond_failure_log()});
}

namespace {
// The control file of this process: any end of the program removes it, so that no client meets a dead port and an
// old token.
program_end::MadeFile& control_file_made() {
  static auto* made = new program_end::MadeFile();
  return *made;
}
}  // namespace

void withdraw() { control_file_made() = program_end::MadeFile(); }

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
  auto pid = platform::process::id();
  auto path = settings::control_file_path();
  if (path.has_parent_path()) {
    if (auto ec = platform::files::create_private_folders(path.parent_path()))
      return kit::fail("create ~/.ostrel", kit::Error(ec.message()));
  }
  // Guarded before it is written, so that an end that comes as soon as the file is there removes it too.
  // Rewritten in place at every start: the guard of the same file stays.
  if (control_file_made().path() != path) control_file_made() = program_end::MadeFile(path);
  if (auto w = write_owner_only(path, control_file_text(port, token, pid)); !w)
    return kit::fail(fmt::format("write {}", path.string()), w.error());

  CONTROL_API_STARTED_SECS = whole_seconds(kit::clock()->now_ms());
  log::get("ostrel::control")->info("control api on 127.0.0.1:{}; endpoint file {}", port, path.string());

  try {
    std::thread([server = std::move(server), token = std::move(token)]() mutable {
      platform::process::set_thread_name("ostrel-control-api");
      serve(std::move(server), std::move(token));
    }).detach();
  } catch (const std::system_error& e) {
    return kit::fail("spawn control api thread", kit::Error(e.what()));
  }
  return {};
}

}  // namespace ostrel::control_api
