/*
 * Tests the configuration checks, the subject-token sources and the token exchange, comparing
 * error messages literally where the text is fixed. Sources are run against temporary files,
 * scoped environment variables and a local HTTP server. The provider tests follow the order
 * callers need: New, SetAPI with the address and TLS settings of a fake platform, then Token. The
 * fake platform also records requests, which lets tests check what was sent or that nothing was.
 */
#include "lib/qrm/workload/workload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test/fakes/http_server.h"
#include "test/fakes/qrm_platform.h"
#include "test/fakes/scoped_env.h"

namespace zvk::qrm::workload {
namespace {

struct FakeAPI final : APIInfo {
  std::string address;
  std::optional<oauth2::TLSConfig> tls;
  std::string APIAddress() const override { return address; }
  std::optional<oauth2::TLSConfig> APITLSConfig() const override { return tls; }
};

// Address and certificate are taken from the same fake, so the provider's https request matches
// the server it reaches.
std::shared_ptr<const APIInfo> APIOf(const fakes::QRMPlatform& p) {
  auto api = std::make_shared<FakeAPI>();
  api->address = p.Address();
  api->tls = oauth2::TLSConfig{p.CertFile()};
  return api;
}

// A valid configuration that needs no outside source; the name has slashes because they must
// survive into the exchange path.
IdentityProviderConfig WithToken(std::string token) {
  IdentityProviderConfig c;
  c.ProviderResourceName = "projects/p/providers/w";
  c.Token = CredentialTokenSource{std::move(token)};
  return c;
}

// Goes through New rather than Validate, so it also shows that an invalid configuration yields no
// provider.
TEST(IdentityProviderConfig, Validation) {
  // Valid except for the missing source, so each case adds just what it is about.
  auto base = [] {
    IdentityProviderConfig c;
    c.ProviderResourceName = "r";
    return c;
  };
  struct Case {
    std::string name;
    IdentityProviderConfig cfg;
    std::string error;
  };
  std::vector<Case> cases;
  {
    Case c{"no name", base(), "workload identity provider resource name must be set"};
    c.cfg.ProviderResourceName.clear();
    c.cfg.Token = CredentialTokenSource{"t"};
    cases.push_back(c);
  }
  cases.push_back({"no source", base(), "a credential source must be configured"});
  {
    Case c{"two sources", base(), "only one credential source may be configured"};
    c.cfg.File = FileCredentialSource{"/p", {}};
    c.cfg.Token = CredentialTokenSource{"t"};
    cases.push_back(c);
  }
  {
    // Has two faults at once, an empty path and a second source, and pins that the source's own
    // error is reported before the count.
    Case c{"invalid file first", base(), "path must be set"};
    c.cfg.File = FileCredentialSource{"", {}};
    c.cfg.Token = CredentialTokenSource{"t"};
    cases.push_back(c);
  }
  {
    Case c{"format type", base(), "format type must either be \"value\" or \"json\""};
    c.cfg.Env = EnvironmentVariableCredentialSource{"V", {"xml", ""}};
    cases.push_back(c);
  }
  {
    // The type is left empty here, which must behave like "value" and refuse a pointer.
    Case c{"pointer with value", base(),
           "subject credential pointer must not be set with format type \"value\""};
    c.cfg.File = FileCredentialSource{"/p", {"", "/a"}};
    cases.push_back(c);
  }
  {
    Case c{"json without pointer", base(),
           "subject credential pointer must be set with format type \"json\""};
    c.cfg.File = FileCredentialSource{"/p", {"json", ""}};
    cases.push_back(c);
  }
  {
    Case c{"bad pointer", base(), "subject credential pointer is invalid: "};
    c.cfg.URL = URLCredentialSource{"https://x/", {}, {"json", "a"}};
    cases.push_back(c);
  }
  {
    Case c{"empty url", base(), "non-empty URL is required"};
    c.cfg.URL = URLCredentialSource{};
    cases.push_back(c);
  }
  {
    Case c{"empty env", base(), "environment variable must be specified"};
    c.cfg.Env = EnvironmentVariableCredentialSource{};
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = New(c.cfg);
    ASSERT_FALSE(r);
    // An expected text ending in ": " is matched as a prefix, since what follows is the JSON
    // library's own wording.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(CredentialFormat, JSONPointer) {
  CredentialFormat f{"json", "/a/b"};
  EXPECT_EQ(f.Apply(R"({"a":{"b":"tok"}})").value(), "tok");
  EXPECT_EQ(f.Apply(R"({"a":{"b":5}})").error().Message(),
            "credential must be a string; got number");
  auto missing = f.Apply(R"({"a":{}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing \"b\"");
  EXPECT_TRUE(f.Apply("[1]").error().Message().starts_with("failed to unmarshal json value: "));
  // The default format returns the text with its blanks; trimming belongs to the file source.
  EXPECT_EQ(CredentialFormat{}.Apply(" raw ").value(), " raw ");
}

TEST(SubjectTokenSources, FileEnvAndURL) {
  fakes::TempDir dir;
  std::string big(1 << 20, 'a');
  // Puts four bytes past the 1 MiB read limit; the expected token is the first 1048576 bytes, so
  // longer input is cut and not refused.
  big += "TAIL";
  struct Case {
    std::string content;
    Result<std::string> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"  tok\n", "tok"},
           {" \n\t", ""},
           {"", Fail("credential file is empty")},
           {big, std::string(1 << 20, 'a')},
       }) {
    FileCredentialSource s{dir.Write("t", c.content), {}};
    auto got = s.Token();
    // Fatal on a mismatch, because the branches below read the value or the error of both results
    // and need them to agree.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.want.error().Message());
    }
  }
  FileCredentialSource none{dir.path() + "/none", {}};
  EXPECT_EQ(none.Token().error().Message(),
            "failed to open credential file \"" + dir.path() + "/none\"");

  // Removes the variable for the test. The guards nest: the empty one ends with its block before
  // the last one sets " v ", and locals are destroyed in reverse order.
  fakes::ScopedEnv unset("ZVK_QRM_TEST_TOKEN", std::nullopt);
  EnvironmentVariableCredentialSource env{"ZVK_QRM_TEST_TOKEN", {}};
  EXPECT_EQ(env.Token().error().Message(), "environment variable not found");
  {
    fakes::ScopedEnv empty("ZVK_QRM_TEST_TOKEN", "");
    EXPECT_EQ(env.Token().error().Message(), "environment variable value is empty");
  }
  fakes::ScopedEnv set("ZVK_QRM_TEST_TOKEN", " v ");
  EXPECT_EQ(env.Token().value(), " v ");

  // Answers 403 without the expected header. The source spells it "x-key", and the lookup of
  // "X-Key" must still find it, as HTTP header names ignore case.
  fakes::HttpServer server([](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-Key") != "k") {
      res.status = 403;
      res.set_content("no", "text/plain");
      return;
    }
    res.set_content(R"({"t":"from-url"})", "application/json");
  });
  URLCredentialSource u{server.URL("/token"), {{"x-key", "k"}}, {"json", "/t"}};
  EXPECT_EQ(u.Token().value(), "from-url");
  // Without the header the server refuses, and its body "no" has to appear in the error.
  u.Headers.clear();
  EXPECT_EQ(u.Token().error().Message(), "subject token response failed with status code 403: no");
}

TEST(Provider, ExchangeAnswers) {
  auto platform = fakes::QRMPlatform::Start();
  ASSERT_TRUE(platform);
  auto p = New(WithToken("jwt"));
  ASSERT_TRUE(p);
  // SetAPI has not been called yet, so this must fail with an error rather than dereference a null
  // api_.
  EXPECT_EQ((*p)->Token().error().Message(), "API info must be set before Token() can be called");
  (*p)->SetAPI(APIOf(**platform));

  auto before = oauth2::Clock::now();
  auto t = (*p)->Token();
  ASSERT_TRUE(t) << t.error().Message();
  // The provider's clock reading falls somewhere between the two taken here, so the expiry is
  // bounded from both sides instead of compared exactly.
  EXPECT_GE(t->Expiry, before + std::chrono::seconds(3600));
  EXPECT_LE(t->Expiry, oauth2::Clock::now() + std::chrono::seconds(3600));
  EXPECT_TRUE(t->RefreshToken.empty());

  (*platform)->SetExchangeAnswer(401, "denied");
  EXPECT_EQ((*p)->Token().error().Message(), "exchange token status code 401: denied");
  (*platform)->SetExchangeAnswer(204, "");
  // 204 passes the status check, so the failure has to come from parsing the empty body.
  EXPECT_TRUE((*p)->Token().error().Message().starts_with(
      "failed to unmarshal response body from exchange token endpoint: "));
}

// A blank file trims to an empty token, which is not an error: the exchange is still made, with no
// jwt_token in it.
TEST(Provider, WhitespaceTokenSendsEmptyRequest) {
  auto platform = fakes::QRMPlatform::Start();
  ASSERT_TRUE(platform);
  fakes::TempDir dir;
  IdentityProviderConfig c;
  c.ProviderResourceName = "r";
  c.File = FileCredentialSource{dir.Write("t", "  \n"), {}};
  auto p = New(c);
  ASSERT_TRUE(p);
  (*p)->SetAPI(APIOf(**platform));
  ASSERT_TRUE((*p)->Token());
  auto reqs = (*platform)->Requests("/2019-12-10/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Body, "{}");
}

TEST(Provider, DotSegmentsAreRefusedBeforeAnyRequest) {
  auto platform = fakes::QRMPlatform::Start();
  ASSERT_TRUE(platform);
  // Covers a dot segment as the whole name, in the middle, and last with no slash after it.
  for (const char* name : {"..", "projects/../oauth2", "a/./b", "a/.."}) {
    SCOPED_TRACE(name);
    auto cfg = WithToken("jwt");
    cfg.ProviderResourceName = name;
    auto p = New(cfg);
    // New accepts these names; the refusal comes from Token.
    ASSERT_TRUE(p);
    (*p)->SetAPI(APIOf(**platform));
    auto t = (*p)->Token();
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().Message().find("must not contain \".\" or \"..\" segments"),
              std::string::npos);
  }
  // One platform serves all the names, so this single check covers every iteration.
  EXPECT_TRUE((*platform)->Requests().empty());
}

}  // namespace
}  // namespace zvk::qrm::workload
