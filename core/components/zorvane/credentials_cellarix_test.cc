#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/components/zorvane/credentials.h"
#include "core/components/zorvane/credentials_test_util.h"
#include "core/components/zorvane/prep_test_util.h"
#include "core/components/zorvane/zorvane.h"
#include "internal/errors/errors.h"
#include "internal/hyok/kms.h"
#include "internal/telemetry/memory_scope.h"
#include "lib/cellarix/api/client.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/cellarix/cellarix_standin.h"

namespace zvk::zorvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Searches again from the start after each substitution, so `from` must not be empty and `to` must
// not contain it, or the loop would not end. With "$CX" and a URL, or "$D" and a directory, each
// pass removes one placeholder.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
  return s;
}

// Waits up to 20 s for `cond`.
template <class F>
bool CellarixEventually(F cond) {
  // 400 rounds of 50 ms give the 20 s limit. The condition is tested before each sleep, so one
  // that already holds costs no wait.
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look, so that a condition which became true during the final sleep still counts.
  return cond();
}

class CellarixCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep the directories apart when several tests run at once in
    // separate processes.
    dir_ = fs::temp_directory_path() /
           ("zorvane_cx_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can be reused, so anything left by an earlier process that ended before
    // TearDown is cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "run-1");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Must agree with the "run_id" that Op writes and with the directory SetUp creates, since the
  // tests look here for the files of a step.
  fs::path RunDir() const { return dir_ / "run-1"; }

  // An operation for run "run-1" with `jit` as its credentials block; "$CX" in `jit` stands for
  // the stand-in's address.
  std::unique_ptr<operation> Op(std::string jit) {
    jit = Replace(std::move(jit), "$CX", cx_.server().URL());
    auto op = credtest::Op(R"("run_id":"run-1","operation":"apply","timeout":"2h",)", jit,
                           RunDir().string());
    // Kept equal to the "2h" in the JSON above. The lease test relies on it: a fixed 15 minute
    // lease has to be shorter than the run's timeout.
    op->run.timeout_duration = std::chrono::hours(2);
    op->runsDir = dir_.string();
    // Sends the step's log to memory, so tests can search its text both for expected messages and
    // for leaked tokens.
    op->telemetry = scope_.tel;
    return op;
  }

  Result<void> Run(operation& op, std::string_view name, step::ProcessData& data) {
    return credtest::Run(op, name, data);
  }

  // Returns null when no step stored clients in `data`, so callers check the result before they
  // use a member. The returned pointer shares ownership with the entry in `data`.
  std::shared_ptr<cellarixClientWrapper> Clients(step::ProcessData& data) {
    auto* w = data.Get<std::shared_ptr<cellarixClientWrapper>>("cellarix-clients");
    return w ? *w : nullptr;
  }

  fs::path dir_;
  // Captures at the most detailed level, so a check that a token is absent from the log covers the
  // trace messages as well.
  telemetry::MemoryScope scope_{false, "trace"};
  fakes::CellarixStandIn cx_;
};

// Follows one default login from the request the server saw to the environment, the JSON variable
// and the token file. There is no alias list here, and that is the condition for exporting the
// plain CELLARIX_ variables.
TEST_F(CellarixCredentials, LogsInWithIdentityTokensAndExportsDefaultOnly) {
  cx_.AllowLogin("jwt");
  auto op = Op(R"({"cellarix_authentication":{"address":"$CX","identity_token":"id-jwt",
                   "role":"deployer","namespace":"team/"}})");
  auto data = step::NewProcessData();
  ASSERT_TRUE(Run(*op, "cellarixAuthenticationStep", *data));

  const auto logins = cx_.Logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].authPath, "jwt");  // the default mount when "auth_path" is empty
  EXPECT_EQ(logins[0].jwt, "id-jwt");
  EXPECT_EQ(logins[0].role, "deployer");
  EXPECT_EQ(logins[0].nameSpace, "team/");

  // A reference to the operation's own map, so indexing a missing key would insert it. Absence is
  // therefore tested with count.
  auto& env = *op->run.environment;
  const std::string rd = RunDir().string();
  EXPECT_EQ(env["CELLARIX_TOKEN"], "cx-token-1");
  EXPECT_EQ(env["CELLARIX_ADDR"], cx_.server().URL());
  EXPECT_EQ(env["CELLARIX_NAMESPACE"], "team/");
  EXPECT_EQ(env["ZORVANE_CELLARIX_SKIP_CHILD_TOKEN"], "true");
  EXPECT_EQ(env.count("CELLARIX_CACERT_BYTES"), 0u);
  // Compared as text, so the order of the keys matters as well as their values. The token itself
  // is not in the JSON, only the path of its file, and a record without a certificate gives an
  // empty "ca_cert_file".
  EXPECT_EQ(env["ZV_VAR_zvk_cellarix_dynamic_credentials"],
            R"({"default":{"token_filename":")" + rd + R"(/zvk-cellarix-token","address":")" +
                cx_.server().URL() + R"(","namespace":"team/","ca_cert_file":""},"aliases":{}})");
  EXPECT_EQ(preptest::Slurp(RunDir() / "zvk-cellarix-token"), "cx-token-1");
  auto w = Clients(*data);
  ASSERT_TRUE(w && w->defaultClient);
  // With no alias records the alias map is not created at all, so code that uses it has to test
  // the pointer first.
  EXPECT_FALSE(w->aliasClients);
  // Nothing of the identity token or the issued token reaches the log, even at trace level.
  EXPECT_THAT(scope_.out->Text(), HasSubstr("Authenticating to Cellarix"));
  EXPECT_THAT(scope_.out->Text(), Not(HasSubstr("id-jwt")));
  EXPECT_THAT(scope_.out->Text(), Not(HasSubstr("cx-token-1")));
}

// Uses two servers with different login mounts, so a request sent with the wrong record's address,
// mount or certificate would fail. It then carries both tokens through revocation.
TEST_F(CellarixCredentials, AliasWithCustomCAOverTLSAndRevocationOfEveryToken) {
  // A second stand-in over https whose certificate only the alias's "encoded_cacert" trusts.
  const auto certs = fakes::MakeCellarixCerts(dir_.string());
  // Takes a pointer to `certs`, which is declared first and therefore outlives this server.
  fakes::CellarixStandIn tls({.tls = &certs});
  tls.AllowLogin("custom");
  cx_.AllowLogin("jwt");
  const std::string ca_pem = preptest::Slurp(certs.CA);
  auto op = Op(R"({"cellarix_authentication":{"address":"$CX","identity_token":"jwt-0","role":"r0"},
     "cellarix_authentication_aliases":[{"alias_name":"sec","address":")" +
               tls.server().URL() + R"(","identity_token":"jwt-1","role":"r1",
       "auth_path":"custom","encoded_cacert":")" +
               hyok::EncodeBase64(ca_pem) + R"(","client_timeout":"30"}]})");
  auto data = step::NewProcessData();
  ASSERT_TRUE(Run(*op, "cellarixAuthenticationStep", *data));

  ASSERT_EQ(tls.Logins().size(), 1u);
  EXPECT_EQ(tls.Logins()[0].jwt, "jwt-1");
  EXPECT_EQ(tls.Logins()[0].authPath, "custom");
  auto& env = *op->run.environment;
  EXPECT_EQ(env.count("CELLARIX_TOKEN"), 0u);  // with an alias list only the JSON carries it
  const std::string rd = RunDir().string();
  // Files of an alias carry its name as a prefix, here "sec-", so they cannot collide with those
  // of the default record in the same directory. Only the alias has a certificate path, because
  // only it set "encoded_cacert".
  EXPECT_EQ(env["ZV_VAR_zvk_cellarix_dynamic_credentials"],
            R"({"default":{"token_filename":")" + rd + R"(/zvk-cellarix-token","address":")" +
                cx_.server().URL() + R"(","namespace":"","ca_cert_file":""},"aliases":{"sec":)" +
                R"({"token_filename":")" + rd + R"(/sec-zvk-cellarix-token","address":")" +
                tls.server().URL() + R"(","namespace":"","ca_cert_file":")" + rd +
                R"(/sec-zvk-ca-cert.pem"}}})");
  EXPECT_EQ(preptest::Slurp(RunDir() / "sec-zvk-ca-cert.pem"), ca_pem);
  EXPECT_EQ(preptest::Slurp(RunDir() / "sec-zvk-cellarix-token"), "cx-token-1");
  auto w = Clients(*data);
  ASSERT_TRUE(w && w->aliasClients);
  // "client_timeout" is a string holding a whole number of seconds, so "30" becomes 30 s.
  EXPECT_EQ(w->aliasClients->at("sec")->ClientTimeout(), std::chrono::seconds(30));

  // The teardown revokes both tokens; a revoke that fails does not stop the others.
  op->cellarixClients = *data->Get<std::shared_ptr<cellarixClientWrapper>>("cellarix-clients");
  // The step finds its clients in the operation, set just above, which is why an empty ProcessData
  // is enough to run it.
  auto revoke = cellarixRevokeTokenStep(*op);
  auto none = step::NewProcessData();
  ASSERT_TRUE(revoke(*none));
  EXPECT_THAT(cx_.Revoked(), ElementsAre("cx-token-1"));
  EXPECT_THAT(tls.Revoked(), ElementsAre("cx-token-1"));
  auto again = revoke(*none);  // both tokens are gone now: two failures in one list
  ASSERT_FALSE(again);
  // A count of 2 shows that the second client was still tried after the first revoke had failed.
  EXPECT_THAT(again.error().Message(), HasSubstr("2 errors occurred"));
  EXPECT_THAT(again.error().Message(), HasSubstr("permission denied"));

  // Without the certificate the https server is not trusted.
  auto plain = Op(R"({"cellarix_authentication_aliases":[{"alias_name":"x","address":")" +
                  tls.server().URL() + R"(","identity_token":"j","role":"r"}]})");
  auto data2 = step::NewProcessData();
  auto failed = Run(*plain, "cellarixAuthenticationStep", *data2);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("failed authenticating to Cellarix: "));
  // The teardown can only revoke through stored clients, so they have to be kept even if one of
  // several logins fails.
  EXPECT_TRUE(Clients(*data2));  // stored even when a login failed
}

// Each record in the table must be rejected by validation alone, with an exact message and as a
// user error. The empty login list after the loop shows that no identity token was sent for a bad
// record.
TEST_F(CellarixCredentials, InvalidRecordsFailAsUserErrorsBeforeAnyLogin) {
  struct Case {
    std::string jit, error;
  };
  // When several values are missing they are reported together in one message, as in the second
  // case, which lacks both address and role. In the last case "%" is outside the base64 alphabet,
  // so decoding stops at byte 0.
  const std::vector<Case> cases = {
      {R"({"cellarix_authentication":{"address":"$CX","role":"r"}})",
       "identity token is required for Cellarix authentication"},
      {R"({"cellarix_authentication":{"identity_token":"t"}})",
       "configuration for Cellarix is invalid: missing required value(s): Cellarix address, "
       "Cellarix role"},
      {R"({"cellarix_authentication_aliases":[{"alias_name":"a","identity_token":"t",
           "address":"$CX"}]})",
       "configuration for Cellarix alias 'a' is invalid: missing required value(s): Cellarix "
       "role"},
      {R"({"cellarix_authentication":{"identity_token":"t","address":"$CX","role":"r",
           "encoded_cacert":"%%%"}})",
       "unable to decode custom CA cert: illegal base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jit);
    auto op = Op(c.jit);
    auto data = step::NewProcessData();
    auto r = Run(*op, "cellarixAuthenticationStep", *data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_TRUE(errors::IsUserError(r.error()));
  }
  EXPECT_TRUE(cx_.Logins().empty());

  // Login is allowed from here on, so the unit in "30s" is the one thing left that can make the
  // step fail. This case stands after the check for no logins and makes no claim about them.
  cx_.AllowLogin("jwt");
  auto op = Op(R"({"cellarix_authentication":{"address":"$CX","identity_token":"t","role":"r",
                   "client_timeout":"30s"}})");
  auto data = step::NewProcessData();
  auto r = Run(*op, "cellarixAuthenticationStep", *data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unable to parse client timeout, must be an integer value");
}

TEST_F(CellarixCredentials, NonRenewableLeaseShorterThanTheRunIsRefused) {
  cx_.AllowLogin("jwt");
  // 15 * 60 is 900 s, shown as 15m0s, against a run timeout of 2 h or 7200 s. The second argument
  // says whether the lease can be renewed.
  cx_.SetLease(15 * 60, false);
  auto op = Op(R"({"cellarix_authentication":{"address":"$CX","identity_token":"t","role":"r"}})");
  auto data = step::NewProcessData();
  auto r = Run(*op, "cellarixAuthenticationStep", *data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "lease duration of Cellarix token is 15m0s, which is shorter than the \"apply\" "
            "timeout of 2h0m0s");
  EXPECT_TRUE(errors::IsUserError(r.error()));
  // The refused client is still stored, because its token stays valid on the server and has to be
  // revoked later. Nothing else is left behind: no renewal task, no exported token and no token
  // file.
  auto w = Clients(*data);
  ASSERT_TRUE(w && w->defaultClient);
  EXPECT_TRUE(op->runTasks.empty());
  EXPECT_EQ(op->run.environment->count("CELLARIX_TOKEN"), 0u);
  EXPECT_FALSE(fs::exists(RunDir() / "zvk-cellarix-token"));

  // The same lease, renewable, is accepted and renewed.
  cx_.SetLease(15 * 60, true);
  auto op2 = Op(R"({"cellarix_authentication":{"address":"$CX","identity_token":"t","role":"r"}})");
  auto data2 = step::NewProcessData();
  ASSERT_TRUE(Run(*op2, "cellarixAuthenticationStep", *data2));
  // One login with a renewable lease registers one task, and that task is what makes a lease
  // shorter than the run acceptable.
  EXPECT_EQ(op2->runTasks.size(), 1u);
  // The refused login above already took "cx-token-1", so this one holds "cx-token-2". The wait
  // ends after 20 s, so the first renewal has to come early in the 15 minute lease and not near
  // its end.
  EXPECT_TRUE(CellarixEventually([&] { return cx_.Renewals("cx-token-2") >= 1; }));
}

// Through the run component: a renewable token is kept alive while a slow step runs, a run that
// fails after the login still revokes its tokens, and no renewal task outlives the run.
// A refused token is still valid on the server until its lease ends: the teardown revokes it,
// for the default record as for an alias.
TEST_F(CellarixCredentials, RefusedTokenIsRevokedAtTeardown) {
  cx_.AllowLogin("jwt");
  cx_.SetLease(15 * 60, false);
  // The same refusal is run once as a default record and once as an alias, because the two kinds
  // of client are held in different members of the wrapper.
  for (const std::string jit :
       {R"({"cellarix_authentication":{"address":"$CX","identity_token":"t","role":"r"}})",
        R"({"cellarix_authentication_aliases":[{"alias_name":"a","address":"$CX",
            "identity_token":"t","role":"r"}]})"}) {
    SCOPED_TRACE(jit);
    auto op = Op(jit);
    auto data = step::NewProcessData();
    auto r = Run(*op, "cellarixAuthenticationStep", *data);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("lease duration of Cellarix token is 15m0s"));
    ASSERT_FALSE(cx_.Issued().empty());
    const std::string issued = cx_.Issued().back();
    // The login step does not revoke the token it refuses. Doing that is left to the teardown step
    // below.
    EXPECT_FALSE(cx_.Revoked().contains(issued));

    op->cellarixClients = Clients(*data);
    auto none = step::NewProcessData();
    EXPECT_TRUE(cellarixRevokeTokenStep(*op)(*none));
    EXPECT_TRUE(cx_.Revoked().contains(issued));
  }
}

TEST_F(CellarixCredentials, RunRenewsWhileItLastsAndRevokesAtTeardownAfterAFailure) {
  cx_.AllowLogin("jwt");
  // A 2 s lease makes renewals frequent enough for a test to see several while one step runs.
  cx_.SetLease(2, true);
  auto store = fakes::BlobStore::Start();
  ASSERT_TRUE(store);
  config::Config cfg;
  auto comp = credtest::Component(cfg, dir_.string());
  ASSERT_TRUE(comp);

  operation* current = nullptr;
  int renewals_while_running = 0;
  // The hook gets the operation before its steps run and replaces most of them, so the run needs
  // no real download or command. Logins, renewals and teardown stay real.
  comp->prepareOperation = [&](operation& op) {
    current = &op;
    std::vector<std::string> names = stepNames(op.prepSteps());
    for (const std::string& n : stepNames(op.mainSteps())) names.push_back(n);
    for (const std::string& n : names) {
      // Keeps every authentication step, so the login truly happens. The working directory step
      // stays as well: SetUp made only "run-1", while this run is "run-9".
      if (n.find("AuthenticationStep") != std::string::npos || n == "workingDirectoryStep") {
        continue;
      }
      // `n` is copied because it refers into `names`, which is gone once the hook returns, while
      // the override runs later. The other captures are locals of the test and outlive Execute.
      op.stepOverrides[n] = [&, n](step::ProcessData&) -> Result<void> {
        if (n != "zorvaneQueryStep") return {};
        // A slow command: the token is renewed meanwhile.
        EXPECT_TRUE(CellarixEventually([&] { return cx_.Renewals("cx-token-1") >= 2; }));
        // Read before the step fails, so the number counts only renewals made while the run was
        // still active.
        renewals_while_running = cx_.Renewals("cx-token-1");
        return Fail(errors::NewUserError(Error("failed running zorvane query (exit 1)")));
      };
    }
  };
  const std::string text = fmt::format(
      R"({{"run_id":"run-9","operation":"query","zorvane_url":"https://x/z.zip",)"
      R"("zorvane_checksum":"ab","zorvane_log_url":"{}","configuration_version_url":"https://x/c",)"
      R"("organization_name":"org","token":"tok","timeout":"10m","jit_authentication":)"
      R"({{"cellarix_authentication":{{"address":"{}","identity_token":"id-tok","role":"r"}}}}}})",
      (*store)->URL("/logs/run-9"), cx_.server().URL());
  auto jobData = structs::JSONMap::Parse(text);
  ASSERT_TRUE(jobData) << jobData.error().Message();
  structs::Job job{.Version = 1, .Type = "query", .Data = *jobData};
  // Nothing is received until Execute has returned, so the channel must have room for every
  // status. 16 is ample for the two expected.
  components::JobStatusChan ch(16);
  // A failed run is not a failed Execute: the call succeeds and the failure arrives as the
  // "errored" status.
  auto returned = comp->Execute(job, ch, {});
  ASSERT_TRUE(returned) << returned.error().Message();
  std::vector<std::shared_ptr<structs::JobStatus>> statuses;
  while (auto st = ch.TryReceive()) statuses.push_back(*st);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1]->Status, "errored");
  EXPECT_GE(renewals_while_running, 2);
  EXPECT_THAT(cx_.Revoked(), ElementsAre("cx-token-1"));
  // Execute has returned: every renewal task has been joined, so no renewal comes later.
  const int after = cx_.Renewals("cx-token-1");
  // Waits three quarters of the 2 s lease, to give a task that was still running time to show
  // itself as a further renewal.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(cx_.Renewals("cx-token-1"), after);
  (void)current;
  // Everything uploaded to the store, the run's log included, is searched for the identity token
  // and the issued token.
  for (const auto& r : (*store)->Requests()) {
    EXPECT_THAT(r.Body, Not(HasSubstr("id-tok")));
    EXPECT_THAT(r.Body, Not(HasSubstr("cx-token-1")));
  }
}

// No login step ran, so the operation holds no clients. Teardown must still succeed then, leaving
// only a warning in the log.
TEST_F(CellarixCredentials, RevokeWithoutClientsOnlyWarns) {
  auto op = Op(R"({"cellarix_authentication_aliases":[]})");
  auto none = step::NewProcessData();
  EXPECT_TRUE(cellarixRevokeTokenStep(*op)(*none));
  EXPECT_THAT(scope_.out->Text(), HasSubstr("Cannot revoke Cellarix token because it is missing"));
}

// ---- Cellarix-backed kinds ----

class CellarixBacked : public CellarixCredentials {
 protected:
  // Logs in the default client and an alias "al" at the stand-in, then runs step `name`.
  Result<void> RunBacked(operation& op, std::string_view name) {
    // Fresh data for each call keeps the clients of an earlier case from serving a later one. The
    // login has to come first, because the backed step takes its client from the same object.
    data_ = step::NewProcessData();
    // A failed login is returned at once, so a caller that expects an error from the backed step
    // must supply login records that work.
    if (auto ok = Run(op, "cellarixAuthenticationStep", *data_); !ok) return ok;
    return Run(op, name, *data_);
  }
  // A fragment, not a whole object: it ends in a comma, so the caller adds "{" before it and at
  // least one more member after it. The "$CX" placeholders are filled in later by Op.
  static std::string Cellarix() {
    return R"("cellarix_authentication":{"address":"$CX","identity_token":"t","role":"r"},
              "cellarix_authentication_aliases":[{"alias_name":"al","address":"$CX",
                "identity_token":"t2","role":"r"}],)";
  }
  // The base SetUp runs first because it creates the run directory. Login is then allowed for all
  // tests of this class, since each of them needs a working client.
  void SetUp() override {
    CellarixCredentials::SetUp();
    cx_.AllowLogin("jwt");
  }
  std::shared_ptr<step::ProcessData> data_;
};

TEST_F(CellarixBacked, ReadsSecretsAndExportsEachKind) {
  cx_.SetSecret("aws/creds/dev", R"({"access_key":"AK","secret_key":"SK","arn":"a"})", 60);
  cx_.SetSecret("team-aws/sts/ops",
                R"({"access_key":"AK2","secret_key":"SK2","security_token":"ST2"})");
  cx_.SetSecret("azure/creds/app", R"({"client_id":"CID","client_secret":"CS"})");
  cx_.SetSecret("gcp/roleset/rs/token", R"({"token":"ya29.tok"})");
  // Holds line feeds on purpose. The alias case expects them kept in its file, while the default
  // case expects them removed from both the file and GOOGLE_CREDENTIALS.
  const std::string key = "{\n\"type\":\"service_account\"\n}";
  cx_.SetSecret("gcp/static-account/sa/key",
                R"({"private_key_data":")" + hyok::EncodeBase64(key) + R"("})");

  struct Case {
    std::string name, step, jit;
    std::map<std::string, std::string> files;  // "$D" for the run directory
    std::map<std::string, std::string> env;    // entries besides the Cellarix ones
  };
  // A default record exports the provider's own variables and the JSON variable; the alias-only
  // case lists just the JSON. "iam_user" reads below "creds" and "assumed_role" below "sts", under
  // "aws" unless "mount_path" names another mount. The first case also shows that a negative
  // "sleep_seconds" is accepted.
  const std::vector<Case> cases = {
      {"aws iam_user default",
       "cellarixBackedAwsAuthenticationStep",
       R"({"cellarix_authentication":{"address":"$CX","identity_token":"t","role":"r"},
           "cellarix_backed_aws_authentication":{"auth_type":"iam_user","role":"dev",
             "sleep_seconds":"-5"}})",
       {{"zvk-cellarix-backed-aws-shared-credentials",
         "\n[default]\naws_access_key_id=AK\naws_secret_access_key=SK\naws_session_token=\n"}},
       {{"AWS_ACCESS_KEY_ID", "AK"},
        {"AWS_SECRET_ACCESS_KEY", "SK"},
        {"AWS_SESSION_TOKEN", ""},
        {"ZV_VAR_zvk_cellarix_backed_aws_dynamic_credentials",
         R"({"default":{"shared_credentials_file":"$D/zvk-cellarix-backed-aws-shared-credentials"},)"
         R"("aliases":{}})"}}},
      {"aws assumed_role alias through the alias client",
       "cellarixBackedAwsAuthenticationStep",
       "{" + Cellarix() +
           R"("cellarix_backed_aws_authentication_aliases":[{"alias_name":"x",
             "mount_path":"team-aws","auth_type":"assumed_role","role":"ops",
             "role_arn":"arn:aws:iam::1:role/ops","cellarix_config":"al"}]})",
       {{"x-zvk-cellarix-backed-aws-shared-credentials",
         "\n[default]\naws_access_key_id=AK2\naws_secret_access_key=SK2\naws_session_token=ST2\n"}},
       {{"ZV_VAR_zvk_cellarix_backed_aws_dynamic_credentials",
         R"({"default":{"shared_credentials_file":""},"aliases":{"x":)"
         R"({"shared_credentials_file":"$D/x-zvk-cellarix-backed-aws-shared-credentials"}}})"}}},
      {"azure default",
       "cellarixBackedAzureAuthenticationStep",
       R"({"cellarix_authentication":{"address":"$CX","identity_token":"t","role":"r"},
           "cellarix_backed_azure_authentication":{"role":"app"}})",
       {{"zvk-azure-client-id", "CID"}, {"zvk-azure-client-secret", "CS"}},
       {{"ARM_CLIENT_ID", "CID"},
        {"ARM_CLIENT_SECRET", "CS"},
        {"ZV_VAR_zvk_cellarix_backed_azure_dynamic_credentials",
         R"({"default":{"client_id_file_path":"$D/zvk-azure-client-id",)"
         R"("client_secret_file_path":"$D/zvk-azure-client-secret"},"aliases":{}})"}}},
      {"gcp roleset token default and static account key alias",
       "cellarixBackedGcpAuthenticationStep",
       "{" + Cellarix() +
           R"("cellarix_backed_gcp_authentication":{"auth_type":"roleset/access_token",
               "roleset":"rs"},
             "cellarix_backed_gcp_authentication_aliases":[{"alias_name":"k",
               "auth_type":"static_account/service_account_key","static_account":"sa"}]})",
       {{"zvk-cellarix-backed-gcp-token", "ya29.tok"},
        {"k-zvk-cellarix-backed-google-application-credentials", key}},
       {{"ZV_VAR_zvk_cellarix_backed_gcp_dynamic_credentials",
         R"({"default":{"credentials":"","access_token":"$D/zvk-cellarix-backed-gcp-token"},)"
         R"("aliases":{"k":{"credentials":)"
         R"("$D/k-zvk-cellarix-backed-google-application-credentials","access_token":""}}})"}}},
      {"gcp key default: line feeds removed",
       "cellarixBackedGcpAuthenticationStep",
       R"({"cellarix_authentication":{"address":"$CX","identity_token":"t","role":"r"},
           "cellarix_backed_gcp_authentication":{"auth_type":"static_account/service_account_key",
             "static_account":"sa"}})",
       {{"zvk-cellarix-backed-google-application-credentials", R"({"type":"service_account"})"}},
       {{"GOOGLE_CREDENTIALS", R"({"type":"service_account"})"},
        {"ZV_VAR_zvk_cellarix_backed_gcp_dynamic_credentials",
         R"({"default":{"credentials":"$D/zvk-cellarix-backed-google-application-credentials",)"
         R"("access_token":""},"aliases":{}})"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one run directory, so it is emptied first. Otherwise a file from an earlier
    // case could satisfy a later check.
    fs::remove_all(RunDir());
    fs::create_directories(RunDir());
    auto op = Op(c.jit);
    auto ok = RunBacked(*op, c.step);
    ASSERT_TRUE(ok) << ok.error().Message();
    for (const auto& [name, content] : c.files) {
      EXPECT_EQ(preptest::Slurp(RunDir() / name), content) << name;
    }
    auto env = *op->run.environment;
    for (const auto& [k, v] : c.env) {
      EXPECT_EQ(env[k], Replace(v, "$D", RunDir().string())) << k;
    }
  }
  // The assumed-role read carried the ARN and a session name made from the run id.
  bool saw_sts = false;
  // The log covers all cases of the loop, so requests for other paths are skipped. In the query
  // ":" appears as %3A and "/" as %2F, and the run id "run-1" gives the session name
  // "zorvane-run-1".
  for (const auto& l : cx_.server().Log()) {
    if (l.path != "/v1/team-aws/sts/ops") continue;
    saw_sts = true;
    EXPECT_EQ(l.query,
              "role_arn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fops&role_session_name=zorvane-run-1");
  }
  // Without this flag the loop would pass even if the request had never been made.
  EXPECT_TRUE(saw_sts);
}

TEST_F(CellarixBacked, FederationTokenSendsNoSessionName) {
  cx_.SetSecret("aws/sts/fed", R"({"access_key":"A","secret_key":"S","security_token":"T"})");
  auto op = Op(R"({"cellarix_authentication":{"address":"$CX","identity_token":"t","role":"r"},
     "cellarix_backed_aws_authentication":{"auth_type":"federation_token","role":"fed",
       "role_arn":"arn:x"}})");
  ASSERT_TRUE(RunBacked(*op, "cellarixBackedAwsAuthenticationStep"));
  // The login precedes the secret read, so the last entry in the log is the read itself. Its query
  // holds the role ARN alone, unlike that of an assumed role.
  const auto log = cx_.server().Log();
  ASSERT_EQ(log.back().path, "/v1/aws/sts/fed");
  EXPECT_EQ(log.back().query, "role_arn=arn%3Ax");
}

TEST_F(CellarixBacked, InvalidRecordsAreUserErrors) {
  struct Case {
    std::string step, jit, error;
  };
  // Ends in a comma, so each case that uses it must add a further member.
  const std::string def = R"("cellarix_authentication":{"address":"$CX","identity_token":"t",
                              "role":"r"},)";
  // The default login is not replaced by an alias: the first case has only "al" and names no
  // "cellarix_config", so it fails. The "1501" case also lacks a role and an ARN yet reports the
  // sleep, which shows that the limit of 25 * 60 = 1500 is checked before the required values.
  const std::vector<Case> cases = {
      {"cellarixBackedAwsAuthenticationStep",
       R"({"cellarix_authentication_aliases":[{"alias_name":"al","address":"$CX",
           "identity_token":"t","role":"r"}],
           "cellarix_backed_aws_authentication":{"auth_type":"iam_user","role":"x"}})",
       "configuration for Cellarix authentication is required for Cellarix-backed AWS "
       "authentication"},
      {"cellarixBackedAwsAuthenticationStep",
       "{" + def +
           R"("cellarix_backed_aws_authentication":{"auth_type":"iam_user","role":"x",
               "cellarix_config":"nope"}})",
       "missing Cellarix configuration for specified Cellarix config 'nope'"},
      {"cellarixBackedAwsAuthenticationStep",
       "{" + def + R"("cellarix_backed_aws_authentication":{"auth_type":"assumed_role"}})",
       "configuration for Cellarix-backed AWS is invalid: missing required value(s): Cellarix "
       "role, AWS role ARN"},
      {"cellarixBackedAwsAuthenticationStep",
       "{" + def +
           R"("cellarix_backed_aws_authentication":{"auth_type":"assumed_role",
               "sleep_seconds":"1501"}})",
       "sleep seconds must be less than or equal to 1500 (25 minutes)"},
      {"cellarixBackedAwsAuthenticationStep",
       "{" + def + R"("cellarix_backed_aws_authentication":{"auth_type":"root","role":"x"}})",
       "auth type for Cellarix-backed AWS authentication must be one of: iam_user, "
       "assumed_role, federation_token"},
      {"cellarixBackedAwsAuthenticationStep",
       "{" + def +
           R"("aws_authentication":{"identity_token":"a","role_arn":"b"},
               "cellarix_backed_aws_authentication":{"auth_type":"iam_user","role":"x"}})",
       "only one non-alias AWS authentication method can be configured"},
      {"cellarixBackedAwsAuthenticationStep",
       "{" + def +
           R"("cellarix_backed_aws_authentication":{"auth_type":"iam_user","role":"x",
               "mount_path":"aws/../sys"}})",
       R"(mount path "aws/../sys" for Cellarix-backed AWS authentication must not hold "." or ".." segments)"},
      {"cellarixBackedAzureAuthenticationStep",
       "{" + def +
           R"("azure_authentication_aliases":[{"alias_name":"dup","identity_token":"a",
               "client_id":"c"}],
               "cellarix_backed_azure_authentication_aliases":[{"alias_name":"dup","role":"x"}]})",
       "alias 'dup' is used by both Azure and Cellarix-backed Azure authentication"},
      {"cellarixBackedGcpAuthenticationStep",
       "{" + def +
           R"("cellarix_backed_gcp_authentication_aliases":[{"alias_name":"g",
               "roleset":"rs"}]})",
       "configuration for Cellarix-backed GCP for alias 'g' is invalid: missing required "
       "value(s): auth type"},
      {"cellarixBackedGcpAuthenticationStep",
       "{" + def +
           R"("cellarix_backed_gcp_authentication":{"auth_type":"roleset/key","roleset":"x"}})",
       "invalid auth type for Cellarix-backed GCP authentication"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jit);
    auto op = Op(c.jit);
    auto r = RunBacked(*op, c.step);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_TRUE(errors::IsUserError(r.error()));
  }
  // The directory is not emptied between cases, so one pass covers them all. Only token files from
  // the logins may exist, and the substring match also admits names with an alias prefix, such as
  // "al-zvk-cellarix-token".
  for (const auto& e : fs::directory_iterator(RunDir())) {
    EXPECT_THAT(e.path().filename().string(), HasSubstr("zvk-cellarix-token"));
  }
}

TEST_F(CellarixBacked, HostileSecretsAndPathsNeverReachFilesOrOtherPaths) {
  // A line break in a secret value would add settings to the credentials file.
  cx_.SetSecret("aws/creds/dev", R"({"access_key":"AK\n[evil]","secret_key":"S"})");
  // In the secret above, \n sits in a raw string and is therefore a JSON escape, which turns into
  // a real line feed when the secret is parsed.
  auto op = Op(R"({"cellarix_authentication":{"address":"$CX","identity_token":"t","role":"r"},
     "cellarix_backed_aws_authentication":{"auth_type":"iam_user","role":"dev"}})");
  auto r = RunBacked(*op, "cellarixBackedAwsAuthenticationStep");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "AWS credentials from Cellarix are invalid: \"access_key\" holds a line break or NUL "
            "character");
  // The value is rejected before anything is written or exported, so no partial credentials
  // remain.
  EXPECT_FALSE(fs::exists(RunDir() / "zvk-cellarix-backed-aws-shared-credentials"));
  EXPECT_EQ(op->run.environment->count("AWS_ACCESS_KEY_ID"), 0u);

  // A role with "/" and ".." stays one segment below the mount's creds path.
  cx_.server().ClearLog();
  auto op2 = Op(R"({"cellarix_authentication":{"address":"$CX","identity_token":"t","role":"r"},
     "cellarix_backed_azure_authentication":{"role":"../../sys/raw"}})");
  auto r2 = RunBacked(*op2, "cellarixBackedAzureAuthenticationStep");
  ASSERT_FALSE(r2);
  const auto log = cx_.server().Log();
  ASSERT_EQ(log.back().method, "GET");
  EXPECT_THAT(log.back().raw_path, ::testing::StartsWith("/v1/azure/creds/"));
  EXPECT_EQ(log.back().path.find("/sys/raw"), std::string::npos) << log.back().path;
  // The slashes of the role are sent as %2F, so the server sees no separators and the ".." parts
  // cannot climb out of "azure/creds".
  EXPECT_EQ(log.back().path, "/v1/azure/creds/..%2F..%2Fsys%2Fraw");  // one segment

  // Without the Cellarix step's clients the step fails as a user error.
  auto op3 = Op(R"({"cellarix_authentication":{"address":"$CX","identity_token":"t","role":"r"},
     "cellarix_backed_azure_authentication":{"role":"x"}})");
  // Stands for a run in which the login step never stored its clients, although the operation does
  // have a login record.
  auto empty = step::NewProcessData();
  auto r3 = Run(*op3, "cellarixBackedAzureAuthenticationStep", *empty);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().Message(), "failed to initialize Cellarix client");
  EXPECT_TRUE(errors::IsUserError(r3.error()));
}

}  // namespace
}  // namespace zvk::zorvane
