// Runs that carry their workspace between runs and to storage, through the real zvk-agent-core
// against the fake service and the stand-in CLI: the plan's configuration archive and the apply
// that restores it, the module entries and runtime report of an apply and of a runtime-report
// run, the errored state of a failed apply, test and test cleanup snapshots, and the policy
// plugin and sets of a plan.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/components/zorvane/prep_test_util.h"
#include "test/core/run_env.h"
#include "test/fakes/fake_cli.h"

namespace zvk::coretest {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
namespace preptest = zorvane::preptest;

// The entry names GNU tar lists for the gzipped archive `bytes`, sorted.
std::vector<std::string> GnuTarListing(const RunEnv& env, const std::string& bytes) {
  const fs::path file = env.dir / "listed.tgz";
  // The stream is a temporary, so it flushes and closes at the end of this statement and tar opens
  // a complete file. A second call in the same test overwrites the same path.
  std::ofstream(file, std::ios::binary) << bytes;
  std::vector<std::string> names;
  // tar's error text is joined to its output so that the status check below can print it when the
  // archive is unreadable.
  FILE* p = ::popen(("tar -tzf '" + file.string() + "' 2>&1").c_str(), "r");
  if (p == nullptr) return names;
  std::string out;
  char buf[4096];
  // Reads to end of file before pclose, so tar can write its whole listing and its exit status
  // tells whether the archive was read to the end.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns void.
  // Parsing goes on after a failure, and tar's message is then treated as names.
  EXPECT_EQ(status, 0) << out;
  // Splits the output at newlines. For "a/\nb\n", the first pass finds nl = 2 and drops "a/", the
  // second starts at 3 and keeps "b", and at = 5 ends the loop. A last line without a newline
  // gives npos: substr then runs to the end, and the break is needed because npos + 1 wraps to 0
  // and would start over.
  for (size_t at = 0; at < out.size();) {
    const size_t nl = out.find('\n', at);
    const std::string name = out.substr(at, nl - at);
    if (!name.empty() && name.back() != '/') names.push_back(name);  // files only
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  // Byte order, which the expected lists must follow: '.' sorts before '/', so ".zorvane.lock.vsk"
  // comes ahead of ".zorvane/modules/modules.json".
  std::sort(names.begin(), names.end());
  return names;
}

// The files the stand-in's calls recorded, by path.
std::map<std::string, fakes::FakeCLIFile> RecordedFiles(const RunEnv& env) {
  std::map<std::string, fakes::FakeCLIFile> out;
  auto log = fakes::ReadFakeCLILog(env.CliLog());
  if (log) {
    // The log covers the runs made so far in this environment, so a path recorded twice keeps its
    // later record. An unreadable log gives an empty map, and callers that index a missing path
    // get a default entry, which fails their content checks.
    for (auto& f : log->Files) out[f.Path] = f;
  }
  return out;
}

// The first entry, with the empty Key and Source, stands for the configuration's own directory.
// The apply test expects it to be left out of the module entries posted to the service, with just
// "net" remaining.
const char* const kModulesManifest =
    R"({"Modules":[{"Key":"","Source":"","Dir":"."},)"
    R"({"Key":"net","Source":"registry.example/org/net/x","Version":"1.2.0","Dir":".zorvane/modules/net"}]})";

// The commands of an apply: init, the module listing of the end-of-life check, and `apply`.
nlohmann::json ApplyCommands(const nlohmann::json& apply) {
  // nlohmann turns a list made up of pairs that start with a string into an object, so this is one
  // object keyed by command line. Each value is a list, which is why `apply` is wrapped in braces.
  return {
      {"init", {nlohmann::json::object()}},
      {"modules -json", {{{"output", {{{"stdout", R"({"format_version":"1.0","modules":[]})"}}}}}}},
      {"apply", {apply}}};
}

// Three runs share one environment. run-p stores its workspace at /fs/run-p, run-a downloads that
// object and applies it, and run-r stands alone with files from its own init. The CLI log and the
// store carry over between runs, so counts and indexes below include earlier runs.
TEST(WorkspaceTransfer, PlanArchiveIsRestoredByTheApplyOfThatPlan) {
  RunEnv env;
  // A fatal failure inside a helper returns from that helper alone; this wrapper makes it end the
  // test too.
  ASSERT_NO_FATAL_FAILURE(env.SetUp("transfer_e2e_plan_", {}));
  // The plan's init leaves provider plugins, a module manifest and a lock file; the plan leaves
  // its plan file.
  const nlohmann::json initFiles{
      {".zorvane/providers/registry.example/org/x/1.0.0/linux_amd64/zorvane-provider-x", "bin"},
      {".zorvane/plugins/linux_amd64/zorvane-provider-old", "old bin"},
      {".zorvane/modules/modules.json", kModulesManifest},
      {".zorvane.lock.vsk", "# lock\n"}};
  // The scripted plan exits with 2, and the run must still end as "finished" below.
  const nlohmann::json plan{{"files", {{"zorvane.zvplan", "saved plan"}}}, {"exit_code", 2}};
  nlohmann::json planData = env.PlanArtifactURLs("run-p");
  // The query is part of the URL handed to the job, while the store is asked for the object by its
  // path alone.
  planData["filesystem_url"] = env.store->URL("/fs/run-p?sig=s");
  ASSERT_NO_FATAL_FAILURE(
      env.Run(env.RunJob("run-p", "plan", RunEnv::PlanCommands(plan, initFiles), planData)));
  EXPECT_EQ(env.Outcome("run-p"), "finished");

  const auto archive = env.store->Object("/fs/run-p");
  ASSERT_TRUE(archive);
  // The provider and plugin binaries that init left must be missing here, while the manifest and
  // lock file stay. No scripted command writes zzz_backend_override.zv, yet it belongs to the
  // archive.
  EXPECT_THAT(GnuTarListing(env, *archive),
              ElementsAre(".zorvane.lock.vsk", ".zorvane/modules/modules.json", "main.zv",
                          "zorvane.zvplan", "zzz_backend_override.zv"));

  // The apply of that plan: the archive comes back with its plan file, the module entries go to
  // the service and the manifest and lock file go up as the runtime report.
  env.svc->QueueResponse("POST", "/api/v2/runs/run-a/modules", {.Status = 201});
  const std::string config = (env.RunDir("run-a") / "config").string();
  nlohmann::json apply{{"record_files", {"zorvane.zvplan", "main.zv"}},
                       {"output", {{{"stdout", "Apply complete! Resources: 1 added."}}}}};
  ASSERT_NO_FATAL_FAILURE(
      env.Run(env.RunJob("run-a", "apply", ApplyCommands(apply),
                         {{"filesystem_url", env.store->URL("/fs/run-p?sig=s")},
                          {"plan_id", "plan-run-p"},
                          {"runtime_report_url", env.store->URL("/report/run-a?sig=s")},
                          {"errored_state_upload_url", env.store->URL("/errored/run-a?sig=s")}})));
  EXPECT_EQ(env.Outcome("run-a"), "finished");

  const auto applies = env.Calls("apply");
  ASSERT_EQ(applies.size(), 1u);
  EXPECT_EQ(applies[0].Dir, config);
  EXPECT_EQ(applies[0].Args.back(), config + "/zorvane.zvplan");
  const auto inits = env.Calls("init");
  // One init from run-p and one from run-a, in that order, so index 1 is the apply's.
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_EQ(inits[1].Env.at("ZV_CLI_ARGS_init"), "-backend=false");
  auto files = RecordedFiles(env);
  EXPECT_EQ(files["zorvane.zvplan"].Content, "saved plan");
  EXPECT_EQ(files["main.zv"].Content, "resource \"x\" \"y\" {}\n");
  EXPECT_THAT(env.RunLog("run-a"), HasSubstr("Apply complete! Resources: 1 added.\n"));

  const auto posts = env.svc->Requests("POST", "/api/v2/runs/run-a/modules");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Header("Authorization"), "Bearer run-token");
  // Both sides are parsed before comparing, so key order and spacing in the body don't matter.
  EXPECT_EQ(
      nlohmann::json::parse(posts[0].Body),
      nlohmann::json::parse(R"({"Modules":[{"Key":"net","Source":"registry.example/org/net/x",)"
                            R"("Version":"1.2.0","Dir":".zorvane/modules/net"}]})"));
  const auto report = env.store->Object("/report/run-a");
  ASSERT_TRUE(report);
  // The report holds the manifest under its bare name, unlike the plan archive, which keeps its
  // .zorvane/modules/ path.
  EXPECT_THAT(GnuTarListing(env, *report), ElementsAre(".zorvane.lock.vsk", "modules.json"));
  // No errored state was left, so none went up.
  EXPECT_TRUE(env.StoreRequests("PUT", "/errored/run-a").empty());
  EXPECT_FALSE(fs::exists(env.RunDir("run-a")));

  // A runtime-report run initializes the configuration and reports what its init left. The
  // agent does not fetch jobs of type "runtime_report": such runs come as a type it accepts.
  structs::Job report_job =
      env.RunJob("run-r", "runtime_report",
                 {{"init",
                   {{{"files",
                      {{".zorvane/modules/modules.json", kModulesManifest},
                       {".zorvane.lock.vsk", "# r\n"}}}}}}},
                 {{"runtime_report_url", env.store->URL("/report/run-r?sig=s")}});
  // Changed after RunJob has built the job, so the rest of the job stays as made for
  // "runtime_report".
  report_job.Type = "plan";
  ASSERT_NO_FATAL_FAILURE(env.Run(report_job));
  EXPECT_EQ(env.Outcome("run-r"), "finished");
  const auto reported = env.store->Object("/report/run-r");
  ASSERT_TRUE(reported);
  EXPECT_THAT(GnuTarListing(env, *reported), ElementsAre(".zorvane.lock.vsk", "modules.json"));
}

TEST(WorkspaceTransfer, FailedApplyUploadsItsErroredStateWhateverTheUploadsFate) {
  RunEnv env;
  ASSERT_NO_FATAL_FAILURE(env.SetUp("transfer_e2e_errored_", {}));
  // The archive is put straight into the store, so no plan run is needed before the applies.
  env.store->Put("/fs/plan-e", preptest::TarGz({{"main.zv", "resource \"x\" \"y\" {}\n"},
                                                {"zorvane.zvplan", "saved plan"}}));
  const std::string state = R"({"version":4,"serial":3,"resources":[]})";
  const nlohmann::json apply{{"files", {{"errored.zvstate", state}}},
                             {"output", {{{"stderr", "Error: failed to persist state"}}}},
                             {"exit_code", 1}};
  // Both runs restore the same archive and fail the same way; the id gives each its own upload
  // path, so their requests can be told apart.
  auto job = [&](const std::string& id) {
    return env.RunJob(id, "apply", ApplyCommands(apply),
                      {{"filesystem_url", env.store->URL("/fs/plan-e?sig=s")},
                       {"plan_id", "plan-e"},
                       {"errored_state_upload_url", env.store->URL("/errored/" + id + "?sig=s")}});
  };
  ASSERT_NO_FATAL_FAILURE(env.Run(job("run-e1")));
  EXPECT_EQ(env.Outcome("run-e1"),
            "errored: operation failed: failed running zorvane apply (exit 1)");
  const auto puts = env.StoreRequests("PUT", "/errored/run-e1");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].Body, state);
  // The upload must declare its size up front, here the 39 bytes of `state`, and not be sent
  // chunked.
  EXPECT_EQ(puts[0].Header("Content-Length"), std::to_string(state.size()));
  EXPECT_FALSE(puts[0].HasHeader("Transfer-Encoding"));

  // Storage refuses the errored state: the run still ends with the apply's own result.
  env.store->Script("PUT", "/errored/run-e2", {.Status = 403, .Body = "denied"}, 0);
  ASSERT_NO_FATAL_FAILURE(env.Run(job("run-e2")));
  // Compared with the first run's outcome, so a refused upload may neither replace nor extend the
  // apply's error.
  EXPECT_EQ(env.Outcome("run-e2"), env.Outcome("run-e1"));
  // Checks that an upload was tried without fixing the number of attempts.
  EXPECT_FALSE(env.StoreRequests("PUT", "/errored/run-e2").empty());
  EXPECT_FALSE(env.store->Object("/errored/run-e2"));
  EXPECT_FALSE(fs::exists(env.RunDir("run-e2")));
}

TEST(WorkspaceTransfer, TestAndTestCleanupRunsUploadTheirSnapshots) {
  RunEnv env;
  ASSERT_NO_FATAL_FAILURE(env.SetUp("transfer_e2e_test_", {}));
  const std::string summary =
      R"({"type":"test_summary","test_summary":{"status":"pass","passed":1,"failed":0,"errored":0,"skipped":0}})";
  const nlohmann::json commands{
      {"init",
       {{{"files",
          {{".zorvane/providers/registry.example/org/x/1.0.0/p/zorvane-provider-x", "bin"}}}}}},
      {"modules -json", {{{"output", {{{"stdout", R"({"format_version":"1.0","modules":[]})"}}}}}}},
      {"test", {{{"files", {{"tests/state.json", "{}"}}}, {"output", {{{"stdout", summary}}}}}}}};
  ASSERT_NO_FATAL_FAILURE(env.Run(
      env.RunJob("run-t", "test", commands,
                 {{"test_resource_snapshot_url", env.store->URL("/snapshot/run-t?sig=s")}})));
  EXPECT_EQ(env.Outcome("run-t"), "finished");
  const auto snapshot = env.store->Object("/snapshot/run-t");
  ASSERT_TRUE(snapshot);
  // A test snapshot keeps the provider plugins: the cleanup that restores it runs no init.
  EXPECT_THAT(GnuTarListing(env, *snapshot),
              ElementsAre(".zorvane/providers/registry.example/org/x/1.0.0/p/zorvane-provider-x",
                          "main.zv", "tests/state.json"));

  // A cleanup of that snapshot that left resources behind uploads its own snapshot; one that
  // cleaned nothing skips the upload.
  const std::string leftover =
      R"({"type":"test_cleanup","@testfile":"main.zvtest.zv","@testrun":"setup","test_cleanup":{"failed_resources":[{"instance":"x.y"}]}})";
  // No init is scripted for a cleanup. Recording tests/state.json shows that the snapshot was
  // unpacked before the command ran, as the cleanup's script does not create that file.
  auto cleanup = [&](const std::string& id, const std::string& line) {
    return env.RunJob(
        id, "test_cleanup",
        {{"test cleanup",
          {{{"record_files", {"tests/state.json"}}, {"output", {{{"stdout", line}}}}}}}},
        {{"previous_test_cleanup_snapshot_download_url", env.store->URL("/snapshot/run-t?sig=s")},
         {"test_cleanup_snapshot_upload_url", env.store->URL("/cleanup/" + id + "?sig=s")}});
  };
  ASSERT_NO_FATAL_FAILURE(env.Run(cleanup("run-c1", leftover)));
  EXPECT_EQ(env.Outcome("run-c1"), "finished");
  EXPECT_EQ(RecordedFiles(env)["tests/state.json"].Content, "{}");
  const auto cleaned = env.store->Object("/cleanup/run-c1");
  ASSERT_TRUE(cleaned);
  // A superset match, so further entries in the cleanup's snapshot do not fail the test.
  EXPECT_THAT(GnuTarListing(env, *cleaned), IsSupersetOf({"main.zv", "tests/state.json"}));

  ASSERT_NO_FATAL_FAILURE(env.Run(
      cleanup("run-c2", R"({"type":"test_summary","test_summary":{"status":"pass","passed":0}})")));
  EXPECT_EQ(env.Outcome("run-c2"), "finished");
  EXPECT_TRUE(env.StoreRequests("PUT", "/cleanup/run-c2").empty());
}

TEST(WorkspaceTransfer, PlanWithPolicySetsGetsThePluginAndTheSetsLaidOut) {
  RunEnv env;
  ASSERT_NO_FATAL_FAILURE(env.SetUp("transfer_e2e_policy_", {}));
  const std::string zip = (env.dir / "zvpolicy.zip").string();
  ASSERT_TRUE(preptest::MakeZip(zip, {{"zvpolicy-plugin", "#!/bin/sh\nexit 0\n", 0755}}));
  // The zip is read back so that the bytes served and the bytes hashed for zvpolicy_checksum are
  // the same. The checksum covers the zip, not the plugin inside it.
  const std::string plugin = preptest::Slurp(zip);
  env.store->Put("/zvpolicy.zip", plugin);
  env.store->Put("/policy/p1", "policy \"p1\" {}\n");
  env.store->Put("/policy/versioned.tgz",
                 preptest::TarGz({{"sub/main.zvpolicy", "policy \"v\" {}\n"}}));

  const std::string id = "run-pol";
  const fs::path rd = env.RunDir(id);
  // These paths are worked out before the run because the script must name them in record_files.
  // The directory under zvpolicy is the set's name, and an archive set adds its workdir, here
  // "sub".
  const std::string managed = (rd / "config" / "zvpolicy" / "managed").string();
  const std::string versioned = (rd / "config" / "zvpolicy" / "versioned" / "sub").string();
  const nlohmann::json plan{
      {"files", {{"zorvane.zvplan", "saved plan"}}},
      {"record_files",
       {(rd / "zvpolicy" / "zvpolicy-plugin").string(), managed + "/p1.zvpolicy",
        managed + "/.zvpolicy.metadata.json", versioned + "/main.zvpolicy",
        versioned + "/.zvpolicy.metadata.json"}}};
  // The first set lists single policies, each with a URL and a file name to save as; the second is
  // an archive. The second has no params, so its metadata is expected to hold empty variables.
  auto sets = [&](const std::string& managedName) {
    return nlohmann::json::array(
        {{{"name", managedName},
          {"policy_set_outcome_id", "pso-1"},
          {"params", {{"variables", {{"limit", 3}}}}},
          {"policies",
           {{{"name", "p1"},
             {"description", ""},
             {"save_as", "p1.zvpolicy"},
             {"url", env.store->URL("/policy/p1?sig=s")}}}}},
         {{"name", "versioned"},
          {"policy_set_outcome_id", "pso-2"},
          {"archive",
           {{"url", env.store->URL("/policy/versioned.tgz?sig=s")}, {"workdir", "sub"}}}}});
  };
  auto job = [&](const std::string& runID, const nlohmann::json& policySets) {
    nlohmann::json data = env.PlanArtifactURLs(runID);
    data["zvpolicy_url"] = env.store->URL("/zvpolicy.zip?sig=s");
    data["zvpolicy_checksum"] = preptest::Sha256Hex(plugin);
    data["zvpolicy_sets"] = policySets;
    return env.RunJob(runID, "plan", RunEnv::PlanCommands(plan), data, {"zvpolicy-private-beta"});
  };
  ASSERT_NO_FATAL_FAILURE(env.Run(job(id, sets("managed"))));
  EXPECT_EQ(env.Outcome(id), "finished");

  const auto plans = env.Calls("plan");
  ASSERT_EQ(plans.size(), 1u);
  std::vector<std::string> policies;
  for (const std::string& a : plans[0].Args) {
    if (a.starts_with("--policies=")) policies.push_back(a);
  }
  // The order matters too: one flag for each set, in the order the job lists them.
  EXPECT_THAT(policies, ElementsAre("--policies=" + managed, "--policies=" + versioned));
  EXPECT_EQ(plans[0].Env.at("ZV_POLICY_PLUGIN"), (rd / "zvpolicy" / "zvpolicy-plugin").string());

  auto files = RecordedFiles(env);
  // This reference stays valid while later lookups add entries, because std::map does not move its
  // elements.
  const auto& bin = files[(rd / "zvpolicy" / "zvpolicy-plugin").string()];
  EXPECT_EQ(bin.Content, "#!/bin/sh\nexit 0\n");
  // Tests just the owner's execute bit, which the zip entry's 0755 sets.
  EXPECT_EQ(bin.Mode & 0100, 0100);
  EXPECT_EQ(files[managed + "/p1.zvpolicy"].Content, "policy \"p1\" {}\n");
  EXPECT_EQ(files[versioned + "/main.zvpolicy"].Content, "policy \"v\" {}\n");
  EXPECT_EQ(nlohmann::json::parse(files[managed + "/.zvpolicy.metadata.json"].Content),
            nlohmann::json::parse(R"({"policy_set_name":"managed","policy_set_outcome_id":"pso-1",)"
                                  R"("variables":{"limit":3},"sensitive_variables":[]})"));
  EXPECT_EQ(files[managed + "/.zvpolicy.metadata.json"].Mode, 0600);
  EXPECT_EQ(nlohmann::json::parse(files[versioned + "/.zvpolicy.metadata.json"].Content),
            nlohmann::json::parse(R"({"policy_set_name":"versioned","policy_set_outcome_id":)"
                                  R"("pso-2","variables":{},"sensitive_variables":[]})"));

  // A set whose name would leave the policy directory (here for the test's "outside") fails the
  // run before anything is written for it, and the CLI never plans.
  const std::string escape = "../../../../../../../outside";
  ASSERT_NO_FATAL_FAILURE(env.Run(job("run-esc", sets(escape))));
  EXPECT_THAT(env.Outcome("run-esc"),
              HasSubstr("policy set name \"" + escape + "\" is not a valid directory name"));
  // The one plan is still that of the first run; the log was not reset in between.
  EXPECT_EQ(env.Calls("plan").size(), 1u);
  EXPECT_FALSE(fs::exists(env.dir / "outside" / "p1.zvpolicy"));
  EXPECT_FALSE(fs::exists(env.RunDir("run-esc")));
}

}  // namespace
}  // namespace zvk::coretest
