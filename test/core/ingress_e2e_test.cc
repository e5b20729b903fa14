// The real zvk-agent-core runs "ingress" jobs against the fake service: it fetches an HTTP
// archive from a loopback store (or a repository from git's HTTP backend), reports the module's
// variables and chosen files, packs the tree and uploads the slug to a pre-signed URL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/feature/feature.h"
#include "lib/slug/slug_test_util.h"
#include "test/core/core_process.h"
#include "test/core/private_tree.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/fake_service.h"
#include "test/fakes/gitpeers/gitpeers.h"
#include "test/fakes/scoped_env.h"

namespace zvk::coretest {
namespace {

namespace fs = std::filesystem;
namespace st = slug::slugtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

structs::Job IngressJob(const nlohmann::json& data,
                        const nlohmann::json& features = nlohmann::json::object()) {
  return structs::Job{.Version = 1,
                      .Type = "ingress",
                      .Features = *feature::Flags::FromJSON(features),
                      .Data = *structs::JSONMap::FromJSON(data)};
}

// "status" or "status: error" per job status.
std::vector<std::string> Texts(const std::vector<structs::JobStatus>& statuses) {
  std::vector<std::string> out;
  for (const auto& j : statuses) {
    out.push_back(j.Error.empty() ? j.Status : j.Status + ": " + j.Error);
  }
  return out;
}

// A bare repository "r.git" in `repos` whose main holds one commit of main.zv.
void MakeRepository(const fs::path& repos) {
  fs::create_directories(repos / "work");
  fakes::Git(repos / "work", {"init", "-q", "-b", "main"});
  st::WriteFile(repos / "work/main.zv", "resource \"x\" {}\n");
  fakes::Git(repos / "work", {"add", "-A"});
  fakes::Git(repos / "work",
             {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "one"});
  fakes::Git(repos, {"clone", "-q", "--bare", repos / "work", repos / "r.git"});
}

// The core with the fake service and a loopback store, set up to take ingress jobs.
struct IngressCore {
  void Start() {
    auto s = fakes::BlobStore::Start();
    ASSERT_TRUE(s);
    store = std::move(*s);
    auto svc = fakes::FakeService::Start({.Token = "secret"});
    ASSERT_TRUE(svc) << svc.error().Message();
    fake = std::move(*svc);
    ASSERT_NO_FATAL_FAILURE(proc.Start(/*scripted=*/false));
    config::Config cfg;
    cfg.Address = fake->URL();
    cfg.Token = "secret";
    cfg.DataDir = dir / "data";
    cfg.LogLevel = "debug";
    cfg.Accept = "ingress";  // ingress jobs are taken only when asked for
    auto init = proc.core->Initialize(cfg);
    ASSERT_TRUE(init) << init.error().Message();
  }

  // Serves a .tar.gz of `src` at /archives/<name>.
  void ServeTree(const std::string& src, const std::string& name) {
    auto tar = st::RunCmd("tar -czf " + st::ShellQuote(dir / "repo.tgz") + " -C " +
                          st::ShellQuote(src) + " .");
    ASSERT_EQ(tar.status, 0) << tar.out;
    store->Put("/archives/" + name, st::ReadFile(dir / "repo.tgz"));
  }

  // What the jobs left in the data directory is open to no one else, although the core runs
  // under umask 022.
  ~IngressCore() {
    if (proc.core) {
      EXPECT_EQ(OpenToOthers(dir / "data"), std::vector<std::string>{});
    }
  }

  // Runs one job and returns the job statuses it produced.
  std::vector<structs::JobStatus> Run(const nlohmann::json& data,
                                      const nlohmann::json& features = nlohmann::json::object()) {
    const size_t before = fake->Statuses().size();
    fake->QueueJob(IngressJob(data, features));
    auto handled = proc.core->HandleNextJob();
    EXPECT_TRUE(handled) << handled.error().Message();
    std::vector<structs::JobStatus> out;
    auto statuses = fake->Statuses();
    for (size_t i = before; i < statuses.size(); ++i) {
      if (statuses[i].Job) out.push_back(*statuses[i].Job);
    }
    return out;
  }

  // The core inherits the environment: no proxy stands between it and the loopback peers.
  fakes::ScopedEnv http_proxy{"http_proxy", std::nullopt}, https_proxy{"https_proxy", std::nullopt},
      http_proxy_uc{"HTTP_PROXY", std::nullopt}, https_proxy_uc{"HTTPS_PROXY", std::nullopt};
  st::TempDir dir;
  std::unique_ptr<fakes::BlobStore> store;
  std::unique_ptr<fakes::FakeService> fake;
  CoreProcess proc;
};

TEST(CoreProgram, RunsIngressJobsFromAnHTTPArchive) {
  IngressCore c;
  const st::TempDir& dir = c.dir;
  st::TempDir src;
  st::WriteFile(src / "main.zv", "resource \"x\" {}\n");
  st::WriteFile(src / "modules/net/vars.zv", "variable \"cidr\" {}\n", 0600);
  fs::create_symlink("../../main.zv", src / "modules/net/main.zv");
  ASSERT_NO_FATAL_FAILURE(c.Start());
  ASSERT_NO_FATAL_FAILURE(c.ServeTree(src.path(), "repo.tgz"));
  auto& store = c.store;
  CoreProcess& proc = c.proc;

  const nlohmann::json job{
      {"ingressable_entity_id", "ie-e2e"},
      {"type", "http"},
      {"source", {{"url", store->URL("/archives/repo.tgz")}, {"bearer_token", "archive-token"}}},
      {"max_slug_size", 1 << 20},
      {"upload_url", store->URL("/slugs/ie-e2e?X-Signature=sig")}};

  // 1: the slug reaches the store and unpacks with GNU tar to the served tree.
  EXPECT_THAT(Texts(c.Run(job)), ElementsAre("finished"));
  auto slug = store->Object("/slugs/ie-e2e");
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
  const size_t puts = store->Requests().size();
  nlohmann::json small = job;
  small["max_slug_size"] = 10;
  small["upload_url"] = store->URL("/slugs/small");
  EXPECT_THAT(Texts(c.Run(small)),
              ElementsAre("errored: operation failed: archive exceeds allowed size: 35 (max 10)"));
  EXPECT_EQ(store->Requests().size(), puts + 1);  // only the archive's GET
  EXPECT_FALSE(store->Object("/slugs/small"));

  ASSERT_TRUE(proc.core->Shutdown());
  EXPECT_FALSE(fs::exists(dir / "data/component/ingress/temp"));
  proc.host->Kill();

  const std::string log = proc.out->Text();
  EXPECT_THAT(log, HasSubstr("Handling ingress job"));
  EXPECT_THAT(log, Not(HasSubstr("X-Signature")));
  EXPECT_THAT(log, Not(HasSubstr("archive-token")));
  EXPECT_THAT(log, Not(HasSubstr("secret")));
}

// Ingress jobs that report the module's variables and chosen files, through the real core.
// Hostile paths (".." out of the clone, a link) never read the sentinel beside the data
// directory, and each file gets the outcome of its method.
TEST(CoreProgram, IngressJobsReportVariablesAndFilesReadOnlyInsideTheClone) {
  IngressCore c;
  const std::string sentinel = "SENTINEL-e2e-never-reported";
  st::WriteFile(c.dir / "sentinel.txt", sentinel);
  st::WriteFile(c.dir / "outside/secret.zv",
                "variable \"leaked\" { default = \"" + sentinel + "\" }\n");
  st::TempDir src;
  st::WriteFile(src / "README.md", "# hello\n");
  fs::create_symlink("README.md", src / "readme-link");
  st::WriteFile(src / "mod/vars.zv", R"(
variable "region" {
  type        = string
  description = "Where to deploy"
  default     = "eu-west-1"
}
variable "password" {
  type      = string
  sensitive = true
}
)");
  st::WriteFile(src / "broken/main.zv", "variable \"x\" {\n");
  ASSERT_NO_FATAL_FAILURE(c.Start());
  ASSERT_NO_FATAL_FAILURE(c.ServeTree(src.path(), "repo.tgz"));

  // The clone directory is data/component/ingress/temp/<id>/clone: six levels below c.dir.
  const std::string up = "../../../../../../";
  const nlohmann::json extract = nlohmann::json::array({
      {{"file", "README.md"}, {"callback_operation", "readme"}, {"max_file_size", 100}},
      {{"file", "nope.md"}, {"callback_operation", "readme"}, {"max_file_size", 100}},
      {{"file", up + "sentinel.txt"}, {"callback_operation", "readme"}, {"max_file_size", 100}},
      {{"file", "readme-link"}, {"callback_operation", "readme"}, {"max_file_size", 100}},
  });
  nlohmann::json job{{"ingressable_entity_id", "ie-x"},
                     {"type", "http"},
                     {"source", {{"url", c.store->URL("/archives/repo.tgz")}}},
                     {"max_slug_size", 1 << 20},
                     {"upload_url", c.store->URL("/slugs/ie-x")},
                     {"should_extract_variables", true},
                     {"working_directory", "mod"},
                     {"extract", extract}};

  std::vector<structs::JobStatus> all;
  auto keep = [&](std::vector<structs::JobStatus> got) {
    all.insert(all.end(), got.begin(), got.end());
    return got;
  };

  // 1: one status per variable set and per found or missing file, in order; the traversal and
  // the link are skipped by the plain method.
  auto got = keep(c.Run(job));
  ASSERT_THAT(Texts(got), ElementsAre("extracting-variables", "extracting-file", "extracting-file",
                                      "finished"));
  nlohmann::json vars = got[0].Data.JSON().at("payload").at("variables");
  std::sort(vars.begin(), vars.end(),
            [](const auto& a, const auto& b) { return a.at("name") < b.at("name"); });
  EXPECT_EQ(vars, nlohmann::json::parse(R"j([
    {"name": "password", "type": "string", "default": null, "required": true, "sensitive": true},
    {"name": "region", "type": "string", "description": "Where to deploy",
     "default": "eu-west-1", "required": false}])j"));
  EXPECT_EQ(got[1].Data.JSON(), nlohmann::json::parse(R"({"ingressable_entity_id": "ie-x",
      "operation": "readme", "payload": {"file_content": "IyBoZWxsbwo=", "filename": "README.md"}})"));
  EXPECT_EQ(got[2].Data.JSON().at("payload"),
            nlohmann::json::parse(R"({"file_content": null, "filename": "nope.md"})"));

  // 2: the batch sends one status with the found and missing files; its reads follow links
  // that stay inside the clone.
  job["should_extract_variables"] = false;
  got = keep(c.Run(job, {{"readme-extraction-parallel-batch", true}}));
  ASSERT_THAT(Texts(got), ElementsAre("extracting-files-batch", "finished"));
  EXPECT_EQ(got[0].Data.String("operation"), "extract-readme-batch");
  std::vector<std::string> names;
  for (const auto& r : got[0].Data.JSON().at("payload").at("results"))
    names.push_back(r.at("filename"));
  EXPECT_THAT(names, UnorderedElementsAre("README.md", "nope.md", "readme-link"));

  // 3: a module with errors, and a working directory outside the clone: "variables" null with
  // the diagnostics' text; the job still finishes.
  job["extract"] = nlohmann::json::array();
  job["should_extract_variables"] = true;
  const std::vector<std::pair<std::string, std::string>> cases{
      {"broken", "Unclosed configuration block"},
      {up + "outside", "Failed to read directory: "},
      // Beside the job's directory, in the data directory: named by its last element.
      {"../../x", "Failed to read directory: "}};
  for (const auto& [wd, error] : cases) {
    SCOPED_TRACE(wd);
    job["working_directory"] = wd;
    got = keep(c.Run(job));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Status, "extracting-variables");
    EXPECT_THAT(got[0].Error, ::testing::StartsWith(error));
    EXPECT_EQ(got[0].Data.JSON().at("payload"), nlohmann::json::parse(R"({"variables": null})"));
    EXPECT_EQ(got[1].Status, "finished");
  }

  for (const auto& s : all) {
    const std::string text = s.Data.JSON().dump() + s.Error;
    EXPECT_THAT(text, Not(HasSubstr(sentinel)));
    EXPECT_THAT(text, Not(HasSubstr("leaked")));
    EXPECT_THAT(text, Not(HasSubstr("U0VOVElORUwtZTJl")));  // the sentinel's start in base64
  }
  // No path of the data directory reached the service.
  EXPECT_THAT(fakes::RequestsHolding(c.fake->Requests(), c.dir / "data"), ::testing::IsEmpty());
  ASSERT_TRUE(c.proc.core->Shutdown());
  c.proc.host->Kill();
}

// Private repositories and archives that redirect, as a user meets them through the core, for
// every clone type: within the host the URL's credentials follow and the job finishes; another
// host never gets them, and the job's error says that the repository redirected there instead of
// pointing at a wrong password. Credentials that cannot be handed over refuse the URL.
TEST(CoreProgram, IngressJobsKeepCredentialsWithinTheHostAndNameARedirectElsewhere) {
  IngressCore c;
  ASSERT_NO_FATAL_FAILURE(c.Start());
  st::TempDir src;
  st::WriteFile(src / "main.zv", "resource \"x\" {}\n");

  // An archive store and git's HTTP backend behind basic auth, each redirecting within its host
  // and to a twin of its own on another address that wants credentials too.
  auto archives = fakes::BlobStore::Start();
  auto archives_elsewhere = fakes::BlobStore::Start({.Host = "127.0.0.2"});
  ASSERT_TRUE(archives && archives_elsewhere);
  ASSERT_NO_FATAL_FAILURE(c.ServeTree(src.path(), "repo.tgz"));
  const std::string tgz = *c.store->Object("/archives/repo.tgz");
  (*archives)->Put("/repo.tgz", tgz);
  (*archives_elsewhere)->Put("/repo.tgz", tgz);
  for (auto* s : {archives->get(), archives_elsewhere->get()}) s->RequireBasicAuth("bob", "s3cr3t");
  (*archives)->Script("GET", "/same.tgz", {.Status = 302, .Headers = {{"Location", "/repo.tgz"}}},
                      0);
  (*archives)->Script(
      "GET", "/moved.tgz",
      {.Status = 302, .Headers = {{"Location", (*archives_elsewhere)->URL("/repo.tgz")}}}, 0);

  const fs::path repos = c.dir / "repos";
  MakeRepository(repos);
  fakes::GitHttpBackend git_origin(repos);
  fakes::GitHttpBackend git_elsewhere(repos);
  git_origin.RequireBasicAuth("bob", "s3cr3t");
  git_elsewhere.RequireBasicAuth("bob", "s3cr3t");
  const std::string git_host = "127.0.0.1:" + std::to_string(git_origin.port());
  const std::string git_other = "http://localhost:" + std::to_string(git_elsewhere.port()) + "/";
  git_origin.Redirect("/same/", "http://" + git_host + "/");
  git_origin.Redirect("/moved/", git_other);
  git_origin.RedirectAuthenticated("/moved-after-auth/", git_other);

  const std::string archive_host = (*archives)->URL("").substr(7);
  auto with_user = [](const std::string& host, const std::string& path) {
    return "http://bob:s3cr3t@" + host + path;
  };
  auto elsewhere = [](const std::string& other, const std::string& host) {
    return "the repository redirected to another host (" + other +
           "): its credentials are sent only to http://" + host + "/";
  };
  struct Case {
    std::string type, url, error;  // error: "" for a finished job
  };
  for (const Case& k : std::vector<Case>{
           {"http", with_user(archive_host, "/same.tgz"), ""},
           {"http", with_user(archive_host, "/moved.tgz"),
            elsewhere((*archives_elsewhere)->URL("/"), archive_host)},
           {"git", with_user(git_host, "/same/r.git"), ""},
           {"git", with_user(git_host, "/moved/r.git"), elsewhere(git_other, git_host)},
           {"gitbinary", with_user(git_host, "/same/r.git"), ""},
           {"gitbinary", with_user(git_host, "/moved/r.git"), elsewhere(git_other, git_host)},
           {"gitbinary", with_user(git_host, "/moved-after-auth/r.git"),
            elsewhere(git_other, git_host)},
           {"gitbinary", "http://bob:s3%0Acr3t@" + git_host + "/r.git",
            "refusing repository URL \"http://" + git_host +
                "/r.git\": the repository URL's credentials hold a line break"},
       }) {
    SCOPED_TRACE(k.type + " " + k.url);
    nlohmann::json source{{"url", k.url}};
    if (k.type != "http") source["ref"] = "main";
    const auto got = Texts(c.Run({{"ingressable_entity_id", "ie-redirect"},
                                  {"type", k.type},
                                  {"source", source},
                                  {"max_slug_size", 1 << 20},
                                  {"upload_url", c.store->URL("/slugs/ie-redirect")}}));
    if (k.error.empty()) {
      EXPECT_THAT(got, ElementsAre("finished"));
    } else {
      EXPECT_THAT(got, ElementsAre(::testing::AllOf(::testing::StartsWith("errored: "),
                                                    HasSubstr(k.error))));
    }
    for (const auto& t : got) EXPECT_THAT(t, Not(HasSubstr("s3cr3t")));
  }
  // No other host ever got the credentials.
  for (const auto& r : (*archives_elsewhere)->Requests()) {
    EXPECT_FALSE(r.HasHeader("Authorization")) << r.Path;
  }
  for (const auto& r : git_elsewhere.Requests()) {
    for (const auto& [name, value] : r.headers) {
      EXPECT_THAT(value, Not(HasSubstr("Ym9iOnMzY3IzdA=="))) << r.target;  // bob:s3cr3t
    }
  }
  ASSERT_TRUE(c.proc.core->Shutdown());
  c.proc.host->Kill();
  EXPECT_THAT(c.proc.out->Text(), Not(HasSubstr("s3cr3t")));
}

// A core killed while git fetches leaves git's trace and the job's key only in the private
// folder of its data directory, and the next start empties that folder.
TEST(CoreProgram, NoGitTraceOutlivesAKilledCorePastTheNextStart) {
  IngressCore c;
  ASSERT_NO_FATAL_FAILURE(c.Start());
  const fs::path repos = c.dir / "repos";
  MakeRepository(repos);
  fakes::GitHttpBackend git(repos);
  git.HoldRequests(true);

  c.fake->QueueJob(IngressJob({{"ingressable_entity_id", "ie-killed"},
                               {"type", "gitbinary"},
                               {"source", {{"url", git.URL("r.git")}, {"ref", "main"}}},
                               {"max_slug_size", 1 << 20},
                               {"upload_url", c.store->URL("/slugs/ie-killed")}}));
  std::thread handler([core = c.proc.core] { (void)core->HandleNextJob(); });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{handler};
  // A request of git's is provably in progress: its trace is there, in the private folder.
  ASSERT_TRUE(git.NextHeld());
  const fs::path private_dir = c.dir / "data/git-private";
  std::vector<std::string> during;
  for (const auto& e : fs::directory_iterator(private_dir)) {
    during.push_back(e.path().filename().string());
  }
  EXPECT_THAT(during, ::testing::Contains(::testing::StartsWith("git-trace-")));

  const auto reattach = c.proc.host->GetReattachConfig();
  ASSERT_TRUE(reattach);
  ASSERT_GT(reattach->Pid, 0);
  ::kill(reattach->Pid, SIGKILL);
  git.HoldRequests(false);
  handler.join();

  // The next start on the same data directory.
  CoreProcess next;
  ASSERT_NO_FATAL_FAILURE(next.Start(/*scripted=*/false));
  config::Config cfg;
  cfg.Address = c.fake->URL();
  cfg.Token = "secret";
  cfg.DataDir = c.dir / "data";
  cfg.Accept = "ingress";
  auto init = next.core->Initialize(cfg);
  ASSERT_TRUE(init) << init.error().Message();
  ASSERT_TRUE(fs::is_directory(private_dir));
  EXPECT_TRUE(fs::is_empty(private_dir));
  ASSERT_TRUE(next.core->Shutdown());
  next.host->Kill();
}

}  // namespace
}  // namespace zvk::coretest
