/*
 * Runs ingress jobs against a fake blob store that serves a small source tree as a .tar.gz, then
 * checks the statuses sent, the requests the store recorded and what is left on disk. Run calls
 * Execute and reads the statuses once it has returned. Start does the same on another thread, so
 * that a test can send signals while a delay in the store holds the upload open. Two further
 * suites fill in packSlugStep and extractVariablesStep by hand and call them directly, to reach
 * links and directories that lead out of the clone.
 */
#include "core/components/ingress/ingress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "core/components/ingress/operation.h"
#include "internal/telemetry/memory_scope.h"
#include "lib/slug/slug_test_util.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/scoped_env.h"

namespace zvk::ingress {
namespace {

namespace fs = std::filesystem;
namespace st = slug::slugtest;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A .tar.gz of everything in `dir`, made by GNU tar.
std::string Tar(const std::string& dir) {
  // The archive gets a directory of its own, so tar does not meet its own output while walking
  // `dir`.
  st::TempDir out;
  // With -C and ".", member names are relative to `dir`, so unpacking yields the tree itself with
  // no directory around it.
  auto r =
      st::RunCmd("tar -czf " + st::ShellQuote(out / "a.tgz") + " -C " + st::ShellQuote(dir) + " .");
  // ASSERT_ macros return without a value, so a helper that returns a string has to use EXPECT_.
  EXPECT_EQ(r.status, 0) << r.out;
  return st::ReadFile(out / "a.tgz");
}

// What one Execute call gave. The two parts are independent: a failing operation still has an ok
// result with an "errored" status, while a job that cannot be decoded has a failed result and no
// status.
struct Outcome {
  Result<void> result;
  std::vector<structs::JobStatus> statuses;
  // "status" or "status: error" per status.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& s : statuses)
      out.push_back(s.Error.empty() ? s.Status : s.Status + ": " + s.Error);
    return out;
  }
};

// Members are destroyed in reverse order of declaration, so the fixture lets go of the component
// before the store, the config and the directories it works with. Keep `comp` last.
struct IngressTest : ::testing::Test {
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, so the tests may use `store`
    // and `comp` unchecked.
    ASSERT_TRUE(scope.made);
    auto s = fakes::BlobStore::Start();
    ASSERT_TRUE(s);
    store = std::move(*s);
    // Has to be set before New, which creates its directories beneath DataDir.
    config.DataDir = data.path();
    auto c = New(config, scope.tel.NewChild("ingress"));
    ASSERT_TRUE(c) << c.error().Message();
    comp = *c;
    // The three files hold 5 + 3 + 1 = 9 bytes, the number the size limit cases rely on.
    st::WriteFile(src / "main.zv", "12345");
    st::WriteFile(src / "a/b/sub.zv", "678");
    st::WriteFile(src / "a/other.zv", "9");
    // The served archive is a snapshot: a test that changes `src` afterwards has to Put it again.
    store->Put("/repo.tgz", Tar(src.path()));
  }

  // An "http" job for the served archive, uploading to /upload/slug, with `extra` merged in.
  nlohmann::json JobData(const nlohmann::json& extra = nlohmann::json::object()) const {
    nlohmann::json d{{"ingressable_entity_id", "ie-1"},
                     {"type", "http"},
                     {"source", {{"url", store->URL("/repo.tgz")}}},
                     {"max_slug_size", 1000},
                     {"upload_url", store->URL("/upload/slug?sig=abc")}};
    // The merge is shallow: a key in `extra` replaces the whole value, so passing "source" drops
    // the URL set above. A null value stays in the job as null.
    d.update(extra);
    return d;
  }

  Outcome Run(const nlohmann::json& data, const std::string& type = "ingress",
              const nlohmann::json& features = nlohmann::json::object()) {
    structs::Job job{.Version = 1,
                     .Type = type,
                     .Features = *feature::Flags::FromJSON(features),
                     .Data = *structs::JSONMap::FromJSON(data)};
    // Nothing reads the channel while Execute runs, so it needs room for every status a job sends;
    // the jobs here send two at the most.
    components::JobStatusChan ch(64);
    Outcome o{comp->Execute(job, ch, scope.tel.NewChild("ingress")), {}};
    while (auto s = ch.TryReceive()) o.statuses.push_back(**s);
    return o;
  }

  // Runs the job in a task; the future yields its outcome.
  std::future<Outcome> Start(const nlohmann::json& data) {
    // `data` is copied because the caller's temporary is gone by the time the task reads it. The
    // future of std::async waits for the task when destroyed, so a test that stops early still
    // lets the job end before the fixture goes away.
    return std::async(std::launch::async, [this, data] { return Run(data); });
  }

  // Waits up to 20 seconds for a PUT, at which point the job is in its upload step. An earlier PUT
  // would satisfy it at once, so it only suits the first upload of a test.
  bool UploadArrived() {
    return store->WaitFor(
        [](const auto& reqs) {
          return std::any_of(reqs.begin(), reqs.end(),
                             [](const auto& r) { return r.Method == "PUT"; });
        },
        20s);
  }

  // The data is passed as raw JSON text, so that a test can leave out keys or add unknown ones.
  Result<void> Signal(const std::string& json, const std::string& type = "ingress") {
    return comp->Signal(
        structs::JobSignal{.JobType = type, .Data = *structs::JSONMap::Parse(json)});
  }

  int Puts() const {
    int n = 0;
    for (const auto& r : store->Requests()) n += r.Method == "PUT";
    return n;
  }

  // Proxy settings of the machine, in either letter case, would otherwise divert the requests
  // meant for the local store.
  fakes::ScopedEnv http_proxy{"http_proxy", std::nullopt}, https_proxy{"https_proxy", std::nullopt},
      http_proxy_uc{"HTTP_PROXY", std::nullopt}, https_proxy_uc{"HTTPS_PROXY", std::nullopt};
  // Logs are captured at trace level, so a check that some text is absent covers the most detailed
  // output too.
  telemetry::MemoryScope scope{/*json=*/false, "trace"};
  st::TempDir data, src;
  config::Config config;
  std::unique_ptr<fakes::BlobStore> store;
  std::shared_ptr<components::Component> comp;
};

TEST_F(IngressTest, ClonesPacksAndUploadsTheSlug) {
  auto o = Run(JobData());
  ASSERT_TRUE(o.result) << o.result.error().Message();
  EXPECT_THAT(o.Texts(), ElementsAre("finished"));
  EXPECT_EQ(o.statuses[0].Type, "ingress");
  EXPECT_EQ(o.statuses[0].Data.String("ingressable_entity_id"), "ie-1");

  // Holds every request, not just uploads: index 0 is the download of the repository and index 1
  // the upload.
  auto puts = store->Requests();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1].Method, "PUT");
  EXPECT_EQ(puts[1].Query, "sig=abc");
  EXPECT_EQ(puts[1].Header("Content-Type"), "application/octet-stream");
  EXPECT_THAT(puts[1].Header("User-Agent"), StartsWith("zvk-agent/"));
  st::TempDir got;
  st::WriteFile(got / "slug.tgz", *store->Object("/upload/slug"));
  fs::create_directories(got / "x");
  ASSERT_EQ(st::RunCmd("tar -xzf " + st::ShellQuote(got / "slug.tgz") + " -C " +
                       st::ShellQuote(got / "x"))
                .status,
            0);
  // Trees are compared rather than archive bytes, because the served archive comes from GNU tar
  // and the uploaded one from the slug packer.
  EXPECT_EQ(st::Snapshot(got / "x", false), st::Snapshot(src.path(), false));
  // Teardown removes the clone and output directories but leaves their parent, which is named
  // after the entity id.
  EXPECT_TRUE(fs::is_empty(data / "component/ingress/temp/ie-1"));
  // The query of a pre-signed URL is what grants access, so it must not reach the logs.
  EXPECT_THAT(scope.out->Text(), ::testing::Not(HasSubstr("sig=abc")));
}

// The size limit counts file contents (here 9 bytes), not the archive's size; a failing pack
// uploads nothing.
TEST_F(IngressTest, PacksWithinTheSizeLimitAndTheCloneDirectory) {
  // `want` is a prefix of the single status text. An empty `object` means that no upload may
  // happen.
  struct Case {
    nlohmann::json extra;
    std::string want;
    std::string object;  // a file the uploaded slug holds
  };
  // The limit is inclusive: 9 bytes pass a limit of 9 and fail one of 8. A null limit decodes as
  // 0, which means "nothing allowed" and not "no limit". The "-x" directory does not exist, so it
  // gets past the containment check and the packer reports it.
  for (const Case& c : std::vector<Case>{
           {{{"max_slug_size", 9}}, "finished", "main.zv"},
           {{{"max_slug_size", 8}},
            "errored: operation failed: archive exceeds allowed size: 9 (max 8)",
            ""},
           {{{"max_slug_size", nullptr}},
            "errored: operation failed: archive exceeds allowed size: 9 (max 0)",
            ""},
           {{{"source_directory", "a/b"}}, "finished", "sub.zv"},
           {{{"source_directory", "../.."}},
            "errored: operation failed: source directory \"../..\" leads outside of the cloned "
            "repository",
            ""},
           {{{"source_directory", "-x"}},
            "errored: operation failed: failed to package archive: ",
            ""},
       }) {
    SCOPED_TRACE(c.extra.dump());
    const int before = Puts();
    auto o = Run(JobData(c.extra));
    ASSERT_TRUE(o.result);
    ASSERT_EQ(o.statuses.size(), 1u);
    EXPECT_THAT(o.Texts()[0], StartsWith(c.want));
    // Paths in what the service sees are named within the clone.
    EXPECT_THAT(o.Texts()[0], ::testing::Not(HasSubstr(data.path())));
    // An object uploaded by an earlier case stays in the store, so the number of PUTs, not the
    // object's presence, shows whether this case uploaded.
    EXPECT_EQ(Puts(), before + (c.object.empty() ? 0 : 1));
    if (!c.object.empty()) {
      st::TempDir got;
      st::WriteFile(got / "s.tgz", *store->Object("/upload/slug"));
      auto list = st::RunCmd("tar -tzf " + st::ShellQuote(got / "s.tgz"));
      EXPECT_THAT(list.out, HasSubstr(c.object));
      if (c.object == "sub.zv") {
        // The exact listing shows that the sub-directory becomes the archive's root: no "a/b/"
        // prefix and none of the other files.
        EXPECT_EQ(list.out, "sub.zv\n");
      }
    }
  }
  // The log spans the whole loop, so one case is enough; the "../.." refusal is raised as a user
  // error by packSlugStep.
  EXPECT_THAT(scope.out->Text(), HasSubstr("Finished handling ingress with user errors"));
}

// The directory to pack is resolved once and that path is packed: a link in the repository that
// leads out of the clone is refused before anything is written.
TEST(PackSlugStep, RefusesADirectoryOutsideTheClone) {
  st::TempDir job, outside;
  st::WriteFile(outside / "secret", "s");
  st::WriteFile(job / "clone/in/f", "f");
  fs::create_directories(job / "output");
  fs::create_symlink(outside.path(), job / "clone/up");
  // A relative target is resolved from the link's own directory, so this one stays in the clone.
  // It shows that links are judged by where they lead, not refused for being links.
  fs::create_symlink("in", job / "clone/inside");
  for (const std::string& dir : {job / "clone/up", job / "clone/inside"}) {
    // The `packed` callback is left unset, which the step accepts.
    packSlugStep pack;
    pack.inputDir = dir;
    pack.cloneDir = job / "clone";
    pack.outputDir = job / "output";
    pack.maxSlugSize = 100;
    step::ProcessData data;
    auto ok = pack.Execute(data);
    if (dir.ends_with("up")) {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().Message(),
                "source directory \"" + dir + "\" leads outside of the cloned repository");
      // The check runs before the archive is opened, so a refusal leaves neither an empty file nor
      // a "slug_path" for the upload step to pick up.
      EXPECT_FALSE(fs::exists(job / "output/slug.tar.gz"));
      EXPECT_EQ(data.Get<std::string>("slug_path"), nullptr);
    } else {
      ASSERT_TRUE(ok) << ok.error().Message();
      auto list = st::RunCmd("tar -tzf " + st::ShellQuote(job / "output/slug.tar.gz"));
      EXPECT_THAT(list.out, HasSubstr("f"));
      EXPECT_EQ(*data.Get<std::string>("slug_path"), job / "output/slug.tar.gz");
    }
  }
}

TEST_F(IngressTest, FailuresEndAsErroredOrAreReturned) {
  // Only 200 counts as success, so even another 2xx code fails the job. This job uses the scripted
  // answer up: the job without an id further down uploads to the same path and finishes.
  store->Script("PUT", "/upload/slug", {.Status = 201});
  auto bad_upload = Run(JobData());
  EXPECT_THAT(bad_upload.Texts(),
              ElementsAre("errored: operation failed: bad upload response: 201"));

  // An unknown type decodes without trouble and fails only when the clone step asks for a cloner,
  // hence a status and not a returned error.
  auto no_type = Run(JobData({{"type", "svn"}}));
  EXPECT_THAT(no_type.Texts(), ElementsAre("errored: operation failed: unhandled clone type: svn"));

  // The entity id names the job's directory: one that is not a single component creates nothing.
  for (const std::string id : {"../escape", "a/b", ".."}) {
    auto o = Run(JobData({{"ingressable_entity_id", id}}));
    ASSERT_EQ(o.statuses.size(), 1u);
    EXPECT_EQ(o.statuses[0].Status, "errored");
    // The text lacks the "operation failed: " prefix because the id is refused before an operation
    // runs. The id is still echoed in the data, so the receiver can match the status to its job.
    EXPECT_THAT(o.statuses[0].Error, StartsWith("invalid ingressable entity id"));
    EXPECT_EQ(o.statuses[0].Data.String("ingressable_entity_id"), id);
  }
  // Joined to the temp directory, "../escape" would land beside it and "a/b" would create "a"
  // within it.
  EXPECT_FALSE(fs::exists(data / "component/ingress/escape"));
  EXPECT_FALSE(fs::exists(data / "component/ingress/temp/a"));

  // Without an id the job works in the temp directory itself.
  auto no_id = Run(JobData({{"ingressable_entity_id", nullptr}}));
  EXPECT_THAT(no_id.Texts(), ElementsAre("finished"));
  EXPECT_EQ(no_id.statuses[0].Data.String("ingressable_entity_id"), "");

  // A string where a number belongs fails decoding, and that error goes to the caller of Execute
  // instead of into a status.
  auto undecodable = Run(JobData({{"max_slug_size", "big"}}));
  ASSERT_FALSE(undecodable.result);
  EXPECT_THAT(undecodable.result.error().Message(), StartsWith("failed decoding ingress job: "));
  EXPECT_TRUE(undecodable.statuses.empty());
}

TEST_F(IngressTest, RefusesSignalsThatDoNotFitAndTheJobGoesOn) {
  EXPECT_EQ(Signal(R"({"signal":"cancel","ingressable_entity_id":"ie-1"})").error().Message(),
            "component is currently idle");
  // The delay is set before the job starts and is longer than the 20 second wait, so the job is
  // still uploading while the signals below are refused.
  store->SetDelay("/upload/slug", 60s);  // the job goes on once the signals are done
  auto job = Start(JobData());
  ASSERT_TRUE(UploadArrived());
  struct Case {
    std::string json, type, error;
  };
  // Each case has one thing wrong. The third shows that an unknown key fails decoding, and the
  // last that a missing id is caught by validation instead of being reported as a mismatch with
  // "ie-1".
  for (const Case& c : std::vector<Case>{
           {R"({"signal":"cancel","ingressable_entity_id":"ie-2"})", "ingress",
            R"(ingressable entity id "ie-2" does not match current job "ie-1")"},
           {R"({"signal":"cancel","ingressable_entity_id":"ie-1"})", "plan",
            R"(job type "plan" does not match current job "ingress")"},
           {R"({"signal":"cancel","ingressable_entity_id":"ie-1","run_id":"r"})", "ingress",
            "failed decoding signal: "},
           {R"({"signal":"stop","ingressable_entity_id":"ie-1"})", "ingress",
            R"(invalid signal: invalid signal type "stop")"},
           {R"({"signal":"cancel"})", "ingress", "invalid signal: missing ingressable entity id"},
       }) {
    SCOPED_TRACE(c.json);
    auto ok = Signal(c.json, c.type);
    ASSERT_FALSE(ok);
    EXPECT_THAT(ok.error().Message(), StartsWith(c.error));
  }
  // Lifted before job.get(), which blocks until the upload has been answered.
  store->SetDelay("/upload/slug", 0ms);
  auto o = job.get();
  // Finishing normally proves that none of the refused signals touched the operation.
  EXPECT_THAT(o.Texts(), ElementsAre("finished"));
}

TEST_F(IngressTest, CancelAndForceCancelStopAStalledUpload) {
  store->SetDelay("/upload/slug", 60s);
  for (const std::string signal : {"cancel", "force-cancel"}) {
    SCOPED_TRACE(signal);
    // The first round's PUT stays recorded, so the second round has to wait for the count to grow;
    // UploadArrived would return at once.
    const int before = Puts();
    auto job = Start(JobData());
    ASSERT_TRUE(store->WaitFor(
        [&](const auto& reqs) {
          return std::count_if(reqs.begin(), reqs.end(),
                               [](const auto& r) { return r.Method == "PUT"; }) > before;
        },
        20s));
    ASSERT_TRUE(Signal(R"({"signal":")" + signal + R"(","ingressable_entity_id":"ie-1"})"));
    // The wait is shorter than the store's 60 second delay, so a job that is ready in time was
    // ended by the signal and not by an answer.
    ASSERT_EQ(job.wait_for(20s), std::future_status::ready);
    auto o = job.get();
    ASSERT_TRUE(o.result);
    // "cancel" still reports a final status, carrying the error of the interrupted request.
    // "force-cancel" ends the job without any status.
    if (signal == "cancel") {
      ASSERT_EQ(o.statuses.size(), 1u);
      EXPECT_EQ(o.statuses[0].Status, "canceled");
      EXPECT_THAT(o.statuses[0].Error, StartsWith("operation failed: failed uploading: PUT " +
                                                  store->URL("/upload/slug")));
      EXPECT_THAT(o.statuses[0].Error, ::testing::EndsWith("context canceled"));
    } else {
      EXPECT_TRUE(o.statuses.empty());
    }
    // Both kinds of cancel pass through teardown, so neither leaves the job's files behind.
    EXPECT_TRUE(fs::is_empty(data / "component/ingress/temp/ie-1"));
  }
}

TEST_F(IngressTest, StartAndCleanupReplaceTheTempDirectory) {
  // Stands for files left by an earlier run; New has to clear them even though the temp directory
  // already exists.
  st::WriteFile(data / "component/ingress/temp/old/x", "x");
  auto c = New(config, {});
  ASSERT_TRUE(c);
  struct stat sb {};
  ASSERT_EQ(::stat((data / "component/ingress/temp").c_str(), &sb), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(data / "component/ingress/temp"));
  ASSERT_TRUE((*c)->Cleanup());
  EXPECT_FALSE(fs::exists(data / "component/ingress/temp"));
  EXPECT_TRUE(fs::exists(data / "component/ingress"));
}

// The module's variables: a list sorted by name, for comparison.
nlohmann::json SortedVariables(const structs::JobStatus& s) {
  nlohmann::json vars = s.Data.JSON().at("payload").at("variables");
  // The value is null when there are no variables; it is returned as it is, since there is nothing
  // to sort.
  if (vars.is_array()) {
    std::sort(vars.begin(), vars.end(),
              [](const auto& a, const auto& b) { return a.at("name") < b.at("name"); });
  }
  return vars;
}

TEST_F(IngressTest, ReportsTheVariablesOfTheWorkingDirectoryAndFinishes) {
  st::WriteFile(src / "mod/vars.zv", R"(
variable "region" {
  type        = string
  description = "Where to deploy"
  default     = "eu-west-1"
}
variable "tags" {
  type    = map(string)
  default = { team = "infra", tier = 2 }
}
variable "password" {
  type      = string
  sensitive = true
}
variable "bare" {}
)");
  // The fixture's archive was made before mod/vars.zv existed, so the tree is served again.
  store->Put("/repo.tgz", Tar(src.path()));
  auto o = Run(JobData({{"should_extract_variables", true}, {"working_directory", "mod"}}));
  ASSERT_TRUE(o.result);
  ASSERT_THAT(o.Texts(), ElementsAre("extracting-variables", "finished"));
  const auto& s = o.statuses[0];
  EXPECT_EQ(s.Type, "ingress");
  EXPECT_EQ(s.Data.String("ingressable_entity_id"), "ie-1");
  EXPECT_EQ(s.Data.String("operation"), "variables");
  // Listed in name order, because arrays compare by position. "type", "description" and
  // "sensitive" are expected only where the module sets them, while "default" and "required"
  // appear for every variable.
  const auto want = nlohmann::json::parse(R"j([
    {"name": "bare", "default": null, "required": true},
    {"name": "password", "type": "string", "default": null, "required": true, "sensitive": true},
    {"name": "region", "type": "string", "description": "Where to deploy",
     "default": "eu-west-1", "required": false},
    {"name": "tags", "type": "map(string)", "default": {"team": "infra", "tier": 2},
     "required": false}
  ])j");
  EXPECT_EQ(SortedVariables(s), want);
  EXPECT_THAT(scope.out->Text(), HasSubstr("Variable Extraction Successful"));
}

// What the step finds never fails it; errors, and directories that lead out of the clone, give
// "variables": null with the diagnostics' text, and nothing outside the clone is ever read.
TEST(ExtractVariablesStep, ReportsProblemsWithoutFailingAndReadsOnlyInsideTheClone) {
  st::TempDir base;
  // Made canonical so that a link above the temp directory cannot be what causes a refusal, and so
  // that the search for `root` in the error text looks for the real path.
  const std::string root = fs::canonical(base.path()).string();
  const std::string clone = root + "/clone";
  st::WriteFile(root + "/outside/secret.zv",
                "variable \"leaked_sentinel\" { default = \"hunter2\" }\n");
  st::WriteFile(clone + "/empty/README.md", "no module here");
  st::WriteFile(clone + "/broken/main.zv", "variable \"x\" {\n");
  fs::create_symlink("../outside", clone + "/link");

  struct Case {
    std::string workingDirectory;
    std::string error;  // a prefix of the status's error; empty: none
  };
  const std::string unreadable = "Failed to read directory: Directory ";
  // A directory outside the clone gives the same message as one that does not exist, so the text
  // does not reveal what lies there. A directory without a module is no error and just has no
  // variables.
  for (const Case& c : std::vector<Case>{
           {"empty", ""},
           {"missing", unreadable + "missing does not exist or cannot be read."},
           {"../outside", unreadable + "../outside does not exist or cannot be read."},
           {"link", unreadable + "link does not exist or cannot be read."},
           {"broken", "Unclosed configuration block"},
       }) {
    SCOPED_TRACE(c.workingDirectory);
    components::JobStatusChan ch(8);
    extractVariablesStep step;
    step.jobStatusCh = &ch;
    step.ingressableEntityId = "ie-1";
    step.shouldExtractVariables = true;
    step.inputDir = clone;
    step.workingDirectory = c.workingDirectory;
    // Although a variable named `step` is in scope, `step::` still finds the namespace: lookup
    // before `::` ignores variables.
    step::ProcessData data;
    EXPECT_TRUE(step.Execute(data));
    auto s = ch.TryReceive();
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->Status, "extracting-variables");
    EXPECT_EQ((*s)->Data.JSON().at("payload"), nlohmann::json::parse(R"({"variables": null})"));
    if (c.error.empty()) {
      EXPECT_EQ((*s)->Error, "");
    } else {
      EXPECT_THAT((*s)->Error, StartsWith(c.error));
    }
    EXPECT_THAT((*s)->Data.JSON().dump(), ::testing::Not(HasSubstr("leaked_sentinel")));
    EXPECT_THAT((*s)->Error, ::testing::Not(HasSubstr("hunter2")));
    EXPECT_THAT((*s)->Error, ::testing::Not(HasSubstr(root)));
    // One run sends exactly one status, whether or not it found a problem.
    EXPECT_FALSE(ch.TryReceive());
  }

  // Turned off, the step reports nothing.
  components::JobStatusChan ch(8);
  // shouldExtractVariables is not set, so this also relies on its default being false.
  extractVariablesStep off;
  off.jobStatusCh = &ch;
  off.inputDir = clone;
  step::ProcessData data;
  EXPECT_TRUE(off.Execute(data));
  EXPECT_FALSE(ch.TryReceive());
}

}  // namespace
}  // namespace zvk::ingress
