// No text that leaves the real zvk-agent-core holds the user information or the query of an
// address. A table of address forms (plain, forced protocol, "//subdir" before or after the query,
// archive packages, addresses inside a configuration's component and module blocks) goes through
// the failure paths of every job type that takes an address: source bundles, the three ingress
// types, stack plans and applies, runs whose CLI fails on a module source, and policy
// evaluations. Neither what the fake service and the blob stores received (statuses, diagnostics,
// outcomes, log uploads, events, debug logs) nor the core's own log holds a secret. Each job type
// runs on its own core, side by side with the others.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/components/policy/policy_test_util.h"
#include "core/components/zorvane/prep_test_util.h"
#include "internal/config/config.h"
#include "internal/feature/feature.h"
#include "lib/slug/slug_test_util.h"
#include "test/core/core_process.h"
#include "test/core/run_env.h"
#include "test/core/stack_job_core.h"
#include "test/core/stack_job_env.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/fake_service.h"
#include "test/fakes/scoped_env.h"

namespace zvk::coretest {
namespace {

namespace st = slug::slugtest;
namespace pt = policy::testutil;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The password of every address and the signature in its query; both hold kSecret.
constexpr char kSecret[] = "S3CRET";
constexpr char kPassword[] = "pw-S3CRET-1";
constexpr char kSignature[] = "sig-S3CRET-2";

// The hosts of the addresses: stores that hold none of their objects, one behind TLS with a
// certificate nobody trusts. They receive the addresses in their requests, as an address's own
// host does, and are left out of the search.
struct Origin {
  std::string http, https;  // host:port
};

// Every address form the agent handles.
std::vector<std::string> AddressForms(const Origin& origin) {
  const std::string pw = kPassword, sig = kSignature;
  const std::string& host = origin.http;
  const std::string user = "user:" + pw + "@" + host;
  const std::string tls_user = "user:" + pw + "@" + origin.https;
  return {
      "http://" + user + "/stack.tar.gz?X-Sig=" + sig,
      "https://" + tls_user + "/stack.tar.gz?X-Sig=" + sig,
      "git::http://" + user + "/stack.git?ref=main&X-Sig=" + sig,
      "git::https://" + tls_user + "/stack.git//deploy?ref=main&X-Sig=" + sig,
      "git::http://" + host + "/stack.git?ref=main&X-Sig=" + sig + "//deploy",
      "http://" + host + "/stack.tar.gz?X-Sig=" + sig + "//stack",
      "https://" + origin.https + "/stack.tar.gz?X-Sig=" + sig + "//stack",
      "git::https://" + origin.https + "/stack.git?ref=main&X-Sig=" + sig,
      "s3::https://" + tls_user + "/bucket/stack.zip?X-Sig=" + sig,
      "hg::http://" + user + "/stack?X-Sig=" + sig,
      "git::ssh://git:" + pw + "@" + host + "/stack.git?ref=main&X-Sig=" + sig,
  };
}

structs::Job MakeJob(const std::string& type, const json& data) {
  return structs::Job{.Version = 1,
                      .Type = type,
                      .Features = *feature::Flags::FromJSON(json::object()),
                      .Data = *structs::JSONMap::FromJSON(data)};
}

// What one job type's core let out: every request its service and stores received that holds
// the secret, and the lines of its log that do.
struct Exposure {
  std::vector<std::string> requests;
  std::vector<std::string> log_lines;
};

Exposure Expose(const std::vector<std::vector<fakes::RecordedRequest>>& received,
                const std::string& log) {
  Exposure e;
  for (const auto& requests : received) {
    for (const auto& r : fakes::RequestsHolding(requests, kSecret)) e.requests.push_back(r);
  }
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (line.find(kSecret) != std::string::npos) e.log_lines.push_back(line);
    start = end + 1;
  }
  return e;
}

// A core with the agent's own components, its service and a blob store, for the job types that
// need nothing more.
struct PlainCore {
  void Start() {
    auto s = fakes::BlobStore::Start();
    ASSERT_TRUE(s) << s.error().Message();
    store = std::move(*s);
    auto svc = fakes::FakeService::Start({.Token = "agent-token"});
    ASSERT_TRUE(svc) << svc.error().Message();
    fake = std::move(*svc);
    ASSERT_NO_FATAL_FAILURE(proc.Start(/*scripted=*/false));
    config::Config cfg;
    cfg.Address = fake->URL();
    cfg.Token = "agent-token";
    cfg.DataDir = dir / "data";
    cfg.CacheDir = dir / "cache";
    cfg.LogLevel = "trace";
    cfg.Accept = std::string(config::kDefaultAccept) + ",ingress";
    auto init = proc.core->Initialize(cfg);
    ASSERT_TRUE(init) << init.error().Message();
  }

  // Runs `job` and gives its last status ("" when it sent none).
  std::string Run(const structs::Job& job) {
    const size_t before = fake->Statuses().size();
    fake->QueueJob(job);
    (void)proc.core->HandleNextJob();
    const auto statuses = JobStatusesSince(*fake, before);
    return statuses.empty() ? "" : statuses.back().Status;
  }

  std::string Host() const { return store->URL("").substr(std::string("http://").size()); }

  Origin origin;  // the hosts of the addresses

  Exposure Finish() {
    EXPECT_TRUE(proc.core->Shutdown());
    proc.host->Kill();
    return Expose({fake->Requests(), store->Requests()}, proc.out->Text() + proc.err->Text());
  }

  st::TempDir dir;
  std::unique_ptr<fakes::BlobStore> store;
  std::unique_ptr<fakes::FakeService> fake;
  CoreProcess proc;
};

// Source bundles: each form as the stack's and the deployment's package, and as the source of a
// component and of a module inside a component, in configurations served from an archive.
struct SourceBundleLane : PlainCore {
  void SetUp(const Origin& origin_host) {
    origin = origin_host;
    ASSERT_NO_FATAL_FAILURE(Start());
    forms = AddressForms(origin);
    std::vector<std::pair<std::string, std::string>> files = {
        {"deploy/main.zvdeploy.vsk", "# deployments\n"}};
    for (size_t i = 0; i < forms.size(); ++i) {
      const std::string n = std::to_string(i);
      files.emplace_back("c" + n + "/main.zvcomponent.vsk",
                         "component \"app\" {\n  source = \"" + forms[i] + "\"\n}\n");
      files.emplace_back("m" + n + "/main.zvcomponent.vsk",
                         "component \"app\" {\n  source = \"./mod\"\n}\n");
      files.emplace_back("m" + n + "/mod/main.zv",
                         "module \"m\" {\n  source = \"" + forms[i] + "\"\n}\n");
    }
    archive = zorvane::preptest::TarGz(files);
  }

  json Data(const std::string& stack, const std::string& deploy) const {
    return {{"source_bundle_id", "sb-redact"},
            {"config",
             {{"sources",
               {{"stack_config", {{"source", stack}}}, {"deploy_config", {{"source", deploy}}}}}}},
            {"outputs", {{"source_bundle_url", store->URL("/bundles/sb?X-Signature=sig")}}}};
  }

  void Run() {
    const std::string stacks = "https://" + origin.https + "/stacks.tar.gz";
    for (size_t i = 0; i < forms.size(); ++i) {
      SCOPED_TRACE("source_bundle " + forms[i]);
      EXPECT_NE(PlainCore::Run(MakeJob("source_bundle", Data(forms[i], forms[i]))), "finished");
      for (const char* dir : {"c", "m"}) {
        const std::string stack = stacks + "//" + std::string(dir) + std::to_string(i);
        EXPECT_NE(PlainCore::Run(MakeJob("source_bundle", Data(stack, stacks + "//deploy"))),
                  "finished")
            << dir;
      }
    }
  }

  std::vector<std::string> forms;
  std::string archive;  // the configurations, served by the origin behind TLS
};

// Ingress of each type from each form.
struct IngressLane : PlainCore {
  void SetUp(const Origin& origin_host) {
    origin = origin_host;
    ASSERT_NO_FATAL_FAILURE(Start());
  }

  void Run() {
    for (const std::string type : {"git", "gitbinary", "http"}) {
      for (const std::string& form : AddressForms(origin)) {
        SCOPED_TRACE("ingress " + type + " " + form);
        json source{{"url", form}};
        if (type != "http") source["ref"] = "main";
        EXPECT_NE(PlainCore::Run(
                      MakeJob("ingress", {{"ingressable_entity_id", "ie-redact"},
                                          {"type", type},
                                          {"source", source},
                                          {"max_slug_size", 1 << 20},
                                          {"upload_url", store->URL("/slugs/ie?X-Signature=s")}})),
                  "finished");
      }
    }
  }
};

// Policy evaluations whose set archive, engine or subject is each form.
struct PolicyLane : PlainCore {
  void SetUp(const Origin& origin_host) {
    origin = origin_host;
    ASSERT_NO_FATAL_FAILURE(Start());
  }

  void Run() {
    const std::string engine = pt::FakeEngine();
    const std::string zip = pt::MakeZip({{"pravik", engine, 0755}});
    store->Put("/engines/pravik.zip", zip);
    store->Put("/sets/v.tgz", pt::MakeTarGz({{"pravik.vsk", "policy \"a\" {}\n"}}));
    const std::string good_engine = store->URL("/engines/pravik.zip");
    const std::string good_set = store->URL("/sets/v.tgz");
    struct Case {
      std::string engine, set, subject;
    };
    for (const std::string& form : AddressForms(origin)) {
      for (const Case& c : std::vector<Case>{
               {form, good_set, ""}, {good_engine, form, ""}, {good_engine, good_set, form}}) {
        SCOPED_TRACE("policy " + c.engine + " " + c.set + " " + c.subject);
        json set = pt::Set("v", "pravik", c.engine, pt::Sha256Hex(zip), "1");
        set["archive"] = {{"url", c.set}};
        json subjects = json::array({{{"name", "run"}, {"data", {{"id", "run-1"}}}}});
        if (!c.subject.empty()) subjects.push_back({{"name", "plan"}, {"url", c.subject}});
        EXPECT_NE(PlainCore::Run(MakeJob("policy", {{"policy_evaluation_id", "pe-redact"},
                                                    {"subjects", subjects},
                                                    {"policy_sets", {set}}})),
                  "finished");
      }
    }
  }
};

// Stack plans whose stack package is each form, and whose core reports diagnostics and a
// failure naming a component's and a provider's source; applies whose core fails naming a
// provider's source.
struct StackPlanLane {
  void SetUp() {
    ASSERT_NO_FATAL_FAILURE(env.SetUp());
    ASSERT_NO_FATAL_FAILURE(core.Start(env.dir.path()));
    // What an apply starts from: an empty saved plan and prior state.
    zvstacksagent1::StackPlan plan;
    plan.set_format_version(1);
    env.store->Put("/plan", plan.SerializeAsString());
    zvstacksagent1::StackState prior;
    prior.set_format_version(1);
    env.store->Put("/prior", prior.SerializeAsString());
  }

  void Run() {
    const std::string host = env.store->URL("").substr(std::string("http://").size());
    int n = 0;
    for (const std::string& form : AddressForms({host, host})) {
      SCOPED_TRACE("stack_plan " + form);
      // The stack's package: an address that the bundle cannot hold is refused (the stand-in
      // core takes any other).
      json data = env.JobData("op-redact-" + std::to_string(n++));
      data["config"]["stack_config"]["source"] = form;
      env.Script(json::object());
      ASSERT_FALSE(core.Run(env.Job(data)).empty());
      // The core names a component's source in its diagnostics, then a provider's in its failure
      // and in its own log (the job's debug log).
      const json diag = {{"severity", "ERROR"},
                         {"summary", "Failed to fetch component source"},
                         {"detail", "Error downloading " + form + ": 403 Forbidden"}};
      for (const json& script : {json{{"open_diagnostics", {diag}}},
                                 json{{"validate_diagnostics", {diag}},
                                      {"plan_error", "failed to install provider from " + form}}}) {
        env.Script(script);
        json full = json::parse(std::ifstream(env.core_dir / fakes::corerpc::kScriptFile));
        full["debug_log"] = {"provider installer: GET " + form};
        full["stderr"] = {"fetching " + form};
        std::ofstream(env.core_dir / fakes::corerpc::kScriptFile) << full.dump();
        const auto got = core.Run(env.Job(env.JobData("op-redact-" + std::to_string(n++))));
        ASSERT_FALSE(got.empty()) << script.dump();
        EXPECT_NE(got.back().Status, "finished") << script.dump();
      }
      // An apply whose core fails on a provider's source.
      env.Script({{"apply_error", "failed to install provider for apply from " + form}});
      const std::string id = "op-redact-" + std::to_string(n++);
      const auto got = core.Run(env.Job(env.ApplyJobData(id, "/plan"), "stack_apply"));
      ASSERT_FALSE(got.empty());
      EXPECT_NE(got.back().Status, "finished");
    }
  }

  Exposure Finish() {
    EXPECT_TRUE(core.proc.core->Shutdown());
    core.proc.host->Kill();
    return Expose({core.svc->Requests(), env.store->Requests(), env.upstream->Requests()},
                  core.proc.out->Text() + core.proc.err->Text());
  }

  stackjobenv::StackPlanEnv env;
  StackJobCore core;
};

// Plan runs whose CLI fails at init on a module source, printing the address it was given as a
// CLI does in its error.
struct RunLane {
  void SetUp() {
    env.log_level = "trace";
    ASSERT_NO_FATAL_FAILURE(env.SetUp("zvk-redact-run-", {}));
  }

  void Run() {
    const std::string host = env.store->URL("").substr(std::string("http://").size());
    int n = 0;
    for (const std::string& form : AddressForms({host, host})) {
      SCOPED_TRACE("plan " + form);
      const std::string line = "Error: Failed to download module \"m\" from \"" + form + "\"";
      const json init = {{"output", {{{"stdout", "Initializing modules..."}}, {{"stderr", line}}}},
                         {"exit_code", 1}};
      const std::string id = "run-redact-" + std::to_string(n++);
      auto handled = env.Handle(env.RunJob(id, "plan", {{"init", {init}}}));
      EXPECT_TRUE(handled) << handled.error().Message();
      const auto statuses = env.JobStatuses(id);
      ASSERT_FALSE(statuses.empty());
      EXPECT_THAT(statuses.back(), Not(HasSubstr("finished")));
      // The CLI's output reached the run's log (which the search below finds without secrets).
      EXPECT_THAT(env.RunLog(id), HasSubstr("Failed to download module \"m\" from \""));
    }
  }

  Exposure Finish() {
    EXPECT_TRUE(env.proc.core->Shutdown());
    env.proc.host->Kill();
    return Expose({env.svc->Requests(), env.store->Requests()},
                  env.proc.out->Text() + env.proc.err->Text());
  }

  RunEnv env;
};

TEST(CoreProgram, NoTextThatLeavesHoldsAnAddressCredential) {
  // Every core inherits an environment without proxies, so that it reaches the loopback peers.
  // The environment is set here, before any lane starts a thread.
  fakes::ScopedEnv http_proxy{"http_proxy", std::nullopt}, https_proxy{"https_proxy", std::nullopt},
      http_proxy_uc{"HTTP_PROXY", std::nullopt}, https_proxy_uc{"HTTPS_PROXY", std::nullopt};
  st::TempDir engine_dir;
  fakes::ScopedEnv engine_env{"ZVK_FAKE_ENGINE_DIR", engine_dir.path()};
  st::WriteFile(engine_dir / "out", "[]");
  st::WriteFile(engine_dir / "pravik.out", R"({"result":true,"policies":[]})");

  SourceBundleLane bundles;
  IngressLane ingress;
  PolicyLane policies;
  StackPlanLane plans;
  RunLane runs;
  auto origin = fakes::BlobStore::Start();
  ASSERT_TRUE(origin) << origin.error().Message();
  auto tls_origin = fakes::BlobStore::Start({.TLS = true});
  ASSERT_TRUE(tls_origin) << tls_origin.error().Message();
  // Source packages come over https only: the cores trust the origin's certificate.
  fakes::ScopedEnv trust{"SSL_CERT_FILE", (*tls_origin)->CertFile()};
  const Origin origin_host{(*origin)->URL("").substr(std::string("http://").size()),
                           (*tls_origin)->URL("").substr(std::string("https://").size())};
  ASSERT_NO_FATAL_FAILURE(bundles.SetUp(origin_host));
  (*tls_origin)->Put("/stacks.tar.gz", bundles.archive);
  ASSERT_NO_FATAL_FAILURE(ingress.SetUp(origin_host));
  ASSERT_NO_FATAL_FAILURE(policies.SetUp(origin_host));
  ASSERT_NO_FATAL_FAILURE(plans.SetUp());
  ASSERT_NO_FATAL_FAILURE(runs.SetUp());

  struct Lane {
    std::string name;
    std::function<void()> run;
    std::function<Exposure()> finish;
    Exposure exposure;
  };
  std::vector<Lane> lanes = {
      {"source_bundle", [&] { bundles.Run(); }, [&] { return bundles.Finish(); }, {}},
      {"ingress", [&] { ingress.Run(); }, [&] { return ingress.Finish(); }, {}},
      {"policy", [&] { policies.Run(); }, [&] { return policies.Finish(); }, {}},
      {"stack_plan and stack_apply", [&] { plans.Run(); }, [&] { return plans.Finish(); }, {}},
      {"plan run", [&] { runs.Run(); }, [&] { return runs.Finish(); }, {}},
  };
  {
    std::vector<std::jthread> threads;
    for (Lane& lane : lanes) {
      threads.emplace_back([&lane] {
        lane.run();
        lane.exposure = lane.finish();
      });
    }
  }
  for (const Lane& lane : lanes) {
    SCOPED_TRACE(lane.name);
    EXPECT_THAT(lane.exposure.requests, IsEmpty());
    EXPECT_THAT(lane.exposure.log_lines, IsEmpty());
  }

  // The failures still name the addresses, without their secrets: a forced protocol stays, and an
  // archive package keeps its subdirectory.
  const std::string& http = origin_host.http;
  const std::string& tls = origin_host.https;
  auto received = [](std::initializer_list<std::vector<fakes::RecordedRequest>> lists) {
    std::vector<fakes::RecordedRequest> all;
    for (const auto& l : lists) all.insert(all.end(), l.begin(), l.end());
    return all;
  };
  struct Named {
    std::string lane;
    std::vector<fakes::RecordedRequest> requests;
    std::string text;
  };
  for (const Named& n : std::vector<Named>{
           {"source_bundle", bundles.fake->Requests(),
            "Error installing https://" + tls + "/stack.tar.gz//stack: "},
           {"source_bundle", bundles.fake->Requests(),
            "invalid remote source address \\\"git::https://" + tls + "/stack.git//deploy\\\""},
           {"source_bundle", bundles.fake->Requests(), "//m0/mod/main.zv"},
           {"ingress", ingress.fake->Requests(),
            "refusing repository URL \\\"git::http://" + http + "/stack.git\\\""},
           {"policy", policies.fake->Requests(), "s3::https://" + tls + "/bucket/stack.zip"},
           {"stack_plan", received({plans.core.svc->Requests(), plans.env.store->Requests()}),
            "Error downloading http://" + plans.env.store->URL("").substr(7) +
                "/stack.tar.gz//stack"},
           {"stack_plan", received({plans.core.svc->Requests(), plans.env.store->Requests()}),
            "install provider from git::https://" + plans.env.store->URL("").substr(7) +
                "/stack.git//deploy"},
           {"stack_apply", received({plans.core.svc->Requests(), plans.env.store->Requests()}),
            "install provider for apply from git::https://" + plans.env.store->URL("").substr(7) +
                "/stack.git//deploy"},
           {"stack_plan", plans.env.store->Requests(),
            "provider installer: GET http://" + plans.env.store->URL("").substr(7) +
                "/stack.tar.gz//stack"},
       }) {
    EXPECT_THAT(fakes::RequestsHolding(n.requests, n.text), Not(IsEmpty()))
        << n.lane << ": " << n.text;
  }
  EXPECT_THAT(bundles.proc.out->Text() + bundles.proc.err->Text(), HasSubstr(http + "/stack"));
}

}  // namespace
}  // namespace zvk::coretest
