#pragma once
// Reading the web without a browser: the guard that keeps fetches away from this machine, the local network
// and cloud metadata services, the guarded HTTP client, page text, and the tools web.fetch and
// browser.research.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/kit/async.hpp"
#include "core/tools/tool.hpp"
#include "core/url.hpp"

namespace ostrel::actuator::web {

using Address = boost::asio::ip::address;

// Pages are read up to this many bytes; what lies beyond only marks the result as truncated.
inline constexpr std::size_t kPageCap = 1'500'000;
// The text handed back to the model is cut to this many bytes, on a character boundary.
inline constexpr std::size_t kTextCut = 6000;
inline constexpr std::chrono::milliseconds kPageLimit{5000};
inline constexpr std::string_view kUserAgent = "Ostrel/0.1 (+https://tamrivo.com)";
// The search engine's results page and its own host name (its advertisements and links back to itself).
inline constexpr std::string_view kSearchOrigin = "https://html.duckduckgo.com";
inline constexpr std::string_view kSearchHost = "duckduckgo.com";
// Redirects followed in a row before a request fails.
inline constexpr int kMaxRedirects = 10;

// ---- the guard ----

// Scheme http(s), a host, no private address literal, no blocked name; the parsed URL or the guard's text.
std::expected<url::Url, std::string> check_host(std::string_view url);
// The blocked ranges: this machine, private and shared networks, link-local (cloud metadata), documentation,
// multicast and broadcast; an IPv6 address that embeds a blocked IPv4 one is blocked too.
bool is_private_ip(const Address& address);

struct ClientSettings {
  std::chrono::milliseconds total_limit{kPageLimit};  // from the request until the body is read, redirects included
  std::string user_agent{kUserAgent};
};

struct Response {
  long status = 0;
  std::string body;        // at most the caller's cap
  bool truncated = false;  // more than the cap arrived; reading stopped one byte past it
};

struct FetchError {
  enum class Kind { Send, Refused, Body };
  Kind kind;
  // Send and Body: the client's description; Refused: the guard's text for a redirect it would not follow.
  std::string text;
};

// Where a guarded request may connect: the tested address of its host.
struct Pin {
  std::string host;  // lower case, without brackets
  std::uint16_t port = 0;
  Address address;
};

// The HTTP client's connection target for a pinned request: any host and port connect to the pin's address
// ("::{address}:{port}", an IPv6 address in brackets).
std::string pin_connect_entry(const Pin& pin);

// One guarded request, ready to send. Owned by its caller for that one request.
class GuardedClient {
 public:
  GuardedClient() = default;
  GuardedClient(ClientSettings settings, url::Url url, Pin pin)
      : settings_(std::move(settings)), url_(std::move(url)), pin_(std::move(pin)) {}
  // GET, the body read as a stream up to `cap` bytes. Every connection goes to a tested address and no proxy
  // is used. The client follows no redirect by itself: each Location (at most kMaxRedirects) is resolved
  // against the current URL and vetted, resolved, tested and pinned anew before it is requested.
  kit::Task<std::expected<Response, FetchError>> get(std::size_t cap) const;
  const Pin& pin() const { return pin_; }

 private:
  ClientSettings settings_;
  url::Url url_;
  Pin pin_;
};

struct Guarded {
  GuardedClient client;
  url::Url url;  // as parsed
};

// Vets `url`, resolves its host once on the blocking pool, refuses it when any resolved address is private,
// and pins the host to the first address. The error is the guard's text.
kit::Task<std::expected<Guarded, std::string>> guarded_client(ClientSettings settings, std::string url);

// An unguarded GET that follows redirects by itself; only the search page is fetched this way.
kit::Task<std::expected<Response, FetchError>> plain_get(ClientSettings settings, std::string url, std::size_t cap);

// Whether the HTTP client can be used at all; its error text otherwise.
std::expected<void, std::string> http_client_ready();

// ---- page text ----

// At most `cap` bytes of a body as text; invalid UTF-8 becomes U+FFFD.
std::string body_text(std::string_view body, std::size_t cap = kPageCap);
// Scripts, styles, noscript and svg elements removed, tags stripped, entities decoded, white space collapsed.
std::string html_to_text(std::string_view html);
// The first title element's decoded text, at most 200 characters; empty when the page has none.
std::string extract_title(std::string_view html);
// The seven entities, in their fixed order: &nbsp; &amp; &lt; &gt; &quot; &#39; &apos;.
std::string decode_entities(std::string_view text);
// What the user said or typed as an http(s) URL, or nothing when it cannot be one.
std::optional<std::string> normalize_url(std::string_view text);

// ---- search results ----

struct SearchResult {
  std::string url;    // the decoded redirect target
  std::string title;  // at most 200 characters
};
// The results of the engine's HTML results page, in page order; advertisements and links back to the engine
// are left out. Reads the page once, whatever it holds; stops early, with what it found, once `still_wanted`
// says no.
std::vector<SearchResult> extract_results(std::string_view page, const std::function<bool()>& still_wanted = {});

// ---- tools ----

// {"url"} → data {"content", "length", "title", "truncated", "url"}.
class WebFetchTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

// {"query"} → data {"alternates", "length", "main_text", "picked_title", "picked_url", "query", "truncated"}.
class ResearchTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
  std::optional<std::uint64_t> timeout_ms() const override { return 15000; }
};

// ---- for tests only ----
// Local fixture servers live on loopback, which the guard refuses. While a TestNetwork lives, the names in
// `names` resolve to the given addresses instead of through the system resolver, the one loopback address
// `reachable` (never 127.0.0.1; ::1, IPv6's only one, may be) passes the private-address test, after
// resolution and as a literal, and the search page is fetched from `search_origin` when it is not empty. The
// program itself never makes one.
struct TestNetwork {
  std::map<std::string, std::vector<Address>> names;
  std::optional<Address> reachable;
  std::string search_origin;
};
class ScopedTestNetwork {
 public:
  explicit ScopedTestNetwork(TestNetwork network);
  ~ScopedTestNetwork();
  ScopedTestNetwork(const ScopedTestNetwork&) = delete;
  ScopedTestNetwork& operator=(const ScopedTestNetwork&) = delete;
};

}  // namespace ostrel::actuator::web
