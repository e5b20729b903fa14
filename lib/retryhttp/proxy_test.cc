/*
 * Checks which proxy a URL is given, by scheme, by exclusion list and by environment variable. The
 * cases fill a ProxyConfig by hand or from the environment and pass URLs through Pick, which
 * flattens the three possible outcomes into one string to compare. Nothing is sent over a network.
 */
#include <gtest/gtest.h>

#include "lib/retryhttp/http.h"

namespace zvk::retryhttp {
namespace {

// Gives the proxy's URL, "direct" when there is none, or "error: " with the message. A raw URL
// that does not parse fails the test.
std::string Pick(const ProxyConfig& c, std::string_view raw) {
  auto u = url::Parse(raw);
  EXPECT_TRUE(u.has_value());
  auto p = c.ProxyFor(*u);
  if (!p) return "error: " + p.error().Message();
  return p->has_value() ? (*p)->String() : "direct";
}

TEST(ProxyConfig, ChoosesByScheme) {
  ProxyConfig c;
  c.HTTPProxy = "http-proxy:3128";
  c.HTTPSProxy = "https://user:pw@sec:443";
  EXPECT_EQ(Pick(c, "http://example.com/x"), "http://http-proxy:3128");
  EXPECT_EQ(Pick(c, "https://example.com/x"), "https://user:pw@sec:443");
  // Only the http lookup may fail from here on; the https one must answer as before.
  c.CGI = true;
  EXPECT_EQ(Pick(c, "http://example.com/x"),
            "error: refusing to use HTTP_PROXY value in CGI environment");
  EXPECT_EQ(Pick(c, "https://example.com/x"), "https://user:pw@sec:443");
}

TEST(ProxyConfig, LoopbackAndNoProxyGoDirect) {
  ProxyConfig c;
  c.HTTPProxy = "http://p:1";
  c.HTTPSProxy = "http://p:1";
  // The uneven spaces and capitals are deliberate input: entries are trimmed and lower-cased
  // before matching.
  c.NoProxy =
      " Example.ORG, .sub.net,*.star.io, exact.com:8080, 10.1.0.0/16, "
      "192.168.1.7, [2001:db8::1]:443, fd00::/8";
  struct Case {
    std::string_view url, want;
  };
  for (const Case& c2 : std::initializer_list<Case>{
           {"http://localhost:8080/", "direct"},
           {"http://127.0.0.2/", "direct"},
           {"http://[::1]:9/", "direct"},
           {"http://example.org/", "direct"},
           {"http://www.example.org/", "direct"},
           {"http://notexample.org/", "http://p:1"},
           {"http://sub.net/", "http://p:1"},
           {"http://a.sub.net/", "direct"},
           {"http://a.star.io/", "direct"},
           {"http://star.io/", "http://p:1"},
           {"http://exact.com:8080/", "direct"},
           {"http://exact.com/", "http://p:1"},
           {"http://10.1.200.3/", "direct"},
           {"http://10.2.0.1/", "http://p:1"},
           {"http://192.168.1.7:99/", "direct"},
           {"https://[2001:db8::1]/", "direct"},
           {"http://[2001:db8::1]/", "http://p:1"},
           {"http://[fd00::5]/", "direct"},
           {"http://vm/", "http://p:1"},
       }) {
    SCOPED_TRACE(c2.url);
    EXPECT_EQ(Pick(c, c2.url), c2.want);
  }
  c.NoProxy = "*";
  EXPECT_EQ(Pick(c, "http://anything/"), "direct");
}

TEST(ProxyConfig, ReadsUpperCaseFirst) {
  setenv("HTTP_PROXY", "http://upper:1", 1);
  setenv("http_proxy", "http://lower:1", 1);
  // Set in lower case only, with the upper-case name removed below, so the fallback is what
  // supplies it.
  setenv("https_proxy", "lower-only:2", 1);
  setenv("no_proxy", "skip.me", 1);
  unsetenv("HTTPS_PROXY");
  unsetenv("NO_PROXY");
  unsetenv("REQUEST_METHOD");
  const ProxyConfig c = ProxyConfig::FromEnvironment();
  EXPECT_EQ(c.HTTPProxy, "http://upper:1");
  EXPECT_EQ(Pick(c, "https://x/"), "http://lower-only:2");
  EXPECT_EQ(Pick(c, "http://skip.me/"), "direct");
  // The environment belongs to the whole process, so the variables are removed lest later tests
  // see them.
  for (const char* k : {"HTTP_PROXY", "http_proxy", "https_proxy", "no_proxy"}) unsetenv(k);
}

}  // namespace
}  // namespace zvk::retryhttp
