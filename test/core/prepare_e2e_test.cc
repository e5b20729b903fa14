// "stack_prepare" jobs through the real zvk-agent-core against the fake service, the loopback blob
// store and the stand-in core RPC server installed from a zip as the Zorvane CLI: a prepared
// stack, configuration faults, a cancel and a deadline during the provider cache build, a crash
// of the core, and undecodable job data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/components/stacks/cli_install.h"
#include "core/components/stacks/source_bundle.h"
#include "core/components/stacks/zvdeploycfg/zvdeploycfg_test_util.h"
#include "core/components/zorvane/prep_test_util.h"
#include "proto/zvcorerpc/zvstacksagent1.pb.h"
#include "test/core/core_process.h"
#include "test/core/stack_job_core.h"
#include "test/core/time_limit_file.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/corerpc/corerpc.h"
#include "test/fakes/fake_cli.h"
#include "test/fakes/fake_service.h"
#include "test/fakes/scoped_env.h"

namespace zvk::coretest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPrepareProvider = "registry.test/acme/cloud";

// The stand-in's script for a stack with one provider, one component, the input "region" and the
// output "out".
json prepareCoreScript() {
  // One entry serves as both the locked and the cached provider, so the two lists agree on address
  // and version.
  const json provider = {{"source_addr", kPrepareProvider}, {"version", "1.2.3"}};
  // The descriptions in the schema are there to be dropped: the first test checks that the
  // uploaded raw configuration holds neither the block's nor the attribute's. The input "region"
  // is an empty object, which the job reports as required, not ephemeral and not sensitive.
  return {
      {"dependencies",
       {{"locked_providers", {provider}},
        {"cached_providers", {provider}},
        {"builtin_providers", json::array()},
        {"schemas",
         {{kPrepareProvider,
           {{"schema",
             {{"provider_config",
               {{"block",
                 {{"attributes", {{{"name", "region"}, {"description", {{"description", "doc"}}}}}},
                  {"description", {{"description", "provider doc"}}}}}}}}}}}}}}},
      {"stacks",
       {{"components",
         {{"components",
           {{"web",
             {{"source_addr", "./web"},
              {"instances", "FOR_EACH"},
              {"component_addr", "component.web"}}}}},
          {"input_variables", {{"region", json::object()}}},
          {"output_values", {{"out", json::object()}}}}}}}};
}

// The request callback captures this, so the object must stay where it was built; the mutex member
// already rules out copying and moving it.
class PrepareEnv {
 public:
  // A fatal assertion in here only returns from this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE. The environment variables have to be set before core.Start, because
  // the core process inherits its environment when it is launched.
  void SetUp() {
    rpc_dir_ = dir_ / "rpc";
    fs::create_directories(rpc_dir_);
    std::ofstream(dir_ / "cli.json") << json{{"version", "1.13.0"}}.dump();
    scenario_.emplace(std::string(fakes::kFakeCLIScenarioEnv), dir_ / "cli.json");
    record_dir_.emplace(fakes::corerpc::kRPCAPIDirEnv, rpc_dir_.string());

    auto st = fakes::BlobStore::Start();
    ASSERT_TRUE(st) << st.error().Message();
    store = std::move(*st);
    const std::string zip = dir_ / "cli.zip";
    ASSERT_TRUE(zorvane::preptest::MakeZip(zip, {{"zorvane", fakes::FakeCLIScript(), 0755}}, true));
    const std::string archive = zorvane::preptest::Slurp(zip);
    // Taken from the same bytes that the store serves, since JobData announces this sum, with the
    // prefix "zh:", as the checksum of the download.
    cli_sum_ = zorvane::preptest::Sha256Hex(archive);
    store->Put("/cli.zip", archive);

    ASSERT_NO_FATAL_FAILURE(
        core.Start(dir_.path(), {.OnRequest = [this](const fakes::RecordedRequest& r) {
                     // The hook is copied under the lock but called after the lock is released. It
                     // may wait for up to a minute, and holding the mutex that long would block
                     // the callbacks of other requests.
                     std::function<void(const fakes::RecordedRequest&)> f;
                     {
                       std::lock_guard lock(hook_mu_);
                       f = hook_;
                     }
                     if (f) f(r);
                   }}));
  }

  // Stores the archive of a bundle holding the stack and deployments configurations at
  // `path` of the blob store.
  void PutBundle(const std::string& path, const std::string& version, const std::string& deploy) {
    // Drops the leading slash, so "/ok" gives src-ok, bundle-ok and archive-ok in the temporary
    // directory. The path therefore has to begin with a slash, and distinct paths keep the bundles
    // of one test apart.
    const std::string name = path.substr(1);
    const fs::path src = dir_ / ("src-" + name);
    fs::create_directories(src / "stack");
    fs::create_directories(src / "deploy");
    std::ofstream(src / "stack" / "main.zvstack.vsk") << "component \"web\" {}\n";
    // This file decides the CLI version: with "1.13.0" the job goes on to the CLI, with "1.12.5"
    // it ends in a diagnostic that points here.
    std::ofstream(src / "deploy" / ".zorvane-version") << version << "\n";
    std::ofstream(src / "deploy" / "main.zvdeploy.vsk") << deploy;
    auto bundle = zvdeploycfg::testutil::MakeBundle(src.string(), dir_ / ("bundle-" + name));
    const std::string archive = dir_ / ("archive-" + name);
    auto written = stacks::createSourceBundleArchive(Background(), {}, bundle, archive, 1 << 24);
    ASSERT_TRUE(written) << written.error().Message();
    store->Put(path, zorvane::preptest::Slurp(archive));
  }

  // Clears the records of the previous run, because the helpers below read them: an old
  // BuildProviderPluginCache entry would let the hook act too early, and an old start file would
  // make CoreStillRunning look at the wrong process. Removing a file that does not exist is no
  // error, so the first call works too.
  void Script(const json& script) {
    fs::remove(rpc_dir_ / fakes::corerpc::kRequestsFile);
    fs::remove(rpc_dir_ / fakes::corerpc::kStartFile);
    std::ofstream(rpc_dir_ / fakes::corerpc::kScriptFile) << script.dump();
  }

  // The bundle is the path given to PutBundle. It need not exist for a job that ends before the
  // download.
  json JobData(const std::string& id, const std::string& bundle) const {
    // The id is the last part of each upload path, which keeps the results of several jobs apart:
    // "sc-ok" uploads to /raw/sc-ok, /schemas/sc-ok and /repacked/sc-ok. Tests look the objects up
    // without the query, and the first test checks that the query stays out of the log.
    auto out = [&](const std::string& name) {
      return store->URL("/" + name + "/" + id + "?sig=s");
    };
    const std::string pkg(zvdeploycfg::testutil::kPkg);
    json versions = json::array();
    // Both versions are offered with the same archive, so a bundle that asks for 1.12.5 is refused
    // for its version and not for want of a package.
    for (const char* v : {"1.13.0", "1.12.5"}) {
      versions.push_back(
          {{"version", v},
           {"packages",
            {{stacks::zorvanePlatformKey(),
              {{"url", store->URL("/cli.zip?sig=s")}, {"checksums", {"zh:" + cli_sum_}}}}}}});
    }
    // The statuses carry this id back, and DuringCacheBuild recognises the job's push by it.
    return {{"stack_configuration_id", id},
            {"job_api_token", "job-token"},
            {"config",
             {{"stack_config", {{"source", pkg + "//stack"}}},
              {"deploy_config", {{"source", pkg + "//deploy"}}},
              {"source_bundle_download_url", store->URL(bundle + "?sig=s")}}},
            {"zorvane_cli", {{"versions", versions}}},
            {"outputs",
             {{"raw_config_url", out("raw")},
              {"json_schemas_url", out("schemas")},
              {"source_bundle_url", out("repacked")}}}};
  }

  // Runs the job and returns its statuses.
  std::vector<structs::JobStatus> Run(const json& data, bool decodes = true) {
    auto out = core.Run(structs::Job{.Version = 1,
                                     .Type = "stack_prepare",
                                     .Features = *feature::Flags::FromJSON(json::object()),
                                     .Data = *structs::JSONMap::FromJSON(data)});
    // An errored or canceled job still counts as handled; only data that does not decode is
    // expected to give false. The check is not fatal, so the caller gets the statuses either way.
    EXPECT_EQ(core.handled, decodes);
    return out;
  }

  std::string Requests() const {
    std::ifstream in(rpc_dir_ / fakes::corerpc::kRequestsFile);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Answers the job's "running" push, once the stand-in builds the provider cache, by `act`.
  // Only the first push acts: the hook runs as a copy, so the flag is shared.
  void DuringCacheBuild(const std::string& id, std::function<void()> act) {
    // The callback may read the hook at the same time. A new hook replaces that of the job before.
    std::lock_guard lock(hook_mu_);
    hook_ = [this, id, act = std::move(act),
             done = std::make_shared<std::atomic<bool>>(false)](const fakes::RecordedRequest& r) {
      // The id is matched as a substring of the body, so the ids used within one test must not
      // contain one another.
      if (r.Path != "/api/agent/status" || r.Body.find(id) == std::string::npos) return;
      // The flag is set before the wait, so a second push that arrives meanwhile returns at once
      // and neither waits nor acts.
      if (done->exchange(true)) return;
      // The bound keeps the hook from waiting for ever if the call never comes; act then runs all
      // the same.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (Requests().find("BuildProviderPluginCache") == std::string::npos &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      act();
    };
  }
  // Cancels the job once the stand-in builds the provider cache.
  void CancelDuringCacheBuild(const std::string& id) {
    // Shared, because the hook that queues the signal runs after this function has returned.
    auto sig = std::make_shared<structs::JobSignal>();
    sig->JobType = "stack_prepare";
    sig->Data =
        *structs::JSONMap::FromJSON(json{{"stack_configuration_id", id}, {"type", "cancel"}});
    DuringCacheBuild(id, [this, sig] {
      svc->QueueSignal(structs::Signal{.JobSignal = sig, .FlashMessages = {}});
    });
  }
  bool TimeLimitPending() const { return time_limit_.Pending(); }
  // Ends the job's time limit once the stand-in builds the provider cache.
  void EndTimeLimitDuringCacheBuild(const std::string& id) {
    // No signal goes through the service here: the limit is ended directly, so the test need not
    // wait for a real deadline.
    DuringCacheBuild(id, [this] { time_limit_.End(); });
  }

  // Whether the stand-in core started last is still running (a zombie counts as ended).
  bool CoreStillRunning() const {
    std::ifstream in(rpc_dir_ / fakes::corerpc::kStartFile);
    const json start = json::parse(in, nullptr, false);
    if (!start.is_object()) return false;
    const int pid = start["pid"].get<int>();
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The process name stands in parentheses and may itself hold spaces or parentheses, so the
    // last one is sought; the state letter follows two characters on. In "7 (a) b) S 1" that is
    // index 7, and index 9 holds the S.
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
  }

  std::unique_ptr<fakes::BlobStore> store;

 private:
  slug::slugtest::TempDir dir_;
  // Built from the directory's path, so dir_ has to be declared before it.
  TimeLimitSwitch time_limit_{dir_.path()};
  fs::path rpc_dir_;
  std::string cli_sum_;
  // Unset in both spellings before the core starts, so that the core inherits no proxy and reaches
  // the loopback peers directly.
  fakes::ScopedEnv http_proxy_{"http_proxy", std::nullopt},
      https_proxy_{"https_proxy", std::nullopt}, http_proxy_uc_{"HTTP_PROXY", std::nullopt},
      https_proxy_uc_{"HTTPS_PROXY", std::nullopt};
  // Optional, because SetUp fills them once the files and directories they point to are there.
  std::optional<fakes::ScopedEnv> scenario_, record_dir_;
  // Guards hook_, which the test sets and the request callback reads.
  std::mutex hook_mu_;
  std::function<void(const fakes::RecordedRequest&)> hook_;

 public:
  // Declared last, so the core is shut down before the hook, the scenario and the directories go.
  StackJobCore core;
  // These refer to members of core and so must be declared after it.
  std::unique_ptr<fakes::FakeService>& svc = core.svc;
  CoreProcess& proc = core.proc;
};

// Gives a value for "region" alone, which satisfies the script's only input. The test of a missing
// input adds one to the script and leaves this text as it is; the first line here is the snippet
// it expects.
constexpr const char* kPrepareDeploy = R"(deployment "prod" {
  inputs = { region = "eu" }
}

publish_output "out" {
  value = deployment.prod.out
}
)";

TEST(PrepareJob, PreparesTheStackAndUploadsItsArtifacts) {
  PrepareEnv env;
  ASSERT_NO_FATAL_FAILURE(env.SetUp());
  ASSERT_NO_FATAL_FAILURE(env.PutBundle("/ok", "1.13.0", kPrepareDeploy));
  env.Script(prepareCoreScript());
  const auto statuses = env.Run(env.JobData("sc-ok", "/ok"));
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].Status, "running");
  // The first status carries nothing but the id; the results come with the last one.
  EXPECT_EQ(statuses[0].Data.JSON(), json({{"stack_configuration_id", "sc-ok"}}));
  ASSERT_EQ(statuses[1].Status, "finished") << statuses[1].Error;
  json data = statuses[1].Data.JSON();
  EXPECT_EQ(data["plannable"], true);
  EXPECT_EQ(data["zorvane_cli"], json({{"configured_version", "1.13.0"}, {"version", "1.13.0"}}));
  const std::string pkg(zvdeploycfg::testutil::kPkg);
  EXPECT_EQ(data["sources"]["stack_config"], pkg + "//stack");
  EXPECT_EQ(data["sources"]["deploy_config"], pkg + "//deploy");
  ASSERT_EQ(data["sources"]["packages"].size(), 1u);
  EXPECT_EQ(data["sources"]["packages"][0]["source"], pkg);
  EXPECT_EQ(data["stack_config"]["main_stack"]["components"]["web"]["instances"], "FOR_EACH");
  EXPECT_EQ(data["stack_config"]["main_stack"]["input_variables"]["region"],
            json({{"required", true}, {"ephemeral", false}, {"sensitive", false}}));
  EXPECT_EQ(data["deploy_config"]["deployments"]["prod"]["name"], "prod");
  EXPECT_FALSE(data.contains("diags"));

  auto raw = env.store->Object("/raw/sc-ok");
  ASSERT_TRUE(raw);
  zvstacksagent1::StackConfig blob;
  ASSERT_TRUE(blob.ParseFromString(*raw));
  EXPECT_EQ(blob.format_version(), 1);
  ASSERT_EQ(blob.provider_plugins_size(), 1);
  EXPECT_EQ(blob.provider_plugins(0).source_addr(), kPrepareProvider);
  ASSERT_EQ(blob.provider_schemas().count(kPrepareProvider), 1u);
  // The script gave "provider doc" for the block and "doc" for the attribute; both must be gone
  // here, while the attribute itself remains.
  const auto& block = blob.provider_schemas().at(kPrepareProvider).provider_config().block();
  EXPECT_FALSE(block.has_description());
  ASSERT_EQ(block.attributes_size(), 1);
  EXPECT_FALSE(block.attributes(0).has_description());
  EXPECT_THAT(env.store->Object("/schemas/sc-ok").value_or(""),
              HasSubstr(std::string("\"") + kPrepareProvider + "\""));
  auto repacked = env.store->Object("/repacked/sc-ok");
  ASSERT_TRUE(repacked);
  EXPECT_FALSE(repacked->empty());
  // The core saw the stack opened, validated, described and closed again.
  const std::string calls = env.Requests();
  // Only the presence of each call is checked, not the order.
  for (const char* m :
       {"OpenStackConfiguration", "ValidateStackConfiguration", "FindStackConfigurationComponents",
        "CloseStackConfiguration", "CloseProviderPluginCache", "CloseDependencyLocks"}) {
    EXPECT_THAT(calls, HasSubstr(m)) << m;
  }

  // The core is shut down and killed before its output is read, so that the check for secrets also
  // covers what it logs while stopping.
  ASSERT_TRUE(env.proc.core->Shutdown());
  env.proc.host->Kill();
  const std::string log = env.proc.out->Text() + env.proc.err->Text();
  EXPECT_THAT(log, HasSubstr("decoding prepare job"));
  for (const char* secret : {"job-token", "sig=s"}) {
    EXPECT_THAT(log, Not(HasSubstr(secret))) << secret;
  }
  // The process behind this handle has been killed, so the handle is dropped now and not kept
  // until the environment goes.
  env.proc.core.reset();
}

TEST(PrepareJob, ConfigurationFaultsEndErroredWithTheirDiagnostics) {
  PrepareEnv env;
  ASSERT_NO_FATAL_FAILURE(env.SetUp());
  // An old CLI version: one diagnostic on the version file, and no CLI download.
  ASSERT_NO_FATAL_FAILURE(env.PutBundle("/old", "1.12.5", kPrepareDeploy));
  env.Script(prepareCoreScript());
  auto statuses = env.Run(env.JobData("sc-old", "/old"));
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].Status, "errored");
  // A fault in the user's configuration is told by diags alone. Error stays empty, unlike after a
  // crash or a deadline.
  EXPECT_EQ(statuses[1].Error, "");
  const std::string pkg(zvdeploycfg::testutil::kPkg);
  // A status without diags yields null here, which fails the comparison with a readable message.
  // The expected range covers only the first character of the version, bytes 0 to 1, and the
  // snippet leaves out the line's newline.
  EXPECT_EQ(statuses[1].Data.JSON().value("diags", json()),
            json::parse(R"([{"severity":"error",
      "summary":"Unsupported Zorvane version",
      "detail":"Stacks requires Zorvane version 1.13.x or later, but version 1.12.5 was selected. Please update your .zorvane-version file to specify a supported version.",
      "range":{"filename":"deploy/.zorvane-version","source":")" +
                        pkg + R"(//deploy/.zorvane-version","source":")" + pkg +
                        R"(//deploy/.zorvane-version",
        "start":{"line":1,"column":1,"byte":0},"end":{"line":1,"column":2,"byte":1}},
      "snippet":{"context":null,"code":"1.12.5","start_line":1,"highlight_start_offset":0,
        "highlight_end_offset":1,"values":[]},
      "origin":"external"}])"));
  EXPECT_EQ(statuses[1].Data.JSON()["plannable"], false);
  // This has to stand before the second job, which does fetch the CLI from the same store.
  for (const auto& r : env.store->Requests()) EXPECT_NE(r.Path, "/cli.zip");

  // A deployment that misses a required input of the stack.
  json script = prepareCoreScript();
  // The stack now needs "region" and "name" while the deployment gives only "region", hence
  // exactly one diagnostic.
  script["stacks"]["components"]["input_variables"]["name"] = json::object();
  ASSERT_NO_FATAL_FAILURE(env.PutBundle("/missing", "1.13.0", kPrepareDeploy));
  env.Script(script);
  statuses = env.Run(env.JobData("sc-missing", "/missing"));
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].Status, "errored");
  EXPECT_EQ(statuses[1].Error, "");
  const json diags = statuses[1].Data.JSON().value("diags", json::array());
  ASSERT_EQ(diags.size(), 1u) << statuses[1].Data.JSON().dump();
  EXPECT_EQ(diags[0]["summary"], "Deployment 'prod' misses required input 'name'");
  EXPECT_EQ(diags[0]["detail"],
            "Input 'name' is required by the stack configuration but not included in the input "
            "map of deployment 'prod'.");
  EXPECT_EQ(diags[0]["origin"], "external");
  EXPECT_EQ(diags[0]["snippet"]["code"], "deployment \"prod\" {");
  EXPECT_EQ(statuses[1].Data.JSON()["plannable"], false);
  // The artifacts still go up.
  EXPECT_TRUE(env.store->Object("/raw/sc-missing"));
}

TEST(PrepareJob, CancelAndDeadlineDuringTheProviderCacheBuild) {
  PrepareEnv env;
  ASSERT_NO_FATAL_FAILURE(env.SetUp());
  ASSERT_NO_FATAL_FAILURE(env.PutBundle("/slow", "1.13.0", kPrepareDeploy));
  json script = prepareCoreScript();
  // Two minutes, which is longer than the hook's wait of 60 seconds, so the build is still under
  // way when the job is stopped.
  script["dependencies"]["build_delay_ms"] = 120000;

  env.Script(script);
  env.CancelDuringCacheBuild("sc-cancel");
  auto statuses = env.Run(env.JobData("sc-cancel", "/slow"));
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].Status, "canceled");
  EXPECT_EQ(statuses[1].Data.JSON()["plannable"], false);
  EXPECT_FALSE(env.CoreStillRunning());
  auto raw = env.store->Object("/raw/sc-cancel");
  ASSERT_TRUE(raw);
  zvstacksagent1::StackConfig blob;
  ASSERT_TRUE(blob.ParseFromString(*raw));
  EXPECT_EQ(blob.format_version(), 1);
  // The raw configuration is uploaded even after a cancel, as a valid message with its format
  // version but without providers, since the cache was never built.
  EXPECT_EQ(blob.provider_plugins_size(), 0);
  EXPECT_EQ(env.store->Object("/schemas/sc-cancel"), R"({"format_version":"1.0"})");

  // The job's own duration only bounds a test that goes wrong.
  env.Script(script);
  env.EndTimeLimitDuringCacheBuild("sc-late");
  json data = env.JobData("sc-late", "/slow");
  // Ten minutes outlast the build's delay of two, so the deadline reported below is the one that
  // the hook brought about.
  data["timeout"] = "10m";
  statuses = env.Run(data);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].Status, "errored");
  // The message names the step that was cut short as well as the cause.
  EXPECT_THAT(statuses[1].Error, HasSubstr("building provider plugin cache: "));
  EXPECT_THAT(statuses[1].Error, HasSubstr("context deadline exceeded"));
  EXPECT_FALSE(env.CoreStillRunning());
  EXPECT_FALSE(env.TimeLimitPending());
}

TEST(PrepareJob, CrashOfTheCoreIsADiagnostic) {
  PrepareEnv env;
  ASSERT_NO_FATAL_FAILURE(env.SetUp());
  ASSERT_NO_FATAL_FAILURE(env.PutBundle("/crash", "1.13.0", kPrepareDeploy));
  json script = prepareCoreScript();
  script["stacks"]["crash"] = {{"method", "ValidateStackConfiguration"},
                               {"lines", {"panic: boom", "goroutine 1 [running]:"}}};
  env.Script(script);
  auto statuses = env.Run(env.JobData("sc-crash", "/crash"));
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].Status, "errored");
  EXPECT_THAT(statuses[1].Error,
              HasSubstr("analyzing stack configuration: validating stack configuration: "));
  const json diags = statuses[1].Data.JSON().value("diags", json::array());
  ASSERT_FALSE(diags.empty()) << statuses[1].Data.JSON().dump();
  // Other diagnostics may come before it, so only the last one is checked. Its origin is
  // "internal", where faults of the configuration have "external".
  const json& last = diags.back();
  EXPECT_EQ(last["summary"], "Detected crash in zorvane while preparing configuration");
  EXPECT_THAT(last["detail"].get<std::string>(), HasSubstr("panic: boom\ngoroutine 1 [running]:"));
  EXPECT_EQ(last["origin"], "internal");
}

TEST(PrepareJob, UndecodableJobDataIsInvalid) {
  PrepareEnv env;
  ASSERT_NO_FATAL_FAILURE(env.SetUp());
  json data = env.JobData("sc-bad", "/none");
  // A number in place of the URL string is the only change to otherwise well-formed data, so the
  // error must name this very field.
  data["outputs"]["raw_config_url"] = 7;
  auto statuses = env.Run(data, /*decodes=*/false);
  // The job is refused before it starts, so no "running" status precedes this one.
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].Status, "invalid");
  EXPECT_EQ(statuses[0].Error,
            "invalid job request data: invalid \"outputs\" object: invalid raw_config_url: must be "
            "a JSON string");
  // The id is still reported although the rest of the data was refused, so the service can tell
  // which job it was.
  EXPECT_EQ(statuses[0].Data.JSON(), json({{"stack_configuration_id", "sc-bad"}}));
  EXPECT_TRUE(env.store->Requests().empty());
}

}  // namespace
}  // namespace zvk::coretest
