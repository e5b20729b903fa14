// The real zvk-agent-core runs "source_bundle" jobs against the fake service: job data that
// cannot be decoded gives "invalid", and a package that cannot be fetched ends the job "errored"
// with its diagnostic and no upload, the lease endpoint's token never sent elsewhere and no
// secret in the core's log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/feature/feature.h"
#include "lib/slug/slug_test_util.h"
#include "test/core/core_process.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/fake_service.h"
#include "test/fakes/scoped_env.h"

namespace zvk::coretest {
namespace {

namespace st = slug::slugtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(CoreProgram, RunsSourceBundleJobs) {
  fakes::ScopedEnv http_proxy{"http_proxy", std::nullopt}, https_proxy{"https_proxy", std::nullopt},
      http_proxy_uc{"HTTP_PROXY", std::nullopt}, https_proxy_uc{"HTTPS_PROXY", std::nullopt};
  st::TempDir dir;
  auto store = fakes::BlobStore::Start();
  ASSERT_TRUE(store);
  auto svc = fakes::FakeService::Start({.Token = "secret"});
  ASSERT_TRUE(svc) << svc.error().Message();
  CoreProcess proc;
  ASSERT_NO_FATAL_FAILURE(proc.Start(/*scripted=*/false));
  config::Config cfg;
  cfg.Address = (*svc)->URL();
  cfg.Token = "secret";
  cfg.DataDir = dir / "data";
  cfg.LogLevel = "trace";
  auto init = proc.core->Initialize(cfg);
  ASSERT_TRUE(init) << init.error().Message();

  auto run = [&](const nlohmann::json& data, bool decodes = true) {
    const size_t before = (*svc)->Statuses().size();
    (*svc)->QueueJob(structs::Job{.Version = 1,
                                  .Type = "source_bundle",
                                  .Features = *feature::Flags::FromJSON(nlohmann::json::object()),
                                  .Data = *structs::JSONMap::FromJSON(data)});
    auto handled = proc.core->HandleNextJob();
    // A job that does not decode is reported as invalid and handed back as failed.
    EXPECT_EQ(handled.has_value(), decodes);
    std::vector<structs::JobStatus> out;
    auto statuses = (*svc)->Statuses();
    for (size_t i = before; i < statuses.size(); ++i) {
      if (statuses[i].Job) out.push_back(*statuses[i].Job);
    }
    return out;
  };

  // 1: a job without its id is invalid.
  auto invalid = run({{"config", nlohmann::json::object()}}, /*decodes=*/false);
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0].Status, "invalid");
  EXPECT_EQ(invalid[0].Error, "invalid job request data: missing required source_bundle_id");

  // 2: the package's host is unreachable; the lease endpoint is on another loopback address and
  // gets nothing, and the archive is never uploaded.
  const nlohmann::json job{
      {"source_bundle_id", "sb-e2e"},
      {"config",
       {{"sources",
         {{"stack_config", {{"source", "git::https://127.0.0.1:1/stack.git"}}},
          {"deploy_config", {{"source", "git::https://127.0.0.1:1/stack.git//deploy"}}}}},
        {"source_credentials",
         {{"lease_url", "http://127.0.0.2:1/lease"}, {"api_token", "lease-api-token"}}},
        {"private_registry_api_token", "registry-token"}}},
      {"outputs", {{"source_bundle_url", (*store)->URL("/bundles/sb-e2e?X-Signature=sig")}}}};
  auto failed = run(job);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].Status, "running");
  EXPECT_EQ(failed[0].Data.JSON(), nlohmann::json({{"source_bundle_id", "sb-e2e"}}));
  EXPECT_EQ(failed[1].Status, "errored");
  EXPECT_EQ(failed[1].Error, "");
  const nlohmann::json& diags = failed[1].Data.JSON()["diags"];
  ASSERT_TRUE(diags.is_array());
  ASSERT_FALSE(diags.empty());
  EXPECT_EQ(diags[0]["summary"], "Cannot install source package");
  EXPECT_THAT(diags[0]["detail"].get<std::string>(), HasSubstr("not on the agent's service host"));
  EXPECT_FALSE((*store)->Object("/bundles/sb-e2e"));

  ASSERT_TRUE(proc.core->Shutdown());
  proc.host->Kill();
  const std::string log = proc.out->Text() + proc.err->Text();
  EXPECT_THAT(log, HasSubstr("decoding sourced_bundle job"));
  for (const char* secret : {"lease-api-token", "registry-token", "X-Signature", "secret"}) {
    EXPECT_THAT(log, Not(HasSubstr(secret))) << secret;
  }
}

}  // namespace
}  // namespace zvk::coretest
