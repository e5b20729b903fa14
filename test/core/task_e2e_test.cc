// Runs "task" jobs through the real zvk-agent-core against the fake service and the
// Duvarederedi stand-in, which also serves the run's artifacts and records the uploads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/plugin/plugin.h"
#include "lib/plugin/client.h"
#include "test/core/log_capture.h"
#include "test/core/private_tree.h"
#include "test/fakes/duvarederedi_fake.h"
#include "test/fakes/fake_service.h"

namespace zvk::coretest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Passed as the job's secret_key. The tests look for it in the login body, where it must appear,
// and in the core's captured output, where it must not.
constexpr std::string_view kSecret = "sk-very-secret-0042";

const char* kCost =
    R"({"meta":{"currency_code":"USD","deployment_id":null,"unsupported_resources":{"b":1,"a":"<x>"}},)"
    R"("result":{"total_cost_before":"1.00","total_cost_after":"2.50","total_cost_diff":"1.50"},)"
    R"("extra":true})";
// The upper-case "META" is deliberate input: the upload still carries "passed":true under "meta",
// so member names are matched without regard to case.
const char* kPolicy =
    R"({"META":{"total_failed_policies":0,"passed":true},"result":{"failed_policies":[{"policy_id":"p1"}]}})";
// Has no "result" at all, and the job still passes; the upload then holds
// "cloud_resource_recommendations":null.
const char* kRecommendation = R"({"meta":{"currency_code":"EUR","exchange_rate_used":0.5}})";

// One agent core process with the two servers it talks to and a scratch directory. SetUp must
// succeed before Run, and the destructor stops the core before the servers go away as members. The
// request callback holds this object's address, so an Env must stay where it was built.
struct Env {
  fs::path dir;
  fakes::DuvarederediFake duv;
  std::unique_ptr<fakes::FakeService> svc;
  // Takes the core's stderr and both synced streams, so a search of its text for a secret covers
  // all of them together.
  std::shared_ptr<Capture> out = std::make_shared<Capture>();
  std::shared_ptr<plugin::Client> host;
  std::shared_ptr<coreplugin::Interface> core;
  // Guards hook, which a test may replace while the service's request callback reads it.
  std::mutex hook_mu;
  std::function<void(const fakes::RecordedRequest&)> hook;

  // The assertions return from this function only, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well. The name keeps tests of one process apart and the process id keeps
  // concurrent processes apart; a leftover directory of the same name is removed first.
  void SetUp(const std::string& name) {
    dir = fs::temp_directory_path() / (name + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "cfg");
    std::ofstream(dir / "cfg" / "main.zv") << "resource \"x\" {}\n";
    std::ofstream(dir / "cfg" / "usage.json") << R"({ "r": { "n": 1 } })";
    const std::string tgz = (dir / "cfg.tgz").string();
    // With -C and "." the archive holds main.zv and usage.json at its top level, with no "cfg"
    // directory around them.
    ASSERT_EQ(std::system(("tar -czf " + tgz + " -C " + (dir / "cfg").string() + " .").c_str()), 0);
    std::ifstream in(tgz, std::ios::binary);
    duv.PutObject("/cv.tgz", std::string(std::istreambuf_iterator<char>(in), {}));
    duv.PutObject("/plan.json", R"({"resource_changes": [ {"address": "a<b>&c"} ]})");
    // Standing answers by path. An answer queued with Script for the same path goes first, which
    // is how a test makes one call fail.
    duv.Answers = {{"/v3/governance/cost-estimate/zorvane/diff", kCost},
                   {"/v3/governance/policy-evaluation/zorvane", kPolicy},
                   {"/v3/governance/recommendation/zorvane", kRecommendation}};
    auto s = fakes::FakeService::Start(
        {.Token = "secret", .OnRequest = [this](const fakes::RecordedRequest& r) {
           std::function<void(const fakes::RecordedRequest&)> f;
           {
             // The hook is copied under the lock and called after its release, because a hook may
             // wait for seconds and would otherwise block other requests and any test setting a
             // new one.
             std::lock_guard lock(hook_mu);
             f = hook;
           }
           if (f) f(r);
         }});
    ASSERT_TRUE(s) << s.error().Message();
    svc = std::move(*s);

    // In "sh -c" the first argument after the script becomes $0, so ZVK_AGENT_CORE is the program
    // started. The exec replaces the shell, which leaves the core itself as the child process
    // rather than a child of a shell.
    host = plugin::NewClient(plugin::ClientConfig{
        .HandshakeConfig = coreplugin::kHandshakeConfig,
        .Plugins = {{std::string(coreplugin::kPluginName), std::make_shared<coreplugin::Plugin>()}},
        // Under umask 022, so that the data directory shows the modes the agent chooses itself.
        .Cmd =
            plugin::runner::Cmd{.Path = "/bin/sh",
                                .Args = {"sh", "-c", "umask 022 && exec \"$0\"", ZVK_AGENT_CORE}},
        .StartTimeout = 30s,
        .Stderr = out,
        .SyncStdout = out,
        .SyncStderr = out,
    });
    auto rpc = host->GetClient();
    ASSERT_TRUE(rpc) << rpc.error().Message();
    auto dispensed = (*rpc)->Dispense(std::string(coreplugin::kPluginName));
    ASSERT_TRUE(dispensed) << dispensed.error().Message();
    // The cast needs exactly this shared_ptr type; any other content throws std::bad_any_cast
    // instead of recording a test failure.
    core = std::any_cast<std::shared_ptr<coreplugin::Interface>>(*dispensed);
    config::Config cfg;
    cfg.Address = svc->URL();
    cfg.Token = "secret";
    // Lies under dir so that the destructor can inspect what the core wrote there and then remove
    // it.
    cfg.DataDir = (dir / "data").string();
    // At debug level the checks for leaked secrets also see the core's debug lines.
    cfg.LogLevel = "debug";
    auto init = core->Initialize(cfg);
    ASSERT_TRUE(init) << init.error().Message();
  }

  // The order matters: the modes are checked after Shutdown, when the task directories are gone,
  // and before remove_all deletes the evidence. If SetUp stopped early, core is null and the check
  // is skipped. EXPECT is used because the fatal macros do not work in a destructor and the
  // clean-up below must still run.
  ~Env() {
    if (core) {
      (void)core->Shutdown();
      // What the jobs left in the data directory is open to no one else. (The task directories,
      // 0700 while they live, hold the configuration as its archive had it until the shutdown.)
      EXPECT_EQ(OpenToOthers(dir / "data"), std::vector<std::string>{});
    }
    if (host) host->Kill();
    fs::remove_all(dir);
  }

  // The data of one job. The id comes back in each status as task_result_id and is what signals
  // are addressed to, so jobs in one Env need different ids. The upload URLs carry a query, while
  // the tests look the stored objects up by path alone.
  nlohmann::json Data(const std::string& id) const {
    return {{"task_result_id", id},
            {"zorvane_version", "1.9.0"},
            {"is_speculative", false},
            {"integration", "duvarederedi"},
            {"current_operation", "native"},
            {"configuration_version_url", duv.URL("/cv.tgz")},
            {"json_plan_url", duv.URL("/plan.json")},
            {"params",
             {{"access_key", "ak-1"},
              {"secret_key", kSecret},
              {"tallowby_environment_id", "env-7"},
              {"frontdoor_url", duv.URL("/prefix")},
              {"duvarederedi_url", duv.URL("")}}},
            {"feature_flags", {{"x", true}}},
            {"outcome_upload_urls",
             {{"cost_estimates", duv.URL("/up/cost?sig=1")},
              {"policy_evals", duv.URL("/up/policy?sig=2")},
              {"recommendations", duv.URL("/up/rec?sig=3")}}}};
  }

  // Queues one job and returns when the core is done with it, so statuses can be read straight
  // afterwards. HandleNextJob also succeeds for a job that ends errored or canceled; the outcome
  // has to be read from JobStatuses.
  void Run(const nlohmann::json& data) {
    structs::Job job{.Version = 1,
                     .Type = "task",
                     .Features = {},
                     .Data = *structs::JSONMap::Parse(data.dump())};
    auto raw = nlohmann::json{{"version", 1},
                              {"type", "task"},
                              {"feature_flags", {{"duvarederedi-native-run-task-agent", true}}},
                              {"data", data}};
    svc->QueueRawJob(raw.dump());
    auto handled = core->HandleNextJob();
    ASSERT_TRUE(handled) << handled.error().Message() << "\n" << out->Text();
  }

  // The job statuses pushed so far as "status[: error]".
  std::vector<std::string> JobStatuses(std::vector<structs::JobStatus>* all = nullptr) const {
    std::vector<std::string> out;
    for (const auto& s : svc->Statuses()) {
      // Statuses that carry no job are skipped, so indexes count job statuses only. The list
      // covers every job run in this Env: after two jobs with two statuses each, the second job's
      // closing status is at index 3.
      if (!s.Job) continue;
      out.push_back(s.Job->Status + (s.Job->Error.empty() ? "" : ": " + s.Job->Error));
      // Appends without clearing, so the indexes match the returned list only if the caller passes
      // an empty vector.
      if (all) all->push_back(*s.Job);
    }
    return out;
  }
};

TEST(TaskJob, RunsTheIntegrationAndUploadsTheOutcomes) {
  Env env;
  ASSERT_NO_FATAL_FAILURE(env.SetUp("task_e2e_ok_"));
  ASSERT_NO_FATAL_FAILURE(env.Run(env.Data("tr-1")));

  std::vector<structs::JobStatus> all;
  // "passed" comes twice: the first one carries the task_result, the second closes the job without
  // it.
  EXPECT_EQ(env.JobStatuses(&all), (std::vector<std::string>{"running", "passed", "passed"}));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Data.JSON().dump(), R"({"operation":"native","task_result_id":"tr-1"})");
  // Each answer is reduced to labels, all of them strings: the number 0 in total_failed_policies
  // becomes "0". The totals come from the answer's result, the currency from its meta.
  EXPECT_EQ(
      all[1].Data.JSON()["task_result"].dump(),
      R"({"outcomes":[{"outcome_id":"cost_estimates","tags":{"cost_after":[{"label":"2.50"}],)"
      R"("cost_before":[{"label":"1.00"}],"cost_diff":[{"label":"1.50"}],)"
      R"("currency_code":[{"label":"USD"}]}},{"outcome_id":"policy_evals","tags":)"
      R"({"total_failed_policies":[{"label":"0"}]}},{"outcome_id":"recommendations",)"
      R"("tags":{"currency_code":[{"label":"EUR"}]}}]})");
  EXPECT_FALSE(all[2].Data.Has("task_result"));

  // One login, three calls with canonical header names and the compact body with usage.json.
  EXPECT_EQ(env.duv.Requests("POST", "/service/apikeylogin").size(), 1u);
  EXPECT_EQ(env.duv.Requests("POST", "/service/apikeylogin")[0].Body,
            std::string(R"({"keyAccess":"ak-1","keySecret":")") + std::string(kSecret) + "\"}");
  for (const char* path :
       {"/v3/governance/cost-estimate/zorvane/diff", "/v3/governance/policy-evaluation/zorvane",
        "/v3/governance/recommendation/zorvane"}) {
    SCOPED_TRACE(path);
    auto reqs = env.duv.Requests("POST", path);
    ASSERT_EQ(reqs.size(), 1u);
    // usage.json's { "r": { "n": 1 } } becomes resource_usage without its spaces, next to the
    // plan. All three calls get the same body.
    EXPECT_EQ(reqs[0].Body, R"({"resource_usage":{"r":{"n":1}},"zorvane_plan":{"resource_changes":)"
                            R"([{"address":"a\u003cb\u003e\u0026c"}]}})");
    // The names are compared as spelled on the wire, which a lookup by name need not show.
    std::vector<std::string> names;
    for (const auto& [k, v] : reqs[0].Headers) names.push_back(k);
    EXPECT_THAT(names, ::testing::IsSupersetOf(
                           {"Tallowby-Environmentid", "Tallowby-Opentoken", "Content-Type"}));
    EXPECT_EQ(reqs[0].Header("Tallowby-Opentoken"), "open-token-1");
    EXPECT_EQ(reqs[0].Header("Tallowby-Environmentid"), "env-7");
  }

  // Each body PUT as octet-stream, in field order.
  auto puts = env.duv.Requests("PUT");
  ASSERT_EQ(puts.size(), 3u);
  for (const auto& p : puts) EXPECT_EQ(p.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(env.duv.Object("/up/cost").value_or(""),
            R"({"meta":{"currency_used":"","currency_code":"USD","deployment_id":null,)"
            R"("deployment_name":null,"highest_failure_level":"","cost_guardrail_status":"",)"
            R"("unsupported_resources":{"b":1,"a":"\u003cx\u003e"},"no_cost_resources":null,)"
            R"("errored_resources":null},"result":{"cloud_resource_diffs":null,)"
            R"("total_cost_before":"1.00","total_cost_after":"2.50","total_cost_diff":"1.50",)"
            R"("cost_guardrails":null}})");
  EXPECT_EQ(
      env.duv.Object("/up/policy").value_or(""),
      R"({"meta":{"deployment_id":null,"deployment_name":null,"passed":true,)"
      R"("vendor_policy_passed":false,"tagging_policy_passed":false,)"
      R"("total_failed_policies":0,"highest_failure_level":""},"result":{"failed_policies":)"
      R"([{"enforcement_level":"","policy_id":"p1","policy_name":"","policy_category":""}]}})");
  EXPECT_EQ(env.duv.Object("/up/rec").value_or(""),
            R"({"meta":{"currency_code":"EUR","exchange_rate_used":0.5},)"
            R"("cloud_resource_recommendations":null})");

  const std::string log = env.out->Text();
  EXPECT_THAT(log, Not(HasSubstr(kSecret)));
  // This is the token sent in the Tallowby-Opentoken header above, so it was in use during the run
  // and still must not be printed.
  EXPECT_THAT(log, Not(HasSubstr("open-token-1")));
}

// Only the recommendation call fails, yet nothing is uploaded: the good cost and policy answers
// are not sent on their own.
TEST(TaskJob, FourFailedAnswersErrorTheJobWithoutUploads) {
  Env env;
  ASSERT_NO_FATAL_FAILURE(env.SetUp("task_e2e_503_"));
  // "Retry-After: 0" makes the client retry at once. With its own backoff the first retry comes
  // after exactly one second, the fake server's keep-alive timeout, and a retry sent on the
  // connection the server is closing at that moment never reaches it.
  for (int i = 0; i < 4; ++i) {
    env.duv.Script("POST", "/v3/governance/recommendation/zorvane",
                   {.Status = 503, .Body = "busy", .Headers = {{"Retry-After", "0"}}});
  }
  ASSERT_NO_FATAL_FAILURE(env.Run(env.Data("tr-2")));
  EXPECT_EQ(env.JobStatuses(),
            (std::vector<std::string>{"running", "errored: Task failed with unexpected errors"}));
  // One first attempt and three retries; a changed retry count shows up here.
  EXPECT_EQ(env.duv.Requests("POST", "/v3/governance/recommendation/zorvane").size(), 4u);
  EXPECT_TRUE(env.duv.Requests("PUT").empty());
}

TEST(TaskJob, UndecodableAnswersCloseErrored) {
  Env env;
  ASSERT_NO_FATAL_FAILURE(env.SetUp("task_e2e_bad_"));
  // Valid JSON of the wrong shape, an array where an object is expected, so the calls succeed and
  // only the decoding fails.
  for (auto& [path, body] : env.duv.Answers) body = "[1,2]";
  ASSERT_NO_FATAL_FAILURE(env.Run(env.Data("tr-3")));
  EXPECT_EQ(env.JobStatuses(),
            (std::vector<std::string>{"running", "errored: task results could not be found",
                                      "errored: task results could not be found"}));
  EXPECT_TRUE(env.duv.Requests("PUT").empty());
}

TEST(TaskJob, RefusesPlainHTTPToAnotherHostAndCrossHostRedirects) {
  Env env;
  ASSERT_NO_FATAL_FAILURE(env.SetUp("task_e2e_http_"));
  auto data = env.Data("tr-4");
  // A plain http address that is not loopback. The client is refused while being created, so the
  // job has just "running" and the closing error.
  data["params"]["frontdoor_url"] = "http://duvarederedi.example:1";
  ASSERT_NO_FATAL_FAILURE(env.Run(data));
  auto st = env.JobStatuses();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[1],
            "errored: failed to create duvarederedi client: invalid Duvarederedi client "
            "configuration: FrontdoorURL \"http://duvarederedi.example:1\" must be an https URL "
            "(http only for a loopback host)");

  env.duv.Script("POST", "/prefix/service/apikeylogin", {});
  // The target is a loopback address and would pass the http rule, but it is another host. A
  // followed 307 repeats the POST with its body, and this body holds the secret key; the error
  // must therefore report the 307 itself.
  env.duv.Script("POST", "/service/apikeylogin",
                 {.Status = 307, .Headers = {{"Location", "http://127.0.0.2:9/steal"}}});
  ASSERT_NO_FATAL_FAILURE(env.Run(env.Data("tr-5")));
  st = env.JobStatuses();
  ASSERT_EQ(st.size(), 4u);
  EXPECT_EQ(st[3],
            "errored: failed to authenticate with Duvarederedi: failed to retrieve "
            "tallowby-opentoken. Error: 307 Temporary Redirect");
  EXPECT_THAT(env.out->Text(), Not(HasSubstr(kSecret)));
}

// Answers the job's "running" push with `signal` once the configuration download has begun (the
// component takes signals only while its operation runs).
void SignalDuringDownload(Env& env, const std::string& id,
                          std::shared_ptr<structs::JobSignal> signal) {
  // Taken before the job starts, so the helper can be used again in the same Env: for the second
  // job the count is already 1 and the hook waits for it to change.
  const size_t downloads = env.duv.Requests("GET", "/cv.tgz").size();
  std::lock_guard lock(env.hook_mu);
  env.hook = [&env, id, signal, downloads, sent = false](const fakes::RecordedRequest& r) mutable {
    if (sent || r.Path != "/api/agent/status" || r.Body.find(id) == std::string::npos) return;
    sent = true;
    // The service's answer to the push is held back while this loop runs. The 10 s bound lets the
    // test go on to a failed expectation instead of hanging when no download begins.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (env.duv.Requests("GET", "/cv.tgz").size() == downloads &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    env.svc->QueueSignal(structs::Signal{.JobSignal = signal, .FlashMessages = {}});
  };
}

TEST(TaskJob, CancelDuringTheDownloadClosesCanceled) {
  Env env;
  ASSERT_NO_FATAL_FAILURE(env.SetUp("task_e2e_cancel_"));
  // The 20 s delay is longer than the 15 s allowed below, so the job can only end in time if the
  // cancel breaks off the running download.
  env.duv.Script("GET", "/cv.tgz", {.Status = 200, .Body = "x", .Delay = 20s});
  auto sig = std::make_shared<structs::JobSignal>();
  sig->JobType = "task";
  sig->Data = *structs::JSONMap::Parse(R"({"signal":"cancel","task_result_id":"tr-6"})");
  SignalDuringDownload(env, "tr-6", sig);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(env.Run(env.Data("tr-6")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  auto st = env.JobStatuses();
  ASSERT_EQ(st.size(), 2u);
  // Only the start is compared, as the text after it depends on how the download was broken off.
  EXPECT_THAT(st[1], ::testing::StartsWith("canceled: failed setting up Zorvane configuration: "
                                           "failed downloading configuration version: "));

  // A force cancel ends the job without a closing status.
  env.duv.Script("GET", "/cv.tgz", {.Status = 200, .Body = "x", .Delay = 20s});
  auto force = std::make_shared<structs::JobSignal>();
  force->JobType = "task";
  force->Data = *structs::JSONMap::Parse(R"({"signal":"force-cancel","task_result_id":"tr-7"})");
  SignalDuringDownload(env, "tr-7", force);
  ASSERT_NO_FATAL_FAILURE(env.Run(env.Data("tr-7")));
  st = env.JobStatuses();
  // The first two statuses belong to tr-6. What is left for tr-7 is "running" alone.
  EXPECT_EQ(std::vector<std::string>(st.begin() + 2, st.end()),
            std::vector<std::string>{"running"});
}

}  // namespace
}  // namespace zvk::coretest
