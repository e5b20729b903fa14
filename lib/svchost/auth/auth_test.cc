/*
 * Checks the host credentials code through its public functions: a token is put on a request and
 * stored, object values and static maps are read back into credentials, and URLs are judged fit to
 * carry a token. Each test builds its own inputs, so the tests share no state and can run in any
 * order.
 */
#include "lib/svchost/auth/auth.h"

#include <gtest/gtest.h>

namespace zvk::auth {
namespace {

TEST(HostCredentialsToken, ReplacesAuthorizationAndStoresAsObject) {
  HostCredentialsToken tok("s3cr3t");
  retryhttp::HttpRequest req;
  // An earlier value is set first, so the single-element list expected below shows replacement
  // rather than appending.
  req.Header.Set("Authorization", "Basic old");
  tok.PrepareRequest(req);
  EXPECT_EQ(*req.Header.Values("Authorization"), std::vector<std::string>{"Bearer s3cr3t"});

  auto back = HostCredentialsFromObject(tok.ToStore());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Token(), "s3cr3t");
}

TEST(HostCredentialsFromObject, NeedsAKnownStringToken) {
  using namespace dynval;
  EXPECT_EQ(HostCredentialsFromObject(ObjectVal({{"token", StringVal("t")}}))->Token(), "t");
  // Each value breaks one condition: not an object, no "token" attribute, a number, a null string,
  // an unknown string, and a null object whose type does have the attribute.
  for (const Value& v :
       {Value(), StringVal("token"), EmptyObjectVal(), ObjectVal({{"token", NumberIntVal(1)}}),
        ObjectVal({{"token", NullVal(Type::String())}}),
        ObjectVal({{"token", UnknownVal(Type::String())}}),
        NullVal(Type::Object({{"token", Type::String()}}))}) {
    SCOPED_TRACE(v.GoString());
    EXPECT_EQ(HostCredentialsFromObject(v), nullptr);
  }
}

TEST(StaticCredentialsSource, AnswersTokensAndRefusesChanges) {
  StaticCredentials creds;
  creds[Hostname("a.example")] = std::map<std::string, std::any>{{"token", std::string("ta")}};
  // The int inside the std::any must lead to null credentials, not to a failed cast.
  creds[Hostname("b.example")] = std::map<std::string, std::any>{{"token", 42}};
  creds[Hostname("c.example")] = std::nullopt;
  auto src = StaticCredentialsSource(creds);
  EXPECT_EQ((*src->ForHost(Hostname("a.example")))->Token(), "ta");
  for (const char* h : {"b.example", "c.example", "d.example"}) {
    EXPECT_EQ(*src->ForHost(Hostname(h)), nullptr) << h;
  }
  EXPECT_EQ(*StaticCredentialsSource(std::nullopt)->ForHost(Hostname("a.example")), nullptr);
  EXPECT_EQ(src->StoreForHost(Hostname("a.example"), HostCredentialsToken("x")).error().Message(),
            "can't store new credentials in a static credentials source");
  EXPECT_EQ(src->ForgetForHost(Hostname("a.example")).error().Message(),
            "can't discard credentials from a static credentials source");
}

TEST(MayCarryToken, HttpsOrLoopbackHttpOnly) {
  struct Case {
    const char* url;
    bool want;
  };
  for (const Case& c :
       {Case{"https://app.example/x", true}, Case{"http://app.example/x", false},
        Case{"http://127.0.0.1:8080/", true}, Case{"http://127.8.0.1/", true},
        Case{"http://LocalHost:1/", true}, Case{"http://[::1]:80/", true},
        Case{"http://[::2]/", false}, Case{"http://10.0.0.1/", false},
        Case{"http://127.0.0.1.example/", false}, Case{"ftp://127.0.0.1/", false}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(MayCarryToken(*url::Parse(c.url)), c.want);
  }
}

}  // namespace
}  // namespace zvk::auth
