#include <gtest/gtest.h>

#include "core/url.hpp"

namespace ostrel::url {
namespace {

struct ParseCase {
  const char* input;
  const char* href;  // nullptr: the parse fails
  const char* host = "";
  HostKind kind = HostKind::Domain;
};

TEST(UrlParse, WritesBackAsABrowserWould) {
  const ParseCase cases[] = {
      // Scheme and domain in lower case, "/" as the empty path, default ports dropped.
      {"HTTP://Example.COM", "http://example.com/", "example.com"},
      {"https://example.com:443/a", "https://example.com/a", "example.com"},
      {"http://example.com:8080", "http://example.com:8080/", "example.com"},
      {"http://example.com:0008080/", "http://example.com:8080/", "example.com"},
      {"  http://example.com/ \t", "http://example.com/", "example.com"},
      {"ht\ntp://exa\tmple.com/", "http://example.com/", "example.com"},
      {"http:example.com/x", "http://example.com/x", "example.com"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b", "example.com"},
      {"http://example.com/a/./b/../c", "http://example.com/a/c", "example.com"},
      {"http://example.com/a/%2e%2E/c", "http://example.com/c", "example.com"},
      {"http://example.com/a b?c d#e f", "http://example.com/a%20b?c%20d#e%20f", "example.com"},
      {"http://example.com/q?'x'", "http://example.com/q?%27x%27", "example.com"},
      {"http://user:pa ss@example.com/", "http://user:pa%20ss@example.com/", "example.com"},
      {"http://a@b@example.com/", "http://a%40b@example.com/", "example.com"},
      {"http://example.com./", "http://example.com./", "example.com."},
      // Percent-encoded and international domains.
      {"http://%6C%6F%63%61%6C%68%6F%73%74/", "http://localhost/", "localhost"},
      {"http://EXAMPLE%2ecom/", "http://example.com/", "example.com"},
      {"http://bücher.example/", "http://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      // IPv4 in every number form.
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", HostKind::Ipv4},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1", HostKind::Ipv4},
      {"http://0177.0.0.1/", "http://127.0.0.1/", "127.0.0.1", HostKind::Ipv4},
      {"http://127.1/", "http://127.0.0.1/", "127.0.0.1", HostKind::Ipv4},
      {"http://10.0.1/", "http://10.0.0.1/", "10.0.0.1", HostKind::Ipv4},
      {"http://127.0.0.1./", "http://127.0.0.1/", "127.0.0.1", HostKind::Ipv4},
      {"http://0x/", "http://0.0.0.0/", "0.0.0.0", HostKind::Ipv4},
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1/", "127.0.0.1", HostKind::Ipv4},
      {"http://169.254.169.254:80/latest", "http://169.254.169.254/latest", "169.254.169.254", HostKind::Ipv4},
      {"http://256.0.0.1/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://1..2/", nullptr},
      {"http://4294967296/", nullptr},
      {"http://0x100000000/", nullptr},
      {"http://foo.09/", nullptr},
      {"http://foo.0x/", nullptr},
      // IPv6 in brackets, compressed as the standard writes it.
      {"http://[::1]:8080/", "http://[::1]:8080/", "[::1]", HostKind::Ipv6},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", "[::1]", HostKind::Ipv6},
      {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]", HostKind::Ipv6},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]", HostKind::Ipv6},
      {"http://[1:0::]/", "http://[1::]/", "[1::]", HostKind::Ipv6},
      {"http://[::1/", nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"http://[::127.0.0.01]/", nullptr},
      {"http://[1::2::3]/", nullptr},
      // Other refusals.
      {"example.com", nullptr},
      {"http://", nullptr},
      {"http://:80/", nullptr},
      {"http://exa mple.com/", nullptr},
      {"http://exa%20mple.com/", nullptr},
      {"http://example.com:65536/", nullptr},
      {"http://example.com:8a/", nullptr},
      {"http://user@/", nullptr},
      // Non-special schemes keep their form.
      {"ftp://Files.Example.com/x", "ftp://files.example.com/x", "files.example.com"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com", "", HostKind::None},
      {"about:blank", "about:blank", "", HostKind::None},
      {"foo://Host/p", "foo://Host/p", "Host", HostKind::Opaque},
      {"file:///etc/passwd", "file:///etc/passwd", "", HostKind::Empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = parse(c.input);
    if (!c.href) {
      EXPECT_FALSE(u) << u->serialize();
      continue;
    }
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->serialize(), c.href);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->host_kind, c.kind);
  }
}

TEST(UrlParse, NamesWhatIsWrong) {
  EXPECT_EQ(parse("example.com").error(), "relative URL without a base");
  EXPECT_EQ(parse("http://0x1.2.3.4.5/").error(), "invalid IPv4 address");
  EXPECT_EQ(parse("http://[::g]/").error(), "invalid IPv6 address");
  EXPECT_EQ(parse("http://example.com:99999/").error(), "invalid port number");
  EXPECT_EQ(parse("http:///").error(), "empty host");
}

TEST(UrlParse, ResolvesRelativeReferencesAgainstABase) {
  auto base = parse("http://example.com:8080/a/b/c?q#f");
  ASSERT_TRUE(base);
  const std::pair<const char*, const char*> cases[] = {
      {"d", "http://example.com:8080/a/b/d"},
      {"../d", "http://example.com:8080/a/d"},
      {"/x", "http://example.com:8080/x"},
      {"?z", "http://example.com:8080/a/b/c?z"},
      {"#g", "http://example.com:8080/a/b/c?q#g"},
      {"", "http://example.com:8080/a/b/c?q"},
      {"//other.example/p", "http://other.example/p"},
      {"\\\\127.1\\p", "http://127.0.0.1/p"},
      {"https://secure.example", "https://secure.example/"},
      {"http:elsewhere", "http://example.com:8080/a/b/elsewhere"},
      {"file:///etc/passwd", "file:///etc/passwd"},
  };
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    auto u = parse(ref, &*base);
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->serialize(), want);
  }
  EXPECT_EQ(base->port_or_default(), 8080);
  EXPECT_EQ(parse("https://x.example/")->port_or_default(), 443);
}

}  // namespace
}  // namespace ostrel::url
