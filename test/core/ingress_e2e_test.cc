// The real zvk-agent-core runs "ingress" jobs against the fake service: it fetches an HTTP
// archive from a loopback store, packs the tree and uploads the slug to a pre-signed URL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/slug/slug_test_util.h"
#include "test/core/core_process.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/fake_service.h"
#include "test/fakes/scoped_env.h"

namespace zvk::coretest {
namespace {

namespace fs = std::filesystem;
namespace st = slug::slugtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

structs::Job IngressJob(const nlohmann::json& data) {
  return structs::Job{
      .Version = 1, .Type = "ingress", .Features = {}, .Data = *structs::JSONMap::FromJSON(data)};
}

// The job statuses the service received from index `from` on, as "status" or "status: error".
std::vector<std::string> JobStatuses(const fakes::FakeService& svc, size_t from) {
  std::vector<std::string> out;
  auto statuses = svc.Statuses();
  for (size_t i = from; i < statuses.size(); ++i) {
    if (!statuses[i].Job) continue;
    const auto& j = *statuses[i].Job;
    out.push_back(j.Error.empty() ? j.Status : j.Status + ": " + j.Error);
  }
  return out;
}

TEST(CoreProgram, RunsIngressJobsFromAnHTTPArchive) {
  st::TempDir dir, src;
  st::WriteFile(src / "main.zv", "resource \"x\" {}\n");
  st::WriteFile(src / "modules/net/vars.zv", "variable \"cidr\" {}\n", 0600);
  fs::create_symlink("../../main.zv", src / "modules/net/main.zv");
  auto tar = st::RunCmd("tar -czf " + st::ShellQuote(dir / "repo.tgz") + " -C " +
                        st::ShellQuote(src.path()) + " .");
  ASSERT_EQ(tar.status, 0) << tar.out;

  auto store = fakes::BlobStore::Start();
  ASSERT_TRUE(store);
  (*store)->Put("/archives/repo.tgz", st::ReadFile(dir / "repo.tgz"));
  auto svc = fakes::FakeService::Start({.Token = "secret"});
  ASSERT_TRUE(svc) << svc.error().Message();
  fakes::FakeService& fake = **svc;

  // The core inherits the environment: no proxy stands between it and the loopback peers.
  fakes::ScopedEnv http_proxy{"http_proxy", std::nullopt}, https_proxy{"https_proxy", std::nullopt},
      http_proxy_uc{"HTTP_PROXY", std::nullopt}, https_proxy_uc{"HTTPS_PROXY", std::nullopt};
  CoreProcess proc;
  ASSERT_NO_FATAL_FAILURE(proc.Start(/*scripted=*/false));
  config::Config cfg;
  cfg.Address = fake.URL();
  cfg.Token = "secret";
  cfg.DataDir = dir / "data";
  cfg.LogLevel = "debug";
  cfg.Accept = "ingress";  // ingress jobs are taken only when asked for
  auto init = proc.core->Initialize(cfg);
  ASSERT_TRUE(init) << init.error().Message();

  const nlohmann::json job{
      {"ingressable_entity_id", "ie-e2e"},
      {"type", "http"},
      {"source", {{"url", (*store)->URL("/archives/repo.tgz")}, {"bearer_token", "archive-token"}}},
      {"max_slug_size", 1 << 20},
      {"upload_url", (*store)->URL("/slugs/ie-e2e?X-Signature=sig")}};

  // 1: the slug reaches the store and unpacks with GNU tar to the served tree.
  fake.QueueJob(IngressJob(job));
  auto handled = proc.core->HandleNextJob();
  ASSERT_TRUE(handled) << handled.error().Message();
  EXPECT_THAT(JobStatuses(fake, 0), ElementsAre("finished"));
  auto slug = (*store)->Object("/slugs/ie-e2e");
  ASSERT_TRUE(slug);
  st::WriteFile(dir / "slug.tgz", *slug);
  fs::create_directories(dir / "unpacked");
  auto untar = st::RunCmd("tar -xzf " + st::ShellQuote(dir / "slug.tgz") + " -C " +
                          st::ShellQuote(dir / "unpacked"));
  ASSERT_EQ(untar.status, 0) << untar.out;
  EXPECT_EQ(st::Snapshot(dir / "unpacked"), st::Snapshot(src.path()));
  const fs::path job_dir = dir / "data/component/ingress/temp/ie-e2e";
  EXPECT_TRUE(fs::exists(job_dir));
  EXPECT_FALSE(fs::exists(job_dir / "clone"));
  EXPECT_FALSE(fs::exists(job_dir / "output"));

  // 2: over the size limit nothing is uploaded.
  const size_t before = fake.Statuses().size();
  const size_t puts = (*store)->Requests().size();
  nlohmann::json small = job;
  small["max_slug_size"] = 10;
  small["upload_url"] = (*store)->URL("/slugs/small");
  fake.QueueJob(IngressJob(small));
  handled = proc.core->HandleNextJob();
  ASSERT_TRUE(handled) << handled.error().Message();
  EXPECT_THAT(JobStatuses(fake, before),
              ElementsAre("errored: operation failed: archive exceeds allowed size: 35 (max 10)"));
  EXPECT_EQ((*store)->Requests().size(), puts + 1);  // only the archive's GET
  EXPECT_FALSE((*store)->Object("/slugs/small"));

  ASSERT_TRUE(proc.core->Shutdown());
  EXPECT_FALSE(fs::exists(dir / "data/component/ingress/temp"));
  proc.host->Kill();

  const std::string log = proc.out->Text();
  EXPECT_THAT(log, HasSubstr("Handling ingress job"));
  EXPECT_THAT(log, Not(HasSubstr("X-Signature")));
  EXPECT_THAT(log, Not(HasSubstr("archive-token")));
  EXPECT_THAT(log, Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace zvk::coretest
