#pragma once
// The hosted broker client: short-lived realtime credentials (/v1/session) and model requests (/v1/llm) for a
// user signed in with a device token instead of keys of their own.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http.hpp"
#include "core/kit/async.hpp"
#include "core/voice/voice.hpp"

namespace ostrel::settings {
struct CoreSettings;
}

namespace ostrel::account {

// The broker's built-in base address, used when [account].backend_url is blank.
inline constexpr std::string_view kDefaultBackendUrl = "https://broker.tamrivo.com";
// Time limits of the two requests, answer included.
inline constexpr std::int64_t kSessionTimeoutMs = 8000;
inline constexpr std::int64_t kLlmTimeoutMs = 30000;
// Answers larger than this are refused as malformed.
inline constexpr std::size_t kMaxAnswerBytes = http::kMaxAnswerBytes;

class BrokerError {
 public:
  enum class Kind { NotConfigured, Request, Malformed };

  static BrokerError not_configured() { return {Kind::NotConfigured, {}}; }
  static BrokerError request(std::string m) { return {Kind::Request, std::move(m)}; }
  static BrokerError malformed(std::string m) { return {Kind::Malformed, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "hosted AI not configured", "broker request failed: {}", "broker response malformed: {}".
  std::string text() const;
  bool operator==(const BrokerError&) const = default;

 private:
  BrokerError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
};

struct RealtimeToken {
  std::string token;  // secret
  std::optional<std::int64_t> expires_at;
  std::string provider;
  std::string model;
};

// Reads a /v1/session answer body: one JSON object of the RealtimeToken form, white space around it allowed.
std::expected<RealtimeToken, std::string> parse_realtime_token(std::string_view body);

using HttpClient = http::Client;

struct HostedClient {
  std::string base_url;      // without trailing "/"
  std::string device_token;  // secret, exactly as written in the settings
  std::shared_ptr<HttpClient> http;
};

// The client when the settings allow hosted access (a non-blank device token and a base address); else null.
std::shared_ptr<HostedClient> hosted_client(const settings::CoreSettings& settings);

// POST {base}/v1/session, empty body, 8 s limit.
kit::Task<std::expected<RealtimeToken, BrokerError>> fetch_realtime_token(std::shared_ptr<HostedClient> client);
// POST {base}/v1/llm with {"model":...,"payload":...}, 30 s limit; the answer is any JSON value.
kit::Task<std::expected<nlohmann::json, BrokerError>> hosted_llm(std::shared_ptr<HostedClient> client,
                                                                 std::string model, nlohmann::json payload);

// The voice agents' credential source over the broker: every fetch is a fresh /v1/session request.
class HostedTokenSource final : public voice::RealtimeTokenSource {
 public:
  explicit HostedTokenSource(std::shared_ptr<HostedClient> client) : client_(std::move(client)) {}
  kit::Task<std::expected<std::string, BrokerError>> fetch() override;
  const std::shared_ptr<HostedClient>& client() const { return client_; }

 private:
  std::shared_ptr<HostedClient> client_;
};

}  // namespace ostrel::account
