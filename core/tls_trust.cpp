#include "core/tls_trust.hpp"

#ifdef _WIN32
// wincrypt.h before OpenSSL's headers: they undefine the names the two share.
#include <windows.h>
#include <wincrypt.h>
#endif

#include <openssl/err.h>
#include <openssl/x509.h>

namespace ostrel::tls_trust {

#ifdef _WIN32

std::expected<void, std::string> add_system_roots(SSL_CTX* ctx) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return std::unexpected("cannot open the system certificate store");
  X509_STORE* anchors = SSL_CTX_get_cert_store(ctx);
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    // A certificate OpenSSL cannot read is left out; the others still count.
    if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
      X509_STORE_add_cert(anchors, x);  // a duplicate is refused harmlessly
      X509_free(x);
    }
  }
  CertCloseStore(store, 0);
  ERR_clear_error();
  return {};
}

namespace {
CURLcode tls_trust_curl_ctx(CURL*, void* ssl_ctx, void*) {
  return add_system_roots(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}
}  // namespace

void use_system_roots(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &tls_trust_curl_ctx);
}

#else

std::expected<void, std::string> add_system_roots(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) == 1) return {};
  const unsigned long code = ERR_get_error();
  const char* reason = ERR_reason_error_string(code);
  ERR_clear_error();
  return std::unexpected(reason ? std::string(reason) : std::string("unknown error"));
}

void use_system_roots(CURL*) {}

#endif

}  // namespace ostrel::tls_trust
