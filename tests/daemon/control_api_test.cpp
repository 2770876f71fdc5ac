#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/secrets.hpp"
#include "tests/support/files.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/control_api.hpp"
#include "daemon/cognition/state.hpp"

namespace ostrel::control_api {
namespace {

namespace fs = std::filesystem;

const std::string kToken = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct Reply {
  long status = 0;
  std::string body;
  std::string content_type;
  std::string content_length;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* out) {
  auto* reply = static_cast<Reply*>(out);
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "content-type") reply->content_type = value;
    if (name == "content-length") reply->content_length = value;
  }
  return size * n;
}

// One request through libcurl, a client that knows nothing of our server.
Reply http(std::uint16_t port, const std::string& method, const std::string& target,
           const std::vector<std::string>& headers) {
  Reply reply;
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  auto rc = curl_easy_perform(curl);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

// A small receive buffer (in bytes; 0 keeps the system's) makes the server's writes to it stall soon.
int connect_raw(std::uint16_t port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer > 0) {
    EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer), 0);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Reads until the server closes the connection.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The request loop on its own thread, over a server bound here; stopped and joined at the end.
class ControlApiTest : public testing::SimTest {
 protected:
  ControlApiTest() {
    kit::set_clock(clock);
    auto bound = HttpServer::bind("127.0.0.1:0");
    EXPECT_TRUE(bound.has_value());
    port = (*bound)->port();
    close = (*bound)->closer();
    loop = std::thread([server = std::move(*bound)]() mutable { serve(std::move(server), kToken); });
  }
  ~ControlApiTest() override {
    close();
    loop.join();
    kit::set_clock(nullptr);
    realtime_cog::REALTIME_CONNECTED = false;
  }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>(1'700'000'000'000);
  std::uint16_t port = 0;
  std::function<void()> close;
  std::thread loop;
};

TEST_F(ControlApiTest, AuthorisationAndRouting) {
  CONTROL_API_STARTED_SECS = 1'700'000'000;
  const std::string good = "Authorization: Bearer " + kToken;
  const std::string unauthorized = R"({"error":"unauthorized"})";
  const std::string not_found = R"({"error":"not found"})";
  const std::string health = R"({"version":"0.3.0","uptime_seconds":0,"realtime_connected":false})";
  struct Case {
    const char* what;
    std::string method, target;
    std::vector<std::string> headers;
    long status;
    std::string body;
  } cases[] = {
      {"no token", "GET", "/health", {}, 401, unauthorized},
      {"lower-case scheme word", "GET", "/health", {"Authorization: bearer " + kToken}, 401, unauthorized},
      {"token differing in its last character", "GET", "/health",
       {"Authorization: Bearer " + kToken.substr(0, 35) + "f"}, 401, unauthorized},
      {"other path without a token", "GET", "/status", {}, 401, unauthorized},
      {"wrong field then right field", "GET", "/health", {"Authorization: Bearer nope", good}, 200, health},
      {"field name in lower case", "GET", "/health", {"authorization: Bearer " + kToken}, 200, health},
      {"field name in upper case", "GET", "/health", {"AUTHORIZATION: Bearer " + kToken}, 200, health},
      {"right token", "GET", "/health", {good}, 200, health},
      {"trailing slash", "GET", "/health/", {good}, 404, not_found},
      {"query string", "GET", "/health?x", {good}, 404, not_found},
      {"capital letter", "GET", "/Health", {good}, 404, not_found},
      {"POST", "POST", "/health", {good}, 404, not_found},
      {"DELETE", "DELETE", "/health", {good}, 404, not_found},
      {"other path", "GET", "/", {good}, 404, not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = http(port, c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.content_type, "application/json");
  }
  EXPECT_EQ(unauthorized.size(), 24u);
  EXPECT_EQ(not_found.size(), 21u);
}

TEST_F(ControlApiTest, HeadGetsNotFoundWithoutABody) {
  auto r = http(port, "HEAD", "/health", {"Authorization: Bearer " + kToken});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.content_length, "21");
  EXPECT_EQ(r.content_type, "application/json");
  // The connection stays usable for the next request.
  EXPECT_EQ(http(port, "GET", "/health", {"Authorization: Bearer " + kToken}).status, 200);
}

TEST_F(ControlApiTest, HealthFollowsTheClockAndTheSessionFlag) {
  CONTROL_API_STARTED_SECS = 1'700'000'000;
  clock->set_now_ms(1'700'000'061'999);
  realtime_cog::REALTIME_CONNECTED = true;
  auto r = http(port, "GET", "/health", {"Authorization: Bearer " + kToken});
  EXPECT_EQ(r.body, R"({"version":"0.3.0","uptime_seconds":61,"realtime_connected":true})");
}

TEST(HealthBody, UptimeInWholeSecondsNeverNegative) {
  CONTROL_API_STARTED_SECS = 1'700'000'000;
  realtime_cog::REALTIME_CONNECTED = false;
  struct Case {
    std::int64_t now_ms;
    int uptime;
  } cases[] = {
      {1'700'000'000'000, 0},  {1'700'000'000'999, 0}, {1'700'000'001'000, 1},
      {1'699'999'990'000, 0},  // clock set back before the start
      {-1, 0},                 // clock before 1970
  };
  for (const auto& c : cases)
    EXPECT_EQ(health_body(c.now_ms),
              fmt::format(R"({{"version":"0.3.0","uptime_seconds":{},"realtime_connected":false}})", c.uptime))
        << c.now_ms;
}

TEST_F(ControlApiTest, AnIdleConnectionHoldsUpNobody) {
  int idle = connect_raw(port);
  const char* partial = "GET /health HTTP/1.1\r\nHost: x\r\n";
  ASSERT_GT(::send(idle, partial, std::strlen(partial), 0), 0);
  int silent = connect_raw(port);
  auto r = http(port, "GET", "/health", {"Authorization: Bearer " + kToken});
  EXPECT_EQ(r.status, 200);
  ::close(idle);
  ::close(silent);
}

TEST_F(ControlApiTest, AStalledPipeliningClientDelaysNobody) {
  log::Capture logs;
  // A client without the token pipelines requests and never reads the answers, until the server's writes
  // to it stall.
  int stalled = connect_raw(port, 4096);
  std::string burst;
  for (int i = 0; i < 256; ++i) burst += "GET /health HTTP/1.1\r\n\r\n";
  std::size_t at = 0;  // the stream stays whole requests even when a send is cut short
  bool server_stopped_reading = false;
  for (int sends = 0; sends < 1'000'000 && !server_stopped_reading; ++sends) {
    auto n = ::send(stalled, burst.data() + at, burst.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      at = (at + static_cast<std::size_t>(n)) % burst.size();
    } else {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
      pollfd p{stalled, POLLOUT, 0};
      server_stopped_reading = ::poll(&p, 1, 300) == 0;
    }
  }
  ASSERT_TRUE(server_stopped_reading);

  EXPECT_EQ(http(port, "GET", "/health", {"Authorization: Bearer " + kToken}).status, 200);
  EXPECT_FALSE(logs.contains("respond failed")) << "answered while the stalled client still hangs";
  ::close(stalled);
}

TEST_F(ControlApiTest, AnOversizeRequestIsDroppedAndTheServerGoesOn) {
  for (std::size_t header_bytes : {std::size_t{HttpServer::kHeaderLimit} * 2, std::size_t{64} * 1024}) {
    int fd = connect_raw(port);
    std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
                      "\r\nX-Pad: " + std::string(header_bytes, 'p') + "\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    auto answer = read_to_end(fd);
    EXPECT_EQ(answer.find("200 OK"), std::string::npos) << "the request is refused, not answered";
    ::close(fd);
  }
  int fd = connect_raw(port);
  std::string body(HttpServer::kBodyLimit + 1, 'b');
  std::string req = "POST /health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  EXPECT_EQ(read_to_end(fd).find("HTTP/1.1 404"), std::string::npos);
  ::close(fd);
  EXPECT_EQ(http(port, "GET", "/health", {"Authorization: Bearer " + kToken}).status, 200);
}

TEST_F(ControlApiTest, KeepAliveAnswersSeveralRequestsOnOneConnection) {
  int fd = connect_raw(port);
  std::string one = "GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
  std::string two = "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string both = one + two;
  ::send(fd, both.data(), both.size(), MSG_NOSIGNAL);
  auto answer = read_to_end(fd);
  auto first = answer.find("HTTP/1.1 200 OK");
  auto second = answer.find("HTTP/1.1 401 Unauthorized");
  EXPECT_NE(first, std::string::npos) << answer;
  EXPECT_NE(second, std::string::npos) << answer;
  EXPECT_LT(first, second);
  ::close(fd);
}

TEST(Token, VersionFourLayout) {
  std::array<std::uint8_t, 16> zeros{}, ones{};
  ones.fill(0xFF);
  EXPECT_EQ(format_token(zeros), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(format_token(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<std::uint8_t, 16> counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(format_token(counting), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(Authorization, ComparesWholeValues) {
  const std::string expected = "Bearer " + kToken;
  struct Case {
    Fields fields;
    bool ok;
  } cases[] = {
      {{}, false},
      {{{"Authorization", expected}}, true},
      {{{"aUtHoRiZaTiOn", expected}}, true},
      {{{"Authorization", expected.substr(0, 42)}}, false},
      {{{"Authorization", expected + "x"}}, false},
      {{{"Authorization ", expected}}, false},
      {{{"Proxy-Authorization", expected}}, false},
      {{{"Authorization", "x"}, {"Host", "h"}, {"authorization", expected}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(authorized(c.fields, expected), c.ok) << ::testing::PrintToString(c.fields);
}

using testing::read_file;

class ControlStartTest : public testing::SimTest {
 protected:
  ControlStartTest() { kit::set_clock(clock); }
  ~ControlStartTest() override { kit::set_clock(nullptr); }
  fs::path control_file() const { return state_dir() / "control.json"; }
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>(1'750'000'000'500);
};

TEST_F(ControlStartTest, PublishesPortAndTokenToTheOwnerOnly) {
  // An older file from an earlier run, readable by everyone, is replaced in place and closed to others.
  fs::create_directories(state_dir());
  { std::ofstream(control_file()) << "{\"port\": 1, \"token\": \"old\"}\n" << std::string(200, ' '); }
  fs::permissions(control_file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read);
  log::Capture logs;
  ASSERT_TRUE(start().has_value());
  EXPECT_EQ(CONTROL_API_STARTED_SECS.load(), 1'750'000'000u);

  auto text = read_file(control_file());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex("\\{\n  \"port\": ([0-9]+),\n  \"token\": \"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                          "[89ab][0-9a-f]{3}-[0-9a-f]{12})\",\n  \"schema_version\": 1,\n  \"pid\": " +
                                          std::to_string(::getpid()) + "\n\\}")))
      << text;
  auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  std::string token = m[2];
  struct stat st{};
  ASSERT_EQ(::stat(control_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(logs.contains(fmt::format("INFO ostrel::control: control api on 127.0.0.1:{}; endpoint file {}", port,
                                        control_file().string())));

  EXPECT_EQ(http(port, "GET", "/health", {"Authorization: Bearer " + token}).status, 200);
  EXPECT_EQ(http(port, "GET", "/health", {"Authorization: Bearer " + kToken}).status, 401);
  // Known to the masking step from its creation: a text that quotes it leaves the program masked.
  EXPECT_EQ(secrets::mask("Authorization: Bearer " + token), "Authorization: Bearer <redacted-key>");
}

TEST_F(ControlStartTest, StartFailures) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error_prefix;
  } cases[] = {
      {"folder cannot be made", [&] { std::ofstream(state_dir()) << "a file where the folder belongs"; },
       "create ~/.ostrel: "},
      {"file cannot be written", [&] { fs::create_directories(control_file()); },
       "write " + control_file().string() + ": "},
      {"no random bytes", [&] { desktop->random->set_failing(true); }, "control api token: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(state_dir());
    desktop->random->set_failing(false);
    c.arrange();
    auto r = start();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().chain().starts_with(c.error_prefix)) << r.error().chain();
  }
}

}  // namespace
}  // namespace ostrel::control_api
