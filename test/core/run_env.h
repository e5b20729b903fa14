// The environment of the run jobs' end-to-end tests: the real zvk-agent-core against the fake
// service, a loopback blob store holding the zipped stand-in CLI and a configuration, and an
// operator hooks directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

#include "core/components/zorvane/prep_test_util.h"
#include "lib/zvjson/testing.h"
#include "test/core/core_process.h"
#include "test/core/private_tree.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/fake_cli.h"
#include "test/fakes/fake_service.h"

namespace zvk::coretest {

struct RunEnv {
  std::filesystem::path dir;
  std::unique_ptr<fakes::FakeService> svc;
  std::unique_ptr<fakes::BlobStore> store;
  CoreProcess proc;
  std::mutex hook_mu;
  std::function<void(const fakes::RecordedRequest&)> hook;
  std::string cli_sum;
  std::string log_level = "debug";

  // `hooks` are written into the hooks directory before the core starts.
  void SetUp(const std::string& name, const std::map<std::string, std::string>& hooks) {
    dir = std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "data" / "hooks");
    std::filesystem::create_directories(dir / "outside");
    std::ofstream(dir / "outside" / "keep") << "kept";
    for (const auto& [file, text] : hooks) {
      std::ofstream(dir / "data" / "hooks" / file) << text;
      std::filesystem::permissions(dir / "data" / "hooks" / file, std::filesystem::perms(0755));
    }
    auto st = fakes::BlobStore::Start();
    ASSERT_TRUE(st) << st.error().Message();
    store = std::move(*st);
    const std::string zip = (dir / "cli.zip").string();
    ASSERT_TRUE(zorvane::preptest::MakeZip(zip, {{"zorvane", fakes::FakeCLIScript(), 0755}},
                                           /*stored=*/true));
    const std::string archive = zorvane::preptest::Slurp(zip);
    cli_sum = zorvane::preptest::Sha256Hex(archive);
    store->Put("/cli.zip", archive);
    store->Put("/cv", zorvane::preptest::TarGz({{"main.zv", "resource \"x\" \"y\" {}\n"}}));

    auto s = fakes::FakeService::Start(
        {.Token = "secret", .OnRequest = [this](const fakes::RecordedRequest& r) {
           std::function<void(const fakes::RecordedRequest&)> f;
           {
             std::lock_guard lock(hook_mu);
             f = hook;
           }
           if (f) f(r);
         }});
    ASSERT_TRUE(s) << s.error().Message();
    svc = std::move(*s);
    ASSERT_NO_FATAL_FAILURE(StartCore(proc));
  }

  // Starts `p` with the agent's own components and initializes it against the fake service on
  // this environment's data directory (a second core: as the next start of the agent). Unless
  // `p` sets its own, the core sends no heartbeat within a test's time: a heartbeat repeats the
  // running job's status, and the pushes the tests expect would then depend on how long a busy
  // machine takes to run the job.
  void StartCore(CoreProcess& p) {
    const std::string heartbeat = std::string(kHeartbeatSetting) + "=";
    if (std::ranges::none_of(p.Env,
                             [&](const std::string& e) { return e.starts_with(heartbeat); })) {
      p.Env.push_back(heartbeat + "3600000");
    }
    ASSERT_NO_FATAL_FAILURE(p.Start(false));
    config::Config cfg;
    cfg.Address = svc->URL();
    cfg.Token = "secret";
    cfg.DataDir = (dir / "data").string();
    cfg.LogLevel = log_level;
    auto init = p.core->Initialize(cfg);
    ASSERT_TRUE(init) << init.error().Message();
  }

  ~RunEnv() {
    // Whatever the jobs left in the data directory (the cache and the component's directories)
    // is the agent's own and open to no one else, although the core runs under umask 022.
    if (proc.core) {
      EXPECT_EQ(OpenToOthers(dir / "data", {"hooks"}), std::vector<std::string>{});
    }
    if (proc.core) (void)proc.core->Shutdown();
    if (proc.host) proc.host->Kill();
    std::filesystem::remove_all(dir);
  }

  std::string CliLog() const { return (dir / "cli.log").string(); }

  // A run job of `operation` whose stand-in CLI (reporting `version`) plays `commands`, the
  // scenario's "commands" object. The members of `extra` are set in the job's data over the
  // defaults; each of `features` is turned on.
  structs::Job RunJob(const std::string& id, const std::string& operation,
                      const nlohmann::json& commands,
                      const nlohmann::json& extra = nlohmann::json::object(),
                      const std::vector<std::string>& features = {},
                      const std::string& version = "1.13.0") {
    const std::string scenario = (dir / ("scenario-" + id + ".json")).string();
    std::ofstream(scenario) << nlohmann::json{{"version", version}, {"commands", commands}}.dump();
    nlohmann::json data{{"run_id", id},
                        {"operation", operation},
                        {"zorvane_url", store->URL("/cli.zip?sig=s")},
                        {"zorvane_checksum", cli_sum},
                        {"zorvane_log_url", store->URL("/logs/" + id + "?sig=s")},
                        {"configuration_version_url", store->URL("/cv?sig=s")},
                        {"organization_name", "org"},
                        {"workspace_name", "ws"},
                        {"token", "run-token"},
                        {"timeout", "10m"},
                        {"environment",
                         {{std::string(fakes::kFakeCLIScenarioEnv), scenario},
                          {std::string(fakes::kFakeCLILogEnv), CliLog()},
                          {"OUTSIDE", (dir / "outside").string()}}}};
    for (const auto& [key, value] : extra.items()) data[key] = value;
    structs::Job job{.Version = 1,
                     .Type = operation,
                     .Features = {},
                     .Data = *structs::JSONMap::Parse(data.dump())};
    for (const std::string& f : features) job.Features.Set(f, true);
    return job;
  }

  // A query job whose stand-in CLI answers init and plays `query` for the query.
  // `jit` becomes the run's "jit_authentication" block when it is not null.
  structs::Job QueryJob(const std::string& id, const nlohmann::json& query,
                        const std::string& timeout = "10m", const nlohmann::json& jit = nullptr,
                        const std::vector<std::string>& features = {}) {
    nlohmann::json extra{{"timeout", timeout}};
    if (!jit.is_null()) extra["jit_authentication"] = jit;
    return RunJob(id, "query",
                  {{"init", {{{"output", {{{"stdout", "init says hello"}}}}}}}, {"query", {query}}},
                  extra, features);
  }

  // The scenario commands of a plan whose CLI leaves `files` at init (for example provider
  // plugins and a module manifest), plays `plan` (which should leave "zorvane.zvplan") and shows
  // the saved plan with the test data's plan and schemas.
  static nlohmann::json PlanCommands(const nlohmann::json& plan,
                                     const nlohmann::json& files = nlohmann::json::object()) {
    auto out = [](const std::string& text) {
      return nlohmann::json{{"output", {{{"stdout", text}}}}};
    };
    auto fixture = [](const std::string& rel) {
      std::string s = zvjson::testing::ReadSourceFile(rel);
      if (!s.empty() && s.back() == '\n') s.pop_back();  // the stand-in adds it back
      return s;
    };
    return {
        {"init", {{{"files", files}}}},
        {"modules -json", {out(R"({"format_version":"1.0","modules":[]})")}},
        {"plan", {plan}},
        {"show -json", {out(fixture("core/components/zorvane/testdata/plan.json"))}},
        {"providers schema -json", {out(fixture("core/components/zorvane/testdata/schemas.json"))}},
        {"show -no-color", {out("Readable plan text")}}};
  }

  // The artifact URLs of plan run `id`: "/<artifact>/<id>" in the blob store.
  nlohmann::json PlanArtifactURLs(const std::string& id) const {
    auto url = [&](const std::string& name) { return store->URL("/" + name + "/" + id + "?s=1"); };
    return {{"json_plan_url", url("plan")},           {"json_provider_schemas_url", url("schemas")},
            {"sanitized_plan_url", url("sanitized")}, {"json_redacted_plan_url", url("redacted")},
            {"zorvane_show_output_url", url("text")}, {"plan_id", "plan-" + id}};
  }

  // Hands `job` to the core and waits until it is handled; Run expects that to succeed.
  Result<void> Handle(const structs::Job& job) {
    svc->QueueJob(job);
    return proc.core->HandleNextJob();
  }
  void Run(const structs::Job& job) {
    auto handled = Handle(job);
    ASSERT_TRUE(handled) << handled.error().Message();
  }

  // "status" or "status: error" of every job push of run `id`.
  std::vector<std::string> JobStatuses(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& s : svc->Statuses()) {
      if (!s.Job || s.Job->Data.String("run_id").value_or("") != id) continue;
      out.push_back(s.Job->Error.empty() ? s.Job->Status : s.Job->Status + ": " + s.Job->Error);
    }
    return out;
  }

  // The final status of run `id` when the service saw "running" and then one more push; the
  // pushes as a list otherwise.
  std::string Outcome(const std::string& id) const {
    const auto statuses = JobStatuses(id);
    if (statuses.size() == 2 && statuses[0] == "running") return statuses[1];
    return ::testing::PrintToString(statuses);
  }

  std::string RunLog(const std::string& id) const {
    std::string body;
    for (const auto& r : StoreRequests("PUT", "/logs/" + id)) body = r.Body;
    return body;
  }

  // The stand-in's calls of `command` (its first argument) so far.
  std::vector<fakes::FakeCLICall> Calls(const std::string& command) const {
    std::vector<fakes::FakeCLICall> out;
    auto log = fakes::ReadFakeCLILog(CliLog());
    if (!log) return out;
    for (auto& c : log->Calls) {
      if (!c.Args.empty() && c.Args[0] == command) out.push_back(c);
    }
    return out;
  }
  std::vector<fakes::FakeCLICall> QueryCalls() const { return Calls("query"); }

  // The blob store's requests with this method and path.
  std::vector<fakes::RecordedRequest> StoreRequests(const std::string& method,
                                                    const std::string& path) const {
    std::vector<fakes::RecordedRequest> out;
    for (const auto& r : store->Requests()) {
      if (r.Method == method && r.Path == path) out.push_back(r);
    }
    return out;
  }

  // Answers the run's "running" push with `signal` once the stand-in's query has started (the
  // push's answer is held back until then).
  void SignalDuringQuery(const std::string& id, const std::string& signal) {
    auto sig = std::make_shared<structs::JobSignal>();
    sig->JobType = "query";
    sig->Data = *structs::JSONMap::Parse(nlohmann::json{{"signal", signal}, {"run_id", id}}.dump());
    const size_t before = QueryCalls().size();
    std::lock_guard lock(hook_mu);
    hook = [this, id, sig, before, sent = false](const fakes::RecordedRequest& r) mutable {
      if (sent || r.Path != "/api/agent/status" || r.Body.find(id) == std::string::npos) return;
      sent = true;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (QueryCalls().size() == before && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      svc->QueueSignal(structs::Signal{.JobSignal = sig, .FlashMessages = {}});
    };
  }

  std::filesystem::path RunDir(const std::string& id) const {
    return dir / "data" / "component" / "zorvane" / "runs" / id;
  }
};

}  // namespace zvk::coretest
