#pragma once
// The trust anchors every wss:// and https:// connection verifies against: OpenSSL's default paths on Linux,
// the system's "ROOT" certificate store on Windows (the WebSocket client and curl load it the same way).
#include <expected>
#include <string>

#include <curl/curl.h>
#include <openssl/ssl.h>

namespace ostrel::tls_trust {

// Adds the system's anchors to the context's certificate store; the error is a display text.
std::expected<void, std::string> add_system_roots(SSL_CTX* ctx);

// Makes a curl handle verify against the same anchors (on Linux curl's own defaults are they).
void use_system_roots(CURL* handle);

}  // namespace ostrel::tls_trust
