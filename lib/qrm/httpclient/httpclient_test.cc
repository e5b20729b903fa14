/*
 * Runs New and Canonicalize against a fake platform and judges them by the requests the fake
 * recorded. Each test starts its own platform, builds a configuration that points at it, wraps
 * that in a Config, and sends GETs through the client of the runtime that New returns. The
 * requests are then read back by path prefix, so tests use distinct prefixes to keep groups of
 * requests apart. The last test mostly works without the fake and checks what is built from a host
 * path, a transport or the environment.
 */
#include "lib/qrm/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include "lib/retryhttp/client.h"
#include "test/fakes/qrm_platform.h"
#include "test/fakes/qrm_test_env.h"

namespace zvk::qrm::httpclient {
namespace {

using fakes::ScopedEnv;

const std::string kResource = "projects/p1/workload-identity-providers/w1";

class HTTPClientTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so tests can use platform_ without
  // checking it.
  void SetUp() override {
    auto p = fakes::QRMPlatform::Start();
    ASSERT_TRUE(p) << p.error().Message();
    platform_ = std::move(*p);
  }

  // A configuration as the run builds it, with the fake as API host.
  std::shared_ptr<config::QRMConfig> RunConfig(std::vector<config::Option> more = {}) {
    std::vector<config::Option> opts{
        config::WithCredentialFilePath(env_.WriteRunCredentialFile(kResource, "jwt-1")),
        config::WithAPI(platform_->Address(), config::TLSConfig{platform_->CertFile()})};
    // The caller's options go after the two defaults, so the credential file and the API address
    // are already in the list before them.
    for (auto& o : more) opts.push_back(std::move(o));
    auto cfg = config::NewQRMConfig(opts);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method has a
    // result; a failure therefore yields null.
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return cfg ? *cfg : nullptr;
  }

  // GET of `path` on the API host through the runtime's client.
  Result<retryhttp::ResponsePtr> Get(openapi::Runtime& rt, const std::string& path) {
    // The scheme is fixed to https here and does not follow rt.Schemes, so this helper only suits
    // a runtime whose host speaks TLS.
    auto req = retryhttp::NewHttpRequest(Background(), "GET", "https://" + rt.Host + path);
    if (!req) return Fail(req.error());
    return rt.Client->Do(*req);
  }

  // With a null `qrm` the Config has no embedded configuration, which leaves Canonicalize to build
  // one from the other fields.
  static Config Of(std::shared_ptr<config::QRMConfig> qrm, std::string channel = "",
                   std::string host_path = "",
                   std::shared_ptr<retryhttp::HTTPClient> client = nullptr) {
    Config c;
    c.QRMConfig = std::move(qrm);
    c.SourceChannel = std::move(channel);
    c.HostPath = std::move(host_path);
    c.Client = std::move(client);
    return c;
  }

  // Declared before platform_, so it is set up first and destroyed last, after the platform has
  // gone.
  fakes::QRMTestEnv env_;
  std::unique_ptr<fakes::QRMPlatform> platform_;
};

TEST_F(HTTPClientTest, BearerTokenAndSourceChannelOnEveryRequest) {
  for (std::string channel : {"zvk-agent", ""}) {
    SCOPED_TRACE(channel);
    auto rt = New(Of(RunConfig(), channel));
    ASSERT_TRUE(rt) << rt.error().Message();
    EXPECT_EQ((*rt)->Schemes, std::vector<std::string>{"https"});
    EXPECT_EQ((*rt)->Host, platform_->Address());
    // Both rounds share one platform, so each gets its own directory, "/probe/zvk-agent/" or
    // "/probe/none/"; otherwise the second round would count four requests, not two.
    const std::string dir = "/probe/" + (channel.empty() ? "none" : channel) + "/";
    ASSERT_TRUE(Get(**rt, dir + "a"));
    ASSERT_TRUE(Get(**rt, dir + "b"));
    auto reqs = platform_->Requests(dir);
    ASSERT_EQ(reqs.size(), 2u);
    // Both requests are compared with the newest token, so a different token fetched for the
    // second request would make the first comparison fail.
    const std::string token = platform_->IssuedAccessTokens().back();
    for (const auto& r : reqs) {
      EXPECT_EQ(r.Headers.find("Authorization")->second, "Bearer " + token);
      auto sc = r.Headers.find("X-QRM-Source-Channel");
      if (channel.empty()) {
        EXPECT_EQ(sc, r.Headers.end());
      } else {
        ASSERT_NE(sc, r.Headers.end());
        EXPECT_EQ(sc->second, "zvk-agent qrm-sdk/0.23.0");
      }
    }
  }
}

TEST_F(HTTPClientTest, TokenFailureSendsNothing) {
  platform_->SetExchangeAnswer(401, "denied");
  auto rt = New(Of(RunConfig(), "zvk-agent"));
  // New succeeds although the exchange will be refused: the token failure shows up only when a
  // request is sent.
  ASSERT_TRUE(rt);
  auto resp = Get(**rt, "/probe/x");
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Message().find("exchange token status code 401: denied"),
            std::string::npos)
      << resp.error().Message();
  EXPECT_TRUE(platform_->Requests("/probe/").empty());
}

TEST_F(HTTPClientTest, RedirectToAnotherHostGoesWithoutToken) {
  auto rt = New(Of(RunConfig(), "zvk-agent"));
  ASSERT_TRUE(rt);
  platform_->SetOpenRedirect("https://" + platform_->OtherAddress() + "/2023-11-28/elsewhere:open");
  auto resp = Get(**rt, "/2023-11-28/x:open");
  ASSERT_TRUE(resp) << resp.error().Message();
  // The redirect's target answers 401, which is still a response and not an error, so Get
  // succeeds.
  EXPECT_EQ((*resp)->StatusCode, 401);
  auto reqs = platform_->Requests("/2023-11-28/");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Headers.count("Authorization"), 1u);
  EXPECT_EQ(reqs[1].Target, "/2023-11-28/elsewhere:open");
  EXPECT_NE(std::to_string(reqs[1].Port), platform_->Address().substr(10));
  EXPECT_EQ(platform_->OtherAddress(), "127.0.0.1:" + std::to_string(reqs[1].Port));
  EXPECT_EQ(reqs[1].Headers.count("Authorization"), 0u);

  // A redirect that stays on the API host keeps the token.
  platform_->SetOpenRedirect("https://" + platform_->Address() + "/probe/same");
  ASSERT_TRUE(Get(**rt, "/2023-11-28/y:open"));
  reqs = platform_->Requests("/probe/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Headers.count("Authorization"), 1u);
}

TEST_F(HTTPClientTest, ProfileFillsFirstEmptyOrganizationAndProject) {
  auto rt = New(Of(RunConfig({config::WithProfile({"org 1", "proj-2"})})));
  ASSERT_TRUE(rt);
  // The path holds two empty organisation and project pairs; only the first is filled, and the
  // space in "org 1" is escaped as %20.
  ASSERT_TRUE(Get(**rt, "/probe/organizations//projects//x/organizations//projects//y"));
  auto reqs = platform_->Requests("/probe/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target,
            "/probe/organizations/org%201/projects/proj-2/x/organizations//projects//y");
}

TEST_F(HTTPClientTest, CanonicalizeBuildsTheConfiguration) {
  struct Case {
    std::string host_path, address;
  };
  // Only an https prefix is removed, in either case; an http prefix stays part of the address, and
  // a bare host is unchanged.
  for (const Case& c : std::vector<Case>{{"HTTPS://api.example:8443", "api.example:8443"},
                                         {"http://api.example", "http://api.example"},
                                         {"api.example", "api.example"}}) {
    SCOPED_TRACE(c.host_path);
    // A client whose standard transport has no TLS settings of its own: default TLS, https.
    Config cfg = Of(nullptr, "", c.host_path,
                    std::make_shared<retryhttp::HTTPClient>(retryhttp::DefaultPooledTransport()));
    ASSERT_TRUE(Canonicalize(cfg));
    EXPECT_EQ(cfg.APIAddress(), c.address);
    // Canonicalize also rewrites HostPath itself, not just the configuration it builds.
    EXPECT_EQ(cfg.HostPath, c.address);
    auto rt = New(cfg);
    ASSERT_TRUE(rt);
    EXPECT_EQ((*rt)->Schemes, std::vector<std::string>{"https"});
  }

  // A transport with its own trust roots passes them on.
  auto t = retryhttp::DefaultPooledTransport();
  t->CAFile = "/ca.pem";
  Config with_ca = Of(nullptr, "", "h", std::make_shared<retryhttp::HTTPClient>(t));
  ASSERT_TRUE(Canonicalize(with_ca));
  ASSERT_TRUE(with_ca.APITLSConfig());
  EXPECT_EQ(with_ca.APITLSConfig()->CAFile, "/ca.pem");

  // TLS disabled through the environment: plain http.
  ScopedEnv tls("QRM_API_TLS", "disabled");
  // No host, client or configuration is given, so the http scheme can only result from the
  // environment.
  auto rt = New(Of(nullptr));
  ASSERT_TRUE(rt) << rt.error().Message();
  EXPECT_EQ((*rt)->Schemes, std::vector<std::string>{"http"});

  ScopedEnv geo("QRM_GEOGRAPHY", "ap");
  auto bad = New(Of(nullptr));
  ASSERT_FALSE(bad);
  // The whole text is compared, so rewording the message at any level of wrapping breaks this
  // test.
  EXPECT_EQ(bad.error().Message(),
            "invalid config: failed to construct QRM config: failed to apply configuration "
            "option: failed to set geography from environment variable (QRM_GEOGRAPHY): qrm "
            "geography ap invalid. Supported: [eu us]");
}

}  // namespace
}  // namespace zvk::qrm::httpclient
