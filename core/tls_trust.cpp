#include "core/tls_trust.hpp"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
// wincrypt.h defines some of OpenSSL's type names as macros; OpenSSL's headers are in already, so the names
// go again here (as OpenSSL's own headers do when they come second), also for files compiled after this one.
#undef X509_NAME
#undef X509_EXTENSIONS
#undef PKCS7_ISSUER_AND_SERIAL
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE
#endif

#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace ostrel::tls_trust {

#ifdef _WIN32

namespace {
// The store's certificates, read once per process: every connection would otherwise parse them all again.
// Never destroyed, as connections may still be made while the process ends.
struct SystemRoots {
  std::vector<X509*> certificates;
  bool opened = false;
};

const SystemRoots& system_roots() {
  static const SystemRoots* roots = [] {
    auto* r = new SystemRoots();
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return r;
    r->opened = true;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
      const unsigned char* der = cert->pbCertEncoded;
      // A certificate OpenSSL cannot read is left out; the others still count.
      if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) r->certificates.push_back(x);
    }
    CertCloseStore(store, 0);
    ERR_clear_error();
    return r;
  }();
  return *roots;
}
}  // namespace

std::expected<void, std::string> add_system_roots(SSL_CTX* ctx) {
  const auto& roots = system_roots();
  if (!roots.opened) return std::unexpected("cannot open the system certificate store");
  X509_STORE* anchors = SSL_CTX_get_cert_store(ctx);
  for (X509* x : roots.certificates) X509_STORE_add_cert(anchors, x);  // takes its own reference
  ERR_clear_error();  // a duplicate is refused harmlessly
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

std::string certificate_problem(long verify_result, std::string_view host) {
  const char* why = nullptr;
  switch (verify_result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      why = "the issuer is not trusted";
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      why = "the certificate has expired";
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      why = "the certificate is not valid yet";
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return fmt::format("certificate verify failed: the certificate is not for host {}", host);
    default:
      why = X509_verify_cert_error_string(verify_result);
  }
  return fmt::format("certificate verify failed: {}", why);
}

std::string curl_failure(CURL* handle, CURLcode code, const char* errbuf) {
  if (code == CURLE_PEER_FAILED_VERIFICATION) {
    long result = X509_V_OK;
    curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &result);
    // curl checks the host name itself, after a chain OpenSSL accepted: that result says nothing then.
    if (result == X509_V_OK || result == X509_V_ERR_UNSPECIFIED) result = X509_V_ERR_HOSTNAME_MISMATCH;
    std::string host;
    char* url = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url);
    if (url) {
      std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
      char* part = nullptr;
      if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url, 0) == CURLUE_OK &&
          curl_url_get(parsed.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        host = part;
        curl_free(part);
      }
    }
    return certificate_problem(result, host);
  }
  std::string detail = errbuf && errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  return detail;
}

}  // namespace ostrel::tls_trust
