/*
 * Checks how a Request becomes the HTTP request that is sent: headers, query, cookie and body
 * choice, refusal of control characters in header values, and rebuilding of a JSON body. The tests
 * start from one base request and change the fields they examine. The last test covers the size
 * limit on reading a body.
 */
#include "lib/cellarix/api/request.h"

#include <gtest/gtest.h>

namespace zvk::cellarix::api {
namespace {

Request Base() {
  Request r;
  r.Method = "PUT";
  r.URL = *url::Parse("https://user:pw@cellarix.test:8200/v1/kv/x");
  r.Host = "cellarix.test:8200";
  return r;
}

TEST(Request, ConversionSetsHeadersQueryAndBody) {
  Request r = Base();
  // The keys go in as b, then a, yet the query comes out as a=1&a=3&b=2: keys are sorted while the
  // values of one key keep their order.
  r.Params["b"] = {"2"};
  r.Params["a"] = {"1", "3"};
  // This token under a lower-case name must give way to ClientToken, leaving a single value.
  r.Headers.Add("x-cellarix-token", "from-headers");
  r.Headers.Add("x-custom", "one");
  r.ClientToken = "s.tok";
  r.WrapTTL = "5m";
  r.MFAHeaderVals = {"m1", "m2"};
  r.PolicyOverride = true;
  r.QRMCookie = Cookie{"qrm", "abc"};
  // Both body sources are set, so the final check proves that BodyBytes wins over Body.
  r.BodyBytes = "bytes";
  r.Body = std::make_shared<retryhttp::BytesReader>(std::string("reader"));

  auto h = r.ToHTTP();
  ASSERT_TRUE(h) << h.error().Message();
  const retryhttp::HttpRequest& req = **h;
  EXPECT_EQ(req.URL.RawQuery, "a=1&a=3&b=2");
  EXPECT_EQ(req.URL.Host, "cellarix.test:8200");
  EXPECT_TRUE(req.URL.User.has_value());
  EXPECT_EQ(req.Header.Get("Host"), "cellarix.test:8200");
  EXPECT_EQ(*req.Header.Values("X-Cellarix-Token"), std::vector<std::string>{"s.tok"});
  EXPECT_EQ(req.Header.Get("X-Custom"), "one");
  EXPECT_EQ(req.Header.Get("X-Cellarix-Wrap-TTL"), "5m");
  EXPECT_EQ(*req.Header.Values("X-Cellarix-MFA"), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(req.Header.Get("X-Cellarix-Policy-Override"), "true");
  EXPECT_EQ(req.Header.Get("Cookie"), "qrm=abc");
  EXPECT_EQ(*retryhttp::ReadAll(*req.Body), "bytes");
}

TEST(Request, LineBreaksInHeadersFailNamingOnlyTheHeader) {
  struct Case {
    void (*set)(Request&);
    std::string header;
  };
  // The wrap TTL case passes an explicit length of 3 so that the NUL after "5m" is part of the
  // string.
  for (const Case& c : std::initializer_list<Case>{
           {[](Request& r) { r.Headers.Set("X-Cellarix-Namespace", "a\nb"); },
            "X-Cellarix-Namespace"},
           {[](Request& r) { r.ClientToken = "t\r\nX: y"; }, "X-Cellarix-Token"},
           {[](Request& r) { r.WrapTTL = std::string("5m\0", 3); }, "X-Cellarix-Wrap-TTL"},
           {[](Request& r) {
              // The first value is good and the second bad, so checking just the first would let
              // this case through.
              r.MFAHeaderVals = {"ok", "bad\n"};
            },
            "X-Cellarix-MFA"},
           {[](Request& r) {
              r.QRMCookie = Cookie{"c", "v\r"};
            },
            "Cookie"},
       }) {
    Request r = Base();
    c.set(r);
    auto h = r.toRetryingRequest();
    ASSERT_FALSE(h) << c.header;
    EXPECT_EQ(h.error().Message(), "invalid value in header \"" + c.header + "\"");
  }
  EXPECT_FALSE(Cookie({"c", "v\r"}).Valid());
}

TEST(Request, JSONBodyIsEncodedAgainOnReset) {
  Request r = Base();
  ASSERT_TRUE(r.SetJSONBody(JSONObject{{"b", JSONInt(2)}, {"a", JSONString("x")}}));
  EXPECT_EQ(*r.BodyBytes, R"({"a":"x","b":2})");
  // Overwriting the bytes shows that the reset encodes from the value captured by SetJSONBody, not
  // from the current bytes.
  r.BodyBytes = "consumed";
  ASSERT_TRUE(r.ResetJSONBody());
  EXPECT_EQ(*r.BodyBytes, R"({"a":"x","b":2})");
}

TEST(ReadAllLimited, RefusesBodiesBeyondTheLimit) {
  retryhttp::BytesReader small(std::string("abc"));
  // A body of exactly the limit, 3 bytes, is still accepted.
  EXPECT_EQ(*ReadAllLimited(small, 3), "abc");
  retryhttp::BytesReader large(std::string("abcdef"));
  EXPECT_EQ(ReadAllLimited(large, 3).error().Message(), "response body larger than 3 bytes");
}

}  // namespace
}  // namespace zvk::cellarix::api
