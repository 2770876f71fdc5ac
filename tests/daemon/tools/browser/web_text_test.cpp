#include <gtest/gtest.h>

#include <fmt/format.h>

#include "daemon/tools/browser/web.hpp"

namespace ostrel::actuator::web {
namespace {

TEST(WebCheckHost, AcceptsOrRefusesWithTheGuardsTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"  https://Example.com  ", "https://example.com/"},
      {"http://example.com:8080/a?b#c", "http://example.com:8080/a?b#c"},
      {"http://[2001:db8::1]/", "http://[2001:db8::1]/"},  // documentation range is not in the table
      {"http://localhost.example.com/", "http://localhost.example.com/"},
      {"http://localhostx/", "http://localhostx/"},
      {"http://100.128.0.1/", "http://100.128.0.1/"},
      {"http://192.0.0.1/", "http://192.0.0.1/"},
      {"", "URL is empty"},
      {" \t ", "URL is empty"},
      {"example.com", "invalid URL: relative URL without a base"},
      {"http://256.1.1.1/", "invalid URL: invalid IPv4 address"},
      {"ftp://example.com/file", "scheme ftp not allowed (http/https only)"},
      {"file:///etc/passwd", "scheme file not allowed (http/https only)"},
      {"javascript:alert(1)", "scheme javascript not allowed (http/https only)"},
      {"http://0x7f.1/", "blocked private IP literal: 127.0.0.1"},
      {"http://2130706433/", "blocked private IP literal: 127.0.0.1"},
      {"http://0177.0.0.1/", "blocked private IP literal: 127.0.0.1"},
      {"http://%31%30.0.0.5/", "blocked private IP literal: 10.0.0.5"},
      {"http://169.254.169.254/latest/meta-data", "blocked private IP literal: 169.254.169.254"},
      {"http://[::1]:8080/", "blocked private IP literal: ::1"},
      {"http://[::]/", "blocked private IP literal: ::"},
      {"http://[::ffff:127.0.0.1]/", "blocked private IP literal: ::ffff:127.0.0.1"},
      {"http://[::ffff:7f00:1]/", "blocked private IP literal: ::ffff:127.0.0.1"},
      {"http://[::ffff:a9fe:a9fe]/", "blocked private IP literal: ::ffff:169.254.169.254"},
      {"http://[::10.0.0.1]/", "blocked private IP literal: ::10.0.0.1"},
      {"http://[fd00::1]/", "blocked private IP literal: fd00::1"},
      {"http://LOCALHOST:3000/", "blocked hostname: localhost"},
      {"http://metadata/computeMetadata/v1/", "blocked hostname: metadata"},
      {"http://Metadata.Google.Internal/", "blocked hostname: metadata.google.internal"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    auto r = check_host(input);
    EXPECT_EQ(r ? r->serialize() : r.error(), want);
  }
}

TEST(WebIsPrivateIp, BlocksExactlyTheTableAndEmbeddedIpv4) {
  const std::pair<const char*, bool> cases[] = {
      {"0.0.0.0", true},           {"0.0.0.1", false},          {"10.0.0.0", true},
      {"10.255.255.255", true},    {"11.0.0.1", false},         {"100.64.0.1", true},
      {"100.127.255.255", true},   {"100.128.0.1", false},      {"100.63.255.255", false},
      {"127.0.0.1", true},         {"127.255.0.2", true},       {"169.254.169.254", true},
      {"169.253.0.1", false},      {"172.16.0.1", true},        {"172.31.255.255", true},
      {"172.32.0.1", false},       {"192.0.2.1", true},         {"192.0.0.1", false},
      {"192.168.1.1", true},       {"198.51.100.7", true},      {"198.18.0.1", false},
      {"203.0.113.9", true},       {"224.0.0.1", true},         {"239.255.255.255", true},
      {"240.0.0.1", false},        {"255.255.255.255", true},   {"255.255.255.254", false},
      {"8.8.8.8", false},          {"::", true},                {"::1", true},
      {"::2", false},              {"fc00::1", true},           {"fdff::1", true},
      {"fe80::1", true},           {"febf::1", true},           {"fec0::1", false},
      {"ff02::1", true},           {"2001:db8::1", false},      {"2606:4700::1111", false},
      {"::ffff:127.0.0.1", true},  {"::ffff:10.1.2.3", true},   {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", true},       {"::169.254.169.254", true}, {"::8.8.8.8", false},
      {"64:ff9b::7f00:1", false},
  };
  for (const auto& [text, blocked] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_private_ip(boost::asio::ip::make_address(text)), blocked);
  }
}

TEST(WebNormalizeUrl, CompletesWhatCanBeAnAddressOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.com", "https://example.com"},
      {"  news.example.org/today ", "https://news.example.org/today"},
      {"example.com:8080/path", "https://example.com:8080/path"},
      {"http://example.com", "http://example.com"},
      {"https://example.com/a b", "https://example.com/a b"},
      {"localhost:3000", nullptr},
      {"mailto:someone@example.com", nullptr},
      {"about:blank", nullptr},
      {"http://", nullptr},
      {"https:///path", nullptr},
      {"example .com", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"HTTPS://example.com", nullptr},
      {"weather", nullptr},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    auto r = normalize_url(input);
    if (want) {
      EXPECT_EQ(r, std::optional<std::string>(want));
    } else {
      EXPECT_EQ(r, std::nullopt);
    }
  }
}

TEST(WebPageText, ReducesHtmlToItsText) {
  const std::pair<const char*, const char*> cases[] = {
      {"<p>one</p><p>two</p>", "onetwo"},
      {"<p>one</p> <p>two</p>", "one two"},
      {"a<script>var x = '<p>';</script>b<SCRIPT src=x>c", "ab"},
      {"a<style>p{}</style>b<noscript>n</noscript>c<svg><text>s</text></svg>d", "abcd"},
      {"a<scripted>x</scripted>b", "a"},  // a prefix match removes to the end when unclosed
      {"a<styles>x</style>b", "ab"},
      {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
      {"&amp;lt;", "<"},
      {"x &nbsp; &quot;q&quot; &#39;s&apos; &#169; &copy;", "x \"q\" 's' &#169; &copy;"},
      {"a > b", "a b"},
      {"  line\r\n\t one\xC2\xA0\xE2\x80\x83two  ", "line one two"},
      {"text<p unclosed", "text"},
      {"", ""},
  };
  for (const auto& [html, want] : cases) {
    SCOPED_TRACE(html);
    EXPECT_EQ(html_to_text(html), want);
  }
}

TEST(WebPageText, TakesTheFirstTitle) {
  const std::pair<std::string, std::string> cases[] = {
      {"<html><TITLE lang=\"en\">  A &amp; B  </TITLE>", "A & B"},
      {"<title>First</title><title>Second</title>", "First"},
      {"<title>No end", ""},
      {"<p>no title</p>", ""},
      {"<title>with <b>tags</b>\n inside</title>", "with <b>tags</b>\n inside"},
      {"<title>" + std::string(250, 'a') + "</title>", std::string(200, 'a')},
      // 200 characters, not bytes.
      {"<title>" + std::string(120, 'a') + [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\xC3\xA9";
         return s;
       }() + "</title>",
       std::string(120, 'a') + [] {
         std::string s;
         for (int i = 0; i < 80; ++i) s += "\xC3\xA9";
         return s;
       }()},
  };
  for (const auto& [html, want] : cases) {
    SCOPED_TRACE(html.substr(0, 60));
    EXPECT_EQ(extract_title(html), want);
  }
}

TEST(WebPageText, DecodesBodiesLossilyUpToTheCap) {
  EXPECT_EQ(body_text("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(body_text("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(body_text("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(body_text("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate is not UTF-8
  // A character cut by the cap becomes one replacement character.
  EXPECT_EQ(body_text("ab\xC3\xA9", 3), "ab\xEF\xBF\xBD");
  EXPECT_EQ(body_text("abcdef", 4), "abcd");
}

std::string result_anchor(std::string_view href, std::string_view title) {
  return fmt::format("<div class=\"result\"><h2><a rel=\"nofollow\" class=\"result__a\" href=\"{}\">{}</a></h2></div>\n",
                     href, title);
}

TEST(WebSearchResults, ExtractsTargetsAndSkipsAdsAndTheEngine) {
  std::string page = "<html><body>";
  page += result_anchor("//duckduckgo.com/l/?uddg=https%3A%2F%2Fone.example%2Fa%2Bb+c&amp;rut=x", "<b>One</b> &amp; more");
  page += result_anchor("//duckduckgo.com/l/?kh=1", "no uddg");
  page += result_anchor("https://two.example/direct", "direct link");
  page += result_anchor("https://duckduckgo.com/l/?uddg=https%3A%2F%2Fduckduckgo.com%2Fy.js%3Fad%3D1", "ad");
  page += result_anchor("//duckduckgo.com/l/?uddg=https%3A%2F%2FDuckDuckGo.com%2Fabout", "engine");
  page += result_anchor("/relative?uddg=https%3A%2F%2Fthree.example", "relative");
  page += result_anchor("http://x/?uddg=https://four.example/%zz%4", "  four  ");
  page += result_anchor("//x/?uddg=https%3A%2F%2Ffive.example%2F%E2%82%AC%FF", "five");
  page += "<a class=\"result__a\">no href</a>";
  page += "</body></html>";
  const auto results = extract_results(page);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].url, "https://one.example/a+b c");
  EXPECT_EQ(results[0].title, "One & more");
  EXPECT_EQ(results[1].url, "https://four.example/%zz%4");
  EXPECT_EQ(results[1].title, "four");
  EXPECT_EQ(results[2].url, "https://five.example/\xE2\x82\xAC\xEF\xBF\xBD");
}

TEST(WebSearchResults, EdgeOfThePage) {
  EXPECT_TRUE(extract_results("").empty());
  EXPECT_TRUE(extract_results("class=\"result__a\"").empty());
  // The anchor before the attribute must hold the href within 200 bytes after the attribute.
  std::string far = "<a class=\"result__a\"" + std::string(300, ' ') + "href=\"//x/?uddg=https%3A%2F%2Fa.example\">t</a>";
  EXPECT_TRUE(extract_results(far).empty());
  // An unclosed anchor ends nothing; the next one is still read.
  std::string two = "<a class=\"result__a\" href=\"//x/?uddg=https%3A%2F%2Fa.example\">t" +
                    result_anchor("//x/?uddg=https%3A%2F%2Fb.example", "b");
  auto r = extract_results(two);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].url, "https://a.example");  // the first ">" after the attribute opens it, the next "</a>" ends it
  std::string long_title = result_anchor("//x/?uddg=https%3A%2F%2Fa.example", std::string(300, 'x'));
  EXPECT_EQ(extract_results(long_title).at(0).title, std::string(200, 'x'));
}

}  // namespace
}  // namespace ostrel::actuator::web
