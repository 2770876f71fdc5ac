#pragma once
// The local control interface: an authenticated HTTP endpoint on 127.0.0.1 that tells local programs of the
// same user whether the daemon is alive and connected, found through `.ostrel/control.json`.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kit/error.hpp"

namespace ostrel::control_api {

inline constexpr const char* kVersion = "0.3.0";

// Whole seconds since 1970 at which the interface started; 0 until then.
extern std::atomic<std::uint64_t> CONTROL_API_STARTED_SECS;

using Fields = std::vector<std::pair<std::string, std::string>>;

// One received request.
struct Request {
  std::string method;
  std::string target;  // as received: path and query
  Fields fields;       // header fields in order, names as received
};

// The answer to one request.
struct Response {
  std::uint16_t status = 200;
  Fields headers;
  std::string body;
};

// What the server does with each complete request, and where it reports an answer it could not write.
struct Handler {
  std::function<Response(const Request&)> answer;
  std::function<void(const kit::Error&)> write_failed;
};

// The small HTTP server under the interface. Every connection is served by a task of its own (read a
// request, answer it, write the answer, read the next), so one idle, slow or stalled client holds up nobody.
class HttpServer {
 public:
  // Binds a listener ("127.0.0.1:0" lets the system choose the port), backlog 128.
  static kit::Result<std::unique_ptr<HttpServer>> bind(std::string_view address);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // Serves connections on the calling thread until the server is closed.
  void run(Handler handler);
  // Closes the listener and every connection, which makes `run` return; safe from any thread, and after
  // the server itself is gone.
  std::function<void()> closer();

  // Limits on what one client may send: a read or a write that stalls this long drops the connection, and
  // so does a request larger than these.
  static constexpr int kReadTimeoutSeconds = 5;
  static constexpr std::uint32_t kHeaderLimit = 8192;
  static constexpr std::uint64_t kBodyLimit = 8192;

 private:
  struct Impl;
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Binds, makes the token, writes control.json (owner-only), records the start time, logs and starts the
// thread `ostrel-control-api`. Errors carry their causes ("control api bind: ...", "create ~/.ostrel", ...).
kit::Status start();

// Removes control.json, which no end of the program leaves behind (a failure to remove is ignored).
void withdraw();

// Where `serve` reports an answer it could not write: WARN "respond failed: {e}" on ostrel::control, at most
// once a minute by the program's clock; a later line adds how many were left out ("({n} more since the last
// such line)"). Any local program can make writes fail, token or not, and must not fill the log.
std::function<void(const kit::Error&)> respond_failure_log();

// Serves the interface's route until the server is closed; a failed answer is logged (respond_failure_log).
void serve(std::unique_ptr<HttpServer> server, std::string token);

// The interface's answer to one request: 401 without the expected bearer value, 404 for anything but GET
// /health, else the health record.
Response answer(const Request& request, std::string_view expected_value, std::int64_t now_ms);

// An answer with the body as application/json.
Response respond(std::uint16_t status, std::string body);

// A version-4 UUID in lower-case text from 16 random bytes (version and variant bits are set here).
std::string format_token(std::array<std::uint8_t, 16> bytes);

// The six-line text of control.json.
std::string control_file_text(std::uint16_t port, std::string_view token, std::int64_t pid);

// Whether one of the fields is "Authorization" (any letter case) with exactly the expected value. Values of
// the right length are compared over every byte.
bool authorized(const Fields& fields, std::string_view expected_value);

// The health record for a clock reading in milliseconds since 1970.
std::string health_body(std::int64_t now_ms);

}  // namespace ostrel::control_api
