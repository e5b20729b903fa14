/*
 * Checks how the credential steps turn the credentials block of a run record into token files,
 * provider settings and environment entries. The first tests run one step at a time on an
 * operation decoded from JSON, then compare what it leaves in the run directory and in
 * run.environment, or the exact error. Later tests cover link handling, the place of the steps in
 * the preparation list, and telemetry. The last one sends whole query jobs through the component,
 * with stubs for the other steps, and reads files and environment from inside the query step,
 * because the run directory is gone once Execute returns.
 */
#include "core/components/zorvane/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/components/zorvane/credentials_test_util.h"
#include "core/components/zorvane/zorvane.h"
#include "internal/errors/errors.h"
#include "internal/telemetry/memory_scope.h"
#include "test/fakes/blob_store.h"

namespace zvk::zorvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// "$D" stands for the run directory in expectations.
std::string Expand(std::string s, const std::string& dir) {
  // The search starts again from the front after each replacement, so dir itself must not contain
  // "$D" or the loop would not end. With dir "/tmp/x", "$D/zvk-k8s-token" becomes
  // "/tmp/x/zvk-k8s-token".
  for (std::size_t at; (at = s.find("$D")) != std::string::npos;) s.replace(at, 2, dir);
  return s;
}

// Maps file name to full content for the regular files directly inside dir; subdirectories are
// skipped and not entered. It also checks modes on the way, so a call fails the running test if a
// file it finds is open to more than its owner.
std::map<std::string, std::string> ReadDir(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    out[e.path().filename().string()] = ss.str();
    // lstat looks at the entry itself, while is_regular_file above follows links. A link to a
    // regular file would therefore get this far, and on Linux it would fail the mode check, since
    // links there report 0777.
    struct stat st {};
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
    // The mask drops the file type but keeps setuid, setgid and sticky beside the permission bits,
    // so only a plain 0600 passes.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
  }
  return out;
}

// Gives each test its own empty directory, which Op hands to the operation it builds. Tests that
// need another place set op->dir afterwards.
class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests apart when several test processes run at once.
    dir_ = fs::temp_directory_path() /
           ("zorvane_creds_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed earlier process with the same id could have left files here, and the exact
    // comparisons below would count them.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Also runs after a failed ASSERT, which only leaves the test body, so no credential files stay
  // behind.
  void TearDown() override { fs::remove_all(dir_); }

  // Decodes a run record with `jit` as its credentials block into a fresh operation.
  std::unique_ptr<operation> Op(const std::string& jit) {
    // The run id given here is where the AWS rows get their expected role_session_name: "run-1"
    // becomes "zorvane-run-1".
    return credtest::Op(R"("run_id":"run-1",)", jit, dir_.string());
  }

  // Runs the named step alone, outside the preparation list. Each call gets new process data, so a
  // step cannot lean on something an earlier call stored there.
  Result<void> Run(operation& op, std::string_view step) {
    return credtest::Run(op, step, *step::NewProcessData());
  }

  fs::path dir_;
};

// Each row runs one step on one block and compares the complete set of files and environment
// entries, so an extra file or variable fails as surely as a missing one.
TEST_F(Credentials, ExportsFilesEnvironmentAndJSONVariable) {
  struct Case {
    std::string name, step, jit;
    // Alias files carry the default's file name with the alias name and a hyphen in front: alias
    // "a" gives "a-zvk-aws-token" beside "zvk-aws-token". When two aliases share a name they share
    // the files too, and the later record's content stays.
    std::map<std::string, std::string> files;
    // The provider's own variables, such as KUBE_TOKEN or ARM_CLIENT_ID, are expected in the rows
    // with a default and no alias. Once an alias is present only the ZV_VAR_ entry remains; an
    // empty alias list still counts as none.
    std::map<std::string, std::string> env;  // every entry the step leaves
  };
  // The JSON variables are compared as text, so key order matters: aliases given as b, a come out
  // as a, b. A missing Kubernetes alias list gives null, an empty one {}. A block without a
  // default still has a "default" object, with empty paths. For GCP, project 12, pool "pool" and
  // provider "prov" build the audience path, while a given workload_provider_name is used as it
  // stands. The alias without a principal type is treated as a service account and gains the
  // impersonation URL. The key "AWS_authentication_aliases" shows that letter case in keys is
  // ignored.
  const std::vector<Case> cases = {
      {"aws default",
       "awsAuthenticationStep",
       R"({"aws_authentication":{"identity_token":"tok","role_arn":"arn:r"}})",
       {{"zvk-aws-token", "tok"},
        {"zvk-aws-shared-config",
         "\n[default]\nrole_arn=arn:r\nweb_identity_token_file=$D/zvk-aws-token\n"
         "role_session_name=zorvane-run-1\n"}},
       {{"AWS_SHARED_CREDENTIALS_FILE", "$D/zvk-aws-shared-config"},
        {"ZV_VAR_zvk_aws_dynamic_credentials",
         R"({"default":{"shared_config_file":"$D/zvk-aws-shared-config"},"aliases":{}})"}}},
      {"aws default and aliases",
       "awsAuthenticationStep",
       R"({"aws_authentication":{"identity_token":"t0","role_arn":"r0"},
           "AWS_authentication_aliases":[{"alias_name":"b","identity_token":"t2","role_arn":"r2"},
                                         {"alias_name":"a","identity_token":"t1","role_arn":"r1"}]})",
       {{"zvk-aws-token", "t0"},
        {"zvk-aws-shared-config",
         "\n[default]\nrole_arn=r0\nweb_identity_token_file=$D/zvk-aws-token\n"
         "role_session_name=zorvane-run-1\n"},
        {"a-zvk-aws-token", "t1"},
        {"a-zvk-aws-shared-config",
         "\n[default]\nrole_arn=r1\nweb_identity_token_file=$D/a-zvk-aws-token\n"
         "role_session_name=zorvane-run-1\n"},
        {"b-zvk-aws-token", "t2"},
        {"b-zvk-aws-shared-config",
         "\n[default]\nrole_arn=r2\nweb_identity_token_file=$D/b-zvk-aws-token\n"
         "role_session_name=zorvane-run-1\n"}},
       {{"ZV_VAR_zvk_aws_dynamic_credentials",
         R"({"default":{"shared_config_file":"$D/zvk-aws-shared-config"},"aliases":{)"
         R"("a":{"shared_config_file":"$D/a-zvk-aws-shared-config"},)"
         R"("b":{"shared_config_file":"$D/b-zvk-aws-shared-config"}}})"}}},
      {"azure default",
       "azureAuthenticationStep",
       R"({"azure_authentication":{"identity_token":"tok","client_id":"cid"}})",
       {{"zvk-azure-token", "tok"}, {"zvk-azure-client-id", "cid"}},
       {{"ARM_USE_OIDC", "true"},
        {"ARM_OIDC_TOKEN", "tok"},
        {"ARM_CLIENT_ID", "cid"},
        {"ZV_VAR_zvk_azure_dynamic_credentials",
         R"({"default":{"client_id_file_path":"$D/zvk-azure-client-id",)"
         R"("oidc_token_file_path":"$D/zvk-azure-token"},"aliases":{}})"}}},
      {"azure aliases only",
       "azureAuthenticationStep",
       R"({"azure_authentication_aliases":[{"alias_name":"x","identity_token":"t","client_id":"c"}]})",
       {{"x-zvk-azure-token", "t"}, {"x-zvk-azure-client-id", "c"}},
       {{"ZV_VAR_zvk_azure_dynamic_credentials",
         R"({"default":{"client_id_file_path":"","oidc_token_file_path":""},"aliases":{"x":)"
         R"({"client_id_file_path":"$D/x-zvk-azure-client-id",)"
         R"("oidc_token_file_path":"$D/x-zvk-azure-token"}}})"}}},
      {"gcp workload pool default, service account alias",
       "gcpAuthenticationStep",
       R"({"gcp_authentication":{"identity_token":"g0","principal_type":"workload_pool",
             "project_number":"12","workload_pool_id":"pool","workload_provider_id":"prov"},
           "gcp_authentication_aliases":[{"alias_name":"sa","identity_token":"g1",
             "workload_provider_name":"projects/9/x","service_account_email":"me@x"}]})",
       {{"zvk-gcp-token", "g0"},
        {"zvk-google-application-credentials",
         R"({"universe_domain":"googleapis.com","type":"external_account",)"
         R"("audience":"//iam.googleapis.com/projects/12/locations/global/)"
         R"(workloadIdentityPools/pool/providers/prov",)"
         R"("subject_token_type":"urn:ietf:params:oauth:token-type:jwt",)"
         R"("token_url":"https://sts.googleapis.com/v1/token",)"
         R"("credential_source":{"file":"$D/zvk-gcp-token","format":{"type":"text"}}})"},
        {"sa-zvk-gcp-token", "g1"},
        {"sa-zvk-google-application-credentials",
         R"({"type":"external_account","audience":"//iam.googleapis.com/projects/9/x",)"
         R"("subject_token_type":"urn:ietf:params:oauth:token-type:jwt",)"
         R"("token_url":"https://sts.googleapis.com/v1/token",)"
         R"("credential_source":{"file":"$D/sa-zvk-gcp-token"},)"
         R"("service_account_impersonation_url":"https://iamcredentials.googleapis.com/v1/)"
         R"(projects/-/serviceAccounts/me@x:generateAccessToken"})"}},
       {{"ZV_VAR_zvk_gcp_dynamic_credentials",
         R"({"default":{"credentials":"$D/zvk-google-application-credentials"},"aliases":)"
         R"({"sa":{"credentials":"$D/sa-zvk-google-application-credentials"}}})"}}},
      {"kubernetes default without alias list",
       "kubernetesAuthenticationStep",
       R"({"kubernetes_authentication":{"identity_token":"k"}})",
       {{"zvk-k8s-token", "k"}},
       {{"KUBE_TOKEN", "k"},
        {"ZV_VAR_zvk_kubernetes_dynamic_credentials",
         R"({"default":{"token_path":"$D/zvk-k8s-token"},"aliases":null})"}}},
      {"kubernetes default with empty alias list",
       "kubernetesAuthenticationStep",
       R"({"kubernetes_authentication":{"identity_token":"k"},"kubernetes_authentication_aliases":[]})",
       {{"zvk-k8s-token", "k"}},
       {{"KUBE_TOKEN", "k"},
        {"ZV_VAR_zvk_kubernetes_dynamic_credentials",
         R"({"default":{"token_path":"$D/zvk-k8s-token"},"aliases":{}})"}}},
      {"kubernetes duplicate alias names: the later one wins",
       "kubernetesAuthenticationStep",
       R"({"kubernetes_authentication":{"identity_token":"k"},"kubernetes_authentication_aliases":
           [{"alias_name":"d","identity_token":"first"},{"alias_name":"d","identity_token":"second"}]})",
       {{"zvk-k8s-token", "k"}, {"d-zvk-k8s-token", "second"}},
       {{"ZV_VAR_zvk_kubernetes_dynamic_credentials",
         R"({"default":{"token_path":"$D/zvk-k8s-token"},"aliases":)"
         R"({"d":{"token_path":"$D/d-zvk-k8s-token"}}})"}}},
      {"tencent default",
       "tencentcloudAuthenticationStep",
       R"({"tencentcloud_authentication":{"identity_token":"tt","role_arn":"qcs::cam"}})",
       {{"zvk-tencentcloud-token", R"({"web_identity_token":"tt"})"},
        {"zvk-tencentcloud-role-arn", R"({"role_arn":"qcs::cam"})"}},
       {{"TENCENTCLOUD_ASSUME_ROLE_WEB_IDENTITY_TOKEN_FILE", "$D/zvk-tencentcloud-token"},
        {"TENCENTCLOUD_ASSUME_ROLE_ARNN_FILE", "$D/zvk-tencentcloud-role-arn"},
        {"ZV_VAR_zvk_tencentcloud_dynamic_credentials",
         R"({"default":{"web_identity_token_file":"$D/zvk-tencentcloud-token",)"
         R"("role_arn_file":"$D/zvk-tencentcloud-role-arn"},"aliases":{}})"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so each row has to clear the directory itself or files
    // of the row before would show up in its comparison.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto op = Op(c.jit);
    auto ok = Run(*op, c.step);
    // ASSERT leaves the whole test, so the rows after a failing one are not run.
    ASSERT_TRUE(ok) << ok.error().Message();
    std::map<std::string, std::string> files, env;
    // Only the values hold "$D"; file and variable names are used as written in the table.
    for (const auto& [k, v] : c.files) files[k] = Expand(v, dir_.string());
    for (const auto& [k, v] : c.env) env[k] = Expand(v, dir_.string());
    EXPECT_EQ(ReadDir(dir_), files);
    EXPECT_EQ(*op->run.environment, env);
  }
}

// Each row must fail with exactly the given text, be marked as a user error, and leave both
// directory and environment untouched. That holds only if a step checks all its records before it
// writes the first file.
TEST_F(Credentials, ValidationFailsAsUserErrorBeforeAnyFile) {
  struct Case {
    std::string step, jit, error;
  };
  // Several rules show in the rows. A second default conflicts by being present, even as {}. A
  // missing identity token is reported ahead of other faults, so the GCP row with principal type
  // "x" does not mention that type. Missing values are gathered in one message, and which ones
  // count depends on the principal type: workload_pool with only a pool ID lacks project number
  // and provider ID, but no email. Line breaks in a role ARN are refused because the ARN becomes
  // one line of the shared config, where "r\ncredential_process=x" would add a setting of its own.
  const std::vector<Case> cases = {
      {"awsAuthenticationStep",
       R"({"aws_authentication":{"identity_token":"t","role_arn":"r"},
           "cellarix_backed_aws_authentication":{}})",
       "only one non-alias AWS authentication method can be configured"},
      {"awsAuthenticationStep",
       R"({"aws_authentication":{"identity_token":"t","role_arn":"r"},"qcx_backed_aws_authentication":{}})",
       "only one non-alias AWS authentication method can be configured"},
      {"azureAuthenticationStep",
       R"({"azure_authentication":{"identity_token":"t","client_id":"c"},
           "cellarix_backed_azure_authentication":{}})",
       "only one non-alias Azure authentication method can be configured"},
      {"gcpAuthenticationStep",
       R"({"gcp_authentication":{"identity_token":"t"},"qcx_backed_gcp_authentication":{}})",
       "only one non-alias GCP authentication method can be configured"},
      {"awsAuthenticationStep", R"({"aws_authentication":{"role_arn":"r"}})",
       "identity token is required for AWS authentication"},
      {"awsAuthenticationStep",
       R"({"aws_authentication_aliases":[{"alias_name":"b","identity_token":"t"}]})",
       "configuration for AWS alias 'b' is invalid: missing required value(s): AWS role ARN"},
      {"awsAuthenticationStep", R"({"aws_authentication":{"identity_token":"t"}})",
       "configuration for AWS is invalid: missing required value(s): AWS role ARN"},
      {"awsAuthenticationStep",
       R"({"aws_authentication":{"identity_token":"t","role_arn":"r\ncredential_process=x"}})",
       "configuration for AWS is invalid: role ARN must not hold a line break or NUL character"},
      {"awsAuthenticationStep",
       R"({"aws_authentication_aliases":[{"alias_name":"a","identity_token":"t","role_arn":"r\r"}]})",
       "configuration for AWS alias 'a' is invalid: role ARN must not hold a line break or NUL "
       "character"},
      {"azureAuthenticationStep", R"({"azure_authentication":{"identity_token":"t"}})",
       "configuration for Azure is invalid: missing required value(s): Azure client ID"},
      {"azureAuthenticationStep",
       R"({"azure_authentication_aliases":[{"alias_name":"z","identity_token":"t"}]})",
       "configuration for Azure alias 'z' is invalid: missing required value(s): Azure client ID"},
      {"gcpAuthenticationStep", R"({"gcp_authentication":{"identity_token":"t"}})",
       "configuration for GCP is invalid: missing required value(s): GCP service account email, "
       "GCP project number, GCP workload pool ID, GCP workload provider ID"},
      {"gcpAuthenticationStep",
       R"({"gcp_authentication_aliases":[{"alias_name":"g","identity_token":"t",
            "principal_type":"workload_pool","workload_pool_id":"p"}]})",
       "configuration for GCP alias 'g' is invalid: missing required value(s): GCP project "
       "number, GCP workload provider ID"},
      {"gcpAuthenticationStep",
       R"({"gcp_authentication":{"identity_token":"t","principal_type":"workload_pool",
            "service_account_email":"e"}})",
       "configuration for GCP is invalid: service account email should not be set when using "
       "workload pool principal type"},
      {"gcpAuthenticationStep",
       R"({"gcp_authentication":{"identity_token":"t","principal_type":"Workload_Pool"}})",
       "configuration for GCP is invalid: unknown GCP principal type: Workload_Pool"},
      {"gcpAuthenticationStep", R"({"gcp_authentication":{"principal_type":"x"}})",
       "identity token is required for GCP authentication"},
      {"kubernetesAuthenticationStep", R"({"kubernetes_authentication":{}})",
       "identity token is required for Kubernetes authentication"},
      {"tencentcloudAuthenticationStep",
       R"({"tencentcloud_authentication_aliases":[{"alias_name":"q","identity_token":"t"}]})",
       "configuration for Tencent Cloud alias 'q' is invalid: missing required value(s): Tencent "
       "Cloud role ARN"},
      {"tencentcloudAuthenticationStep", R"({"tencentcloud_authentication":{"role_arn":"r"}})",
       "identity token is required for Tencent Cloud authentication"},
      // Failures of several records are gathered into one list.
      {"kubernetesAuthenticationStep",
       R"({"kubernetes_authentication":{},"kubernetes_authentication_aliases":[{"alias_name":"a"}]})",
       "2 errors occurred:\n\t* identity token is required for Kubernetes authentication\n\t* "
       "identity token is required for Kubernetes authentication\n\n"},
  };
  for (const Case& c : cases) {
    // Steps repeat across rows, so the JSON block is what identifies a failing row.
    SCOPED_TRACE(c.jit);
    auto op = Op(c.jit);
    auto ok = Run(*op, c.step);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().Message(), c.error);
    EXPECT_TRUE(errors::IsUserError(ok.error()));
    // The directory is not cleared between rows, as none may leave anything; a stray file would
    // make the following rows fail as well.
    EXPECT_TRUE(fs::is_empty(dir_));
    EXPECT_TRUE(op->run.environment->empty());
  }
}

// Covers three properties of the file writer: links are refused, its error text reaches the
// caller, and an existing file is fully replaced with a tight mode.
TEST_F(Credentials, FileWritesNeverFollowLinksAndFailuresKeepTheirText) {
  // A link planted in place of a credential file is not followed.
  const fs::path outside = dir_ / "outside";
  // The run directory is a subdirectory here so that the link's target lies outside it.
  fs::create_directories(dir_ / "run");
  { std::ofstream(outside) << "keep"; }
  // The link has the very name the Kubernetes step writes to, so the step meets it when it opens
  // its token file.
  fs::create_symlink(outside, dir_ / "run" / "zvk-k8s-token");
  auto op = Op(R"({"kubernetes_authentication":{"identity_token":"k"}})");
  // Op pointed the operation at dir_; the step must write where the link was planted.
  op->dir = (dir_ / "run").string();
  auto ok = Run(*op, "kubernetesAuthenticationStep");
  ASSERT_FALSE(ok);
  // Kubernetes surfaces the bare file-system error.
  EXPECT_THAT(ok.error().Message(), ::testing::StartsWith("open " + op->dir + "/zvk-k8s-token: "));
  // A file-system failure is not the user's doing, unlike the validation failures above, and the
  // two must stay distinguishable.
  EXPECT_FALSE(errors::IsUserError(ok.error()));
  std::ifstream in(outside);
  std::string kept;
  in >> kept;
  // Had the step written through the link, the target would now hold the token "k".
  EXPECT_EQ(kept, "keep");

  // Other kinds wrap it in their own text.
  fs::create_symlink(outside, dir_ / "run" / "zvk-aws-token");
  // This is a new operation, so its directory has to be redirected again.
  op = Op(R"({"aws_authentication":{"identity_token":"t","role_arn":"r"}})");
  op->dir = (dir_ / "run").string();
  ok = Run(*op, "awsAuthenticationStep");
  ASSERT_FALSE(ok);
  // The prefix is added in front of the same "open ..." text that Kubernetes returns bare.
  EXPECT_THAT(ok.error().Message(), ::testing::StartsWith("failed writing AWS token: open "));

  // An existing file is replaced whole and ends with mode 0600.
  const std::string path = (dir_ / "plain").string();
  { std::ofstream(path) << "a much longer earlier content"; }
  ::chmod(path.c_str(), 0644);
  // The old content is longer on purpose: without truncation the file would read "newuch longer
  // earlier content". The mode starts at 0644 because the mode passed to open applies only when a
  // file is created, so an existing one needs its mode set separately.
  ASSERT_TRUE(writeCredentialFile(path, "new"));
  std::ifstream again(path);
  std::string text((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Credentials, StepsJoinThePreparationListInOrder) {
  // The keys are in a different order from the expected steps, which shows that the list's order
  // does not come from the JSON. Empty blocks, {} and [], are enough for a step to join; their
  // content is checked only when the step runs.
  auto op = Op(R"({"tencentcloud_authentication":{"identity_token":"t","role_arn":"r"},
                   "kubernetes_authentication_aliases":[],"gcp_authentication":{},
                   "qrm_authentication":{},"aws_authentication":{}})");
  op->run.operation = "query";
  // Rebuilds the preparation list on each call, so a feature set between two calls shows in the
  // second result.
  auto names = [&] {
    std::vector<std::string> out;
    for (const std::string& n : stepNames(op->prepSteps())) {
      if (n.find("Authentication") != std::string::npos) out.push_back(n);
    }
    return out;
  };
  EXPECT_THAT(names(), ElementsAre("gcpAuthenticationStep", "awsAuthenticationStep",
                                   "kubernetesAuthenticationStep", "qrmAuthenticationStep"));
  // The Tencent Cloud block was present all along; its step joins only once this feature is on,
  // and it joins at the end.
  op->features.Set("tencent-dynamic-credentials", true);
  EXPECT_THAT(names(), ElementsAre("gcpAuthenticationStep", "awsAuthenticationStep",
                                   "kubernetesAuthenticationStep", "qrmAuthenticationStep",
                                   "tencentcloudAuthenticationStep"));

  // The slot runs the kind's own step.
  auto data = step::NewProcessData();
  for (const auto& s : op->prepSteps()) {
    // The list mixes step types; the cast gives null for those that are not slotStep, and they are
    // passed over.
    const auto* named = dynamic_cast<const slotStep*>(s.get());
    if (named && named->name() == "qrmAuthenticationStep") {
      auto ok = s->Execute(*data);
      ASSERT_FALSE(ok);
      // The block was {}, so the step fails on its token, and the provider named in the message
      // shows that the slot is bound to the right kind.
      EXPECT_EQ(ok.error().Message(), "identity token is required for QRM authentication");
    }
  }
}

// Checks what the GCP step reports about itself: span attributes, a duration metric and log lines.
// Both tokens contain "secret", so one search of the log covers default and alias.
TEST_F(Credentials, AttributesTimerAndSpanWithoutTokensInTheLog) {
  telemetry::MemoryScope scope{/*json=*/true, "trace"};
  ASSERT_TRUE(scope.made);
  auto op =
      Op(R"({"gcp_authentication":{"identity_token":"gcp-secret","principal_type":"workload_pool",
                    "workload_provider_name":"p"},
                   "gcp_authentication_aliases":[{"alias_name":"a","identity_token":"alias-secret",
                    "workload_provider_name":"p","service_account_email":"e"}]})");
  // Must be set before prepSteps, which already records an attribute; otherwise the first expected
  // entry would not land in this scope.
  op->telemetry = scope.tel;
  op->run.operation = "query";
  (void)op->prepSteps();  // a run starts with the flag off
  ASSERT_TRUE(Run(*op, "gcpAuthenticationStep"));
  using KV = otel::KeyValue;
  std::vector<KV> got;
  bool spanned = false;
  for (const auto& span : scope.Spans()) {
    if (span.name != "Exporting GCP credentials") continue;
    spanned = true;
    for (const KV& kv : span.attributes) {
      // Other attributes may sit on the same span, so only this group is kept, in recorded order,
      // repeated keys included.
      if (kv.key.starts_with("dynamic_credentials.")) got.push_back(kv);
    }
  }
  EXPECT_TRUE(spanned);
  // The scope keeps the preparation list's false before the step's true.
  EXPECT_THAT(got, ElementsAre(KV{"dynamic_credentials.enabled", false},
                               KV{"dynamic_credentials.enabled", true},
                               KV{"dynamic_credentials.gcp.enabled", true},
                               KV{"dynamic_credentials.gcp.principal_type", "workload_pool"},
                               KV{"dynamic_credentials.gcp.default_provider", true},
                               KV{"dynamic_credentials.gcp.alias_count", int64_t{1}}));
  // Only the metric's presence is checked, since the measured time differs from run to run.
  EXPECT_TRUE(scope.Metrics().contains("zvk_agent.core.gcp_authentication.milliseconds"))
      << ::testing::PrintToString(scope.Metrics().size());
  const std::string log = scope.out->Text();
  EXPECT_THAT(log, HasSubstr("Preparing authentication for GCP provider"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("secret")));
}

// A query run through the component: the credential steps run for real between scripted
// neighbours, the query sees their files and environment, and teardown removes everything.
TEST_F(Credentials, QueryRunGetsCredentialsAndTeardownRemovesThem) {
  // Serves as the log destination of the jobs below and keeps the requests it gets, which the end
  // of the test searches for a token.
  auto store = fakes::BlobStore::Start();
  ASSERT_TRUE(store);
  config::Config cfg;
  auto comp = credtest::Component(cfg, dir_.string());
  ASSERT_TRUE(comp);

  // The stubs below fill these three by reference. ran keeps growing across executions, so it is
  // cleared before the failing jobs.
  std::map<std::string, std::string> env_seen;
  std::map<std::string, std::string> files_seen;
  std::vector<std::string> ran;
  // Replaces the steps of both lists by stubs that note their name and succeed. The credential
  // steps and workingDirectoryStep are left out and run their own code, so they never appear in
  // ran.
  comp->prepareOperation = [&](operation& op) {
    std::vector<std::string> names = stepNames(op.prepSteps());
    for (const std::string& n : stepNames(op.mainSteps())) names.push_back(n);
    for (const std::string& n : names) {
      if (n.find("AuthenticationStep") != std::string::npos || n == "workingDirectoryStep") {
        continue;
      }
      // The stub runs after this hook has returned, so it needs its own copy of n. The pointer
      // stays good because the operation itself holds the stub.
      op.stepOverrides[n] = [&, n, o = &op](step::ProcessData&) -> Result<void> {
        ran.push_back(n);
        // The query step is the moment to look: the credential steps have finished and teardown
        // has not yet run. ReadDir checks the file modes here too.
        if (n == "zorvaneQueryStep") {
          env_seen = *o->run.environment;
          files_seen = ReadDir(o->dir);
        }
        return {};
      };
    }
  };
  // Builds a query job around the given credentials block. Doubled braces are literal ones for
  // fmt; the two single pairs take the log URL and the block.
  auto job = [&](std::string_view jit) {
    std::string text = fmt::format(
        R"({{"run_id":"run-7","operation":"query","zorvane_url":"https://x/z.zip",)"
        R"("zorvane_checksum":"ab","zorvane_log_url":"{}","configuration_version_url":"https://x/c",)"
        R"("organization_name":"org","token":"tok","timeout":"10m","jit_authentication":{}}})",
        (*store)->URL("/logs/run-7"), jit);
    auto data = structs::JSONMap::Parse(text);
    EXPECT_TRUE(data) << data.error().Message();
    structs::Job j{.Version = 1, .Type = "query", .Data = *data};
    // Without this feature the Tencent Cloud step would not join the run, and its alias would be
    // left out.
    j.Features.Set("tencent-dynamic-credentials", true);
    return j;
  };
  // Runs one job to its end and returns Execute's own result with the statuses it sent. Nothing
  // reads the channel meanwhile, so its capacity of 16 leaves ample room for the two statuses each
  // run here yields.
  auto execute = [&](const structs::Job& j) {
    components::JobStatusChan ch(16);
    auto returned = comp->Execute(j, ch, {});
    std::vector<std::shared_ptr<structs::JobStatus>> out;
    while (auto st = ch.TryReceive()) out.push_back(*st);
    return std::make_pair(returned, out);
  };

  auto [ok, statuses] = execute(job(
      R"({"aws_authentication":{"identity_token":"aws-tok","role_arn":"arn:a"},)"
      R"("kubernetes_authentication":{"identity_token":"k8s-tok"},)"
      R"("tencentcloud_authentication_aliases":[{"alias_name":"tc","identity_token":"tc-tok","role_arn":"r"}]})"));
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1]->Status, "finished") << statuses[1]->Error;
  EXPECT_THAT(ran, ::testing::Contains("zorvaneQueryStep"));
  // The run directory is named after the run id, below the component's temporary directory.
  const std::string rundir = (comp->tempDir() / "run-7").string();
  EXPECT_EQ(env_seen["AWS_SHARED_CREDENTIALS_FILE"], rundir + "/zvk-aws-shared-config");
  EXPECT_EQ(env_seen["KUBE_TOKEN"], "k8s-tok");
  // Only an alias is configured, so the provider's own variable must be absent. count is used
  // because operator[] would insert the missing key.
  EXPECT_EQ(env_seen.count("TENCENTCLOUD_ASSUME_ROLE_ARNN_FILE"), 0u);
  EXPECT_EQ(env_seen["ZV_VAR_zvk_tencentcloud_dynamic_credentials"],
            R"({"default":{"web_identity_token_file":"","role_arn_file":""},"aliases":{"tc":)"
            R"({"web_identity_token_file":")" +
                rundir +
                R"(/tc-zvk-tencentcloud-token",)"
                R"("role_arn_file":")" +
                rundir + R"(/tc-zvk-tencentcloud-role-arn"}}})");
  EXPECT_EQ(files_seen["zvk-aws-token"], "aws-tok");
  EXPECT_EQ(files_seen["zvk-k8s-token"], "k8s-tok");
  // Tencent Cloud's token file wraps the token in a JSON object, whereas the AWS and Kubernetes
  // files hold the bare token.
  EXPECT_EQ(files_seen["tc-zvk-tencentcloud-token"], R"({"web_identity_token":"tc-tok"})");
  EXPECT_FALSE(fs::exists(rundir));

  // A failing payload check ends the run before any step; a conflicting default fails at its
  // step before it writes. Neither error text carries a token.
  ran.clear();
  std::tie(ok, statuses) = execute(job(R"({"gcp_authentication":{"identity_token":""}})"));
  // Here Execute itself returns the failure, since the run stopped before its steps. Even a single
  // error appears as a list in this text, while a step run alone reports it bare.
  ASSERT_FALSE(ok);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1]->Status, "errored");
  EXPECT_EQ(statuses[1]->Error,
            "failed evaluating run: failed validating authentication configuration: 1 error "
            "occurred:\n\t* identity token is required for GCP authentication\n\n");
  EXPECT_TRUE(ran.empty());

  std::tie(ok, statuses) =
      execute(job(R"({"aws_authentication":{"identity_token":"secret-aws","role_arn":"r"},)"
                  R"("qcx_backed_aws_authentication":{"secret_resource_name":"s"}})"));
  // A step that fails still counts as a completed Execute: the call succeeds and the error shows
  // only in the final status.
  ASSERT_TRUE(ok);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1]->Status, "errored");
  EXPECT_EQ(statuses[1]->Error,
            "operation failed: only one non-alias AWS authentication method can be configured");
  // The last stub to run comes before the AWS step, so neither the query step nor another stub ran
  // after the conflict was found.
  EXPECT_EQ(ran.back(), "zorvaneVersionStep");
  // The store holds requests from all three jobs, so this also covers log text uploaded while the
  // conflicting job failed.
  for (const auto& r : (*store)->Requests())
    EXPECT_THAT(r.Body, ::testing::Not(HasSubstr("secret-aws")));
}

}  // namespace
}  // namespace zvk::zorvane
