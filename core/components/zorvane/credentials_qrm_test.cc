/*
 * Runs the QRM step and the QCX-backed AWS and GCP steps against a fake platform, then checks the
 * files, environment entries and requests they leave behind. The fixture points the process-wide
 * test endpoint at the fake before a client is built and clears it afterwards. QCX-backed cases
 * run the QRM step first on the same step data, because the clients pass from one step to the
 * other through it. Failure cases check the error text and that no QCX-backed file was written.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/components/zorvane/credentials.h"
#include "core/components/zorvane/credentials_test_util.h"
#include "core/components/zorvane/prep_test_util.h"
#include "core/components/zorvane/zorvane.h"
#include "internal/errors/errors.h"
#include "lib/qrm/auth/credential_file.h"
#include "test/fakes/qrm_platform.h"
#include "test/fakes/qrm_test_env.h"

namespace zvk::zorvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The segment after "iam/project/" is what the credential file must show as its project ID, here
// "a-1".
constexpr std::string_view kProvider =
    "iam/project/a-1/service-principal/x/workload-identity-provider/y";

// Wraps `values`, which must be the text of a JSON object, in a reply for a dynamic secret. The
// three closing braces end the dynamic instance, the secret and the outer object.
std::string Secret(const std::string& values) {
  return R"({"secret":{"name":"s","type":"dynamic","dynamic_instance":{"values":)" + values + "}}}";
}

class QrmCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = fakes::QRMPlatform::Start();
    ASSERT_TRUE(p) << p.error().Message();
    platform_ = std::move(*p);
    // Has to come before any step runs, since the address is read when a client is created.
    setQrmEndpointForTesting(platform_->Address(), platform_->CertFile());
    dir_ = env_.home().path() + "/run";
    fs::create_directories(dir_);
  }
  // The override outlives the fixture, so without this a later test in the same process would be
  // sent to a platform that is gone.
  void TearDown() override { setQrmEndpointForTesting("", ""); }

  // `jit` is the JSON text of the authentication settings, and the steps write their files into
  // `dir_`.
  std::unique_ptr<operation> Op(const std::string& jit) {
    return credtest::Op(R"("run_id":"run-1",)", jit, dir_);
  }

  Result<void> Run(operation& op, std::string_view name, step::ProcessData& data) {
    return credtest::Run(op, name, data);
  }

  // Runs the QRM step, then `name`, over one step data.
  Result<void> RunWithQrm(operation& op, std::string_view name) {
    data_ = step::NewProcessData();
    // A failed QRM step is returned as it is, so a test expecting an error from `name` must give
    // QRM records that are valid.
    if (auto ok = Run(op, "qrmAuthenticationStep", *data_); !ok) return ok;
    return Run(op, name, *data_);
  }

  // Declared first and so destroyed last: `dir_` lies under this environment's home directory.
  fakes::QRMTestEnv env_;
  std::unique_ptr<fakes::QRMPlatform> platform_;
  std::string dir_;
  std::shared_ptr<step::ProcessData> data_;
};

TEST_F(QrmCredentials, WritesWorkloadCredentialFilesAndBuildsClients) {
  // The alias's resource name, "iam/project/p-2//x", has a doubled slash, which must still give
  // the project ID "p-2".
  auto op = Op(R"({"qrm_authentication":{"identity_token":"jwt-0","provider_resource_name":")" +
               std::string(kProvider) +
               R"("},"qrm_authentication_aliases":[{"alias_name":"b","identity_token":"jwt-1",
                   "provider_resource_name":"iam/project/p-2//x"}]})");
  auto data = step::NewProcessData();
  ASSERT_TRUE(Run(*op, "qrmAuthenticationStep", *data));

  EXPECT_EQ(preptest::Slurp(dir_ + "/zvk-qrm-token"), "jwt-0");
  EXPECT_EQ(preptest::Slurp(dir_ + "/zvk-qrm-credentials"),
            R"({"project_id":"a-1","scheme":"workload","workload":{"provider_resource_name":")" +
                std::string(kProvider) + R"(","file":{"path":")" + dir_ + R"(/zvk-qrm-token"}}})");
  // The files are what the platform SDK reads.
  for (const std::string& f : {dir_ + "/zvk-qrm-credentials", dir_ + "/b-zvk-qrm-credentials"}) {
    auto read = qrm::auth::ReadCredentialFile(f);
    EXPECT_FALSE(read.Err) << read.Err->Message();
    ASSERT_TRUE(read.File);
    EXPECT_EQ(read.File->Scheme, "workload");
  }
  EXPECT_EQ(qrm::auth::ReadCredentialFile(dir_ + "/b-zvk-qrm-credentials").File->ProjectID, "p-2");
  auto& env = *op->run.environment;
  // The default's path stays out of the environment because an alias list is configured; the run
  // without aliases at the end of this test shows the opposite.
  EXPECT_EQ(env.count("QRM_CRED_FILE"), 0u);
  EXPECT_EQ(env["ZV_VAR_zvk_qrm_dynamic_credentials"],
            R"({"default":{"credential_file":")" + dir_ +
                R"(/zvk-qrm-credentials"},"aliases":{"b":{"credential_file":")" + dir_ +
                R"(/b-zvk-qrm-credentials"}}})");
  auto* w = data->Get<std::shared_ptr<qrmClientWrapper>>("qrm-clients");
  ASSERT_TRUE(w && *w);
  EXPECT_TRUE((*w)->defaultClient);
  // The default client is held apart from the alias map, so only "b" counts here.
  EXPECT_EQ((*w)->aliasClients.size(), 1u);
  // No connection is made until a secret is read.
  EXPECT_TRUE(platform_->Requests().empty());

  auto only = Op(R"({"qrm_authentication":{"identity_token":"j","provider_resource_name":")" +
                 std::string(kProvider) + R"("}})");
  // The temporary step data lives until the end of the full expression, which is long enough for
  // the step to run.
  ASSERT_TRUE(Run(*only, "qrmAuthenticationStep", *step::NewProcessData()));
  EXPECT_EQ((*only->run.environment)["QRM_CRED_FILE"], dir_ + "/zvk-qrm-credentials");
}

TEST_F(QrmCredentials, InvalidQrmRecordsAreUserErrors) {
  struct Case {
    std::string record, error;
  };
  // Each record breaks one check and passes those before it. The last has a project segment but no
  // slash after it, so no ID is parsed.
  const std::vector<Case> cases = {
      {R"({"provider_resource_name":"iam/project/a/x"})",
       "identity token is required for QRM authentication"},
      {R"({"identity_token":"t"})",
       "configuration for QRM is invalid: missing required value(s): QRM provider resource name"},
      {R"({"identity_token":"t","provider_resource_name":"iam/project/a-1"})",
       "unable to parse project ID from QRM provider resource name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    auto op = Op(R"({"qrm_authentication":)" + c.record + "}");
    auto r = Run(*op, "qrmAuthenticationStep", *step::NewProcessData());
    ASSERT_FALSE(r);
    // Compared whole: a single validation error must come through without a prefix or list around
    // it.
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_TRUE(errors::IsUserError(r.error()));
  }
  // Validation fails before the export begins, so not even a token file may appear.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(QrmCredentials, QcxBackedStepsReadSecretsWithTheChosenClient) {
  // "Access_Key_Id" differs in case from the key the step asks for, the ARN is a value it does not
  // use, and the session token is left out on purpose.
  platform_->SetAppSecret("secrets/aws", Secret(R"({"Access_Key_Id":"AK","secret_access_key":"SK",
                                 "assumed_role_user_arn":"arn"})"));
  platform_->SetAppSecret("secrets/gcp", Secret(R"({"access_token":"ya29"})"));
  const std::string qrm = R"("qrm_authentication":{"identity_token":"jwt-0",
      "provider_resource_name":")" +
                          std::string(kProvider) +
                          R"("},"qrm_authentication_aliases":[{"alias_name":"al",
      "identity_token":"jwt-1","provider_resource_name":")" +
                          std::string(kProvider) + R"("}],)";

  // `qrm_config` picks alias "al", whose token is "jwt-1"; the default's is "jwt-0", so the
  // request log can tell the two clients apart.
  auto aws = Op("{" + qrm +
                R"("qcx_backed_aws_authentication":{"secret_resource_name":"secrets/aws",
                    "qrm_config":"al"}})");
  ASSERT_TRUE(RunWithQrm(*aws, "qcxBackedAwsAuthenticationStep"));
  // Keys are matched without regard to case; a missing session token stays empty.
  EXPECT_EQ(preptest::Slurp(dir_ + "/zvk-qcx-backed-aws-shared-credentials"),
            "\n[default]\naws_access_key_id=AK\naws_secret_access_key=SK\naws_session_token=\n");
  // The AWS variables are expected despite the QRM alias list: what counts is whether the
  // QCX-backed kind has aliases of its own, and here it has none.
  auto& env = *aws->run.environment;
  EXPECT_EQ(env["AWS_ACCESS_KEY_ID"], "AK");
  EXPECT_EQ(env["AWS_SECRET_ACCESS_KEY"], "SK");
  EXPECT_EQ(env["AWS_SESSION_TOKEN"], "");
  EXPECT_EQ(env["ZV_VAR_zvk_qcx_backed_aws_dynamic_credentials"],
            R"({"default":{"shared_credentials_file":")" + dir_ +
                R"(/zvk-qcx-backed-aws-shared-credentials"},"aliases":{}})");
  // The read went with the alias's exchanged token and the agent's source channel.
  const auto exchanges = platform_->Requests("/2019-12-10/");
  ASSERT_FALSE(exchanges.empty());
  // Seeing "jwt-1" in the exchange proves that the alias's client was used and not the default
  // one.
  EXPECT_THAT(exchanges.back().Body, HasSubstr("jwt-1"));
  const auto opens = platform_->Requests("/2023-11-28/");
  // One configured record must cause exactly one open, since opening a dynamic secret twice could
  // issue two sets of credentials.
  ASSERT_EQ(opens.size(), 1u);
  const auto& h = opens[0].Headers;
  ASSERT_EQ(h.count("Authorization"), 1u);
  EXPECT_EQ(h.find("Authorization")->second, "Bearer " + platform_->IssuedAccessTokens().back());
  EXPECT_THAT(h.find("X-QRM-Source-Channel")->second, ::testing::StartsWith("zvk-agent "));

  // Removes the files of the AWS run, so those read below can only come from the GCP run.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  // The record names no `qrm_config` and so uses the default client. As it is an alias, its token
  // goes to a file prefixed "g-" and not into the environment.
  auto gcp = Op("{" + qrm +
                R"("qcx_backed_gcp_authentication_aliases":[{"alias_name":"g",
                    "secret_resource_name":"secrets/gcp"}]})");
  ASSERT_TRUE(RunWithQrm(*gcp, "qcxBackedGcpAuthenticationStep"));
  EXPECT_EQ(preptest::Slurp(dir_ + "/g-zvk-qcx-backed-gcp-token"), "ya29");
  EXPECT_EQ(gcp->run.environment->count("GOOGLE_OAUTH_ACCESS_TOKEN"), 0u);
  EXPECT_EQ((*gcp->run.environment)["ZV_VAR_zvk_qcx_backed_gcp_dynamic_credentials"],
            R"({"default":{"access_token":""},"aliases":{"g":{"access_token":")" + dir_ +
                R"(/g-zvk-qcx-backed-gcp-token"}}})");
}

TEST_F(QrmCredentials, QcxBackedFailuresEndTheStepBeforeAnyFile) {
  // Has no dynamic instance at all, unlike the replies built by Secret.
  platform_->SetAppSecret("secrets/static", R"({"secret":{"name":"s","type":"kv"}})");
  // The raw string keeps \r\n as JSON escapes, so the value holds a real line break only once the
  // reply is parsed.
  platform_->SetAppSecret("secrets/crlf",
                          Secret(R"({"access_key_id":"AK\r\n[evil]","secret_access_key":"S"})"));
  const std::string qrm = R"("qrm_authentication":{"identity_token":"jwt-0",
      "provider_resource_name":")" +
                          std::string(kProvider) + R"("},)";
  struct Case {
    std::string step, jit, error;
  };
  // The first three cases pass validation and fail on the secret: unknown, without values, and
  // with a line break. The others fail in validation, so their secret "s" needs no entry on the
  // platform.
  const std::vector<Case> cases = {
      {"qcxBackedAwsAuthenticationStep",
       "{" + qrm + R"("qcx_backed_aws_authentication":{"secret_resource_name":"secrets/none"}})",
       "failed to read secret from qcx: [GET /2023-11-28/{resource_name}:open][404] "
       "OpenAppSecretByResourceName default"},
      {"qcxBackedAwsAuthenticationStep",
       "{" + qrm + R"("qcx_backed_aws_authentication":{"secret_resource_name":"secrets/static"}})",
       "secret \"secrets/static\" from qcx has no dynamic instance with values"},
      {"qcxBackedAwsAuthenticationStep",
       "{" + qrm + R"("qcx_backed_aws_authentication":{"secret_resource_name":"secrets/crlf"}})",
       "AWS credentials from QCX are invalid: \"access_key_id\" holds a line break or NUL "
       "character"},
      {"qcxBackedAwsAuthenticationStep",
       "{" + qrm +
           R"("qcx_backed_aws_authentication":{"secret_resource_name":"s","qrm_config":"x"}})",
       "missing QRM configuration for specified QRM config 'x'"},
      {"qcxBackedGcpAuthenticationStep",
       R"({"qrm_authentication_aliases":[{"alias_name":"a","identity_token":"t",
           "provider_resource_name":"iam/project/p/x"}],
           "qcx_backed_gcp_authentication":{"secret_resource_name":"s"}})",
       "configuration for QRM authentication is required for QCX-backed GCP authentication"},
      {"qcxBackedGcpAuthenticationStep",
       "{" + qrm + R"("qcx_backed_gcp_authentication_aliases":[{"alias_name":"n"}]})",
       "configuration for QCX-backed GCP alias 'n' is invalid: missing required value(s): secret "
       "resource name"},
      {"qcxBackedAwsAuthenticationStep",
       "{" + qrm +
           R"("aws_authentication":{"identity_token":"a","role_arn":"r"},
               "qcx_backed_aws_authentication":{"secret_resource_name":"s"}})",
       "only one non-alias AWS authentication method can be configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jit);
    auto op = Op(c.jit);
    auto r = RunWithQrm(*op, c.step);
    ASSERT_FALSE(r);
    // Only the start is compared, because the 404 message goes on after the listed text.
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.error));
    // The QRM step succeeded, so its files are expected. The substring test also admits alias
    // files such as "a-zvk-qrm-token". The directory is shared by all cases, so a stray file from
    // an earlier one would show up too.
    for (const auto& e : fs::directory_iterator(dir_)) {
      EXPECT_THAT(e.path().filename().string(), HasSubstr("zvk-qrm-"));
    }
  }

  // Without a QRM step there are no clients.
  auto op = Op(R"({"qcx_backed_aws_authentication":{"secret_resource_name":"s"}})");
  // The fresh step data has no "qrm-clients" entry, and that is checked before the record itself,
  // so this error wins over the missing QRM configuration.
  auto r = Run(*op, "qcxBackedAwsAuthenticationStep", *step::NewProcessData());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to initialize QRM clients");
  EXPECT_TRUE(errors::IsUserError(r.error()));
}

}  // namespace
}  // namespace zvk::zorvane
