/*
 * Runs the key service clients against fake servers that hold the expected identity token, account
 * and key names. Most provider tests take a configuration built from those expected values,
 * construct a client, wrap a random key and unwrap it again, then look at what the server
 * recorded. The error tests change one input at a time and compare the message, so both the
 * failing step and the absence of secrets are pinned. Endpoints and the mock factory are
 * process-wide settings, so a test that changes them must put them back before the next one runs.
 */
#include "internal/hyok/kms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/fakes/hyok/key_services.h"
#include "test/fakes/scoped_env.h"

namespace zvk::hyok {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Shared by the mock tests: 32 bytes of key, always paired with a 16-byte second argument.
const std::string kKey(32, 'k');

// Points AWS and Azure at the fake through their own environment settings, Google in code.
struct Env {
  // Must stay the first member: the initialisers below call svc.URL(), and members are destroyed
  // in reverse order, so the environment overrides go before the server they point at.
  fakes::KeyServices svc;
  fakes::ScopedEnv aws{"AWS_ENDPOINT_URL", svc.URL()};
  // The service-specific variables take precedence over AWS_ENDPOINT_URL, so they are given no
  // value here; one set on the machine running the tests would otherwise draw requests away from
  // the fake.
  fakes::ScopedEnv aws_sts{"AWS_ENDPOINT_URL_STS", std::nullopt};
  fakes::ScopedEnv aws_kms{"AWS_ENDPOINT_URL_KMS", std::nullopt};
  fakes::ScopedEnv azure{"AZURE_AUTHORITY_HOST", svc.URL()};
  Env() { SetGCPEndpoints(svc.GCP()); }
  // An empty initialiser gives the struct's default members, the public Google endpoints. Without
  // this a later test would keep the address of a server that is gone.
  ~Env() { SetGCPEndpoints({}); }

  awsKmsConfig AWS() const {
    return {svc.Expect().Region, svc.Expect().RoleArn, svc.Expect().KeyArn};
  }
  // The last field is the key version. Left empty it pins none, and the service picks its current
  // one.
  azureKmsConfig Azure() const {
    return {svc.Expect().ClientId, "sub", svc.Expect().TenantId,
            svc.URL() + "/keys/" + svc.Expect().AzureKeyName, ""};
  }
  // The fourth field, the full provider name, is empty, so the audience has to be formed from
  // project number, pool and provider.
  gcpKmsConfig GCP() const {
    return {"42", "pool", "prov", "", svc.Expect().ServiceAccount, "eu", "eu", "ring", "key"};
  }
};

// Wraps and unwraps 32 random bytes and closes the client, which must not be used afterwards. A
// failed ASSERT leaves only this function, so the calling test goes on to its next provider.
void ExpectRoundTrip(KMS& kms, std::string_view version) {
  const std::string dek = fakes::RandomBytes(32);
  auto enc = kms.Encrypt(Background(), dek);
  ASSERT_TRUE(enc) << enc.error().Message();
  EXPECT_EQ(enc->KeyVersion, version);
  // Guards against a client that hands the plaintext back as ciphertext, which would still pass
  // the comparison after decryption.
  EXPECT_THAT(enc->Ciphertext, Not(HasSubstr(dek)));
  auto dec = kms.Decrypt(Background(), enc->Ciphertext);
  ASSERT_TRUE(dec) << dec.error().Message();
  EXPECT_EQ(*dec, dek);
  EXPECT_TRUE(kms.Close());
}

TEST(Providers, RoundTripAgainstTheirServices) {
  Env env;
  const std::string jwt = env.svc.Expect().JWT;
  {
    SCOPED_TRACE("aws");
    auto kms = NewAWSKMS(Background(), jwt, env.AWS());
    ASSERT_TRUE(kms) << kms.error().Message();
    ExpectRoundTrip(**kms, "");
  }
  {
    SCOPED_TRACE("azure, current version");
    auto kms = NewAzureKMS(jwt, env.Azure());
    ASSERT_TRUE(kms) << kms.error().Message();
    ExpectRoundTrip(**kms, "v7");
  }
  {
    SCOPED_TRACE("azure, pinned version");
    auto cfg = env.Azure();
    // Pins a version other than the v7 that the fake reports by default, so the result shows that
    // the setting reached the request.
    cfg.KeyVersion = "v2";
    auto kms = NewAzureKMS(jwt, cfg);
    ASSERT_TRUE(kms) << kms.error().Message();
    ExpectRoundTrip(**kms, "v2");
  }
  {
    SCOPED_TRACE("gcp");
    auto kms = NewGCPKMS(Background(), jwt, env.GCP());
    ASSERT_TRUE(kms) << kms.error().Message();
    ExpectRoundTrip(**kms, "3");
  }
  // Four round trips of one Encrypt and one Decrypt each give 4 * 2 = 8; token exchanges and the
  // project lookup are not in this count.
  EXPECT_EQ(env.svc.KeyOperations(), 8);
}

TEST(Providers, GCPProviderNameWinsForTheAudience) {
  fakes::KeyServiceExpect x;
  // The fake accepts a token exchange for this audience alone. Pool and provider are set to
  // "ignored" below, so an audience formed from them would be refused and construction would fail.
  x.Audience =
      "//iam.googleapis.com/projects/42/locations/global/workloadIdentityPools/p2/providers/named";
  fakes::KeyServices svc(x);
  SetGCPEndpoints(svc.GCP());
  gcpKmsConfig cfg{"42",
                   "ignored",
                   "ignored",
                   "projects/42/locations/global/workloadIdentityPools/p2/providers/named",
                   x.ServiceAccount,
                   "",
                   "eu",
                   "ring",
                   "key"};
  auto kms = NewGCPKMS(Background(), x.JWT, cfg);
  // Reset before the assertion, because a failing ASSERT returns at once and would leave the
  // fake's endpoints in place; there is no Env here to do it.
  SetGCPEndpoints({});
  ASSERT_TRUE(kms) << kms.error().Message();
  // The project number still names the project lookup.
  EXPECT_THAT(svc.Calls(), ::testing::Contains("GET /v3/projects/42"));
}

// Messages are compared whole, so a token or plaintext slipping into one fails the test just as a
// changed wording does.
TEST(Providers, ErrorsCarryTheServiceAnswerButNoCredential) {
  Env env;
  const std::string bad_jwt = "eyJ.wrong-token.sig";
  struct Case {
    std::string name;
    // A function rather than a finished client, so that each construction runs inside the loop
    // under its own trace name.
    std::function<Result<KMSPtr>()> build;
    std::string error;
  };
  auto gcp_bad_account = env.GCP();
  // The token is valid here, so the exchange succeeds and the failure comes from the step after
  // it, the impersonation of an account the fake does not know.
  gcp_bad_account.ServiceAccountEmail = "other@proj.iam.gserviceaccount.com";
  for (const Case& c : std::vector<Case>{
           {"aws", [&] { return NewAWSKMS(Background(), bad_jwt, env.AWS()); },
            "failed to authenticate via oidc with aws for hyok: sts AssumeRoleWithWebIdentity: "
            "status 403: InvalidIdentityToken: web identity token not accepted"},
           {"gcp", [&] { return NewGCPKMS(Background(), bad_jwt, env.GCP()); },
            "failed to get project: sts token exchange: status 400: invalid_request: token "
            "exchange refused"},
           {"gcp impersonation",
            [&] { return NewGCPKMS(Background(), env.svc.Expect().JWT, gcp_bad_account); },
            "failed to get project: service account impersonation: status 404: NotFound: no "
            "route"},
       }) {
    SCOPED_TRACE(c.name);
    auto kms = c.build();
    ASSERT_FALSE(kms);
    EXPECT_EQ(kms.error().Message(), c.error);
  }
  // Azure asks for its token on first use.
  auto az = NewAzureKMS(bad_jwt, env.Azure());
  ASSERT_TRUE(az);
  auto enc = (*az)->Encrypt(Background(), "secret-plaintext");
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().Message(),
            "azure token request: status 400: invalid_request: assertion not accepted");
  // A refused KMS call names the service's code and message, never the plaintext.
  auto aws_cfg = env.AWS();
  // Login does not look at the key, so construction succeeds with an unknown key and the refusal
  // appears on the first Encrypt.
  aws_cfg.KeyArn = "arn:aws:kms:eu-west-1:123456789012:key/other";
  auto aws = NewAWSKMS(Background(), env.svc.Expect().JWT, aws_cfg);
  ASSERT_TRUE(aws);
  auto refused = (*aws)->Encrypt(Background(), "secret-plaintext");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "kms Encrypt: status 400: NotFoundException: no key");
}

TEST(Providers, CredentialsGoOnlyToHttpsOrLoopback) {
  // The AWS address comes from the environment and the Cellarix one from the configuration; both
  // must be refused. The AWS text says "failed initializing", not "failed to authenticate", which
  // places the check ahead of the login.
  fakes::ScopedEnv aws("AWS_ENDPOINT_URL", "http://sts.example.com");
  auto kms = NewAWSKMS(Background(), "jwt", {"eu-west-1", "role", "key"});
  ASSERT_FALSE(kms);
  EXPECT_EQ(kms.error().Message(),
            "failed initializing aws kms for hyok: key service endpoint \"http://sts.example.com\" "
            "must use https");
  auto cx = NewCellarixKms(Background(), "jwt",
                           {.Address = "http://cellarix.example.com",
                            .AuthPath = "",
                            .Namespace = "",
                            .Role = "r",
                            .EncodedCACert = "",
                            .KeyName = "k",
                            .KeyVersion = 0});
  ASSERT_FALSE(cx);
  EXPECT_THAT(cx.error().Message(), HasSubstr("must use https"));
}

TEST(Providers, AzureKeyVaultUri) {
  struct Case {
    std::string uri, error;
  };
  // A usable URI holds "/keys/" exactly once. The cases cover an empty URI, which has a message of
  // its own, one without that part and one with it twice.
  for (const Case& c : std::vector<Case>{
           {"", "hyok failed due to an empty key vault uri"},
           {"https://v.example.net/secrets/k",
            "hyok failed due to an invalid key vault uri: https://v.example.net/secrets/k"},
           {"https://v.example.net/keys/a/keys/b",
            "hyok failed due to an invalid key vault uri: https://v.example.net/keys/a/keys/b"},
       }) {
    auto kms = NewAzureKMS("jwt", {"c", "s", "t", c.uri, ""});
    ASSERT_FALSE(kms);
    EXPECT_EQ(kms.error().Message(), c.error);
  }
  auto ok = parseKeyVaultUri("https://v.example.net/keys/state");
  ASSERT_TRUE(ok);
  // The base comes back without a trailing slash, so a path that starts with one can be appended
  // to it.
  EXPECT_EQ(ok->first, "https://v.example.net");
  EXPECT_EQ(ok->second, "state");
}

TEST(Providers, GCPKeyVersionFromTheReplyName) {
  EXPECT_EQ(parseKeyVersion("projects/p/locations/l/keyRings/r/cryptoKeys/k/cryptoKeyVersions/3"),
            "3");
  // A name that stops at the key itself carries no version. It must be an error and not an empty
  // version, which callers read as "none reported".
  auto bad = parseKeyVersion("projects/p/locations/l/keyRings/r/cryptoKeys/k");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "failed to parse key version from gcp response");
}

// KeyVersion 0 pins no version, and the round trip then reports the server's own choice, 2. The
// namespace is set so that the request log can be checked for its header.
cellarixKmsConfig CellarixConfig(const fakes::CellarixServer& srv, std::string auth_path) {
  return {.Address = srv.URL(),
          .AuthPath = std::move(auth_path),
          .Namespace = "team",
          .Role = "agent-role",
          .EncodedCACert = "",
          .KeyName = "state",
          .KeyVersion = 0};
}

TEST(Cellarix, LogsInAndRoundTripsThroughTransit) {
  // Set on purpose, so that a client falling back on the environment's token would show up in the
  // login request's headers.
  fakes::ScopedEnv token("CELLARIX_TOKEN", "agent-own-token");
  // An empty mount must fall back to "jwt"; the fake is installed under that name, so any other
  // default would miss its login path.
  for (const std::string mount : {"", "oidc"}) {
    SCOPED_TRACE(mount);
    fakes::CellarixServer srv;
    fakes::InstallTransit(srv, {.Mount = mount.empty() ? "jwt" : mount});
    auto kms = NewCellarixKms(Background(), "header.payload.signature", CellarixConfig(srv, mount));
    ASSERT_TRUE(kms) << kms.error().Message();
    ExpectRoundTrip(**kms, "2");
    auto log = srv.Log();
    // Login, encrypt and decrypt, in that order; closing the client sends nothing.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].path, "/v1/auth/" + (mount.empty() ? "jwt" : mount) + "/login");
    EXPECT_FALSE(log[0].Has("X-Cellarix-Token"));  // never the agent's own token
    EXPECT_EQ(log[1].Header("X-Cellarix-Namespace"), "team");
  }
}

TEST(Cellarix, RefusedLoginAndBadAnswers) {
  fakes::CellarixServer srv;
  fakes::InstallTransit(srv, {});
  auto refused = NewCellarixKms(Background(), "wrong.jwt.here", CellarixConfig(srv, ""));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("login refused"));
  EXPECT_THAT(refused.error().Message(), Not(HasSubstr("wrong.jwt.here")));

  fakes::CellarixServer empty;
  // Status 200 alone does not make a login: without an "auth" section there is no token to go on
  // with, so construction must fail.
  empty.Reply("PUT", "/v1/auth/jwt/login", 200, R"({"data":{}})");
  auto no_auth = NewCellarixKms(Background(), "jwt", CellarixConfig(empty, ""));
  ASSERT_FALSE(no_auth);
  EXPECT_EQ(no_auth.error().Message(), "cellarix login answer has no authentication data");

  empty.Reply("PUT", "/v1/auth/jwt/login", 200, R"({"auth":{"client_token":"t"}})");
  // The ciphertext is a number where a string belongs, and it is treated the same as an absent
  // one.
  empty.Reply("PUT", "/v1/transit/encrypt/state", 200, R"({"data":{"ciphertext":7}})");
  auto kms = NewCellarixKms(Background(), "jwt", CellarixConfig(empty, ""));
  ASSERT_TRUE(kms) << kms.error().Message();
  auto enc = (*kms)->Encrypt(Background(), "x");
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().Message(), "transit encrypt answer has no ciphertext");
}

TEST(Mock, PadsToWholeBlocksAndRefusesBadCiphertext) {
  fakes::MockKMS mock(kKey, std::string(16, 'i'));
  // Padding is added even to a full block, so the fill can always be told from data: 16 bytes
  // become 32, while 15 bytes take one byte of fill and stay at 16.
  auto e16 = mock.Encrypt(Background(), std::string(16, 'a'));
  auto e15 = mock.Encrypt(Background(), std::string(15, 'a'));
  ASSERT_TRUE(e16 && e15);
  EXPECT_EQ(e16->Ciphertext.size(), 32u);
  EXPECT_EQ(e15->Ciphertext.size(), 16u);
  EXPECT_EQ(e16->KeyVersion, "1");
  EXPECT_EQ(mock.Decrypt(Background(), e15->Ciphertext), std::string(15, 'a'));
  // 17 is not a multiple of the 16-byte block, so nothing is decrypted. Empty input, although a
  // multiple, is refused as well, since a padded message has at least one block.
  auto odd = mock.Decrypt(Background(), std::string(17, 'x'));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "block size cant be zero");
  EXPECT_FALSE(mock.Decrypt(Background(), ""));
}

TEST(Selection, ConfigPicksTheFirstPresentSection) {
  Env env;
  Config cfg;
  // A configuration with nothing set is refused before a provider is looked for. Adding an
  // encrypted data key below moves it on to that choice.
  EXPECT_EQ(NewKmsFromConfig(Background(), cfg).error().Message(), "hyok kms config is required");

  // No provider section: the mock when a test registered one, else a construction error.
  cfg.EncryptedDataKey = {"k1", "AAAA"};
  // Drops any factory left by another test, since the registration is process-wide; the call at
  // the end of the mock part does the same for later tests.
  RegisterMockKMS(nullptr);
  EXPECT_EQ(NewKmsFromConfig(Background(), cfg).error().Message(),
            "no key management service provider is configured");
  fakes::RegisterMockKMS(kKey, std::string(16, 'i'));
  auto mock = NewKmsFromConfig(Background(), cfg);
  ASSERT_TRUE(mock);
  EXPECT_NE(dynamic_cast<fakes::MockKMS*>(mock->get()), nullptr);
  RegisterMockKMS(nullptr);

  // AWS before Google.
  cfg.IdentityToken = env.svc.Expect().JWT;
  cfg.AwsKmsConfig = env.AWS();
  cfg.GcpKmsConfig = env.GCP();
  auto aws = NewKmsFromConfig(Background(), cfg);
  ASSERT_TRUE(aws) << aws.error().Message();
  // With both sections filled in, the single request is the AWS login; Google would have left its
  // own paths in this list.
  EXPECT_EQ(env.svc.Calls(), std::vector<std::string>{"POST /"});
}

TEST(DataKey, UnwrapsTheConfigurationsKey) {
  Env env;
  // Wraps the key through a real client first, so that the configuration below holds ciphertext
  // the fake can open.
  auto kms = NewAWSKMS(Background(), env.svc.Expect().JWT, env.AWS());
  ASSERT_TRUE(kms);
  auto wrapped = (*kms)->Encrypt(Background(), "the-data-key");
  ASSERT_TRUE(wrapped);
  Config cfg{.IdentityToken = env.svc.Expect().JWT,
             .EncryptedDataKey = {"k1", EncodeBase64(wrapped->Ciphertext)},
             .GcpKmsConfig = {},
             .CellarixKmsConfig = {},
             .AwsKmsConfig = env.AWS(),
             .AzureKmsConfig = {}};
  EXPECT_EQ(DataEncryptionKeyFromConfig(Background(), cfg), "the-data-key");

  // The provider section stays valid in both failures, so the error can only come from the key
  // text. In the second the asterisk sits at offset 3, the position reported.
  cfg.EncryptedDataKey.EncryptedDek = "";
  EXPECT_EQ(DataEncryptionKeyFromConfig(Background(), cfg).error().Message(),
            "no encryption key provided");
  cfg.EncryptedDataKey.EncryptedDek = "not*base64";
  EXPECT_EQ(DataEncryptionKeyFromConfig(Background(), cfg).error().Message(),
            "illegal base64 data at input byte 3");
}

TEST(Base64, StandardAlphabetWithFill) {
  // Lengths 0 to 6 cover each remainder of division by three, and so no fill, two fill characters
  // and one.
  for (std::string_view s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(DecodeBase64(EncodeBase64(s)), std::string(s));
  }
  EXPECT_EQ(EncodeBase64("fo"), "Zm8=");
  struct Case {
    std::string_view text, error;
  };
  // The position is that of the first byte that cannot stand: the end of the text when fill is
  // missing ("Zm8"), fill after a single character ("Z==="), data where the second fill belongs
  // ("Zm=8"), or fill before the last group ("Zm8=Zm8="). The hyphen in "Zm-=" belongs to the URL
  // alphabet, not the standard one.
  for (const Case& c : std::initializer_list<Case>{
           {"Zm8", "illegal base64 data at input byte 3"},
           {"Z===", "illegal base64 data at input byte 1"},
           {"Zm=8", "illegal base64 data at input byte 3"},
           {"Zm8=Zm8=", "illegal base64 data at input byte 3"},
           {"Zm-=", "illegal base64 data at input byte 2"},
       }) {
    SCOPED_TRACE(c.text);
    auto r = DecodeBase64(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace zvk::hyok
