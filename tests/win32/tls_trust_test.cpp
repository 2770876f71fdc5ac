// The TLS clients' trust anchors on Windows come from the system's "ROOT" certificate store.
#include <gtest/gtest.h>

#include <memory>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/tls_trust.hpp"

namespace ostrel {
namespace {

TEST(WindowsTrust, TheSystemRootStoreFillsTheContext) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()))), 0);
  auto added = tls_trust::add_system_roots(ctx.get());
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()))), 0);
}

}  // namespace
}  // namespace ostrel
