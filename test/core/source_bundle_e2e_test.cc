// The real zvk-agent-core runs "source_bundle" jobs against the fake service: job data that
// cannot be decoded gives "invalid", and a package that cannot be fetched ends the job "errored"
// with its diagnostic and no upload, the lease endpoint's token never sent elsewhere and no
// secret in the core's log. Against https peers trusted through SSL_CERT_FILE (git's HTTP backend
// behind basic authentication, an archive server behind a bearer check, the registry stand-in)
// a whole bundle is built, stored and opened again; oversize bundles, finder problems, the time
// limit and a cancel end the job as they should.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/feature/feature.h"
#include "lib/slug/slug.h"
#include "lib/slug/slug_test_util.h"
#include "lib/slug/sourcebundle/sourcebundle.h"
#include "test/core/core_process.h"
#include "test/core/private_tree.h"
#include "test/core/time_limit_file.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/fake_registry.h"
#include "test/fakes/fake_service.h"
#include "test/fakes/gitpeers/gitpeers.h"
#include "test/fakes/http_server.h"
#include "test/fakes/scoped_env.h"
#include "test/fakes/test_cert.h"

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
    return JobStatusesSince(**svc, before);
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

constexpr char kGitPassword[] = "g1t-pa55word";
constexpr char kLeaseToken[] = "lease-api-token";
constexpr char kComponentToken[] = "component-token";

// The peers of a whole source bundle job, all over https with certificates that only the bundle
// named by SSL_CERT_FILE vouches for, and the real core started with that environment.
class SourceBundleThroughCore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = fakes::MakeTestCert(dir.path());
    ASSERT_TRUE(c) << c.error().Message();
    cert = *c;
    auto r = fakes::FakeRegistry::Start();
    ASSERT_TRUE(r) << r.error().Message();
    registry = std::move(*r);
    const std::string roots = dir.path() + "/roots.pem";
    std::ofstream(roots) << st::ReadFile(cert.CertFile) << st::ReadFile(registry->CertFile());
    ca.emplace("SSL_CERT_FILE", roots);

    archives = std::make_unique<fakes::HttpServer>(
        [this](const httplib::Request& req, httplib::Response& res) { ServeArchive(req, res); },
        cert.CertFile, cert.KeyFile);
    ASSERT_NO_FATAL_FAILURE(ServeRegistry());
    ASSERT_NO_FATAL_FAILURE(MakeRepository());
    git_server =
        std::make_unique<fakes::GitHttpBackend>(dir.path() + "/repos", cert.CertFile, cert.KeyFile);
    git_server->RequireBasicAuth("gituser", kGitPassword);

    auto s = fakes::BlobStore::Start();
    ASSERT_TRUE(s) << s.error().Message();
    store = std::move(*s);
    auto v = fakes::FakeService::Start({.Token = "secret"});
    ASSERT_TRUE(v) << v.error().Message();
    svc = std::move(*v);
    svc->ServeRoute("POST", "/api/source-credentials/lease",
                    [this](const fakes::RecordedRequest& req) { return Lease(req); });

    ASSERT_NO_FATAL_FAILURE(proc.Start(/*scripted=*/false));
    config::Config cfg;
    cfg.Address = svc->URL();
    cfg.Token = "secret";
    cfg.DataDir = dir.path() + "/data";
    cfg.LogLevel = "trace";
    auto init = proc.core->Initialize(cfg);
    ASSERT_TRUE(init) << init.error().Message();
  }

  void TearDown() override {
    Release();
    // What the jobs left in the data directory is open to no one else, although the core runs
    // under umask 022.
    if (proc.core) {
      EXPECT_EQ(OpenToOthers(dir.path() + "/data"), std::vector<std::string>{});
    }
    if (proc.core) (void)proc.core->Shutdown();
    if (proc.host) proc.host->Kill();
  }

  // One repository, one stack configuration per directory: "stack" (a component from the
  // archive server whose module comes from the registry), "oversize" and "stalled" (components
  // whose archives are too large or never arrive) and "broken" (finder problems).
  void MakeRepository() {
    const std::string work = dir.path() + "/work";
    auto component = [&](const std::string& name, const std::string& archive) {
      std::filesystem::create_directories(work + "/" + name);
      std::ofstream(work + "/" + name + "/main.zvcomponent.vsk")
          << "component \"app\" {\n  source = \"" << ArchiveURL("/" + archive) << "\"\n}\n";
    };
    std::filesystem::create_directories(work + "/deploy");
    std::ofstream(work + "/deploy/main.zvdeploy.vsk") << "# deployments\n";
    component("stack", "component.tgz");
    component("oversize", "oversize.tgz");
    component("stalled", "stalled.tgz");
    std::filesystem::create_directories(work + "/broken");
    std::ofstream(work + "/broken/main.zvcomponent.vsk")
        << "component \"a\" {\n  source = var.where\n}\ncomponent \"b\" {\n"
           "  source = \"../../outside\"\n}\n";
    fakes::Git(work, {"init", "-q", "-b", "main"});
    fakes::Git(work, {"add", "-A"});
    fakes::Git(work, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m",
                      "stacks\n\nall of them"});
    head = fakes::Git(work, {"rev-parse", "HEAD"}).substr(0, 40);
    std::filesystem::create_directories(dir.path() + "/repos");
    fakes::Git(dir.path(), {"clone", "-q", "--bare", work, dir.path() + "/repos/stack.git"});
  }

  static Result<std::string> TarGz(const std::map<std::string, std::string>& files,
                                   const std::string& out) {
    fakes::TempDir src;
    for (const auto& [name, content] : files) src.Write(name, content);
    const std::string cmd = "tar -czf " + out + " -C " + src.path() + " .";
    if (std::system(cmd.c_str()) != 0) return Fail("tar failed");
    return st::ReadFile(out);
  }

  void ServeArchive(const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/stalled.tgz") {
      {
        std::unique_lock lock(mu);
        stalled_requests++;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::minutes(5), [this] { return released; });
      }
      res.status = 503;
      return;
    }
    std::string body;
    {
      std::lock_guard lock(mu);
      auto it = archive_bodies.find(req.path);
      if (it == archive_bodies.end()) {
        res.status = 404;
        return;
      }
      body = it->second;
    }
    if (req.path == "/component.tgz" &&
        req.get_header_value("Authorization") != std::string("Bearer ") + kComponentToken) {
      res.status = 401;
      return;
    }
    res.set_content(body, "application/gzip");
  }

  void ServeRegistry() {
    const std::string mods = "/api/registry/v1/modules/ns/net/cloud";
    registry->Reply(fakes::FakeRegistry::kService, "/.well-known/zorvane.json",
                    {.body = R"({"modules.v1": "/api/registry/v1/modules/"})"});
    registry->Reply(fakes::FakeRegistry::kService, mods + "/versions",
                    {.body = R"({"modules": [{"versions": [{"version": "1.0.0"}]}]})"});
    registry->Reply(fakes::FakeRegistry::kService, mods + "/1.0.0/download",
                    {.status = 204, .headers = {{"X-Zorvane-Get", ArchiveURL("/module.tgz")}}});
    auto component = TarGz({{"main.zv", "module \"net\" {\n  source  = \"" +
                                            registry->Host(fakes::FakeRegistry::kService) +
                                            "/ns/net/cloud\"\n  version = \"1.0.0\"\n}\n"}},
                           dir.path() + "/component.tgz");
    ASSERT_TRUE(component);
    auto module = TarGz({{"main.zv", "# the network\n"}}, dir.path() + "/module.tgz");
    ASSERT_TRUE(module);
    std::lock_guard lock(mu);
    archive_bodies["/component.tgz"] = *component;
    archive_bodies["/module.tgz"] = *module;
  }

  std::string ArchiveURL(const std::string& path) const { return archives->URL(path); }

  // The lease endpoint: a password for the git repository, a bearer token for the component's
  // archive, nothing for anything else.
  fakes::ScriptedResponse Lease(const fakes::RecordedRequest& req) {
    if (req.Header("Authorization") != std::string("Bearer ") + kLeaseToken) return {.Status = 401};
    auto body = nlohmann::json::parse(req.Body, nullptr, false);
    if (body.is_discarded() || !body["lease_requests"].is_array()) return {.Status = 400};
    nlohmann::json leases = nlohmann::json::array();
    for (const auto& r : body["lease_requests"]) {
      const nlohmann::json& pkg = r["package"];
      {
        std::lock_guard lock(mu);
        lease_keys.push_back(pkg["source_type"].get<std::string>() + " " +
                             pkg["URL"].get<std::string>());
      }
      nlohmann::json lease{{"packages", nlohmann::json::array({pkg})},
                           {"expires", "2099-01-01T00:00:00Z"}};
      if (pkg["source_type"] == "git") {
        lease["basic_auth"] = std::string("gituser:") + kGitPassword;
      } else if (pkg["URL"].get<std::string>().ends_with("/component.tgz")) {
        lease["oauth_token"] = kComponentToken;
      } else {
        continue;
      }
      leases.push_back(lease);
    }
    return {.Body = nlohmann::json{{"leases", leases}}.dump()};
  }

  nlohmann::json JobData(const std::string& id, const std::string& stack,
                         const std::string& timeout = "10m") const {
    const std::string repo = "git::" + git_server->URL("stack.git");
    return {{"source_bundle_id", id},
            {"timeout", timeout},
            {"config",
             {{"sources",
               {{"stack_config", {{"source", repo + "//" + stack}}},
                {"deploy_config", {{"source", repo + "//deploy"}}}}},
              {"source_credentials",
               {{"lease_url", svc->URL() + "/api/source-credentials/lease"},
                {"api_token", kLeaseToken}}},
              {"private_registry_api_token", "registry-token"}}},
            {"outputs",
             {{"ui_event_stream_url", store->URL("/events/" + id + "?X-Signature=ev")},
              {"source_bundle_url", store->URL("/bundles/" + id + "?X-Signature=up")}}}};
  }

  // Runs one job; `during` runs on another task meanwhile. Gives the job's statuses.
  std::vector<structs::JobStatus> Run(const nlohmann::json& data,
                                      const std::function<void()>& during = nullptr) {
    const size_t before = svc->Statuses().size();
    svc->QueueJob(structs::Job{.Version = 1,
                               .Type = "source_bundle",
                               .Features = *feature::Flags::FromJSON(nlohmann::json::object()),
                               .Data = *structs::JSONMap::FromJSON(data)});
    std::thread side;
    if (during) side = std::thread(during);
    (void)proc.core->HandleNextJob();
    if (side.joinable()) side.join();
    return JobStatusesSince(*svc, before);
  }

  // The types of the event lines stored for job `id`.
  std::vector<std::string> EventTypes(const std::string& id) const {
    std::vector<std::string> out;
    std::string lines = store->Object("/events/" + id).value_or("");
    std::erase_if(lines, [](char c) { return c == '\x02' || c == '\x03'; });
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
      auto ev = nlohmann::json::parse(line, nullptr, false);
      out.push_back(ev.is_object() ? ev.value("type", "?") : "unparsable: " + line);
    }
    return out;
  }

  bool WaitStalled() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [this] { return stalled_requests > 0; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

  fakes::TempDir dir;
  // Ends the running job's time limit on request.
  TimeLimitSwitch time_limit{dir.path()};
  fakes::ScopedEnv no_proxy[4] = {{"http_proxy", std::nullopt},
                                  {"https_proxy", std::nullopt},
                                  {"HTTP_PROXY", std::nullopt},
                                  {"HTTPS_PROXY", std::nullopt}};
  // git's own roots settings of the machine would win over SSL_CERT_FILE.
  fakes::ScopedEnv git_roots[2] = {{"GIT_SSL_CAINFO", std::nullopt},
                                   {"GIT_SSL_CAPATH", std::nullopt}};
  fakes::LoggingGit git;
  fakes::TestCert cert;
  std::optional<fakes::ScopedEnv> ca;
  std::string head;
  std::mutex mu;
  std::condition_variable cv;
  int stalled_requests = 0;
  bool released = false;
  std::map<std::string, std::string> archive_bodies;
  std::vector<std::string> lease_keys;
  std::unique_ptr<fakes::FakeRegistry> registry;
  std::unique_ptr<fakes::GitHttpBackend> git_server;
  std::unique_ptr<fakes::HttpServer> archives;
  std::unique_ptr<fakes::BlobStore> store;
  std::unique_ptr<fakes::FakeService> svc;
  CoreProcess proc;
};

// The whole job: the git repository's password and the archive's token leased once per
// package, the module found through the registry, the bundle stored and opened again.
TEST_F(SourceBundleThroughCore, BuildsStoresAndReportsTheBundle) {
  auto got = Run(JobData("sb-ok", "stack"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Status, "running");
  EXPECT_EQ(got[1].Status, "finished") << got[1].Error << got[1].Data.JSON().dump();
  EXPECT_EQ(got[1].Data.JSON(), nlohmann::json({{"source_bundle_id", "sb-ok"}}));

  // The stored archive opens as a bundle: its manifest, the git commit, the module's version.
  auto archive = store->Object("/bundles/sb-ok");
  ASSERT_TRUE(archive);
  fakes::TempDir opened;
  slug::StringReader in(*archive);
  auto bundle = sourcebundle::ExtractArchive(in, opened.path());
  ASSERT_TRUE(bundle) << bundle.error().Message();
  EXPECT_TRUE(
      std::filesystem::exists(opened.path() + "/" + std::string(sourcebundle::kManifestFilename)));
  std::vector<std::string> packages;
  for (const auto& pkg : bundle->RemotePackages()) {
    auto meta = bundle->RemotePackageMeta(pkg);
    packages.push_back(pkg.String() +
                       (meta ? " " + meta->GitCommitID() + " " + meta->GitCommitMessage() : ""));
  }
  const std::string repo = git_server->URL("stack.git");
  EXPECT_THAT(packages, ::testing::UnorderedElementsAre(
                            "git::" + repo + " " + head + " stacks\n\nall of them\n",
                            ArchiveURL("/component.tgz"), ArchiveURL("/module.tgz")));
  ASSERT_EQ(bundle->RegistryPackages().size(), 1u);
  EXPECT_EQ(bundle->RegistryPackageVersions(bundle->RegistryPackages()[0]).size(), 1u);

  EXPECT_THAT(EventTypes("sb-ok"),
              ElementsAre("prepare_begin", "sourcebundle_begin", "sourcebundle_download_begin",
                          "sourcebundle_download_complete", "sourcebundle_download_begin",
                          "sourcebundle_download_complete", "sourcebundle_registry_begin",
                          "sourcebundle_registry_complete", "sourcebundle_download_begin",
                          "sourcebundle_download_complete", "sourcebundle_complete",
                          "sourcebundle_complete"));

  // One lease request per package; the git package by its URL without ".git".
  {
    std::lock_guard lock(mu);
    const std::string stripped = repo.substr(0, repo.size() - 4);
    EXPECT_THAT(lease_keys, ::testing::UnorderedElementsAre("git " + stripped,
                                                            "https " + ArchiveURL("/component.tgz"),
                                                            "https " + ArchiveURL("/module.tgz")));
  }

  // No password or token on git's command lines or in the core's log.
  const std::string args = st::ReadFile(git.log);
  EXPECT_THAT(args, HasSubstr("fetch"));
  ASSERT_TRUE(proc.core->Shutdown());
  proc.host->Kill();
  const std::string log = proc.out->Text() + proc.err->Text();
  for (const char* secret :
       {kGitPassword, kLeaseToken, kComponentToken, "registry-token", "X-Signature"}) {
    EXPECT_THAT(args, Not(HasSubstr(secret))) << secret;
    EXPECT_THAT(log, Not(HasSubstr(secret))) << secret;
  }
}

// Jobs that build nothing: each ends "errored" without an upload.
TEST_F(SourceBundleThroughCore, FailedJobsEndErroredWithoutUpload) {
  // Incompressible content past the 10 MiB limit.
  std::string noise((10 << 20) + (512 << 10), '\0');
  std::ifstream("/dev/urandom").read(noise.data(), static_cast<std::streamsize>(noise.size()));
  auto oversize = TarGz({{"main.zv", "# big\n"}, {"noise.bin", noise}}, dir.path() + "/o.tgz");
  ASSERT_TRUE(oversize);
  {
    std::lock_guard lock(mu);
    archive_bodies["/oversize.tgz"] = *oversize;
  }
  struct Case {
    std::string id, stack, timeout, error;
    std::vector<std::string> summaries;
    bool end_limit_when_stalled = false;
  };
  // A build that stopped early leaves no bundle to quote sources from: the response says so.
  const std::string unopened = "Error preparing response";
  for (const Case& c : std::vector<Case>{
           {"sb-big", "oversize", "10m", "", {"Configuration too large"}},
           {"sb-broken",
            "broken",
            "10m",
            "",
            {"Variables not allowed", "Invalid source address", unopened}},
           // The component's archive never arrives; the time limit is ended once its download
           // waits (the job's own duration only bounds a test that goes wrong).
           {"sb-late",
            "stalled",
            "10m",
            "the source bundle job passed its time limit of 10m0s",
            {"Cannot install source package", unopened},
            true},
       }) {
    SCOPED_TRACE(c.id);
    std::function<void()> during;
    if (c.end_limit_when_stalled) {
      during = [&] {
        EXPECT_TRUE(WaitStalled());
        time_limit.End();
      };
    }
    auto got = Run(JobData(c.id, c.stack, c.timeout), during);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].Status, "errored");
    EXPECT_EQ(got[1].Error, c.error);
    std::vector<std::string> summaries;
    for (const auto& d : got[1].Data.JSON().value("diags", nlohmann::json::array())) {
      summaries.push_back(d.value("summary", ""));
    }
    EXPECT_EQ(summaries, c.summaries) << got[1].Data.JSON().dump();
    EXPECT_FALSE(store->Object("/bundles/" + c.id));
    EXPECT_EQ(EventTypes(c.id).back(), "sourcebundle_complete");
    EXPECT_FALSE(time_limit.Pending());
  }
}

// Cores that push a heartbeat every 200 ms: a cancel queued at the service reaches the core with
// the next push instead of after the agent's 30 s.
class SourceBundleCancelThroughCore : public SourceBundleThroughCore {
  fakes::ScopedEnv heartbeat_{kHeartbeatSetting, "200"};
};

TEST_F(SourceBundleCancelThroughCore, CancelDuringAStalledDownloadEndsCanceled) {
  auto got = Run(JobData("sb-cancel", "stalled"), [&] {
    ASSERT_TRUE(WaitStalled());
    auto sig = std::make_shared<structs::JobSignal>();
    sig->JobType = "source_bundle";
    sig->Data = *structs::JSONMap::FromJSON(
        nlohmann::json{{"source_bundle_id", "sb-cancel"}, {"type", "cancel"}});
    svc->QueueSignal(structs::Signal{.JobSignal = sig, .FlashMessages = {}});
  });
  // The core may repeat "running" while it hands the signal on; the job ends once.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front().Status, "running");
  EXPECT_EQ(got.back().Status, "canceled");
  EXPECT_EQ(got.back().Error, "");
  EXPECT_FALSE(store->Object("/bundles/sb-cancel"));
}

}  // namespace
}  // namespace zvk::coretest
