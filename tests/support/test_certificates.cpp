// A throw-away CA and a server certificate for the local TLS peers, made with OpenSSL at test time.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "tests/support/process.hpp"
#include "tests/support/ws_server.hpp"

namespace ostrel::testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key make_key() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key generation");
  return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               const TestCertificateOptions& options = {}) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  X509* c = cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // An expired one ended a day ago.
  X509_gmtime_adj(X509_getm_notBefore(c), options.expired ? -7 * 24 * 3600 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), options.expired ? -24 * 3600 : 7 * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c;
  add_ext(c, iss, NID_subject_key_identifier, "hash");
  if (ca) {
    add_ext(c, iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c, iss, NID_authority_key_identifier, "keyid:always");
    add_ext(c, iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(c, iss, NID_ext_key_usage, "serverAuth");
    add_ext(c, iss, NID_subject_alt_name, options.names.c_str());
  }
  check(X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "writing a PEM file");
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "PEM output");
}

}  // namespace

TestCertificates::TestCertificates(TestCertificateOptions options) {
  auto dir = run_folder() /
             ("ostrel-tls-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  std::filesystem::create_directories(dir);
  dir_ = dir.string();
  ca_file_ = (dir / "ca.pem").string();
  cert_file_ = (dir / "server.pem").string();
  key_file_ = (dir / "server.key").string();
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "ostrel test CA", 1, nullptr, nullptr, true);
  Key key = make_key();
  Cert cert = make_cert(key.get(), "127.0.0.1", 2, ca.get(), ca_key.get(), false, options);
  write_pem(ca_file_, ca.get(), nullptr);
  write_pem(cert_file_, cert.get(), nullptr);
  write_pem(key_file_, nullptr, key.get());
}

TestCertificates::~TestCertificates() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace ostrel::testing
