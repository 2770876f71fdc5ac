#pragma once
// The one HTTP client of the program's outside requests (the hosted broker, the model services): POSTs with
// TLS over a shared connection pool, run on the blocking pool under a time limit of the process clock.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/kit/async.hpp"

namespace ostrel::http {

// Answers larger than this are cut off and flagged.
inline constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

struct Response {
  long status = 0;
  std::string reason;  // the status line's phrase as received
  std::string body;
  bool too_large = false;  // the body passed kMaxAnswerBytes and was dropped
};

// Shared by concurrent requests (connections are reused). Opaque.
class Client;
std::shared_ptr<Client> make_client();

// The standard phrase of a common error status, or null.
const char* reason_phrase(long status);

// One POST; `headers` are whole "Name: value" lines. The error is the client's description of the failure, or
// "operation timed out after {} ms ({url})" when `limit` passed first; the transfer is then stopped.
kit::Task<std::expected<Response, std::string>> post(std::shared_ptr<Client> client, std::string url,
                                                     std::vector<std::string> headers, std::string body,
                                                     std::chrono::milliseconds limit);

}  // namespace ostrel::http
