#pragma once
// The trust anchors every wss:// and https:// connection verifies against: OpenSSL's default paths on Linux,
// the system's "ROOT" certificate store on Windows (the WebSocket client and curl load it the same way).
#include <expected>
#include <string>
#include <string_view>

#include <curl/curl.h>
#include <openssl/ssl.h>

namespace ostrel::tls_trust {

// Adds the system's anchors to the context's certificate store; the error is a display text.
std::expected<void, std::string> add_system_roots(SSL_CTX* ctx);

// Makes a curl handle verify against the same anchors (on Linux curl's own defaults are they).
void use_system_roots(CURL* handle);

// Why a server's certificate was refused, in words, from OpenSSL's verification result and the host asked
// for: "certificate verify failed: the issuer is not trusted", "... the certificate has expired", "... the
// certificate is not for host {host}", else OpenSSL's own reason. Both clients word the refusal with it.
std::string certificate_problem(long verify_result, std::string_view host);

// A failed transfer's text: certificate_problem's for a refused certificate, else curl's own words.
std::string curl_failure(CURL* handle, CURLcode code, const char* errbuf);

}  // namespace ostrel::tls_trust
