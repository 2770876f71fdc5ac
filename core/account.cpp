#include "core/account.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "core/http.hpp"
#include "core/secrets.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace ostrel::account {

using Json = nlohmann::json;

std::string BrokerError::text() const {
  switch (kind_) {
    case Kind::NotConfigured: return "hosted AI not configured";
    case Kind::Request: return fmt::format("broker request failed: {}", message_);
    case Kind::Malformed: return fmt::format("broker response malformed: {}", message_);
  }
  return message_;
}

namespace {

// How a JSON value is named in a reading error; without `show_value`, by its kind alone (for a value that
// may be a credential).
std::string describe(const Json& v, bool show_value = true) {
  auto shown = [&](std::string_view kind, const std::string& text) {
    return show_value ? fmt::format("{} `{}`", kind, text) : std::string(kind);
  };
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return shown("boolean", v.dump());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return shown("integer", v.dump());
    case Json::value_t::number_float: return shown("floating point", v.dump());
    case Json::value_t::string: return show_value ? fmt::format("string {}", v.dump()) : "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// The JSON reader's description without its exception tag.
std::string reader_text(std::string_view w) {
  if (w.starts_with("[json.exception.")) {
    if (auto end = w.find("] "); end != std::string_view::npos) w.remove_prefix(end + 2);
  }
  return std::string(w);
}

std::expected<std::string, std::string> read_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::string();
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", describe(*it)));
  return it->get<std::string>();
}

// Where the raw text of the answer's "token" value lies, found before the reader runs: a malformed answer
// makes the reader quote what it last read, and that may be the token. Bytes [first, last).
struct RawSpan {
  std::size_t first = 0, last = 0;
};

std::vector<RawSpan> raw_token_values(std::string_view body) {
  constexpr std::string_view kKey = "\"token\"";
  std::vector<RawSpan> out;
  for (auto at = body.find(kKey); at != std::string_view::npos; at = body.find(kKey, at + 1)) {
    auto i = body.find_first_not_of(" \t\r\n", at + kKey.size());
    if (i == std::string_view::npos || body[i] != ':') continue;
    i = body.find_first_not_of(" \t\r\n", i + 1);
    if (i == std::string_view::npos) continue;
    RawSpan span{i, i};
    if (body[i] == '"') {
      span.first = ++i;
      while (i < body.size() && body[i] != '"' && static_cast<unsigned char>(body[i]) >= 0x20)
        i += body[i] == '\\' ? 2 : 1;
      span.last = std::min(i, body.size());
    } else {
      span.last = std::min(body.find_first_of(",}] \t\r\n", i), body.size());
    }
    out.push_back(span);
  }
  return out;
}

// The reader's text for a malformed answer; its quote of what it last read is masked when the reader
// stopped inside a token value (the quote then holds a prefix of the token, which no mask would match).
std::string malformed_text(const bounded_json::ParseError& e, const std::vector<RawSpan>& tokens) {
  auto text = reader_text(e.text);
  if (e.byte == 0) return text;
  // The reader counts from 1 and may stand one past the value (its end, or the end of the answer).
  bool inside = std::ranges::any_of(tokens, [&](const RawSpan& t) { return e.byte >= t.first && e.byte <= t.last + 2; });
  constexpr std::string_view kLastRead = "last read: '";
  if (auto at = text.rfind(kLastRead); inside && at != std::string::npos) {
    auto from = at + kLastRead.size();
    auto to = text.rfind('\'');
    text.replace(from, to > from ? to - from : std::string::npos, secrets::kMask);
    if (to <= from) text += '\'';
  }
  return text;
}

bool has_control_chars(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void trim_trailing_slashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

}  // namespace

std::expected<RealtimeToken, std::string> parse_realtime_token(std::string_view body) {
  // Registered before any error text is built, so that whatever quotes a token later leaves masked.
  const auto tokens = raw_token_values(body);
  for (const auto& t : tokens) secrets::add(body.substr(t.first, t.last - t.first), secrets::Lifetime::ShortLived);
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  auto parsed = bounded_json::parse(body, [&](int depth, Json::parse_event_t ev, Json& key) {
    if (ev == Json::parse_event_t::key && depth == 1 && !duplicate) {
      auto k = key.get<std::string>();
      if (!seen.insert(k).second) duplicate = std::move(k);
    }
    return true;
  });
  if (!parsed) return std::unexpected(malformed_text(parsed.error(), tokens));
  Json v = std::move(*parsed);
  if (!v.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected struct RealtimeToken", describe(v)));
  if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
  RealtimeToken t;
  auto tok = v.find("token");
  if (tok == v.end()) return std::unexpected("missing field `token`");
  // A token of the wrong kind is named by its kind only: it may still be the credential.
  if (!tok->is_string())
    return std::unexpected(fmt::format("invalid type: {}, expected a string", describe(*tok, false)));
  t.token = tok->get<std::string>();
  secrets::add(t.token, secrets::Lifetime::ShortLived);
  if (auto e = v.find("expires_at"); e != v.end() && !e->is_null()) {
    if (e->is_number_unsigned()) {
      auto u = e->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", u));
      }
      t.expires_at = static_cast<std::int64_t>(u);
    } else if (e->is_number_integer()) {
      t.expires_at = e->get<std::int64_t>();
    } else {
      return std::unexpected(fmt::format("invalid type: {}, expected i64", describe(*e)));
    }
  }
  auto provider = read_text(v, "provider");
  if (!provider) return std::unexpected(provider.error());
  t.provider = std::move(*provider);
  auto model = read_text(v, "model");
  if (!model) return std::unexpected(model.error());
  t.model = std::move(*model);
  return t;
}

std::shared_ptr<HostedClient> hosted_client(const settings::CoreSettings& settings) {
  const auto& acc = settings.account;
  std::string base = text::trim(acc.backend_url);
  const std::string fallback = text::trim(kDefaultBackendUrl);
  if (base.empty()) base = fallback;
  if (!acc.hosted_ai && fallback.empty()) return nullptr;
  if (base.empty()) return nullptr;
  if (text::is_blank(acc.device_token)) return nullptr;
  trim_trailing_slashes(base);
  secrets::add(acc.device_token);
  return std::make_shared<HostedClient>(HostedClient{std::move(base), acc.device_token, http::make_client()});
}

namespace {

// One POST to the broker within `limit_ms` of the injectable clock; the answer's body when its status is taken.
kit::Task<std::expected<std::string, BrokerError>> post(std::shared_ptr<HostedClient> client, std::string route,
                                                        std::optional<std::string> json_body, std::int64_t limit_ms) {
  if (has_control_chars(client->device_token)) {
    co_return std::unexpected(BrokerError::request(
        "the device token holds control characters and cannot be sent; sign in again to get a new one"));
  }
  secrets::add(client->device_token);  // a status phrase or an answer may echo it
  const std::string url = client->base_url + route;
  std::vector<std::string> headers{"Authorization: Bearer " + client->device_token, "Expect:"};
  // An empty POST carries no Content-Type of its own.
  headers.push_back(json_body ? "Content-Type: application/json" : "Content-Type:");
  auto body = json_body.value_or(std::string());
  auto result = co_await http::post(client->http, url, std::move(headers), std::move(body),
                                    std::chrono::milliseconds(limit_ms));
  if (!result) co_return std::unexpected(BrokerError::request(result.error()));
  auto& resp = *result;
  if (resp.status >= 400 && resp.status <= 599) {
    const char* known = http::reason_phrase(resp.status);
    std::string phrase = known ? known : resp.reason;
    co_return std::unexpected(BrokerError::request(
        fmt::format("HTTP status {}{}{} for {}", resp.status, phrase.empty() ? "" : " ", phrase, url)));
  }
  if (resp.too_large) {
    co_return std::unexpected(
        BrokerError::malformed(fmt::format("answer larger than {} bytes", kMaxAnswerBytes)));
  }
  co_return std::move(resp.body);
}

}  // namespace

kit::Task<std::expected<RealtimeToken, BrokerError>> fetch_realtime_token(std::shared_ptr<HostedClient> client) {
  auto body = co_await post(client, "/v1/session", std::nullopt, kSessionTimeoutMs);
  if (!body) co_return std::unexpected(body.error());
  auto token = parse_realtime_token(*body);
  if (!token) co_return std::unexpected(BrokerError::malformed(token.error()));
  co_return std::move(*token);
}

kit::Task<std::expected<Json, BrokerError>> hosted_llm(std::shared_ptr<HostedClient> client, std::string model,
                                                       Json payload) {
  Json request = Json::object();
  request["model"] = std::move(model);
  request["payload"] = std::move(payload);
  auto body = co_await post(client, "/v1/llm", request.dump(-1, ' ', false, Json::error_handler_t::replace),
                            kLlmTimeoutMs);
  if (!body) co_return std::unexpected(body.error());
  auto answer = bounded_json::parse(*body);
  if (!answer) co_return std::unexpected(BrokerError::malformed(reader_text(answer.error().text)));
  co_return std::move(*answer);
}

kit::Task<std::expected<std::string, BrokerError>> HostedTokenSource::fetch() {
  auto token = co_await fetch_realtime_token(client_);
  if (!token) co_return std::unexpected(token.error());
  co_return std::move(token->token);
}

}  // namespace ostrel::account
