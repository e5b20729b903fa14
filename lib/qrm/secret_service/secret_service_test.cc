/*
 * Runs the open call end to end against a fake platform, from the run's credential file through
 * the token exchange to the decoded secret. The fixture starts the platform, registers one secret,
 * builds the HTTP runtime from a config that points at the platform and its certificate, and wraps
 * that runtime in the client. Tests set the platform's next answer, call Open, and check the typed
 * result, the error or the requests the platform recorded. A fresh platform and client per test is
 * what the exact request counts rely on.
 */
#include "lib/qrm/secret_service/secret_service.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "lib/qrm/httpclient/httpclient.h"
#include "test/fakes/qrm_platform.h"
#include "test/fakes/qrm_test_env.h"

namespace zvk::qrm::secret_service {
namespace {

const std::string kProvider = "projects/p1/workload-identity-providers/w1";
// The slashes matter: they show whether the name is escaped into a single path segment.
const std::string kSecret = "secrets/project/p1/app/web/secret/aws";
const std::string kReply = R"({"secret":{"name":"aws","type":"dynamic","created_at":
    "2024-05-01T10:00:00Z","dynamic_instance":{"expires_at":"2024-05-01T11:00:00Z",
    "values":{"access_key_id":"AKID","secret_access_key":"SAK","session_token":"ST"}}}})";

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = fakes::QRMPlatform::Start();
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs with a null
    // client_.
    ASSERT_TRUE(p) << p.error().Message();
    platform_ = std::move(*p);
    platform_->SetAppSecret(kSecret, kReply);
    // As the run's credential step builds it.
    auto cfg = config::NewQRMConfig(
        {config::WithCredentialFilePath(env_.WriteRunCredentialFile(kProvider, "jwt-1")),
         config::WithAPI(platform_->Address(), config::TLSConfig{platform_->CertFile()})});
    ASSERT_TRUE(cfg) << cfg.error().Message();
    httpclient::Config hc;
    hc.QRMConfig = *cfg;
    // Comes back as the first part of the X-QRM-Source-Channel header checked below.
    hc.SourceChannel = "zvk-agent";
    auto rt = httpclient::New(std::move(hc));
    ASSERT_TRUE(rt) << rt.error().Message();
    // A null registry is enough here, as the client passes it on to a reader that only stores it.
    client_ = New(*rt, nullptr);
  }

  Result<OpenAppSecretByResourceNameOK> Open(const std::string& name = kSecret) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
    auto params = NewOpenAppSecretByResourceNameParamsWithContext(ctx).WithResourceName(name);
    // No authentication writer is given; the bearer token comes from the runtime.
    auto r = client_->OpenAppSecretByResourceName(&params, nullptr);
    // Cancelled only after the call has returned; the result owns its payload and stays usable.
    cancel();
    return r;
  }

  // Members are destroyed in reverse order: the client goes first, then the platform it talks to,
  // then the environment holding the credential file.
  fakes::QRMTestEnv env_;
  std::unique_ptr<fakes::QRMPlatform> platform_;
  std::unique_ptr<Client> client_;
};

TEST_F(SecretServiceTest, OpensTheDynamicSecretOverTLS) {
  // Repeating the call makes token reuse visible: three opens, but a single exchange and a single
  // issued token.
  for (int i = 0; i < 3; ++i) {
    auto ok = Open();
    ASSERT_TRUE(ok) << ok.error().Message();
    const auto& secret = ok->GetPayload().Secret;
    ASSERT_TRUE(secret && secret->DynamicInstance);
    EXPECT_EQ(
        secret->DynamicInstance->Values,
        (std::map<std::string, std::string>{
            {"access_key_id", "AKID"}, {"secret_access_key", "SAK"}, {"session_token", "ST"}}));
  }
  EXPECT_EQ(platform_->Requests("/2019-12-10/").size(), 1u);  // one exchange
  auto reqs = platform_->Requests("/2023-11-28/");
  ASSERT_EQ(reqs.size(), 3u);
  // Fatal, because the loop reads element 0.
  ASSERT_EQ(platform_->IssuedAccessTokens().size(), 1u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Method, "GET");
    // Each slash of the name becomes %2F, while the ":open" suffix belongs to the pattern and
    // stays as it is.
    EXPECT_EQ(r.Target, "/2023-11-28/secrets%2Fproject%2Fp1%2Fapp%2Fweb%2Fsecret%2Faws:open");
    EXPECT_EQ(r.Headers.find("Authorization")->second,
              "Bearer " + platform_->IssuedAccessTokens()[0]);
    EXPECT_EQ(r.Headers.find("X-QRM-Source-Channel")->second, "zvk-agent qrm-sdk/0.23.0");
  }
}

TEST_F(SecretServiceTest, RepliesByStatusBodyAndMediaType) {
  const std::string kPrefix = "[GET /2023-11-28/{resource_name}:open]";
  // One row is one answer of the platform. A bare "error" in `want` asks only for a failure that
  // is not the platform's status reply; other error texts must match in full.
  struct Case {
    int status;
    std::string body, content_type;
    std::string want;  // "ok:<secret name>" or the error text
  };
  // A missing content type is read as JSON, and a blank body is a success without a secret. A 404
  // or 500 in JSON keeps its status, while the text/plain 503 ends as a decoding error. The last
  // body is 1048577 spaces, one byte over the cap of 1 << 20; within the cap it would count as
  // blank and give "ok:".
  for (const Case& c : std::vector<Case>{
           {200, kReply, "application/json", "ok:aws"},
           {200, kReply, "", "ok:aws"},
           {200, "", "application/json", "ok:"},
           {200, " \n", "application/json; charset=utf-8", "ok:"},
           {200, "not json", "application/json", "error"},
           {200, R"({"secret":{"created_at":"yesterday"}})", "application/json", "error"},
           {200, "hi", "text/plain",
            "cannot decode a text/plain body into "
            "models.Secrets20231128OpenAppSecretResponse"},
           {200, "<a/>", "application/xml", R"(no consumer: "application/xml")"},
           {200, kReply, "json", "parse content type: mime: expected slash after first token"},
           {404, R"({"code":5,"message":"secret not found","details":[]})", "application/json",
            kPrefix + R"([404] OpenAppSecretByResourceName default {"code":5,"details":[],)"
                      R"("message":"secret not found"})"},
           {500, "", "application/json",
            kPrefix + R"([500] OpenAppSecretByResourceName default {"details":null})"},
           {503, "busy", "text/plain",
            "cannot decode a text/plain body into models.GooglerpcStatus"},
           {204, "", "",
            "unexpected success response: content available as default response in error "
            "(status 204): '" +
                kPrefix + R"([204] OpenAppSecretByResourceName default {"details":null}')"},
           {200, std::string(kMaxReplyBytes + 1, ' '), "application/json",
            "response body is larger than 1048576 bytes"},
       }) {
    // Names the row by status and content type when a check in it fails.
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.content_type));
    platform_->SetOpenAnswer(c.status, c.body, c.content_type);
    auto ok = Open();
    if (c.want.starts_with("ok:")) {
      ASSERT_TRUE(ok) << ok.error().Message();
      const auto& secret = ok->Payload.Secret;
      // An absent secret gives a bare "ok:", which is what the rows with blank bodies expect.
      EXPECT_EQ(secret ? "ok:" + secret->Name : "ok:", c.want);
      EXPECT_EQ(ok->Code(), 200);
    } else if (c.want == "error") {
      ASSERT_FALSE(ok);
      // A 200 whose body cannot be decoded must not look like a status reply from the platform.
      EXPECT_EQ(ok.error().As<OpenAppSecretByResourceNameDefault>(), nullptr);
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().Message(), c.want);
    }
  }
}

TEST_F(SecretServiceTest, ErrorsCarryTheirReplies) {
  platform_->SetOpenAnswer(403, R"({"code":7,"message":"denied"})", "application/json");
  auto denied = Open();
  ASSERT_FALSE(denied);
  // The typed reply travels inside the error, so a caller can get at the status and the platform's
  // message without parsing text.
  const auto* def = denied.error().As<OpenAppSecretByResourceNameDefault>();
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->Code(), 403);
  EXPECT_TRUE(def->IsClientError());
  EXPECT_FALSE(def->IsSuccess() || def->IsRedirect() || def->IsServerError());
  EXPECT_TRUE(def->IsCode(403));
  EXPECT_EQ(def->GetPayload().Message, "denied");

  platform_->SetOpenAnswer(202, "", "");
  auto accepted = Open();
  ASSERT_FALSE(accepted);
  // A 2xx other than 200 takes another route: the client wraps the default reply in an APIError,
  // which holds it as a std::any.
  const auto* api = accepted.error().As<openapi::APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Code, 202);
  // This form of any_cast throws on another type, so the line also checks what the response holds.
  EXPECT_TRUE(std::any_cast<OpenAppSecretByResourceNameDefault>(api->Response).IsSuccess());

  OpenAppSecretByResourceNameOK ok;
  EXPECT_EQ(ok.String(),
            "[GET /2023-11-28/{resource_name}:open][200] "
            "openAppSecretByResourceNameOK {}");
  EXPECT_TRUE(ok.IsSuccess() && ok.IsCode(200) && !ok.IsCode(201));
}

TEST_F(SecretServiceTest, ParametersAndTheirLimits) {
  EXPECT_EQ(NewOpenAppSecretByResourceNameParams().Timeout(), std::chrono::seconds(30));
  auto with_ctx = NewOpenAppSecretByResourceNameParamsWithContext(Background());
  // With a context given, the timeout stays 0 and the context alone bounds the call.
  EXPECT_EQ(with_ctx.Timeout(), std::chrono::nanoseconds(0));
  EXPECT_TRUE(with_ctx.Context.has_value());

  // WriteToRequest is called directly here, without a transport, so the request shows just what
  // the parameters put into it.
  openapi::ClientRequest req;
  ASSERT_TRUE(NewOpenAppSecretByResourceNameParams().WithResourceName("a/b").WriteToRequest(
      req, openapi::DefaultRegistry()));
  EXPECT_EQ(req.Timeout(), std::chrono::seconds(30));
  // Still unescaped at this stage; compare the %2F in the target seen by the platform.
  EXPECT_EQ(req.PathParams().at("resource_name"), "a/b");

  // No parameters: the 30 s default; the empty resource name is still one segment.
  auto none = client_->OpenAppSecretByResourceName(nullptr, nullptr);
  // The call fails, yet its request was sent and recorded, which the next check relies on.
  ASSERT_FALSE(none);
  EXPECT_EQ(platform_->Requests("/2023-11-28/").back().Target, "/2023-11-28/:open");

  // A cancelled context fails the call before any reply.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto params = NewOpenAppSecretByResourceNameParamsWithContext(ctx).WithResourceName(kSecret);
  auto r = client_->OpenAppSecretByResourceName(&params, nullptr);
  ASSERT_FALSE(r);
  // The cancellation can still be recognised after passing through the transport and the client.
  EXPECT_TRUE(r.error().Is(kCanceled)) << r.error().Message();

  // Options change the operation before it is sent; an authentication writer adds its header.
  auto with_header = NewOpenAppSecretByResourceNameParams().WithResourceName(kSecret);
  // The writer touches the request and the option touches the operation; the media types set by
  // the option are sent as the Accept header.
  ASSERT_TRUE(client_->OpenAppSecretByResourceName(
      &with_header,
      [](openapi::ClientRequest& req, const openapi::Registry&) {
        return req.SetHeaderParam("X-Extra", "1");
      },
      {[](openapi::ClientOperation& op) { op.ProducesMediaTypes = {"application/json+x"}; }}));
  const auto last = platform_->Requests("/2023-11-28/").back();
  EXPECT_EQ(last.Headers.find("X-Extra")->second, "1");
  EXPECT_EQ(last.Headers.find("Accept")->second, "application/json+x");
}

}  // namespace
}  // namespace zvk::qrm::secret_service
