#include "daemon/tools/browser/web.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "core/kit/panic.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/utf8.hpp"
#include "core/tls_trust.hpp"
#include "daemon/tools/desktop_text.hpp"
#include "daemon/tools/files/path_gate.hpp"

namespace ostrel::actuator::web {
namespace {

using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::ToolResult;

std::shared_ptr<spdlog::logger> web_log() { return log::get("ostrel::actuator::browser"); }

// ---- test network ----

std::mutex& test_network_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::optional<TestNetwork>& test_network() {
  static auto* net = new std::optional<TestNetwork>;
  return *net;
}
std::optional<std::vector<Address>> test_names(const std::string& host) {
  std::lock_guard lock(test_network_mu());
  auto& net = test_network();
  if (!net) return std::nullopt;
  auto it = net->names.find(host);
  if (it == net->names.end()) return std::nullopt;
  return it->second;
}
bool test_reachable(const Address& a) {
  std::lock_guard lock(test_network_mu());
  auto& net = test_network();
  return net && net->reachable && a == *net->reachable;
}
std::string search_origin() {
  std::lock_guard lock(test_network_mu());
  auto& net = test_network();
  if (net && !net->search_origin.empty()) return net->search_origin;
  return std::string(kSearchOrigin);
}

// ---- helpers ----

bool blocked_v4(std::uint32_t v) {
  auto in = [v](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
  return v == 0 || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) || in(0xA9FE0000, 16) ||
         in(0xAC100000, 12) || in(0xC0000200, 24) || in(0xC0A80000, 16) || in(0xC6336400, 24) ||
         in(0xCB007100, 24) || in(0xE0000000, 4) || v == 0xFFFFFFFF;
}

std::string host_without_brackets(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return std::string(host);
}

std::optional<Address> read_address(const std::string& text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return a;
}

bool blocked_address(const Address& a) { return is_private_ip(a) && !test_reachable(a); }

void curl_init_once(CURLcode* out) {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  *out = rc;
}

// The TLS library keeps per-thread state of the thread that initialises it, which only the main thread frees
// at exit: initialise while the program loads rather than on a pool thread.
[[maybe_unused]] const bool kCurlInitialised = [] {
  CURLcode rc;
  curl_init_once(&rc);
  return rc == CURLE_OK;
}();

// ---- one HTTP exchange on the blocking pool ----

struct Exchange {
  std::string url;
  std::optional<Pin> pin;  // guarded: no proxy, no redirects, connections only to the pin
  std::string user_agent;
  long timeout_ms = 5000;
  std::size_t cap = kPageCap;
};

struct HopResult {
  long status = 0;
  std::optional<std::string> location;  // set when the guarded exchange stopped at a redirect
  std::string body;
  bool truncated = false;
};

bool redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

struct Transfer {
  CURL* handle = nullptr;
  const Exchange* ex = nullptr;
  HopResult* out = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  std::optional<std::string> location;
  bool headers_done = false;  // the final answer's headers are in: a failure now is a failure to read
  bool stopped = false;       // we ended the transfer on purpose
};

size_t web_header_cb(char* data, size_t size, size_t n, void* user) {
  auto* tr = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    tr->location.reset();
    tr->out->body.clear();
    tr->out->truncated = false;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(tr->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return len;
    const bool redirect = redirect_status(status) && tr->location;
    if (tr->ex->pin && redirect) {
      // The guard decides whether to go on; the redirect's own body is of no use.
      tr->out->status = status;
      tr->out->location = tr->location;
      tr->stopped = true;
      return 0;
    }
    if (!(redirect && !tr->ex->pin)) tr->headers_done = true;
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && ascii_lower(line.substr(0, colon)) == "location") {
    tr->location = text::trim(line.substr(colon + 1));
  }
  return len;
}

size_t web_write_cb(char* data, size_t size, size_t n, void* user) {
  auto* tr = static_cast<Transfer*>(user);
  const size_t len = size * n;
  auto& body = tr->out->body;
  if (body.size() + len > tr->ex->cap) {
    body.append(data, tr->ex->cap - body.size());
    tr->out->truncated = true;
    tr->stopped = true;
    return 0;
  }
  body.append(data, len);
  return len;
}

int web_progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancel->load() ? 1 : 0;
}

// A guarded exchange sends its request only over a connection to its pin, whatever the client made of the
// URL's host.
int web_prereq_cb(void* user, char* ip, char*, int port, int) {
  const auto* ex = static_cast<const Exchange*>(user);
  if (!ex->pin) return CURL_PREREQFUNC_OK;
  auto connected = read_address(ip);
  const bool pinned = connected && *connected == ex->pin->address && port == ex->pin->port;
  return pinned ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

std::expected<HopResult, FetchError> perform_exchange(const Exchange& ex, const std::atomic<bool>& cancel) {
  CURLcode init;
  curl_init_once(&init);
  if (init != CURLE_OK) return std::unexpected(FetchError{FetchError::Kind::Send, curl_easy_strerror(init)});
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return std::unexpected(FetchError{FetchError::Kind::Send, "HTTP client: cannot start a request"});
  CURL* c = h.get();
  HopResult out;
  Transfer tr;
  tr.handle = c;
  tr.ex = &ex;
  tr.out = &out;
  tr.cancel = &cancel;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* connect_to = nullptr;
  if (ex.pin) connect_to = curl_slist_append(connect_to, pin_connect_entry(*ex.pin).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> ct(connect_to, &curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_URL, ex.url.c_str());
  tls_trust::use_system_roots(c);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_USERAGENT, ex.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, ex.timeout_ms));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &web_write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &tr);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &web_header_cb);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &tr);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &web_progress_cb);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &tr);
  if (ex.pin) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy would resolve the name itself, around the pin; the empty text also overrides the environment.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // Every connection goes to the pin, whatever the host is: the client's name cache takes no IPv6 literal
    // as a host name, and a connection target needs no name at all.
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &web_prereq_cb);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &ex);
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && tr.stopped) {
    if (!out.location) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    return out;
  }
  if (rc != CURLE_OK) {
    std::string detail = cancel.load() ? std::string("request abandoned") : tls_trust::curl_failure(c, rc, errbuf);
    // The client keeps one header line in a buffer of bounded size and says only "Out of memory" when a line
    // outgrows it.
    if (rc == CURLE_OUT_OF_MEMORY && !tr.headers_done && !cancel.load())
      detail = fmt::format("response headers too large (a header line over {} KB)", CURL_MAX_HTTP_HEADER / 1024);
    return std::unexpected(FetchError{tr.headers_done ? FetchError::Kind::Body : FetchError::Kind::Send, detail});
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

// Abandons the blocking work of a request whose caller stopped waiting.
struct Abandon {
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  ~Abandon() { flag->store(true); }
};

kit::Task<std::expected<HopResult, FetchError>> run_exchange(Exchange ex, std::shared_ptr<std::atomic<bool>> cancel) {
  // A named job: g++ 12 destroys a lambda's copied captures twice when the lambda is made inside a co_await.
  auto job = [ex = std::move(ex), cancel] { return perform_exchange(ex, *cancel); };
  try {
    co_return co_await kit::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(FetchError{FetchError::Kind::Send, e.what()});
  }
}

long remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max<long>(1, static_cast<long>(left.count()));
}

// ---- resolution and pinning ----

std::expected<std::vector<Address>, std::string> system_resolve(const std::string& host, std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<Address> out;
  for (const auto& entry : results) out.push_back(entry.endpoint().address());
  return out;
}

// Resolves the URL's host and pins it to the first address, refusing it when any address is private.
kit::Task<std::expected<Pin, std::string>> pin_host(const url::Url& u) {
  if (!u.has_host() || u.host.empty()) co_return std::unexpected(std::string("URL has no host"));
  const std::string host = host_without_brackets(u.host);
  const std::uint16_t port = u.port ? *u.port : (u.scheme == "https" ? 443 : 80);
  std::expected<std::vector<Address>, std::string> resolved;
  if (auto mapped = test_names(host)) {
    resolved = std::move(*mapped);
  } else {
    auto job = [host, port] { return system_resolve(host, port); };
    try {
      resolved = co_await kit::blocking(std::move(job));
    } catch (const std::exception& e) {
      co_return std::unexpected(fmt::format("resolve task: {}", e.what()));
    }
  }
  if (!resolved) co_return std::unexpected(fmt::format("resolve {}: {}", host, resolved.error()));
  if (resolved->empty()) co_return std::unexpected(fmt::format("host {} did not resolve", host));
  for (const auto& a : *resolved) {
    if (blocked_address(a))
      co_return std::unexpected(fmt::format("{} resolves to a blocked private address ({})", host, a.to_string()));
  }
  co_return Pin{ascii_lower(host), port, resolved->front()};
}

// ---- text ----

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  if (s.find(from) == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, pos)) {
    out.append(s, pos, at - pos);
    out += to;
    pos = at + from.size();
  }
  out.append(s, pos);
  return out;
}

// Removes every element whose tag name begins with `name`; an unclosed one takes the rest of the page.
std::string remove_elements(const std::string& in, std::string_view name) {
  const std::string lower = ascii_lower(in);
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  std::string out;
  out.reserve(in.size());
  std::size_t pos = 0;
  for (;;) {
    auto start = lower.find(open, pos);
    if (start == std::string::npos) {
      out.append(in, pos);
      break;
    }
    out.append(in, pos, start - pos);
    auto end = lower.find(close, start);
    if (end == std::string::npos) break;
    pos = end + close.size();
    if (pos == in.size()) break;
  }
  return out;
}

std::string strip_tags(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool inside = false;
  for (char c : in) {
    if (c == '<') {
      inside = true;
    } else if (c == '>') {
      inside = false;
    } else if (!inside) {
      out += c;
    }
  }
  return out;
}

// ---- search ----

std::string encode_query(std::string_view q) {
  std::string out;
  for (char ch : q) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_target(std::string_view s) {
  std::string bytes;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      bytes += ' ';
    } else {
      bytes += s[i];
    }
  }
  return body_text(bytes, bytes.size());
}

// The decoded redirect target of a result's link; nothing when the link is skipped (not http(s), no target, an
// advertisement or a link back to the engine).
std::optional<std::string> link_target(std::string_view link, const std::string& engine) {
  if (link.size() < 2) return std::nullopt;
  if (link.starts_with("//")) {
    link.remove_prefix(2);
  } else if (!link.starts_with("http://") && !link.starts_with("https://")) {
    return std::nullopt;
  }
  const auto uddg = link.find("uddg=");
  if (uddg == std::string_view::npos) return std::nullopt;
  auto value = link.substr(uddg + 5);
  value = value.substr(0, value.find('&'));
  std::string target = decode_target(value);
  const std::string target_lower = ascii_lower(target);
  if (target_lower.find(engine + "/y.js") != std::string::npos || target_lower.find(engine) != std::string::npos)
    return std::nullopt;
  return target;
}

ToolOutput failed(std::string error, Json data = nullptr) { return ToolOutput::failure({}, std::move(error), std::move(data)); }

std::string cut_text(const std::string& text) { return std::string(text::utf8_prefix(text, kTextCut)); }

std::string summary_name(const std::string& title, const url::Url& u) {
  if (!title.empty()) return title;
  if (!u.host.empty()) return u.host;
  return "page";
}

}  // namespace

// ---- the guard ----

std::string pin_connect_entry(const Pin& pin) {
  const std::string address = pin.address.is_v6() ? "[" + pin.address.to_string() + "]" : pin.address.to_string();
  return fmt::format("::{}:{}", address, pin.port);
}

std::expected<url::Url, std::string> check_host(std::string_view raw) {
  const std::string trimmed = text::trim(raw);
  if (trimmed.empty()) return std::unexpected(std::string("URL is empty"));
  auto parsed = url::parse(trimmed);
  if (!parsed) return std::unexpected(fmt::format("invalid URL: {}", parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return std::unexpected(fmt::format("scheme {} not allowed (http/https only)", parsed->scheme));
  if (!parsed->has_host() || parsed->host.empty()) return std::unexpected(std::string("URL has no host"));
  if (auto literal = read_address(host_without_brackets(parsed->host)); literal && blocked_address(*literal))
    return std::unexpected(fmt::format("blocked private IP literal: {}", literal->to_string()));
  const std::string lower = ascii_lower(parsed->host);
  if (lower == "localhost" || lower == "metadata" || lower == "metadata.google.internal")
    return std::unexpected(fmt::format("blocked hostname: {}", parsed->host));
  return parsed;
}

bool is_private_ip(const Address& address) {
  if (address.is_v4()) return blocked_v4(address.to_v4().to_uint());
  const auto b = address.to_v6().to_bytes();
  const bool zero96 = std::all_of(b.begin(), b.begin() + 12, [](unsigned char x) { return x == 0; });
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](unsigned char x) { return x == 0; }) &&
                      b[10] == 0xFF && b[11] == 0xFF;
  if (zero96 && std::all_of(b.begin() + 12, b.end(), [](unsigned char x) { return x == 0; })) return true;  // ::
  if (zero96 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1) return true;                          // ::1
  if ((b[0] & 0xFE) == 0xFC) return true;                   // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;   // fe80::/10
  if (b[0] == 0xFF) return true;                            // ff00::/8
  // An embedded IPv4 address (mapped or compatible) reaches that IPv4 host.
  if (zero96 || mapped) {
    const std::uint32_t v4 = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
                             (std::uint32_t{b[14]} << 8) | std::uint32_t{b[15]};
    return blocked_v4(v4);
  }
  return false;
}

std::expected<void, std::string> http_client_ready() {
  CURLcode rc;
  curl_init_once(&rc);
  if (rc != CURLE_OK) return std::unexpected(fmt::format("HTTP client: {}", curl_easy_strerror(rc)));
  return {};
}

kit::Task<std::expected<Guarded, std::string>> guarded_client(ClientSettings settings, std::string raw) {
  auto parsed = check_host(raw);
  if (!parsed) co_return std::unexpected(parsed.error());
  auto pinning = pin_host(*parsed);
  auto pin = co_await std::move(pinning);
  if (!pin) co_return std::unexpected(pin.error());
  if (auto ready = http_client_ready(); !ready) co_return std::unexpected(ready.error());
  co_return Guarded{GuardedClient(std::move(settings), *parsed, std::move(*pin)), *parsed};
}

kit::Task<std::expected<Response, FetchError>> GuardedClient::get(std::size_t cap) const {
  const auto deadline = std::chrono::steady_clock::now() + settings_.total_limit;
  Abandon abandon;
  url::Url current = url_;
  Pin pin = pin_;
  for (int redirects = 0;; ++redirects) {
    Exchange ex{current.serialize(), pin, settings_.user_agent, remaining_ms(deadline), cap};
    auto sent = run_exchange(std::move(ex), abandon.flag);
    auto hop = co_await std::move(sent);
    if (!hop) co_return std::unexpected(hop.error());
    if (!hop->location) co_return Response{hop->status, std::move(hop->body), hop->truncated};
    if (redirects == kMaxRedirects)
      co_return std::unexpected(FetchError{FetchError::Kind::Send, "too many redirects"});
    auto next = url::parse(*hop->location, &current);
    if (!next)
      co_return std::unexpected(FetchError{FetchError::Kind::Send, fmt::format("redirect to an invalid URL: {}", next.error())});
    auto vetted = check_host(next->serialize());
    if (!vetted) co_return std::unexpected(FetchError{FetchError::Kind::Refused, vetted.error()});
    auto pinning = pin_host(*vetted);
    auto next_pin = co_await std::move(pinning);
    if (!next_pin) co_return std::unexpected(FetchError{FetchError::Kind::Refused, next_pin.error()});
    web_log()->debug("redirect {} -> {}", current.serialize(), vetted->serialize());
    current = std::move(*vetted);
    pin = std::move(*next_pin);
  }
}

kit::Task<std::expected<Response, FetchError>> plain_get(ClientSettings settings, std::string u, std::size_t cap) {
  Abandon abandon;
  Exchange ex{std::move(u), std::nullopt, settings.user_agent, static_cast<long>(settings.total_limit.count()), cap};
  auto sent = run_exchange(std::move(ex), abandon.flag);
  auto hop = co_await std::move(sent);
  if (!hop) co_return std::unexpected(hop.error());
  co_return Response{hop->status, std::move(hop->body), hop->truncated};
}

// ---- text ----

std::string body_text(std::string_view body, std::size_t cap) {
  body = body.substr(0, std::min(cap, body.size()));
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    const auto at = utf8::next(body, i);
    if (at.length != 0) {
      out.append(body.substr(i, at.length));
      i += at.length;
    } else {
      out += "\xEF\xBF\xBD";
      i += at.bad;
    }
  }
  return out;
}

std::string html_to_text(std::string_view html) {
  std::string s(html);
  for (std::string_view name : {"script", "style", "noscript", "svg"}) s = remove_elements(s, name);
  s = decode_entities(strip_tags(s));
  std::string out;
  out.reserve(s.size());
  bool in_space = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto at = utf8::next(s, i);
    const std::size_t taken = at.length != 0 ? at.length : at.bad;
    if (at.length != 0 && text::is_unicode_space(at.code)) {
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      out.append(s, i, taken);
      in_space = false;
    }
    i += taken;
  }
  return text::trim(out);
}

std::string extract_title(std::string_view html) {
  const std::string lower = ascii_lower(html);
  auto open = lower.find("<title");
  if (open == std::string::npos) return {};
  auto gt = lower.find('>', open + 6);
  if (gt == std::string::npos) return {};
  auto close = lower.find("</title>", gt + 1);
  if (close == std::string::npos) return {};
  return std::string(text::char_prefix(text::trim(decode_entities(html.substr(gt + 1, close - gt - 1))), 200));
}

std::string decode_entities(std::string_view in) {
  std::string s(in);
  s = replace_all(std::move(s), "&nbsp;", " ");
  s = replace_all(std::move(s), "&amp;", "&");
  s = replace_all(std::move(s), "&lt;", "<");
  s = replace_all(std::move(s), "&gt;", ">");
  s = replace_all(std::move(s), "&quot;", "\"");
  s = replace_all(std::move(s), "&#39;", "'");
  s = replace_all(std::move(s), "&apos;", "'");
  return s;
}

std::optional<std::string> normalize_url(std::string_view raw) {
  const std::string t = text::trim(raw);
  if (t.empty()) return std::nullopt;
  std::string candidate;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    candidate = t;
  } else if (auto colon = t.find(':'); colon != std::string::npos) {
    auto before = std::string_view(t).substr(0, colon);
    if (before.find('/') == std::string_view::npos && before.find('.') == std::string_view::npos) return std::nullopt;
    candidate = "https://" + t;
  } else {
    if (t.find('.') == std::string::npos || t.find(' ') != std::string::npos) return std::nullopt;
    candidate = "https://" + t;
  }
  auto sep = candidate.find("://");
  auto rest = std::string_view(candidate).substr(sep + 3);
  if (rest.empty() || rest.front() == '/') return std::nullopt;
  return candidate;
}

namespace {

// The first place at or after a position where a text occurs, asked with positions that never go back: each
// answer resumes from the last, so all the asking together reads the page once.
class Ahead {
 public:
  Ahead(std::string_view page, std::string_view needle) : page_(page), needle_(needle) {}
  std::size_t at_or_after(std::size_t from) {
    if (known_ && (found_ == std::string_view::npos || found_ >= from)) return found_;
    found_ = page_.find(needle_, from);
    known_ = true;
    return found_;
  }

 private:
  std::string_view page_;
  std::string_view needle_;
  std::size_t found_ = std::string_view::npos;
  bool known_ = false;
};

// How often the extraction looks whether its call still wants it, in results considered.
constexpr std::size_t kResultsBetweenLooks = 256;

}  // namespace

std::vector<SearchResult> extract_results(std::string_view page, const std::function<bool()>& still_wanted) {
  const std::string lower_copy = ascii_lower(page);
  const std::string_view lower = lower_copy;
  constexpr std::string_view kAttr = "class=\"result__a\"";
  constexpr std::string_view kHref = "href=\"";
  const std::string engine = std::string(kSearchHost);
  // One cursor per text the extraction looks for. Each is asked with positions that only grow, so a hostile page
  // (thousands of attributes without a link, an anchor or its end) is read through once, never once per result.
  Ahead attrs(lower, kAttr), opens(lower, "<a "), hrefs(lower, kHref), quotes(lower, "\""), closes(lower, ">"),
      ends(lower, "</a>");
  std::size_t last_open = std::string_view::npos;  // the last "<a " before the current attribute
  // Results that share one link share its decoding, which a long link would otherwise cost each time.
  std::size_t decoded_from = std::string_view::npos;
  std::optional<std::string> decoded;  // nothing: the link is skipped
  std::vector<SearchResult> results;
  std::size_t pos = 0;
  for (std::size_t looked = 0; pos < lower.size(); ++looked) {
    if (looked % kResultsBetweenLooks == 0 && still_wanted && !still_wanted()) break;
    const auto attr = attrs.at_or_after(pos);
    if (attr == std::string_view::npos) break;
    // Forward to the attribute: the last "<a " that begins before it.
    for (auto open = opens.at_or_after(last_open == std::string_view::npos ? 0 : last_open + 1);
         open != std::string_view::npos && open < attr; open = opens.at_or_after(open + 1))
      last_open = open;
    const auto a = last_open;
    if (a == std::string_view::npos) {
      pos = attr + 1;
      continue;
    }
    const auto window_end = std::min(attr + 200, lower.size());
    const auto href = hrefs.at_or_after(a);
    if (href == std::string_view::npos || href + kHref.size() > window_end) {
      pos = attr + 1;
      continue;
    }
    const auto link_from = href + kHref.size();
    const auto link_to = quotes.at_or_after(link_from);
    if (link_to == std::string_view::npos) {
      pos = attr + 1;
      continue;
    }
    const auto gt = closes.at_or_after(attr);
    if (gt == std::string_view::npos) {
      pos = attr + 1;
      continue;
    }
    const auto end = ends.at_or_after(gt + 1);
    if (end == std::string_view::npos) {
      pos = gt + 1;
      continue;
    }
    pos = end + 4;
    if (link_from != decoded_from) {
      // The link's end is the first double quote after its start, so one start is always one link.
      decoded_from = link_from;
      decoded = link_target(page.substr(link_from, link_to - link_from), engine);
    }
    if (!decoded) continue;
    const std::string anchor(page.substr(gt + 1, end - gt - 1));
    std::string title(text::char_prefix(decode_entities(text::trim(strip_tags(anchor))), 200));
    results.push_back({*decoded, std::move(title)});
  }
  return results;
}

// ---- tools ----

boost::asio::awaitable<ToolResult> WebFetchTool::call(const Json& params, tools::ToolContext&) {
  auto it = params.is_object() ? params.find("url") : params.end();
  if (!params.is_object() || it == params.end() || !it->is_string())
    co_return std::unexpected(ToolError::bad_params("web.fetch requires url"));
  // Tasks are named before they are awaited: g++ 12 mishandles temporaries inside a co_await expression.
  auto preparing = guarded_client(ClientSettings{}, it->get<std::string>());
  auto guarded = co_await std::move(preparing);
  if (!guarded) co_return failed(guarded.error());
  const auto& u = guarded->url;
  auto getting = guarded->client.get(kPageCap);
  auto resp = co_await std::move(getting);
  if (!resp) {
    switch (resp.error().kind) {
      case FetchError::Kind::Refused: co_return failed(resp.error().text);
      case FetchError::Kind::Send: co_return failed(fmt::format("fetch failed: {}", resp.error().text));
      case FetchError::Kind::Body: co_return failed(fmt::format("read body: {}", resp.error().text));
    }
  }
  if (resp->status < 200 || resp->status > 299)
    co_return failed(fmt::format("HTTP {} from {}", resp->status, u.serialize()));
  const std::string page = body_text(resp->body);
  std::string title = extract_title(page);
  std::string content = cut_text(html_to_text(page));
  const auto length = content.size();
  Json data = Json::object();
  data["url"] = u.serialize();
  data["title"] = title;
  data["content"] = std::move(content);
  data["length"] = length;
  data["truncated"] = resp->truncated;
  co_return ToolOutput::success(fmt::format("Fetched {} chars from {}.", length, summary_name(title, u)), std::move(data));
}

boost::asio::awaitable<ToolResult> ResearchTool::call(const Json& params, tools::ToolContext& ctx) {
  auto it = params.is_object() ? params.find("query") : params.end();
  if (!params.is_object() || it == params.end() || !it->is_string())
    co_return std::unexpected(ToolError::bad_params("browser.research requires query"));
  const std::string query = text::trim(it->get<std::string>());
  if (query.empty()) co_return std::unexpected(ToolError::bad_params("browser.research query is empty"));
  if (auto ready = http_client_ready(); !ready) co_return std::unexpected(ToolError::external(ready.error()));

  const std::string search_url = search_origin() + "/html/?q=" + encode_query(query);
  auto searching = plain_get(ClientSettings{}, search_url, kPageCap);
  auto search = co_await std::move(searching);
  if (!search) {
    if (search.error().kind == FetchError::Kind::Body)
      co_return failed(fmt::format("search body read failed: {}", search.error().text));
    co_return failed(fmt::format("search fetch failed: {}", search.error().text));
  }
  if (search->status < 200 || search->status > 299)
    co_return failed(fmt::format("search returned HTTP {}", search->status));

  // The page is read on the blocking pool, where the call's time limit cuts the call; a call that has ended
  // stops the reading at its next look.
  files::CallLife life(ctx);
  auto extracting = kit::blocking([body = std::move(search->body), wanted = life.wanted()] {
    return extract_results(body_text(body), [&wanted] { return wanted->wanted(); });
  });
  const auto results = co_await std::move(extracting);
  if (!life.wanted()->wanted()) co_return std::unexpected(ToolError::cancelled());
  const Json searched = {{"query", query}, {"search_url", search_url}};
  if (results.empty()) co_return failed(fmt::format("no usable results for {} from duckduckgo", query), searched);

  std::optional<std::pair<url::Url, std::string>> pick;
  Json alternates = Json::array();
  for (std::size_t i = 0; i < results.size() && i < 8; ++i) {
    auto vetted = check_host(results[i].url);
    if (!vetted) continue;
    if (!pick) {
      pick.emplace(std::move(*vetted), results[i].title);
    } else if (alternates.size() < 4) {
      alternates.push_back({{"url", vetted->serialize()}, {"title", results[i].title}});
    }
  }
  if (!pick) co_return failed(fmt::format("no fetchable results for {}", query), searched);

  const std::string picked_url = pick->first.serialize();
  const Json picked = {{"query", query}, {"picked_url", picked_url}, {"alternates", alternates}};
  auto preparing = guarded_client(ClientSettings{}, picked_url);
  auto guarded = co_await std::move(preparing);
  if (!guarded) co_return failed(fmt::format("picked-result blocked: {}", guarded.error()));
  auto getting = guarded->client.get(kPageCap);
  auto resp = co_await std::move(getting);
  if (!resp) {
    switch (resp.error().kind) {
      case FetchError::Kind::Refused: co_return failed(fmt::format("picked-result blocked: {}", resp.error().text));
      case FetchError::Kind::Send:
        co_return failed(fmt::format("picked-result fetch failed ({}): {}", picked_url, resp.error().text), picked);
      case FetchError::Kind::Body: co_return failed(fmt::format("picked-result body failed: {}", resp.error().text));
    }
  }
  if (resp->status < 200 || resp->status > 299)
    co_return failed(fmt::format("picked result returned HTTP {} ({})", resp->status, picked_url), picked);

  const std::string page = body_text(resp->body);
  std::string title = extract_title(page);
  if (title.empty()) title = pick->second;
  std::string main_text = cut_text(html_to_text(page));
  const auto length = main_text.size();
  Json data = Json::object();
  data["query"] = query;
  data["picked_url"] = picked_url;
  data["picked_title"] = title;
  data["main_text"] = std::move(main_text);
  data["length"] = length;
  data["truncated"] = resp->truncated;
  data["alternates"] = std::move(alternates);
  co_return ToolOutput::success(
      fmt::format("Researched {}: fetched {} chars from {}.", query, length, summary_name(title, pick->first)),
      std::move(data));
}

// ---- tests only ----

ScopedTestNetwork::ScopedTestNetwork(TestNetwork network) {
  if (const auto& a = network.reachable) {
    const bool loopback = a->is_v4() ? (a->to_v4().to_uint() >> 24) == 127 && a->to_v4().to_uint() != 0x7F000001
                                     : a->to_v6() == boost::asio::ip::address_v6::loopback();
    if (!loopback) kit::panic("test network: only a loopback address other than 127.0.0.1 may be made reachable");
  }
  std::lock_guard lock(test_network_mu());
  if (test_network()) kit::panic("test network: one at a time");
  test_network() = std::move(network);
}

ScopedTestNetwork::~ScopedTestNetwork() {
  std::lock_guard lock(test_network_mu());
  test_network().reset();
}

}  // namespace ostrel::actuator::web
