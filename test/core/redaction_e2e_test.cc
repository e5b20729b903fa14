// No text that leaves the real zvk-agent-core holds the user information or the query of an
// address: each URL form the agent handles (plain, forced protocol, "//subdir" before or after the
// query, an archive package) goes through the failure paths of each job type, and neither what
// the fake service received nor the core's log holds the secret.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/feature/feature.h"
#include "lib/slug/slug_test_util.h"
#include "test/core/core_process.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/fake_service.h"
#include "test/fakes/scoped_env.h"

namespace zvk::coretest {
namespace {

namespace st = slug::slugtest;

constexpr char kAddressSecret[] = "S3CRET-x9";

TEST(CoreProgram, NoTextThatLeavesHoldsAnAddressCredential) {
  fakes::ScopedEnv http_proxy{"http_proxy", std::nullopt}, https_proxy{"https_proxy", std::nullopt},
      http_proxy_uc{"HTTP_PROXY", std::nullopt}, https_proxy_uc{"HTTPS_PROXY", std::nullopt};
  st::TempDir dir;
  auto store = fakes::BlobStore::Start();
  ASSERT_TRUE(store);
  auto svc = fakes::FakeService::Start({.Token = "agent-token"});
  ASSERT_TRUE(svc) << svc.error().Message();
  CoreProcess proc;
  ASSERT_NO_FATAL_FAILURE(proc.Start(/*scripted=*/false));
  config::Config cfg;
  cfg.Address = (*svc)->URL();
  cfg.Token = "agent-token";
  cfg.DataDir = dir / "data";
  cfg.LogLevel = "trace";
  cfg.Accept = std::string(config::kDefaultAccept) + ",ingress";
  auto init = proc.core->Initialize(cfg);
  ASSERT_TRUE(init) << init.error().Message();

  // Every fetch fails at once: the store has none of these objects.
  const std::string s = kAddressSecret;
  const std::string host = (*store)->URL("").substr(std::string("http://").size());
  const std::vector<std::string> forms = {
      "http://user:" + s + "@" + host + "/stack.tar.gz?X-Sig=" + s,
      "git::http://user:" + s + "@" + host + "/stack.git?ref=main&X-Sig=" + s,
      "git::http://user:" + s + "@" + host + "/stack.git//deploy?ref=main&X-Sig=" + s,
      "http://" + host + "/stack.tar.gz?X-Sig=" + s + "//stack",
      "git::http://" + host + "/stack.git?ref=main&X-Sig=" + s + "//../..",
  };
  struct JobType {
    std::string type;
    std::function<nlohmann::json(const std::string& form)> data;
  };
  const std::vector<JobType> types = {
      {"source_bundle",
       [&](const std::string& form) {
         return nlohmann::json{
             {"source_bundle_id", "sb-redact"},
             {"config",
              {{"sources",
                {{"stack_config", {{"source", form}}}, {"deploy_config", {{"source", form}}}}}}},
             {"outputs", {{"source_bundle_url", (*store)->URL("/bundles/sb?X-Signature=sig")}}}};
       }},
      {"ingress",
       [&](const std::string& form) {
         return nlohmann::json{{"ingressable_entity_id", "ie-redact"},
                               {"type", "http"},
                               {"source", {{"url", form}}},
                               {"max_slug_size", 1 << 20},
                               {"upload_url", (*store)->URL("/slugs/ie?X-Signature=sig")}};
       }},
  };
  for (const JobType& t : types) {
    for (const std::string& form : forms) {
      SCOPED_TRACE(t.type + " " + form);
      const size_t before = (*svc)->Statuses().size();
      (*svc)->QueueJob(structs::Job{.Version = 1,
                                    .Type = t.type,
                                    .Features = *feature::Flags::FromJSON(nlohmann::json::object()),
                                    .Data = *structs::JSONMap::FromJSON(t.data(form))});
      (void)proc.core->HandleNextJob();
      const auto statuses = JobStatusesSince(**svc, before);
      ASSERT_FALSE(statuses.empty());
      EXPECT_NE(statuses.back().Status, "finished");
    }
  }
  ASSERT_TRUE(proc.core->Shutdown());
  proc.host->Kill();

  EXPECT_THAT(fakes::RequestsHolding((*svc)->Requests(), kAddressSecret), ::testing::IsEmpty());
  // The archive package's diagnostic names it with its subdirectory, without the query.
  EXPECT_THAT(fakes::RequestsHolding((*svc)->Requests(), host + "/stack.tar.gz//stack"),
              ::testing::Not(::testing::IsEmpty()));
  const std::string log = proc.out->Text() + proc.err->Text();
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(kAddressSecret)));
  // The failures still name the addresses, without their secrets.
  EXPECT_THAT(log, ::testing::HasSubstr(host + "/stack"));
}

}  // namespace
}  // namespace zvk::coretest
