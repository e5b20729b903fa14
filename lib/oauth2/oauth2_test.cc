/*
 * Checks token reuse and the bearer transport without a real token server. Counting stands in for
 * the token source and numbers its tokens, so a token's text tells which fetch produced it. The
 * transport test sends requests to a local HTTP server that records the header and counts the
 * hits.
 */
#include "lib/oauth2/oauth2.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/retryhttp/client.h"
#include "test/fakes/http_server.h"

namespace zvk::oauth2 {
namespace {

struct Counting final : TokenSource {
  int calls = 0;
  std::chrono::seconds lifetime{3600};
  bool fail = false;
  Result<oauth2::Token> Token() override {
    ++calls;
    if (fail) return Fail("no token");
    return oauth2::Token{fmt::format("t{}", calls), "", "", Clock::now() + lifetime};
  }
};

TEST(ReuseTokenSource, ReusesUntilShortlyBeforeExpiry) {
  auto under = std::make_shared<Counting>();
  auto reuse = ReuseTokenSource(under);
  EXPECT_EQ(reuse->Token()->AccessToken, "t1");
  EXPECT_EQ(reuse->Token()->AccessToken, "t1");
  // The new wrapper starts with no token of its own, so its first call fetches t2. Five seconds of
  // life already count as expired, so the second call fetches t3.
  under->lifetime = std::chrono::seconds(5);  // inside the 10 s margin
  auto short_lived = ReuseTokenSource(under);
  EXPECT_EQ(short_lived->Token()->AccessToken, "t2");
  EXPECT_EQ(short_lived->Token()->AccessToken, "t3");
}

TEST(BearerTransport, AddsTokenOrFailsBeforeSending) {
  std::string seen;
  int hits = 0;
  fakes::HttpServer server([&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    seen = req.get_header_value("Authorization");
    res.set_content("ok", "text/plain");
  });
  auto under = std::make_shared<Counting>();
  auto client = std::make_shared<retryhttp::HTTPClient>(
      std::make_shared<BearerTransport>(under, retryhttp::DefaultPooledTransport()));
  auto req = retryhttp::NewHttpRequest(Background(), "GET", server.URL("/x"));
  ASSERT_TRUE(req);
  auto resp = client->Do(*req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(seen, "Bearer t1");
  EXPECT_FALSE((*req)->Header.Has("Authorization"));  // the caller's request is left unchanged

  under->fail = true;
  auto req2 = retryhttp::NewHttpRequest(Background(), "GET", server.URL("/x"));
  auto resp2 = client->Do(*req2);
  ASSERT_FALSE(resp2);
  EXPECT_NE(resp2.error().Message().find("no token"), std::string::npos);
  // Still the one hit from the first request: the token failure stopped the second before it
  // reached the server.
  EXPECT_EQ(hits, 1);
}

}  // namespace
}  // namespace zvk::oauth2
