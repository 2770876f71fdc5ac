#include "core/http.hpp"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "core/kit/timeout.hpp"
#include "core/tls_trust.hpp"

namespace ostrel::http {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

const char* reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return nullptr;
  }
}

class Client {
 public:
  Client() {
    global_init();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Client::lock_cb);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Client::unlock_cb);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Client() { curl_share_cleanup(share_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Blocking POST; the error is the client's description of the failure. `cancel` aborts the transfer.
  std::expected<Response, std::string> post(const std::string& url, const std::vector<std::string>& headers,
                                            const std::string& body, std::int64_t backstop_ms,
                                            const std::atomic<bool>& cancel) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    if (!h) return std::unexpected("cannot start an HTTP request");
    curl_slist* list = nullptr;
    for (const auto& line : headers) list = curl_slist_append(list, line.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hl(list, &curl_slist_free_all);
    Response resp;
    Transfer tr{&resp, &cancel};
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    tls_trust::use_system_roots(c);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(backstop_ms));
    curl_easy_setopt(c, CURLOPT_SHARE, share_);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Client::write_cb);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &tr);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Client::header_cb);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &tr);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Client::progress_cb);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &tr);
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_WRITE_ERROR && resp.too_large) return resp;
    if (rc != CURLE_OK) {
      return std::unexpected(fmt::format("{} ({})", tls_trust::curl_failure(c, rc, errbuf), url));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    return resp;
  }

 private:
  struct Transfer {
    Response* resp;
    const std::atomic<bool>* cancel;
  };

  static size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto* tr = static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (tr->resp->body.size() + len > kMaxAnswerBytes) {
      tr->resp->too_large = true;
      return 0;
    }
    tr->resp->body.append(data, len);
    return len;
  }

  static size_t header_cb(char* data, size_t size, size_t n, void* user) {
    auto* tr = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new status line (after a redirect or an interim answer): keep only the last one's phrase and body.
      tr->resp->reason.clear();
      tr->resp->body.clear();
      auto sp1 = line.find(' ');
      auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) {
        auto phrase = line.substr(sp2 + 1);
        while (!phrase.empty() && (phrase.back() == '\r' || phrase.back() == '\n')) phrase.remove_suffix(1);
        tr->resp->reason = std::string(phrase);
      }
    }
    return size * n;
  }

  static int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->cancel->load() ? 1 : 0;
  }

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Client*>(user)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* user) {
    static_cast<Client*>(user)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = 16;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
};

std::shared_ptr<Client> make_client() { return std::make_shared<Client>(); }

kit::Task<std::expected<Response, std::string>> post(std::shared_ptr<Client> client, std::string url,
                                                     std::vector<std::string> headers, std::string body,
                                                     std::chrono::milliseconds limit) {
  // Set when this request is abandoned (time limit, or the caller stopped waiting): the transfer stops.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  struct Abandon {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Abandon() { flag->store(true); }
  } abandon{cancel};
  const auto limit_ms = static_cast<std::int64_t>(limit.count());
  // A named job: g++ 12 destroys a lambda's copied captures twice when the lambda is made inside a co_await.
  auto job = [client, url, headers = std::move(headers), body = std::move(body), cancel, limit_ms] {
    // The client's own limit only backs up the clock's.
    return client->post(url, headers, body, limit_ms + 5000, *cancel);
  };
  auto result = co_await kit::with_timeout(kit::blocking(std::move(job)), limit);
  if (!result) co_return std::unexpected(fmt::format("operation timed out after {} ms ({})", limit_ms, url));
  co_return std::move(*result);
}

}  // namespace ostrel::http
