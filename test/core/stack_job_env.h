// What the stack plan and apply end-to-end tests share: a plan job's inputs in blob stores (the
// bundle archive, the raw configuration blob, the CLI package, an upstream's output summary), a
// directory where the stand-in core is scripted and records its calls, and a fixture that runs
// jobs through the real zvk-agent-core against the fake service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/components/stacks/cli_install.h"
#include "core/components/stacks/zvdeploycfg/zvdeploycfg_test_util.h"
#include "core/components/zorvane/prep_test_util.h"
#include "internal/feature/feature.h"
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
namespace stackjobenv {

namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr std::string_view kStackPlanDeployConfig = R"(
identity_token "aws" {
  audience = ["aws"]
}
store "varset" "creds" {
  name     = "creds"
  category = "env"
}
store "zvvars" "file" {
  path = "./values.zvvars.vsk"
}
upstream_input "net" {
  type   = "stack"
  source = "app.host.test/org/proj/net"
}
deployment_auto_approve "no_removals" {
  check {
    condition = context.plan.changes.remove == 0
    reason    = "removes"
  }
}
deployment_group "safe" {
  auto_approve_checks = [deployment_auto_approve.no_removals]
}
deployment "web" {
  inputs = {
    token  = identity_token.aws.jwt
    region = store.varset.creds.region
    size   = store.zvvars.file.size
    vpc    = upstream_input.net.vpc_id
  }
  deployment_group = deployment_group.safe
}
)";

// {"alg":"none"}.{"sub":"x"}.sig
inline constexpr std::string_view kStackPlanJWT = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0.c2ln";

inline std::vector<json> StackPlanJSONLines(const fs::path& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

// Writes `files` (name, content) into a configuration tree under `dir`, makes the tree's source
// bundle, packs it with tar and stores the archive as "/bundle.tar.gz" of `store`.
inline void PutStackBundle(const std::string& dir,
                           const std::vector<std::pair<std::string, std::string_view>>& files,
                           fakes::BlobStore& store) {
  const fs::path tree = fs::path(dir) / "tree";
  fs::create_directories(tree);
  for (const auto& [name, content] : files) std::ofstream(tree / name) << content;
  (void)zvdeploycfg::testutil::MakeBundle(tree, fs::path(dir) / "bundle");
  const std::string archive = dir + "/bundle.tar.gz";
  auto tar = slug::slugtest::RunCmd("tar -czf " + archive + " -C " + dir + "/bundle .");
  ASSERT_EQ(tar.status, 0) << tar.out;
  store.Put("/bundle.tar.gz", zorvane::preptest::Slurp(archive));
}

// Everything a plan job reads: the bundle archive, the raw configuration blob, the CLI package
// and an upstream's output summary in blob stores, and a directory where the stand-in core is
// scripted and records its calls.
class StackPlanEnv {
 public:
  void SetUp() {
    auto st = fakes::BlobStore::Start();
    ASSERT_TRUE(st) << st.error().Message();
    store = std::move(*st);
    auto other = fakes::BlobStore::Start({.Host = "127.0.0.2"});
    ASSERT_TRUE(other) << other.error().Message();
    upstream = std::move(*other);

    ASSERT_NO_FATAL_FAILURE(PutStackBundle(
        dir.path(),
        {{"main.zvdeploy.vsk", kStackPlanDeployConfig}, {"values.zvvars.vsk", "size = 3\n"}},
        *store));
    zvstacksagent1::StackConfig raw;
    raw.set_format_version(1);
    store->Put("/raw-config", raw.SerializeAsString());
    const std::string zip = (dir / "cli.zip");
    ASSERT_TRUE(zorvane::preptest::MakeZip(zip, {{"zorvane", fakes::FakeCLIScript(), 0755}},
                                           /*stored=*/true));
    cli = zorvane::preptest::Slurp(zip);
    store->Put("/cli.zip", cli);
    upstream->Put(
        "/net",
        R"({"version":"v1","type":"stack_outputs","published_outputs":{"vpc_id":{"value":"vpc-1"}}})");
    fs::create_directories(core_dir);
  }

  // The stand-in core's script: the stack's input variables and the plan's stream.
  void Script(const json& stacks) {
    const json vars = {{"token", {{"ephemeral", true}}},
                       {"region", json::object()},
                       {"size", json::object()},
                       {"vpc", json::object()}};
    json s = stacks;
    s["components"] = {{"inputVariables", vars}};
    std::ofstream(core_dir / fakes::corerpc::kScriptFile) << json{{"stacks", s}}.dump();
  }

  json JobData(const std::string& id, const std::string& timeout = "2h") const {
    const std::string cli_sum = zorvane::preptest::Sha256Hex(cli);
    return {
        {"stack_plan_operation_id", id},
        {"job_api_token", "job-token"},
        {"config",
         {{"source_bundle_url", store->URL("/bundle.tar.gz?sig=s")},
          {"stack_config", {{"source", std::string(zvdeploycfg::testutil::kPkg)}}},
          {"deploy_config", {{"source", std::string(zvdeploycfg::testutil::kPkg)}}},
          {"raw_config_url", store->URL("/raw-config?sig=s")}}},
        {"identity_tokens", {{"aws", {{"jwt", {{"encoded", kStackPlanJWT}}}}}}},
        {"stores", json::array({{{"type", "varset"},
                                 {"name", "creds"},
                                 {"values", {{"region", {{"value", "eu"}, {"stable", true}}}}}}})},
        {"upstreams", {{"net", {{"output_summary_url", upstream->URL("/net?sig=s")}}}}},
        {"state", json::object()},
        {"deployment", {{"name", "web"}}},
        {"zorvane_cli",
         {{"version", "1.9.0"},
          {"install",
           {{"version", "1.9.0"},
            {"packages",
             {{stacks::zorvanePlatformKey(),
               {{"url", store->URL("/cli.zip?sig=s")}, {"checksums", {"zh:" + cli_sum}}}}}}}}}},
        {"outputs",
         {{"ui_event_stream_url", store->URL("/events/" + id + "?sig=s")},
          {"raw_plan_url", store->URL("/plans/" + id + "?sig=s")},
          {"plan_description_url", store->URL("/descs/" + id + "?sig=s")},
          {"plan_debug_log_url", store->URL("/debug/" + id + "?sig=s")}}},
        {"replans", 0},
        {"orchestration", json::object()},
        {"timeout", timeout}};
  }

  // An apply's data: the plan read from `plan_path` in the store, and every output URL.
  json ApplyJobData(const std::string& id, const std::string& plan_path) const {
    json data = JobData(id);
    data["plan"] = {{"raw_plan_url", store->URL(plan_path + "?sig=s")}};
    data["state"] = {{"prior_snapshot_url", store->URL("/prior?sig=s")},
                     {"new_snapshot_url", store->URL("/state/" + id + "?sig=s")}};
    data["outputs"] = {{"ui_event_stream_url", store->URL("/events/" + id + "?sig=s")},
                       {"apply_description_url", store->URL("/apply-desc/" + id + "?sig=s")},
                       {"state_description_url", store->URL("/state-desc/" + id + "?sig=s")},
                       {"resource_summary_url", store->URL("/summary/" + id + "?sig=s")},
                       {"deployment_outputs_url", store->URL("/outputs/" + id + "?sig=s")},
                       {"apply_debug_log_url", store->URL("/debug/" + id + "?sig=s")}};
    return data;
  }

  structs::Job Job(const json& data, std::string type = "stack_plan") const {
    return structs::Job{.Version = 1,
                        .Type = std::move(type),
                        .Features = *feature::Flags::FromJSON(json::object()),
                        .Data = *structs::JSONMap::FromJSON(data)};
  }

  std::vector<json> CoreRequests(const std::string& method) const {
    std::vector<json> out;
    for (const json& r : StackPlanJSONLines(core_dir / fakes::corerpc::kRequestsFile)) {
      if (r["method"] == method) out.push_back(r["request"]);
    }
    return out;
  }
  int Stops() const {
    int n = 0;
    for (const json& c : StackPlanJSONLines(core_dir / fakes::corerpc::kCallsFile)) {
      n += c["method"] == "/zorvane1.setup.Setup/Stop";
    }
    return n;
  }
  // Waits until the stand-in core has started planning.
  bool WaitPlanning() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (CoreRequests("PlanStackChanges").empty()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  slug::slugtest::TempDir dir;
  fs::path core_dir = dir / "core";
  fakes::ScopedEnv core_dir_env{fakes::corerpc::kRPCAPIDirEnv, (dir / "core")};
  // Ends the running job's time limit on request (for cores started after SetUp).
  TimeLimitSwitch time_limit{dir.path()};
  fakes::ScopedEnv no_proxy[4] = {{"http_proxy", std::nullopt},
                                  {"https_proxy", std::nullopt},
                                  {"HTTP_PROXY", std::nullopt},
                                  {"HTTPS_PROXY", std::nullopt}};
  std::unique_ptr<fakes::BlobStore> store, upstream;
  std::string cli;
};

class StackJobThroughCore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(env.SetUp());
    ASSERT_NO_FATAL_FAILURE(core.Start(env.dir.path()));
  }

  // Runs one job; `during` runs on another task meanwhile. Gives the job's statuses.
  std::vector<structs::JobStatus> RunJob(const structs::Job& job,
                                         const std::function<void()>& during = nullptr) {
    return core.Run(job, during);
  }
  void CancelJob(const std::string& type, const std::string& id) {
    auto sig = std::make_shared<structs::JobSignal>();
    sig->JobType = type;
    sig->Data =
        *structs::JSONMap::FromJSON(json{{"stack_plan_operation_id", id}, {"type", "cancel"}});
    svc->QueueSignal(structs::Signal{.JobSignal = sig, .FlashMessages = {}});
  }

  StackPlanEnv env;
  StackJobCore core;
  std::unique_ptr<fakes::FakeService>& svc = core.svc;
  CoreProcess& proc = core.proc;
};

}  // namespace stackjobenv
}  // namespace zvk::coretest
