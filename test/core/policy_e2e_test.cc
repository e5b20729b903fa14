// The real zvk-agent-core runs "policy" jobs against the fake service: engines, policy sets and
// subjects come from a loopback store; engines stay in the cache directory between jobs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/components/policy/policy_test_util.h"
#include "test/core/core_process.h"
#include "test/core/private_tree.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/fake_service.h"
#include "test/fakes/scoped_env.h"

namespace zvk::coretest {
namespace {

namespace fs = std::filesystem;
namespace pt = policy::testutil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The job statuses the service received from index `from` on, as "status" or "status: error".
std::vector<std::string> PolicyStatuses(const fakes::FakeService& svc, size_t from) {
  std::vector<std::string> out;
  auto statuses = svc.Statuses();
  for (size_t i = from; i < statuses.size(); ++i) {
    if (!statuses[i].Job) continue;
    const auto& j = *statuses[i].Job;
    out.push_back(j.Error.empty() ? j.Status : j.Status + ": " + j.Error);
  }
  return out;
}

size_t RequestsTo(const fakes::BlobStore& store, std::string_view prefix) {
  size_t n = 0;
  for (const auto& r : store.Requests()) n += r.Path.starts_with(prefix) ? 1 : 0;
  return n;
}

structs::Job policyJob(const nlohmann::json& data) {
  return structs::Job{
      .Version = 1, .Type = "policy", .Features = {}, .Data = *structs::JSONMap::FromJSON(data)};
}

// Starts the core with the agent's own components and initialises it against `fake`, with its
// data and cache directories in `dir`.
void startPolicyCore(CoreProcess& proc, const fakes::FakeService& fake, const fs::path& dir) {
  // The core inherits an environment without proxies, so that it reaches the loopback peers.
  fakes::ScopedEnv http_proxy{"http_proxy", std::nullopt}, https_proxy{"https_proxy", std::nullopt},
      http_proxy_uc{"HTTP_PROXY", std::nullopt}, https_proxy_uc{"HTTPS_PROXY", std::nullopt};
  ASSERT_NO_FATAL_FAILURE(proc.Start(/*scripted=*/false));
  config::Config cfg;
  cfg.Address = fake.URL();
  cfg.Token = "secret";
  cfg.DataDir = dir / "data";
  cfg.CacheDir = dir / "cache";
  cfg.LogLevel = "debug";
  auto init = proc.core->Initialize(cfg);
  ASSERT_TRUE(init) << init.error().Message();
}

TEST(CoreProgram, RunsPolicyEvaluations) {
  pt::st::TempDir dir, engine_dir;
  // The stand-in engine records its calls there; the core passes its environment on.
  fakes::ScopedEnv engine_env{"ZVK_FAKE_ENGINE_DIR", engine_dir.path()};
  pt::st::WriteFile(engine_dir / "out", "[]");
  pt::st::WriteFile(engine_dir / "pravik.out", R"({"result":true,"policies":[]})");
  const std::string engine = pt::FakeEngine();
  auto store = fakes::BlobStore::Start();
  ASSERT_TRUE(store);
  fakes::BlobStore& blobs = **store;
  const std::string zip = pt::MakeZip({{"pravik", engine, 0755}});
  blobs.Put("/engines/pravik.zip", zip);
  blobs.Put("/engines/opa", engine);
  blobs.Put("/sets/v.tgz", pt::MakeTarGz({{"pravik.vsk", "policy \"a\" {}\n"}}));
  blobs.Put("/policies/a.rego", "package a\n");
  blobs.Put("/subjects/plan", "{}");

  auto pravik = pt::Set("v", "pravik", blobs.URL("/engines/pravik.zip"), pt::Sha256Hex(zip), "1");
  pravik["archive"] = {{"url", blobs.URL("/sets/v.tgz")}};
  auto opa = pt::Set("m", "opa", blobs.URL("/engines/opa"), pt::Sha256Hex(engine), "0.61.0");
  opa["policies"] = {{{"name", "a"},
                      {"url", blobs.URL("/policies/a.rego")},
                      {"save_as", "a.rego"},
                      {"query", "data.a.deny"}}};
  nlohmann::json data{{"policy_evaluation_id", "pe-e2e"},
                      {"subjects",
                       {{{"name", "plan"}, {"url", blobs.URL("/subjects/plan?X-Signature=sig")}},
                        {{"name", "run"}, {"data", {{"id", "run-1"}}}}}},
                      {"policy_sets", {pravik, opa}}};
  auto job = policyJob;

  auto svc = fakes::FakeService::Start({.Token = "secret"});
  ASSERT_TRUE(svc) << svc.error().Message();
  fakes::FakeService& fake = **svc;
  CoreProcess proc;
  ASSERT_NO_FATAL_FAILURE(startPolicyCore(proc, fake, dir.path()));

  // 1: both engines are fetched, the sets and the subject too; each set is evaluated by its
  // engine and reports once.
  fake.QueueJob(job(data));
  auto handled = proc.core->HandleNextJob();
  ASSERT_TRUE(handled) << handled.error().Message();
  EXPECT_THAT(PolicyStatuses(fake, 0), ElementsAre("running", "running", "running", "finished"));
  std::vector<nlohmann::json> job_data;
  for (const auto& st : fake.Statuses()) {
    if (st.Job) job_data.push_back(st.Job->Data.JSON());
  }
  ASSERT_GE(job_data.size(), 3u);
  const nlohmann::json results = job_data[1].at("policy_evaluation_results").at(0);
  EXPECT_EQ(results.at("policy_set_name"), "v");
  EXPECT_EQ(results.at("result"), true);
  const nlohmann::json opa_results = job_data[2].at("policy_evaluation_results").at(0);
  EXPECT_EQ(opa_results.at("outcomes").at(0).at("status"), "passed");
  const std::string eval_dir = dir / "data/component/policy/policy-runs/pe-e2e";
  EXPECT_EQ(pt::st::ReadFile(engine_dir / "call-1"),
            "role=pravik\ncwd=" + eval_dir + "/policy/v\narg=apply\narg=-json\narg=-trace\n");
  EXPECT_EQ(pt::st::ReadFile(engine_dir / "call-2.input"),
            "{\n \"plan\": {},\n \"run\": {\n  \"id\": \"run-1\"\n }\n}");
  EXPECT_EQ(RequestsTo(blobs, "/engines/"), 2u);
  EXPECT_EQ(RequestsTo(blobs, "/subjects/"), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "cache/policy"), fs::directory_iterator()),
            2);
  EXPECT_TRUE(fs::is_empty(dir / "data/component/policy/policy-runs"));
  // The cached engines and the component's directories are open to no one else, although the
  // core runs under umask 022.
  EXPECT_EQ(OpenToOthers(dir / "data"), std::vector<std::string>{});
  EXPECT_EQ(OpenToOthers(dir / "cache"), std::vector<std::string>{});

  // 2: the same engines come from the cache.
  size_t before = fake.Statuses().size();
  fake.QueueJob(job(data));
  handled = proc.core->HandleNextJob();
  ASSERT_TRUE(handled) << handled.error().Message();
  EXPECT_THAT(PolicyStatuses(fake, before),
              ElementsAre("running", "running", "running", "finished"));
  EXPECT_EQ(RequestsTo(blobs, "/engines/"), 2u);
  EXPECT_EQ(RequestsTo(blobs, "/subjects/"), 2u);

  // An engine's answer whose deny reasons hold a lone surrogate escape and a byte that is not
  // UTF-8 is read with U+FFFD in their places: the policy fails with its reasons, and nothing
  // errs.
  before = fake.Statuses().size();
  pt::st::WriteFile(engine_dir / "opa.out", "[\"deny \\udc80 \xff.\"]");
  fake.QueueJob(job(data));
  handled = proc.core->HandleNextJob();
  ASSERT_TRUE(handled) << handled.error().Message();
  EXPECT_THAT(PolicyStatuses(fake, before),
              ElementsAre("running", "running", "running", "finished"));
  nlohmann::json deny;
  const auto after = fake.Statuses();
  for (size_t i = before; i < after.size(); ++i) {
    if (!after[i].Job) continue;
    const nlohmann::json d = after[i].Job->Data.JSON();
    const nlohmann::json results = d.value("policy_evaluation_results", nlohmann::json());
    if (results.is_array() && !results.empty() && results[0].value("policy_set_name", "") == "m") {
      deny = d["policy_evaluation_results"].at(0);
    }
  }
  ASSERT_TRUE(deny.contains("outcomes")) << deny.dump();
  EXPECT_EQ(deny["outcomes"].at(0).at("status"), "failed") << deny.dump();
  EXPECT_EQ(deny["outcomes"].at(0).at("output"),
            nlohmann::json::array({"deny \xEF\xBF\xBD \xEF\xBF\xBD."}));
  fs::remove(engine_dir / "opa.out");

  // A versioned set whose policies.json does not parse: the set's error names the file as its
  // author knows it, and nothing the service received holds the data directory.
  before = fake.Statuses().size();
  blobs.Put("/sets/o.tgz", pt::MakeTarGz({{"policies.json", "{\"policy\": "}}));
  auto versioned = pt::Set("o", "opa", blobs.URL("/engines/opa"), pt::Sha256Hex(engine), "0.61.0");
  versioned["archive"] = {{"url", blobs.URL("/sets/o.tgz")}};
  nlohmann::json bad_config = data;
  bad_config["policy_sets"] = nlohmann::json::array({versioned});
  fake.QueueJob(job(bad_config));
  handled = proc.core->HandleNextJob();
  ASSERT_TRUE(handled) << handled.error().Message();
  std::string reported;
  for (const auto& st : fake.Statuses()) {
    if (st.Job) reported += st.Job->Data.JSON().dump() + st.Job->Error + "\n";
  }
  EXPECT_THAT(reported, HasSubstr("policies.json:"));
  EXPECT_THAT(fakes::RequestsHolding(fake.Requests(), dir / "data"), ::testing::IsEmpty());

  // 3: a subject that is not there ends the job errored with the whole chain.
  before = fake.Statuses().size();
  data["subjects"][0]["url"] = blobs.URL("/subjects/missing");
  fake.QueueJob(job(data));
  handled = proc.core->HandleNextJob();
  ASSERT_TRUE(handled) << handled.error().Message();
  EXPECT_THAT(PolicyStatuses(fake, before),
              ElementsAre("running",
                          "errored: operation failed: failed downloading subject: "
                          "plan: request failed: unexpected status code 404"));

  ASSERT_TRUE(proc.core->Shutdown());
  EXPECT_FALSE(fs::exists(dir / "data/component/policy/policy-runs"));
  proc.host->Kill();

  const std::string log = proc.out->Text();
  EXPECT_THAT(log, HasSubstr("Handling policy evaluation"));
  EXPECT_THAT(log, Not(HasSubstr("X-Signature")));
  EXPECT_THAT(log, Not(HasSubstr("secret")));
}

// Jobs run on a stack of their own: under `ulimit -s 1024` a policy set whose policies.json nests
// as deep as the JSON parser accepts is evaluated and reported, and the core lives on.
TEST(CoreProgram, DeepestPolicyConfigurationUnderASmallStackLimit) {
  pt::st::TempDir dir, engine_dir;
  fakes::ScopedEnv engine_env{"ZVK_FAKE_ENGINE_DIR", engine_dir.path()};
  pt::st::WriteFile(engine_dir / "out", "[]");
  const std::string engine = pt::FakeEngine();
  auto store = fakes::BlobStore::Start();
  ASSERT_TRUE(store);
  fakes::BlobStore& blobs = **store;
  blobs.Put("/engines/opa", engine);
  // The root object, "policy", "a" and the description's arrays: 512 levels, the bound of every
  // JSON reader.
  constexpr int kDepth = 512 - 3;
  const std::string policies = R"({"policy":{"a":{"query":"data.a.deny","description":)" +
                               std::string(kDepth, '[') + "\"x\"" + std::string(kDepth, ']') +
                               "}}}";
  blobs.Put("/sets/deep.tgz", pt::MakeTarGz({{"policies.json", policies}}));
  blobs.Put("/subjects/plan", "{}");
  auto set = pt::Set("deep", "opa", blobs.URL("/engines/opa"), pt::Sha256Hex(engine), "0.61.0");
  set["archive"] = {{"url", blobs.URL("/sets/deep.tgz")}};
  nlohmann::json data{{"policy_evaluation_id", "pe-deep"},
                      {"subjects", {{{"name", "plan"}, {"url", blobs.URL("/subjects/plan")}}}},
                      {"policy_sets", {set}}};

  auto svc = fakes::FakeService::Start({.Token = "secret"});
  ASSERT_TRUE(svc) << svc.error().Message();
  fakes::FakeService& fake = **svc;
  CoreProcess proc;
  proc.Prelude = "ulimit -s 1024 && ";
  ASSERT_NO_FATAL_FAILURE(startPolicyCore(proc, fake, dir.path()));

  fake.QueueJob(policyJob(data));
  auto handled = proc.core->HandleNextJob();
  ASSERT_TRUE(handled) << handled.error().Message() << proc.err->Text();
  // The description is evaluated in full, found to be no text, and the set reports that: not that
  // it nests too deeply for the stack, nor a crash.
  const std::vector<std::string> statuses = PolicyStatuses(fake, 0);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "finished");
  std::string results;
  for (const auto& st : fake.Statuses()) {
    if (st.Job) results += st.Job->Data.JSON().dump();
  }
  EXPECT_THAT(results, HasSubstr("Unsuitable value: string required"));
  EXPECT_THAT(results, Not(HasSubstr("nested too deeply")));
  ASSERT_TRUE(proc.core->Shutdown());
  proc.host->Kill();
}

}  // namespace
}  // namespace zvk::coretest
