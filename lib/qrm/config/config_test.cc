/*
 * Tests the configuration through its public entry point: options or environment variables go in,
 * and endpoints, exact error texts, tokens and the cache file are checked on the way out. The
 * fixture supplies a temporary home directory, in which the default credential file and the token
 * cache are found. The two token tests run against a fake platform over TLS and count its
 * requests, which shows when a token was fetched and when it was reused.
 */
#include "lib/qrm/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "buildsettings/buildsettings.h"
#include "test/fakes/qrm_platform.h"
#include "test/fakes/qrm_test_env.h"
#include "test/fakes/scoped_env.h"

namespace zvk::qrm::config {
namespace {

using fakes::ScopedEnv;
using fakes::TempDir;

// The home directory belongs to the environment helper, so tests write files through home_ and the
// code under test finds them by its normal paths.
class ConfigTest : public ::testing::Test {
 protected:
  std::string WriteRunCredentialFile(const std::string& resource, const std::string& jwt) {
    return env_.WriteRunCredentialFile(resource, jwt);
  }

  // Has to match the path the token cache chooses for this home directory, or the service
  // principal test reads the wrong file.
  std::string CacheFile() const { return home_.path() + "/.config/qrm/creds-cache.json"; }

  fakes::QRMTestEnv env_;
  // A reference into env_, which must therefore be declared first: members are initialized in
  // declaration order.
  const TempDir& home_ = env_.home();
};

// Two Token() calls must cost one exchange request. Equal access tokens alone would not prove
// that, so the request count is checked as well.
TEST_F(ConfigTest, WorkloadCredentialFileExchangesOnceOverTLS) {
  auto platform = fakes::QRMPlatform::Start();
  ASSERT_TRUE(platform) << platform.error().Message();
  const std::string resource = "projects/p1/workload-identity-providers/w1";
  // The token file ends in a newline on purpose; the request body checked below must carry "jwt-1"
  // without it. The platform's certificate file is given as the CA file so that its TLS
  // certificate is accepted.
  auto cfg = NewQRMConfig({WithCredentialFilePath(WriteRunCredentialFile(resource, "jwt-1\n")),
                           WithAPI((*platform)->Address(), TLSConfig{(*platform)->CertFile()})});
  ASSERT_TRUE(cfg) << cfg.error().Message();

  auto t1 = (*cfg)->Token();
  ASSERT_TRUE(t1) << t1.error().Message();
  auto t2 = (*cfg)->Token();
  ASSERT_TRUE(t2) << t2.error().Message();
  EXPECT_EQ(t1->AccessToken, "at-1");
  EXPECT_EQ(t2->AccessToken, "at-1");
  EXPECT_EQ(t1->Type(), "Bearer");

  auto reqs = (*platform)->Requests("/2019-12-10/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Path, "/2019-12-10/" + resource + "/exchange-token");
  EXPECT_EQ(nlohmann::json::parse(reqs[0].Body), nlohmann::json({{"jwt_token", "jwt-1"}}));
  EXPECT_EQ(reqs[0].Headers.find("Content-Type")->second, "application/json");
  // Workload tokens must stay off the disk: not even the directory of the cache file may have been
  // created.
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/.config"));
}

// With no options and no credential file the build falls through to the browser login and must
// succeed without a token being requested.
TEST_F(ConfigTest, BuildsWithoutNetworkAndDefaultsToUS) {
  auto cfg = NewQRMConfig({});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ((*cfg)->APIAddress(), std::string(buildsettings::kQRMUSAPIHost) + ":443");
  EXPECT_EQ((*cfg)->TethronAddress(), std::string(buildsettings::kQRMUSTethronHost) + ":7224");
  EXPECT_TRUE((*cfg)->APITLSConfig().has_value());
  EXPECT_EQ((*cfg)->PortalURL().String(), buildsettings::kQRMUSPortalURL);

  // The EU API address is expected without an added port, unlike the US one, while the Tethron
  // port is the same for both.
  auto eu = NewQRMConfig({WithGeography("eu")});
  ASSERT_TRUE(eu) << eu.error().Message();
  EXPECT_EQ((*eu)->APIAddress(), buildsettings::kQRMEUAPIHost);
  EXPECT_EQ((*eu)->TethronAddress(), std::string(buildsettings::kQRMEUTethronHost) + ":7224");
}

// Each case hands over one option that breaks the build, and the prefix shows the stage. Options
// that fail themselves give "failed to apply configuration option", while those that store a bad
// value give "the configuration is not valid" from the later check.
TEST_F(ConfigTest, ErrorsCarryTheirWrapping) {
  TempDir dir;
  std::string other_scheme = dir.Write("other.json", R"({"scheme":"other"})");
  // The workload block matches the scheme, so it is the additional oauth block that makes this
  // record invalid.
  std::string both = dir.Write(
      "both.json",
      R"({"scheme":"workload","workload":{"provider_resource_name":"r","token":{"token":"t"}},)"
      R"("oauth":{"client_id":"a","client_secret":"b"}})");
  std::string bad_json = dir.Write("bad.json", "{");
  std::string wrong_type = dir.Write("wrong.json", R"({"scheme":5})");
  std::string not_object = dir.Write("array.json", "[]");
  std::string no_block = dir.Write("noblock.json", R"({"scheme":"workload"})");
  struct Case {
    std::string name;
    std::vector<Option> opts;
    std::string error;
  };
  std::vector<Case> cases = {
      {"geography",
       {WithGeography("ap")},
       "failed to apply configuration option: qrm geography ap invalid. Supported: [eu us]"},
      {"secret missing",
       {WithClientCredentials("id", "")},
       "the configuration is not valid: both client ID and secret must be provided"},
      {"no client id",
       {WithOAuth2ClientID("")},
       "the configuration is not valid: either client credentials or oauth2 client ID must be "
       "provided"},
      {"half profile",
       {WithProfile({"org", ""})},
       "the configuration is not valid: when setting a user profile, both organization ID and "
       "project ID must be provided"},
      {"auth without scheme",
       {WithAuth("auth.example", std::nullopt)},
       "the configuration is not valid: the auth URL has to be non-empty"},
      {"auth http",
       {WithAuth("http://auth.example", std::nullopt)},
       "the configuration is not valid: the auth URL has to use https at its scheme"},
      {"empty api",
       {WithAPI("", std::nullopt)},
       "the configuration is not valid: the API address has to be non-empty"},
      {"portal",
       {WithPortalURL("%zz")},
       "failed to apply configuration option: failed to parse portal URL: "},
      {"other scheme",
       {WithCredentialFilePath(other_scheme)},
       "failed to apply configuration option: scheme must be one of: \"service_principal_creds\", "
       "\"workload\""},
      {"oauth and workload",
       {WithCredentialFilePath(both)},
       "failed to apply configuration option: only one of oauth or workload may be set"},
      {"no workload block",
       {WithCredentialFilePath(no_block)},
       "failed to apply configuration option: workload config must be set when scheme is "
       "\"workload\""},
      {"bad json",
       {WithCredentialFilePath(bad_json)},
       "failed to apply configuration option: failed to unmarshal credential file: "},
      // The library's exception texts never show: the credential file's fault in the agent's words.
      {"wrong type",
       {WithCredentialFilePath(wrong_type)},
       "failed to apply configuration option: failed to unmarshal credential file: expected "
       "string, got number"},
      {"not an object",
       {WithCredentialFilePath(not_object)},
       "failed to apply configuration option: failed to unmarshal credential file: credential "
       "file must be an object"},
      {"missing file",
       {WithCredentialFilePath(dir.path() + "/nope.json")},
       "failed to apply configuration option: failed to read credential file: open " + dir.path() +
           "/nope.json: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = NewQRMConfig(c.opts);
    ASSERT_FALSE(cfg);
    // An expected text ending in ": " is compared as a prefix, because a parser's own detail
    // follows it. The other texts must match in full, so new cases should avoid that ending unless
    // they mean it.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(cfg.error().Message().starts_with(c.error)) << cfg.error().Message();
    } else {
      EXPECT_EQ(cfg.error().Message(), c.error);
    }
  }
}

// The expected error has no "failed to apply configuration option" prefix, because the default
// file is read while the token source is built and not by an option.
TEST_F(ConfigTest, DefaultCredentialFile) {
  // A broken default file fails the build; a missing one is no error.
  home_.Write(".config/qrm/cred_file.json", R"({"scheme":"x"})");
  auto cfg = NewQRMConfig({});
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(),
            "scheme must be one of: \"service_principal_creds\", \"workload\"");
  // The broken file is still in the home directory; the variable takes precedence over it and
  // names a file that does not exist, so the build goes on to the login.
  ScopedEnv path("QRM_CRED_FILE", home_.path() + "/absent.json");
  EXPECT_TRUE(NewQRMConfig({}));
}

// Checks first which settings win when several are present, then how failures are worded.
TEST_F(ConfigTest, FromEnv) {
  {
    // TLS is on by default, so the missing setting below can only come from this variable. The
    // inner block ends these overrides before the failing cases begin.
    ScopedEnv tls("QRM_API_TLS", "disabled");
    // The mixed-case scheme must be stripped, and this variable must win over QRM_API_ADDRESS
    // although both are defined.
    ScopedEnv host("QRM_API_HOST", "HtTpS://api.example:8443");
    ScopedEnv addr("QRM_API_ADDRESS", "ignored.example");
    ScopedEnv org("QRM_ORGANIZATION_ID", "o");
    ScopedEnv proj("QRM_PROJECT_ID", "p");
    auto cfg = NewQRMConfig({FromEnv()});
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_FALSE((*cfg)->APITLSConfig().has_value());
    EXPECT_EQ((*cfg)->APIAddress(), "api.example:8443");
    EXPECT_EQ((*cfg)->Profile().OrganizationID, "o");
  }
  struct Case {
    const char* var;
    const char* value;
    std::string error;
  };
  // One variable is set per case, and the messages are compared as prefixes because the "%zz" case
  // continues with the URL parser's detail.
  for (const Case& c : std::initializer_list<Case>{
           {"QRM_API_TLS", "maybe",
            "failed to apply configuration option: failed to configure TLS based on environment "
            "variable QRM_API_TLS: invalid TLS setting value: \"maybe\""},
           {"QRM_GEOGRAPHY", "ap",
            "failed to apply configuration option: failed to set geography from environment "
            "variable (QRM_GEOGRAPHY): qrm geography ap invalid. Supported: [eu us]"},
           {"QRM_AUTH_URL", "%zz",
            "failed to apply configuration option: failed to parse environment variable "
            "QRM_AUTH_URL: failed to parse auth URL: "},
       }) {
    SCOPED_TRACE(c.var);
    ScopedEnv e(c.var, c.value);
    auto cfg = NewQRMConfig({FromEnv()});
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(cfg.error().Message().starts_with(c.error)) << cfg.error().Message();
  }
}

// Service principal tokens are written to the cache file, in contrast to workload tokens, so the
// test follows one from the token request to the JSON on disk and its permissions.
TEST_F(ConfigTest, ServicePrincipalTokensLandInCacheFile) {
  auto platform = fakes::QRMPlatform::Start();
  ASSERT_TRUE(platform);
  (*platform)->SetClient("sp-id", "sp-secret");
  // The certificate goes with the auth URL here and not with the API, since client credentials are
  // exchanged at the auth server. The added slash gives that URL a path of its own.
  auto cfg = NewQRMConfig({WithAuth((*platform)->URL() + "/", TLSConfig{(*platform)->CertFile()}),
                           WithClientCredentials("sp-id", "sp-secret")});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  auto t = (*cfg)->Token();
  ASSERT_TRUE(t) << t.error().Message();
  auto reqs = (*platform)->Requests("/oauth2/token");
  ASSERT_EQ(reqs.size(), 1u);
  // The client-credentials URL has exactly the token path, whatever the auth URL's path.
  EXPECT_NE(reqs[0].Body.find("audience="), std::string::npos);
  EXPECT_NE(reqs[0].Body.find("grant_type=client_credentials"), std::string::npos);

  // Entries are keyed by client ID and record the geography; "us" appears because no option
  // changed the default.
  auto doc = nlohmann::json::parse(std::ifstream(CacheFile()));
  EXPECT_EQ(doc["service-principals"]["sp-id"]["access_token"], t->AccessToken);
  EXPECT_EQ(doc["service-principals"]["sp-id"]["geography"], "us");
  struct stat st {};
  ASSERT_EQ(::stat(CacheFile().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The file is closed to group and
  // others, while its directory may be read by them.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home_.path() + "/.config/qrm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // No login took place, so there is no login entry to remove; Logout must succeed all the same.
  ASSERT_TRUE((*cfg)->Logout());
}

}  // namespace
}  // namespace zvk::qrm::config
