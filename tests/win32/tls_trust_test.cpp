// The TLS clients' trust anchors on Windows come from the system's "ROOT" certificate store; the OpenSSL and curl
// the Windows build carries (built without what neither client uses) still speak what real services ask for.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/tls_trust.hpp"

namespace ostrel {
namespace {

using Ctx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

TEST(WindowsTrust, TheSystemRootStoreFillsTheContext) {
  Ctx ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()))), 0);
  auto added = tls_trust::add_system_roots(ctx.get());
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()))), 0);
}

// A self-signed server certificate for "localhost", which the client then trusts as its own anchor.
Cert localhost_certificate(EVP_PKEY* key) {
  Cert cert(X509_new(), &X509_free);
  X509* c = cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600);
  X509_set_pubkey(c, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(c, X509_get_subject_name(c));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, c, c, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost");
  X509_add_ext(c, san, -1);
  X509_EXTENSION_free(san);
  if (X509_sign(c, key, EVP_sha256()) <= 0) cert.reset();
  return cert;
}

struct Handshake {
  bool done = false;
  long verify_result = X509_V_OK;
  int version = 0;
  std::string cipher, echoed;
};

// Client and server in one thread over a BIO pair: the client is made as the WebSocket client makes its own
// (system anchors, peer verification, server name, host check), plus the test certificate as an anchor.
Handshake shake(X509* cert, EVP_PKEY* key, int version, const char* suite, const char* group, const char* host) {
  Handshake out;
  Ctx server_ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  Ctx client_ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!server_ctx || !client_ctx || SSL_CTX_use_certificate(server_ctx.get(), cert) != 1 ||
      SSL_CTX_use_PrivateKey(server_ctx.get(), key) != 1 ||
      !SSL_CTX_set_min_proto_version(server_ctx.get(), version) ||
      !SSL_CTX_set_max_proto_version(server_ctx.get(), version) ||
      SSL_CTX_set1_groups_list(server_ctx.get(), group) != 1)
    return out;
  if ((version == TLS1_3_VERSION ? SSL_CTX_set_ciphersuites(server_ctx.get(), suite)
                                 : SSL_CTX_set_cipher_list(server_ctx.get(), suite)) != 1)
    return out;
  if (!tls_trust::add_system_roots(client_ctx.get()) ||
      X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx.get()), cert) != 1)
    return out;
  SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_PEER, nullptr);

  Ssl server(SSL_new(server_ctx.get()), &SSL_free);
  Ssl client(SSL_new(client_ctx.get()), &SSL_free);
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  if (!server || !client || BIO_new_bio_pair(&client_end, 0, &server_end, 0) != 1) return out;
  SSL_set_bio(client.get(), client_end, client_end);
  SSL_set_bio(server.get(), server_end, server_end);
  SSL_set_tlsext_host_name(client.get(), host);
  SSL_set1_host(client.get(), host);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());

  auto waits = [](SSL* s, int rc) {
    const int e = SSL_get_error(s, rc);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
  };
  for (int round = 0; round < 50 && !out.done; ++round) {
    const int c = SSL_do_handshake(client.get());
    const int s = SSL_do_handshake(server.get());
    if (c == 1 && s == 1) out.done = true;
    else if ((c != 1 && !waits(client.get(), c)) || (s != 1 && !waits(server.get(), s))) break;
  }
  out.verify_result = SSL_get_verify_result(client.get());
  if (!out.done) return out;
  out.version = SSL_version(client.get());
  out.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(client.get()));
  char buf[16] = {};
  if (SSL_write(client.get(), "ping", 4) == 4) {
    const int n = SSL_read(server.get(), buf, sizeof buf);
    if (n > 0) out.echoed.assign(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// What the speech services and web servers the program talks to negotiate: TLS 1.3 and 1.2, AES-GCM and
// ChaCha20-Poly1305, X25519 and the NIST curves, ECDSA and RSA certificates.
TEST(WindowsTls, TheBuildsOpenSslCompletesTheHandshakesRealServersOffer) {
  Key ec(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  Key rsa(EVP_RSA_gen(2048), &EVP_PKEY_free);
  ASSERT_TRUE(ec && rsa);
  Cert ec_cert = localhost_certificate(ec.get());
  Cert rsa_cert = localhost_certificate(rsa.get());
  ASSERT_TRUE(ec_cert && rsa_cert);
  struct Case {
    int version;
    bool use_rsa;
    const char* suite;
    const char* group;
  } cases[] = {
      {TLS1_3_VERSION, false, "TLS_AES_128_GCM_SHA256", "X25519"},
      {TLS1_3_VERSION, true, "TLS_AES_256_GCM_SHA384", "P-256"},
      {TLS1_3_VERSION, false, "TLS_CHACHA20_POLY1305_SHA256", "P-384"},
      {TLS1_2_VERSION, false, "ECDHE-ECDSA-AES128-GCM-SHA256", "X25519"},
      {TLS1_2_VERSION, true, "ECDHE-RSA-AES256-GCM-SHA384", "P-256"},
      {TLS1_2_VERSION, true, "ECDHE-RSA-CHACHA20-POLY1305", "X25519"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.suite) + " over " + c.group);
    auto h = c.use_rsa ? shake(rsa_cert.get(), rsa.get(), c.version, c.suite, c.group, "localhost")
                       : shake(ec_cert.get(), ec.get(), c.version, c.suite, c.group, "localhost");
    EXPECT_TRUE(h.done);
    EXPECT_EQ(h.verify_result, X509_V_OK);
    EXPECT_EQ(h.version, c.version);
    EXPECT_EQ(h.cipher, c.suite);
    EXPECT_EQ(h.echoed, "ping");
  }

  // The same certificate asked for under another name is refused, in the clients' own words.
  auto other = shake(ec_cert.get(), ec.get(), TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", "X25519", "example.com");
  EXPECT_FALSE(other.done);
  EXPECT_EQ(other.verify_result, X509_V_ERR_HOSTNAME_MISMATCH);
  EXPECT_EQ(tls_trust::certificate_problem(other.verify_result, "example.com"),
            "certificate verify failed: the certificate is not for host example.com");
}

TEST(WindowsTls, CurlSpeaksHttpsThroughThatOpenSsl) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->features & CURL_VERSION_SSL);
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_TRUE(std::string_view(info->ssl_version).starts_with("OpenSSL/3.")) << info->ssl_version;
  bool http = false, https = false;
  for (const char* const* p = info->protocols; p && *p; ++p) {
    http = http || std::string_view(*p) == "http";
    https = https || std::string_view(*p) == "https";
  }
  EXPECT_TRUE(http && https);
}

}  // namespace
}  // namespace ostrel
