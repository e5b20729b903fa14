/*
 * Exercises policy evaluations with downloads from a loopback store and a scripted program in
 * place of the engines. Env holds the store, the scripts and the component. Tests that go through
 * the component call Execute and read the queued statuses, while others build an operation with
 * MakeOperation and mostly stop after Prepare to inspect the files on disk. The scripted engine
 * numbers its calls within one Env: "2.out" answers the second call, and "call-2" records what
 * that call received. Those numbers therefore depend on the order in which sets and policies run.
 */
#include "core/components/policy/policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/components/policy/config/opa/opa.h"
#include "core/components/policy/operation.h"
#include "core/components/policy/policy_test_util.h"
#include "internal/downloader/downloader.h"
#include "internal/errors/errors.h"
#include "internal/hyok/crypto/stowkeep.h"
#include "internal/hyok/kms.h"
#include "lib/json/nlohmann.h"
#include "lib/vsk/vskparse/parser.h"
#include "lib/vsk/vskrecord/vskrecord.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/file_size_limit.h"
#include "test/fakes/hyok/key_services.h"
#include "test/fakes/scoped_env.h"

namespace zvk::policy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::st::ReadFile;

// Uses lstat so that a symbolic link reports its own mode and not its target's. The mask drops the
// file type but keeps the setuid, setgid and sticky bits, so an expected 0700 also shows that
// those are unset.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Requests that do not wait between attempts.
std::shared_ptr<retryhttp::Client> FastClient() {
  auto c = retryhttp::NewClient();
  c->RetryMax = 2;
  // Ignores the requested wait and returns at once, so retries still happen but cost a test no
  // time.
  c->Sleeper = [](const Context&, std::chrono::nanoseconds) { return true; };
  return c;
}

// A loopback store serving engines, sets, policies and subjects, and the component under test.
struct Env {
  // Members are destroyed in reverse order, so the component and the store are gone before the
  // directories they use are removed.
  testutil::st::TempDir dir;
  testutil::st::TempDir engineDir;  // the stand-in engine's records and script
  // Tells the engine processes where their scripts and records are. It is initialised from
  // engineDir and must stay declared after it.
  fakes::ScopedEnv engineEnv{"ZVK_FAKE_ENGINE_DIR", engineDir.path()};
  const std::string opaProgram = testutil::FakeEngine();
  std::unique_ptr<fakes::BlobStore> store;
  std::shared_ptr<components::Component> c;
  // Run does not read the channel, so it has to hold every status of a run until Statuses is
  // called. The longest sequence expected below has six.
  components::JobStatusChan ch{64};
  std::string pravikSum, opaSum;

  Env() {
    auto s = fakes::BlobStore::Start();
    EXPECT_TRUE(s);
    store = std::move(*s);
    // This client is set for the whole process and not for one Env, so the destructor puts null
    // back. Tests that loop over cases build a new Env in each round, after the previous one has
    // been destroyed.
    downloader::SetClientForTesting(FastClient());
    // The engine is the second entry, so unpacking has to look past other files. Its 0755 mode
    // matters, because an entry that is not executable is refused.
    const std::string zip = testutil::MakeZip({{"README", "x"}, {"pravik", opaProgram, 0755}});
    pravikSum = testutil::Sha256Hex(zip);
    store->Put("/engines/pravik_1.0.0.zip", zip);
    opaSum = testutil::Sha256Hex(opaProgram);
    store->Put("/engines/opa", opaProgram);
    // The unnumbered scripts are the defaults for calls that have no script of their own. An empty
    // array makes an OPA policy pass, and the Pravik answer is a passing result with no policies
    // in it.
    Script("out", "[]");
    Script("pravik.out", R"({"result":true,"policies":[]})");
    // The set sits below "sub", which PravikSet names as its workdir; the two have to change
    // together.
    store->Put("/sets/v.tgz", testutil::MakeTarGz({{"sub/pravik.vsk", "policy \"a\" {}\n"},
                                                   {"sub/a.pravik", "rule {}\n"}}));
    store->Put("/policies/a.rego", "package a\n");
    store->Put("/policies/b.rego", "package b\n");
    store->Put("/subjects/plan", R"({"resource_changes":[]})");
    zvk::config::Config cfg;
    cfg.DataDir = dir / "data";
    cfg.CacheDir = dir / "cache";
    auto made = New(cfg, {});
    EXPECT_TRUE(made) << made.error().Message();
    c = *made;
  }
  ~Env() { downloader::SetClientForTesting(nullptr); }

  std::string URL(std::string_view path) const { return store->URL(path); }
  // A script file of the stand-in engine ("out", "2.exit", ...).
  void Script(const std::string& name, std::string_view text) const {
    testutil::st::WriteFile(engineDir / name, text);
  }
  // What the stand-in recorded of call `n`: its lines, or a copied file ("input", "vsk").
  std::string Call(int n, std::string_view suffix = "") const {
    return ReadFile(engineDir / ("call-" + std::to_string(n) + std::string(suffix)));
  }

  nlohmann::json PravikSet(std::string name = "v") const {
    auto s = testutil::Set(name, "pravik", URL("/engines/pravik_1.0.0.zip"), pravikSum, "1.0.0");
    s["archive"] = {{"url", URL("/sets/v.tgz")}, {"workdir", "sub"}};
    return s;
  }
  // Policy "b" leaves out its enforcement level so that tests can see how a missing one is
  // reported. Unlike the zipped Pravik engine, this one is served as a bare program.
  nlohmann::json OpaSet(std::string name = "m") const {
    auto s = testutil::Set(name, "opa", URL("/engines/opa"), opaSum, "0.61.0");
    s["policies"] = {{{"name", "a"},
                      {"url", URL("/policies/a.rego")},
                      {"save_as", "a.rego"},
                      {"query", "data.a.deny"},
                      {"enforcement_level", "mandatory"}},
                     {{"name", "b"},
                      {"url", URL("/policies/b.rego")},
                      {"save_as", "b.rego"},
                      {"query", "data.b.deny"}}};
    return s;
  }
  // The sets as a list: a braced list of one set would otherwise copy that set, or wrap it in an
  // array, depending on the compiler.
  nlohmann::json Data(std::vector<nlohmann::json> sets) const {
    // One subject of each kind: "plan" is downloaded, while "run" carries its data inline. A run
    // with these subjects therefore makes a single request below /subjects/.
    return {{"policy_evaluation_id", "pe-1"},
            {"subjects",
             {{{"name", "plan"}, {"url", URL("/subjects/plan")}},
              {{"name", "run"}, {"data", {{"id", "run-1"}}}}}},
            {"policy_sets", nlohmann::json(std::move(sets))}};
  }

  static structs::Job Job(const nlohmann::json& data, feature::Flags flags = {}) {
    return structs::Job{.Version = 1,
                        .Type = "policy",
                        .Features = std::move(flags),
                        .Data = *structs::JSONMap::Parse(data.dump())};
  }
  Result<void> Run(const nlohmann::json& data) { return c->Execute(Job(data), ch, {}); }

  // Each status as "status" or "status: error", with its data kept in `data`.
  std::vector<std::string> Statuses(std::vector<nlohmann::json>* data = nullptr) {
    std::vector<std::string> out;
    // Takes what is queued without waiting, so it belongs after Execute has returned. It also
    // empties the channel, so a second call shows only what a later run has sent.
    while (auto s = ch.TryReceive()) {
      out.push_back((*s)->Status + ((*s)->Error.empty() ? "" : ": " + (*s)->Error));
      if (data) data->push_back((*s)->Data.JSON());
    }
    return out;
  }
  // Counts by prefix, so "/engines/" covers both engines. Retries count too, which is how tests
  // tell one attempt from several.
  size_t RequestsTo(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& r : store->Requests()) n += r.Path.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Has to match the directory that New and the component's constructor derive from DataDir.
  fs::path RunsDir() const { return fs::path(dir / "data/component/policy/policy-runs"); }
};

// An operation as the component builds it, with requests that do not wait between attempts.
std::unique_ptr<operation> MakeOperation(const Env& env, const nlohmann::json& data,
                                         feature::Flags flags = {}) {
  // Takes the same way as the component's Execute, decoding and then validating, so the steps get
  // names that have already been checked.
  auto doc = json::Document::Parse(data.dump());
  EXPECT_TRUE(doc);
  auto decoded = DecodePolicy(doc->root());
  EXPECT_TRUE(decoded) << decoded.error().Message();
  EXPECT_TRUE(decoded->Validate());
  auto op = std::make_unique<operation>();
  op->policy = *decoded;
  op->httpClient = FastClient();
  op->features = std::move(flags);
  op->statusCh = components::JobStatusChan(64);
  op->jobType = "policy";
  // These are the component's own directories, so an operation built here shares the engine cache
  // with the component in Env. It also shares the working directory of the same evaluation id,
  // which is why tests remove it before reusing the id.
  op->setDirs(env.RunsDir() / decoded->PolicyEvaluationID, env.dir / "cache/policy");
  // Prepare runs bare steps and does not call init itself, so it has to happen here.
  EXPECT_TRUE(op->init());
  return op;
}

// Runs the engine, set and subject steps (the first four) and returns their error.
std::optional<Error> Prepare(operation& op) {
  auto steps = op.steps();
  // Cutting the list keeps the engines from running. The count depends on the order in steps(): a
  // step added ahead of the engine runs would make this stop too early.
  steps.resize(4);
  return step::Execute(steps).second;
}

// Two sets give four statuses: the opening one, one for each set with its outcome, and the closing
// one. The opening and closing payloads are equal and carry null results, so outcomes are not
// repeated at the end.
TEST(PolicyComponent, RunsAnEvaluationAndReportsEverySet) {
  Env env;
  const auto data = env.Data({env.PravikSet(), env.OpaSet()});
  ASSERT_TRUE(env.Run(data));
  std::vector<nlohmann::json> payloads;
  EXPECT_THAT(env.Statuses(&payloads), ElementsAre("running", "running", "running", "finished"));
  ASSERT_EQ(payloads.size(), 4u);
  EXPECT_EQ(
      payloads[0],
      nlohmann::json::parse(R"({"policy_evaluation_id":"pe-1","policy_evaluation_results":null})"));
  EXPECT_EQ(payloads[1], nlohmann::json::parse(R"({"policy_evaluation_id":"pe-1",
      "policy_evaluation_results":[{"policy_set_outcome_id":"pso-v","policy_set_name":"v",
      "result":true,"error":"","warnings":null,"policy_tool_version":"1.0.0"}]})"));
  // An OPA set leaves the overall result null and reports per policy. The Pravik set above has a
  // result but no "outcomes" key, since its engine listed no policies.
  EXPECT_EQ(payloads[2]["policy_evaluation_results"][0], nlohmann::json::parse(R"({
      "policy_set_outcome_id":"pso-m","policy_set_name":"m","result":null,"error":"",
      "warnings":null,"policy_tool_version":"0.61.0","outcomes":[
      {"policy_name":"a","query":"data.a.deny","description":"","enforcement_level":"mandatory",
       "output":[],"status":"passed"},
      {"policy_name":"b","query":"data.b.deny","description":"","enforcement_level":"",
       "output":[],"status":"passed"}]})"));
  EXPECT_EQ(payloads[3], payloads[0]);
  EXPECT_FALSE(fs::exists(env.RunsDir() / "pe-1"));
  // One request for the zip and one for the bare program. Of the two subjects only "plan" has a
  // URL.
  EXPECT_EQ(env.RequestsTo("/engines/"), 2u);
  EXPECT_EQ(env.RequestsTo("/subjects/"), 1u);

  // The engines come from the cache the second time; sets and subjects are fetched again.
  ASSERT_TRUE(env.Run(data));
  EXPECT_THAT(env.Statuses(), ElementsAre("running", "running", "running", "finished"));
  // The counts run on over both evaluations: engines stay at 2, subjects go from 1 to 2, and
  // policies from 2 to 4, two per run.
  EXPECT_EQ(env.RequestsTo("/engines/"), 2u);
  EXPECT_EQ(env.RequestsTo("/subjects/"), 2u);
  EXPECT_EQ(env.RequestsTo("/policies/"), 4u);
}

TEST(PolicyOperation, LaysOutEnginesSetsAndSubjects) {
  Env env;
  auto versioned = env.PravikSet();
  // The URL has nothing behind it, so fetching the policies of a set with an archive would fail
  // the preparation as well as the count below.
  versioned["policies"] = {{{"name", "x"}, {"url", env.URL("/policies/missing")}}};
  auto op = MakeOperation(env, env.Data({versioned, env.OpaSet(), env.OpaSet("m2")}));
  ASSERT_EQ(Prepare(*op), std::nullopt);

  const fs::path dir = op->dir;
  for (const fs::path& d : {dir, dir / "bin", dir / "subjects", dir / "policy", dir / "policy/m"}) {
    EXPECT_EQ(Mode(d), 0700u) << d;
  }
  // The zipped engine is a copy; the plain one a link into the cache, made executable.
  EXPECT_EQ(ReadFile(dir / "bin/pravik-1.0.0"), env.opaProgram);
  EXPECT_EQ(Mode(dir / "bin/pravik-1.0.0"), 0700u);
  ASSERT_TRUE(fs::is_symlink(dir / "bin/opa-0.61.0"));
  // Only the directory of the link's target is checked; the name of the file in the cache is left
  // open.
  const fs::path cached = fs::read_symlink(dir / "bin/opa-0.61.0");
  EXPECT_EQ(cached.parent_path(), env.dir / "cache/policy");
  EXPECT_EQ(Mode(cached), 0700u);
  EXPECT_EQ(env.RequestsTo("/engines/"), 2u);          // two sets share the OPA URL
  EXPECT_EQ(env.RequestsTo("/policies/missing"), 0u);  // a set with an archive ignores policies

  EXPECT_EQ(ReadFile(dir / "policy/v/sub/pravik.vsk"), "policy \"a\" {}\n");
  EXPECT_EQ(ReadFile(dir / "policy/m/b.rego"), "package b\n");
  EXPECT_EQ(Mode(dir / "policy/m/a.rego"), 0600u);
  EXPECT_EQ(ReadFile(dir / "subjects/plan.json"), R"({"resource_changes":[]})");
  EXPECT_EQ(Mode(dir / "subjects/plan.json"), 0600u);
  // An inline subject gets no file of its own; it reaches the engines through the combined
  // input.json.
  EXPECT_FALSE(fs::exists(dir / "subjects/run.json"));
  // The component leaves no working directory behind after a run, but Prepare stops earlier, so
  // the test removes it.
  fs::remove_all(dir);
}

// Each case breaks one URL in otherwise valid data. Execute still succeeds, because a failed
// download is told through the "errored" status. No set reports an outcome first, since everything
// is fetched before an engine starts.
TEST(PolicyComponent, DownloadFailuresEndTheJobErrored) {
  struct Case {
    std::string name;
    // Takes the Env because the store's address is known only once it has started. The %ENGINE%
    // mark in the last case is there for the same reason.
    std::function<void(Env&, nlohmann::json&)> change;
    std::string error;
  };
  const std::vector<Case> cases{
      {"subject 404",
       [](Env& e, nlohmann::json& d) { d["subjects"][0]["url"] = e.URL("/subjects/missing"); },
       "operation failed: failed downloading subject: plan: request failed: unexpected status "
       "code 404"},
      {"managed policy 404",
       [](Env& e, nlohmann::json& d) {
         d["policy_sets"][1]["policies"][1]["url"] = e.URL("/policies/missing");
       },
       "operation failed: failed downloading policy set - m: error downloading managed policy: "
       "failed downloading policy set: unexpected status code 404"},
      {"archive 404",
       [](Env& e, nlohmann::json& d) {
         d["policy_sets"][0]["archive"]["url"] = e.URL("/sets/missing.tgz");
       },
       "operation failed: failed downloading policy set - v: error downloading versioned policy: "
       "failed downloading policy set: unexpected status code 404"},
      {"engine 404",
       [](Env& e, nlohmann::json& d) { d["policy_sets"][1]["bin_url"] = e.URL("/engines/none"); },
       "operation failed: failed fetching opa binary: failed downloading opa: failed downloading "
       "\"%ENGINE%\": unexpected status code 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    auto data = env.Data({env.PravikSet(), env.OpaSet()});
    c.change(env, data);
    ASSERT_TRUE(env.Run(data));
    std::string want = c.error;
    if (auto at = want.find("%ENGINE%"); at != std::string::npos) {
      // The 8 is the length of "%ENGINE%".
      want.replace(at, 8, env.URL("/engines/none"));
    }
    EXPECT_THAT(env.Statuses(), ElementsAre("running", "errored: " + want));
    EXPECT_FALSE(fs::exists(env.RunsDir() / "pe-1"));
  }
}

TEST(PolicyComponent, ChecksumMismatchInstallsNothing) {
  Env env;
  auto set = env.PravikSet();
  // It has the length of a SHA-256 sum in hex, and the error expected below shows that it was
  // compared with the download and found different.
  set["bin_checksum"] = std::string(64, '0');
  auto op = MakeOperation(env, env.Data({set}));
  auto err = Prepare(*op);
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Message(),
              StartsWith("failed fetching pravik binary: failed downloading pravik: failed "
                         "downloading \"" +
                         env.URL("/engines/pravik_1.0.0.zip") + "\": "));
  EXPECT_THAT(err->Message(), HasSubstr("checksum verify failed: expect \"0000"));
  EXPECT_TRUE(fs::is_empty(op->binDir));
  // The refused download must not stay in the cache either, or a later run could take it from
  // there without fetching it.
  EXPECT_TRUE(fs::is_empty(env.dir / "cache/policy"));
  // The component run below uses the same evaluation id and so the same directory.
  fs::remove_all(op->dir);

  // Through the component the job ends errored with the chain.
  ASSERT_TRUE(env.Run(env.Data({set})));
  auto statuses = env.Statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_THAT(statuses[1], StartsWith("errored: operation failed: failed fetching pravik binary"));
}

// Policies of a set are fetched in order, so "a" is already on disk when "b" fails. What counts is
// that the failed item leaves neither an empty nor a partial file.
TEST(PolicyOperation, FailedDownloadsLeaveNoFileForTheFailedItem) {
  Env env;
  std::vector<nlohmann::json> sets{env.OpaSet()};
  sets[0]["policies"][1]["url"] = env.URL("/policies/missing");
  auto op = MakeOperation(env, env.Data(sets));
  ASSERT_TRUE(Prepare(*op));
  EXPECT_EQ(ReadFile(op->dir / "policy/m/a.rego"), "package a\n");
  EXPECT_FALSE(fs::exists(op->dir / "policy/m/b.rego"));
  fs::remove_all(op->dir);

  auto data = env.Data({env.OpaSet()});
  data["subjects"][0]["url"] = env.URL("/subjects/missing");
  op = MakeOperation(env, data);
  ASSERT_TRUE(Prepare(*op));
  EXPECT_TRUE(fs::is_empty(op->subjectDir));
  fs::remove_all(op->dir);
}

// These values all become parts of paths, so validation has to refuse them before a directory is
// made or a request sent. Unlike a failed download, the error is both returned by Execute and
// reported as a status.
TEST(PolicyComponent, RefusesHostileNamesBeforeWritingAnything) {
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> change;
    std::string error;
  };
  const std::vector<Case> cases{
      {"set name", [](nlohmann::json& d) { d["policy_sets"][0]["name"] = "../x"; },
       "policy set name \"../x\" is not a single path component"},
      {"save_as",
       [](nlohmann::json& d) { d["policy_sets"][1]["policies"][0]["save_as"] = "../../x"; },
       "m-a: save_as \"../../x\" must stay inside the policy set directory"},
      {"version", [](nlohmann::json& d) { d["policy_sets"][0]["bin_version"] = "1/../../x"; },
       "v: bin_version \"1/../../x\" is not a single path component"},
      {"workdir",
       [](nlohmann::json& d) { d["policy_sets"][0]["archive"]["workdir"] = "a/../../x"; },
       "v: archive workdir \"a/../../x\" must stay inside the policy set directory"},
      {"subject", [](nlohmann::json& d) { d["subjects"][0]["name"] = "../x"; },
       "invalid subject: subject name \"../x\" is not a single path component"},
      {"evaluation id", [](nlohmann::json& d) { d["policy_evaluation_id"] = ".."; },
       "policy_evaluation_id \"..\" is not a single path component"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    auto data = env.Data({env.PravikSet(), env.OpaSet()});
    c.change(data);
    auto r = env.Run(data);
    const std::string want = "failed validating policy evaluation data: " + c.error;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), want);
    EXPECT_THAT(env.Statuses(), ElementsAre("running", "errored: " + want));
    // The directory itself exists, because New made it; it must have gained no entry.
    EXPECT_TRUE(fs::is_empty(env.RunsDir()));
    EXPECT_TRUE(env.store->Requests().empty());
  }
}

// The archive holds an ordinary file followed by a link that leads out of the set's directory. The
// link must be refused as a user error, and neither it nor its target may appear on disk.
TEST(PolicyOperation, HostileSetArchiveIsAUserErrorAndWritesNothingOutside) {
  Env env;
  env.store->Put(
      "/sets/evil.tgz",
      testutil::MakeTarGz({{"ok.txt", "fine"}, {"escape", "", 0644, env.dir / "outside"}}));
  auto set = env.PravikSet();
  set["archive"]["url"] = env.URL("/sets/evil.tgz");
  auto op = MakeOperation(env, env.Data({set}));
  auto err = Prepare(*op);
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Message(),
              StartsWith("failed downloading policy set - v: error downloading versioned policy: "
                         "failed downloading policy set: "));
  EXPECT_THAT(err->Message(), HasSubstr("failed unpacking policy set: illegal slug error: "));
  EXPECT_TRUE(errors::IsUserError(*err));
  // A refused archive would be refused again, so it is not fetched a second time.
  EXPECT_EQ(env.RequestsTo("/sets/evil.tgz"), 1u);
  EXPECT_FALSE(fs::exists(op->dir / "policy/v/escape"));
  EXPECT_FALSE(fs::exists(env.dir / "outside"));
  fs::remove_all(op->dir);
}

// A corrupt set archive, and a set, policy or subject that the disk cannot take, are fetched once
// (a refused archive: above).
TEST(PolicyOperation, DownloadsNoRetryCanChangeAreFetchedOnce) {
  // At 65536 bytes it is four times the 16384-byte limit used below, so writing it fails partway.
  const std::string big(64 << 10, 'x');
  struct Case {
    std::string path, body, error;
    rlim_t file_size_limit = 0;  // 0: none
  };
  for (const Case& c : std::vector<Case>{
           {"/sets/v.tgz", "<html>not an archive</html>", "gzip: invalid header"},
           // As a full disk would, a file size limit fails the writes.
           {"/sets/v.tgz", testutil::MakeTarGz({{"sub/big.pravik", big}}), "too large", 16 << 10},
           {"/policies/b.rego", big, "too large", 16 << 10},
           {"/subjects/plan", big, "too large", 16 << 10},
       }) {
    SCOPED_TRACE(c.path + " " + c.error);
    Env env;
    env.store->Put(c.path, c.body);
    auto op = MakeOperation(env, env.Data({env.PravikSet(), env.OpaSet()}));
    std::optional<Error> err;
    {
      // The limit lasts only for Prepare, so the checks and the cleanup after this block run
      // without it.
      std::optional<fakes::FileSizeLimit> limit;
      if (c.file_size_limit != 0) limit.emplace(c.file_size_limit);
      err = Prepare(*op);
    }
    ASSERT_TRUE(err);
    EXPECT_THAT(err->Message(), HasSubstr(c.error));
    // The client would allow retries, so a count of one shows that the error was treated as final.
    EXPECT_EQ(env.RequestsTo(c.path), 1u);
    fs::remove_all(op->dir);
  }
}

// An unsupported kind and an id of the wrong JSON type both fail while decoding. That happens
// before the "running" status, so the caller gets the error and the channel stays empty.
TEST(PolicyComponent, DecodingFailuresPutNoStatus) {
  Env env;
  auto set = env.OpaSet();
  set["kind"] = "custom";
  auto r = env.Run(env.Data({set}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed decoding policy evaluation: policy: custom not supported");
  auto bad = env.Data({env.OpaSet()});
  bad["policy_evaluation_id"] = 7;
  r = env.Run(bad);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("failed decoding policy evaluation: "));
  EXPECT_TRUE(env.Statuses().empty());
}

structs::JobSignal Signal(std::string type, std::string data) {
  return {.JobType = std::move(type), .Data = *structs::JSONMap::Parse(data)};
}

TEST(PolicyComponent, SignalsThatDoNotApplyChangeNothing) {
  Env env;
  // With no job running, a cancel signal is an error because there is no evaluation to match it
  // against, while a force cancel has nothing to match and succeeds.
  EXPECT_EQ(env.c->Signal(Signal("policy", R"({"signal":"cancel","policy_evaluation_id":"pe-1"})"))
                .error()
                .Message(),
            "component is currently idle");
  EXPECT_TRUE(env.c->ForceCancel());

  // While the job waits for its subject (held until the signals are done), signals arrive from
  // another thread.
  env.store->SetDelay("/subjects/plan", 60s);
  // The future is declared after env, and a future from std::async waits in its destructor. So env
  // outlives the thread even when a failed assertion leaves the test early.
  auto job = std::async(std::launch::async, [&] {
    return env.Run(env.Data({env.PravikSet(), env.OpaSet()}));
  });
  // Once the subject has been requested, the operation has been published. The signals below are
  // then judged on their contents and not turned away as idle.
  ASSERT_TRUE(env.store->WaitFor(
      [](const auto& reqs) {
        return std::ranges::any_of(reqs, [](const auto& r) { return r.Path == "/subjects/plan"; });
      },
      10s));
  struct Case {
    std::string type, data, error;
  };
  // The order of the checks decides which error appears: the signal's own form comes first, then
  // the job type, then the evaluation id. "stop" and the missing id are refused before the running
  // job is looked at.
  for (const Case& c : std::vector<Case>{
           {"policy", R"({"signal":"cancel","policy_evaluation_id":"pe-2"})",
            R"(policy evaluation id "pe-2" does not match current job "pe-1")"},
           {"task", R"({"signal":"cancel","policy_evaluation_id":"pe-1"})",
            R"(job type "task" does not match current job "policy")"},
           {"policy", R"({"signal":"stop","policy_evaluation_id":"pe-1"})",
            R"(invalid signal: invalid signal type "stop")"},
           {"policy", R"({"signal":"cancel"})", "invalid signal: missing policy evaluation id"},
       }) {
    SCOPED_TRACE(c.data);
    auto r = env.c->Signal(Signal(c.type, c.data));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // An unknown field makes decoding fail, so a signal that would otherwise match does not cancel
  // the job.
  auto extra =
      env.c->Signal(Signal("policy", R"({"signal":"cancel","policy_evaluation_id":"pe-1","x":1})"));
  ASSERT_FALSE(extra);
  EXPECT_THAT(extra.error().Message(), StartsWith("failed decoding signal: "));
  // Releases the held request; until then job.get() would have to wait for it.
  env.store->SetDelay("/subjects/plan", 0ms);
  ASSERT_TRUE(job.get());
  // The full sequence with "finished" shows that none of the refused signals stopped anything.
  EXPECT_THAT(env.Statuses(), ElementsAre("running", "running", "running", "finished"));
}

// A cancel signal for the running job, or a force cancel.
Result<void> CancelJob(Env& env, bool force) {
  if (force) return env.c->ForceCancel();
  return env.c->Signal(Signal("policy", R"({"signal":"cancel","policy_evaluation_id":"pe-1"})"));
}

TEST(PolicyComponent, CancelEndsCanceledAndForceCancelWithoutFinalStatus) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force);
    Env env;
    env.store->SetDelay("/subjects/plan", 60s);  // held until the cancel is in
    auto job = std::async(std::launch::async, [&] { return env.Run(env.Data({env.OpaSet()})); });
    ASSERT_TRUE(env.store->WaitFor(
        [](const auto& reqs) {
          return std::ranges::any_of(reqs,
                                     [](const auto& r) { return r.Path == "/subjects/plan"; });
        },
        10s));
    // The cancel must be in before the delay is lifted. Otherwise the downloads could finish and
    // an engine start before the flag is set.
    ASSERT_TRUE(CancelJob(env, force));
    env.store->SetDelay("/subjects/plan", 0ms);
    // Execute succeeds in both cases; a cancel is not an error to its caller.
    ASSERT_TRUE(job.get());
    // The downloads still run to their end, but no engine starts; the flags decide the final
    // status.
    if (force) {
      EXPECT_THAT(env.Statuses(), ElementsAre("running"));
    } else {
      EXPECT_THAT(env.Statuses(), ElementsAre("running", "canceled"));
    }
    // The first engine process would have left this record, so its absence shows that none was
    // started.
    EXPECT_FALSE(fs::exists(env.engineDir / "call-1"));
  }
}

// Nobody reads the queue here, so the ninth cancel has to be dropped without blocking the caller.
// The force cancel arrives when the queue is already full, and its flag is set all the same.
TEST(PolicyOperation, SignalQueueHoldsEightAndDropsTheRest) {
  operation op;
  for (int i = 0; i < 9; ++i) op.cancel();
  op.forceCancel();
  EXPECT_TRUE(op.checkFlag(kFlagCanceled));
  EXPECT_TRUE(op.checkFlag(kFlagForceCanceled));
  int queued = 0;
  while (auto s = op.signalCh.TryReceive()) {
    EXPECT_EQ(*s, SIGINT);
    ++queued;
  }
  EXPECT_EQ(queued, 8);
}

TEST(PolicyEngines, UnpackZipTakesOnlyAnExecutableTopLevelEngine) {
  testutil::st::TempDir dir;
  struct Case {
    std::string name;
    std::vector<testutil::ArchiveFile> files;
    std::string error;  // empty: installed
  };
  const std::vector<Case> cases{
      {"wrapper", {{"LICENSE", "l"}, {"opa-wrapper", "w", 0755}, {"pravik", "p", 0755}}, ""},
      {"not executable",
       {{"pravik", "p", 0644}},
       R"(pravik binary in version "1.2" archive is not executable)"},
      {"inside a directory",
       {{"bin/pravik", "p", 0755}},
       R"(version "1.2" archive did not contain pravik binary)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zip = dir / (c.name + ".zip");
    testutil::st::WriteFile(zip, testutil::MakeZip(c.files));
    const fs::path dest = dir / (c.name + ".bin");
    auto ok = unpackZip({}, zip, dest, "1.2");
    if (c.error.empty()) {
      ASSERT_TRUE(ok) << ok.error().Message();
      EXPECT_EQ(ReadFile(dest), "w");
      EXPECT_EQ(Mode(dest), 0700u);
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().Message(), c.error);
      // A refused archive must not leave an empty or partial program at the destination.
      EXPECT_FALSE(fs::exists(dest));
    }
  }
  // A link in the engine's place is replaced, never written through.
  testutil::st::WriteFile(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / "engine");
  // Reuses the archive that the first case above wrote, so that case has to keep its name.
  const std::string zip = dir / "wrapper.zip";
  ASSERT_TRUE(unpackZip({}, zip, dir / "engine", "1.2"));
  EXPECT_FALSE(fs::is_symlink(dir / "engine"));
  EXPECT_EQ(ReadFile(dir / "target"), "keep");
  // "target" holds plain text, so opening it as an archive fails before any entry is looked for.
  auto broken = unpackZip({}, dir / "target", dir / "x", "1.2");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(),
              StartsWith(R"(failed opening zip file for Pravik version "1.2" archive: )"));
}

TEST(PolicySubjects, FindFilesMatchesNamesAsShellPatterns) {
  testutil::st::TempDir dir;
  for (const char* f :
       {"plan.json", "a/plan.json", "a/b/plan.json", "b/state.json", "b/x.txt", "c[1].json"}) {
    testutil::st::WriteFile(dir / f, "{}");
  }
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  };
  // The pattern is matched against the file name and not the path, so "plan.json" is found at
  // every depth. Results are sorted by path, which puts "a/b/plan.json" before "a/plan.json". A
  // backslash makes a bracket literal, and a pattern with an unclosed bracket finds nothing
  // instead of failing.
  for (const Case& c : std::vector<Case>{
           {"plan.json", {"a/b/plan.json", "a/plan.json", "plan.json"}},
           {"*.json", {"a/b/plan.json", "a/plan.json", "b/state.json", "c[1].json", "plan.json"}},
           {"c\\[1\\].json", {"c[1].json"}},
           {"[", {}},
           {"c[1.json", {}},
           {"missing.json", {}},
       }) {
    SCOPED_TRACE(c.pattern);
    std::vector<std::string> got;
    for (const auto& p : findFiles(dir.path(), c.pattern)) {
      got.push_back(fs::path(p).lexically_relative(dir.path()).string());
    }
    EXPECT_EQ(got, c.want);
  }
  // A directory that does not exist gives an empty list, not an error.
  EXPECT_TRUE(findFiles(dir / "none", "*").empty());
}

TEST(PolicySubjects, DecryptsWithTheOrganisationsKeyOnlyWhenTheFlagIsOn) {
  const std::string kmsKey(32, 'k'), iv(16, 'i'), dataKey(32, 'd');
  fakes::RegisterMockKMS(kmsKey, iv);
  // The key service is registered for the whole process. The guard takes it out again however the
  // test ends, so later tests do not find it.
  struct Unregister {
    ~Unregister() { hyok::RegisterMockKMS(nullptr); }
  } unregister;
  // A second instance with the same key and IV wraps the data key here, so the registered one can
  // unwrap it when the subject is prepared.
  fakes::MockKMS kms(kmsKey, iv);
  auto wrapped = kms.Encrypt(Background(), dataKey);
  ASSERT_TRUE(wrapped);

  Env env;
  const std::string plaintext = R"({"values":{"root_module":{}}})";
  auto arw = hyok::crypto::InitStowkeepReaderWriter({}, FastClient());
  retryhttp::BytesReader src(plaintext);
  // Uploads the encrypted subject to the store under the name "obj-1", which the subject's
  // encryption_context repeats below.
  auto up = arw.EncryptAndWrite(src, dataKey, "obj-1", env.URL("/subjects/state"));
  ASSERT_TRUE(up.ok()) << up.err->Message();
  // Kept to compare with what is on disk when the flag is off.
  const std::string blob = *env.store->Object("/subjects/state");

  const nlohmann::json config{
      {"encrypted_data_key",
       {{"id", "k1"}, {"encrypted_dek", hyok::EncodeBase64(wrapped->Ciphertext)}}}};
  auto data = env.Data({env.OpaSet()});
  data["subjects"].push_back(
      {{"name", "state"},
       {"url", env.URL("/subjects/state")},
       {"hyok_context", {{"hyok_config", config}, {"encryption_context", "obj-1"}}}});
  feature::Flags on;
  on.Set("hyok-state-encryption", true);

  auto op = MakeOperation(env, data, on);
  ASSERT_EQ(Prepare(*op), std::nullopt);
  // "plan" has no hyok_context, so the flag leaves it alone and it is stored as downloaded.
  EXPECT_EQ(ReadFile(op->subjectDir / "plan.json"), R"({"resource_changes":[]})");
  EXPECT_EQ(ReadFile(op->subjectDir / "state.json"), plaintext);
  EXPECT_EQ(Mode(op->subjectDir / "state.json"), 0600u);
  fs::remove_all(op->dir);

  op = MakeOperation(env, data);
  ASSERT_EQ(Prepare(*op), std::nullopt);
  // Without the flag the subject is written exactly as it came, still encrypted, and that is not
  // an error.
  EXPECT_EQ(ReadFile(op->subjectDir / "state.json"), blob);
  fs::remove_all(op->dir);

  // Index 2 is the subject added above, after "plan" and "run". With the flag on, an empty context
  // ends the preparation before a file is written.
  data["subjects"][2]["hyok_context"]["encryption_context"] = "";
  op = MakeOperation(env, data, on);
  auto err = Prepare(*op);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(),
            "failed downloading subject: state: encryption context is required for HYOK");
  EXPECT_FALSE(fs::exists(op->subjectDir / "state.json"));
  fs::remove_all(op->dir);
}

// Waits until the stand-in engine has recorded call `n` (within a minute: generous for a
// loaded machine).
bool WaitForCall(const Env& env, int n) {
  for (int i = 0; i < 6000; ++i) {
    if (fs::exists(env.engineDir / ("call-" + std::to_string(n)))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A newline at the end of the text adds no empty last line, and empty text gives no lines.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The five engine calls follow the order of the sets. Calls 1 and 2 are the two policies of "m",
// and call 3 is the one policy of "ov". Call 4 runs the wrapper once for its whole set, and call 5
// is Pravik. The numbered scripts and records below rest on that order.
TEST(PolicyEngines, RunOPAAndTheWrapperWithTheirCommandLinesAndOutputs) {
  Env env;
  // Chosen to show any rewriting of the subject: the keys are out of order, 1.50 would lose its
  // zero as a double, and 12345678901234567890 is too large for a signed 64-bit integer.
  env.store->Put("/subjects/plan", R"({"b":[1.50,true],"a":12345678901234567890,"c":{}})");
  env.store->Put(
      "/sets/ov.tgz",
      testutil::MakeTarGz({{"policies.vsk", "policy \"c\" {\n  query = \"data.c.deny\"\n}\n"}}));
  auto versioned = testutil::Set("ov", "opa", env.URL("/engines/opa"), env.opaSum, "0.61.0");
  versioned["archive"] = {{"url", env.URL("/sets/ov.tgz")}};
  auto wrapper = env.OpaSet("w");
  wrapper["is_opa_wrapper"] = true;
  wrapper["policies"].erase(1);
  env.Script("1.out", "[]");
  env.Script("2.out", R"([{"msg":"x"},2])");
  env.Script("3.out", "boom");
  // The engine fails with text that is not JSON. That makes the policy's entry "errored", with the
  // output and the exit code in it, and the remaining sets still run.
  env.Script("3.exit", "1");
  env.Script("4.out", R"([{"policy_name":"a","query":"q","description":"d",)"
                      R"("enforcement_level":"advisory","output":true,"status":"passed"}])");
  ASSERT_TRUE(env.Run(env.Data({env.OpaSet(), versioned, wrapper, env.PravikSet()})));
  std::vector<nlohmann::json> payloads;
  EXPECT_THAT(env.Statuses(&payloads),
              ElementsAre("running", "running", "running", "running", "running", "finished"));
  ASSERT_EQ(payloads.size(), 6u);
  // Payload 0 belongs to the opening status, so payload i is the outcome of the i-th set, counted
  // from 1.
  auto outcome = [&](size_t i) { return payloads[i]["policy_evaluation_results"][0]; };
  EXPECT_EQ(outcome(1)["outcomes"][0]["status"], "passed");
  // What the query returns decides the status: an empty array passes, and one with entries fails
  // and is kept as the output.
  EXPECT_EQ(outcome(1)["outcomes"][1]["status"], "failed");
  EXPECT_EQ(outcome(1)["outcomes"][1]["output"], nlohmann::json::parse(R"([{"msg":"x"},2])"));
  EXPECT_EQ(outcome(2)["outcomes"][0], nlohmann::json::parse(R"j({"policy_name":"c",
      "query":"data.c.deny","description":"","enforcement_level":"advisory","status":"errored",
      "output":"failed running OPA policy evaluation run for policy: data.c.deny, (output: \"boom\") (exit 1)"})j"));
  // The wrapper's entries are taken over as they are, including an output that is not an array.
  EXPECT_EQ(outcome(3)["outcomes"], nlohmann::json::parse(R"([{"policy_name":"a","query":"q",
      "description":"d","enforcement_level":"advisory","output":true,"status":"passed"}])"));
  EXPECT_EQ(outcome(3)["error"], "");

  const std::string dir = (env.RunsDir() / "pe-1").string();
  // A policy listed in the job is passed as a single file with -d. The set from an archive, in
  // call 3, is passed as a whole directory with -b. Both read the same input.json.
  EXPECT_THAT(Lines(env.Call(1)),
              ElementsAre("role=opa", "cwd=" + dir, "arg=eval", "arg=-f", "arg=pretty",
                          "arg=--fail", "arg=-i", "arg=" + dir + "/input.json", "arg=-d",
                          "arg=" + dir + "/policy/m/a.rego", "arg=data.a.deny"));
  EXPECT_THAT(Lines(env.Call(3)),
              ElementsAre("role=opa", "cwd=" + dir, "arg=eval", "arg=-f", "arg=pretty",
                          "arg=--fail", "arg=-i", "arg=" + dir + "/input.json", "arg=-b",
                          "arg=" + dir + "/policy/ov", "arg=data.c.deny"));
  EXPECT_THAT(Lines(env.Call(4)),
              ElementsAre("role=wrapper", "cwd=" + dir + "/policy/w", "arg=eval", "arg=-input",
                          "arg=" + dir + "/input.json", "arg=-path", "arg=" + dir + "/policy/w"));
  // Keys in byte order, one space per level, numbers exactly as the subject wrote them.
  EXPECT_EQ(env.Call(1, ".input"),
            "{\n \"plan\": {\n  \"a\": 12345678901234567890,\n  \"b\": [\n   1.50,\n   true\n  ],"
            "\n  \"c\": {}\n },\n \"run\": {\n  \"id\": \"run-1\"\n }\n}");
  // The wrapper reads its policies from a file, which is written from the job's list; the entry
  // erased above does not appear in it.
  EXPECT_EQ(env.Call(4, ".vsk"),
            "\npolicy \"a\" {\n\tquery = \"data.a.deny\"\n\tenforcement_level = \"mandatory\"\n}");
  // Pravik runs in the workdir inside the unpacked archive and takes its configuration from there,
  // so its command line names no path.
  EXPECT_THAT(Lines(env.Call(5)), ElementsAre("role=pravik", "cwd=" + dir + "/policy/v/sub",
                                              "arg=apply", "arg=-json", "arg=-trace"));
}

TEST(PolicyEngines, WrapperPolicyFileKeepsHostileTextLiteral) {
  Env env;
  auto wrapper = env.OpaSet("w");
  wrapper["is_opa_wrapper"] = true;
  // Together these hold what could end a quoted string or start a template: quotes, a backslash, a
  // newline, a tab, a control character and both template openings.
  const std::string name = "a\"b\\c", query = "x\ny ${var} %{if} \"q\"\t\x01";
  wrapper["policies"][0]["name"] = name;
  wrapper["policies"][0]["query"] = query;
  wrapper["policies"][0]["enforcement_level"] = "advisory";
  wrapper["policies"].erase(1);
  ASSERT_TRUE(env.Run(env.Data({wrapper})));
  testutil::st::TempDir parsed;
  // The evaluation's directory is gone by now, so the recorded copy goes into a new one, under the
  // file name that LoadConfig reads from a directory.
  testutil::st::WriteFile(parsed / "policies.vsk", env.Call(1, ".vsk"));
  auto cfg = config::opa::LoadConfig(parsed.path());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_EQ(cfg->Policies.size(), 1u);
  EXPECT_EQ(cfg->Policies[0]->Name, name);
  EXPECT_EQ(cfg->Policies[0]->Query, query);
}

// The engine could take such a query for an option. Only that policy's entry is errored and no
// process is started for it, so policy "b" becomes call 1 and there is no call 2.
TEST(PolicyEngines, QueriesStartingWithADashNeverReachTheEngine) {
  Env env;
  auto set = env.OpaSet();
  set["policies"][0]["query"] = "--help";
  ASSERT_TRUE(env.Run(env.Data({set})));
  std::vector<nlohmann::json> payloads;
  EXPECT_THAT(env.Statuses(&payloads), ElementsAre("running", "running", "finished"));
  const auto entry = payloads[1]["policy_evaluation_results"][0]["outcomes"][0];
  EXPECT_EQ(entry["status"], "errored");
  EXPECT_EQ(entry["output"], R"(query "--help" must not start with "-")");
  EXPECT_THAT(Lines(env.Call(1)), ::testing::Contains("arg=data.b.deny"));
  EXPECT_FALSE(fs::exists(env.engineDir / "call-2"));
}

TEST(PolicyEngines, CancelReachesTheEngineAndStartsNoOther) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force);
    Env env;
    // Far longer than the test should take, so it ends early only if the cancel reaches the
    // running process.
    env.Script("1.sleep", "30");
    auto job = std::async(std::launch::async, [&] {
      return env.Run(env.Data({env.OpaSet(), env.OpaSet("m2")}));
    });
    // The cancel must come after the engine has started; one that comes before is covered by the
    // test that holds the subject.
    ASSERT_TRUE(WaitForCall(env, 1));
    ASSERT_TRUE(CancelJob(env, force));
    ASSERT_TRUE(job.get());
    std::vector<nlohmann::json> payloads;
    auto statuses = env.Statuses(&payloads);
    if (force) {
      // The interrupted set still reports its outcome, hence the second "running". Only the
      // closing "canceled" is missing after a force cancel.
      EXPECT_THAT(statuses, ElementsAre("running", "running"));
    } else {
      EXPECT_THAT(statuses, ElementsAre("running", "running", "canceled"));
    }
    const auto entries = payloads.at(1)["policy_evaluation_results"][0]["outcomes"];
    // The set has two policies, but the second is not started after the cancel and gets no entry.
    // An engine stopped this way is recorded with exit -1.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_THAT(entries[0]["output"].get<std::string>(), HasSubstr("(exit -1)"));
    EXPECT_FALSE(fs::exists(env.engineDir / "call-2"));
  }
}

TEST(PolicyEngines, HardLimitKillsTheEngineAndRecordsTheTimeout) {
  Env env;
  env.Script("1.sleep", "30");
  // Built directly and not through the component, so that the limit can be cut to 3 seconds
  // against an engine that sleeps for 30.
  auto op = MakeOperation(env, env.Data({env.OpaSet()}));
  op->hardTimeout = 3s;
  // A timeout is not an error of the operation: execute succeeds, and the set's outcome carries
  // the message.
  ASSERT_TRUE(op->execute());
  std::vector<std::string> statuses;
  std::optional<nlohmann::json> outcome;
  while (auto s = op->statusCh.TryReceive()) {
    statuses.push_back((*s)->Status);
    outcome = (*s)->Data.JSON()["policy_evaluation_results"][0];
  }
  // The opening and closing statuses are sent by the component, so an operation on its own sends
  // one status per set.
  EXPECT_THAT(statuses, ElementsAre("running"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ((*outcome)["error"],
            "ERROR: This policy evaluation run has timed out and will now terminate!\n\tA 3s "
            "maximum run time for this operation is enforced. Please review the logs above to "
            "determine why the run has exceeded its timeout");
  EXPECT_THAT((*outcome)["outcomes"][0]["output"].get<std::string>(), HasSubstr("(exit -1)"));
  // The second policy's engine starts with no kill left over from the first.
  EXPECT_EQ((*outcome)["outcomes"][1]["status"], "passed");
}

// A Pravik set without an archive gets a configuration file written from the job's values. The
// test reads the recorded file back with the parser and compares values, so the exact quoting does
// not matter.
TEST(PolicyEngines, PravikConfigurationFileParsesBackToTheJobsValues) {
  Env env;
  auto set =
      testutil::Set("pv", "pravik", env.URL("/engines/pravik_1.0.0.zip"), env.pravikSum, "1.0.0");
  set["policies"] = {
      {{"name", "a"},
       {"url", env.URL("/policies/a.rego")},
       {"save_as", "a.pravik"},
       {"enforcement_level", "hard-mandatory"}},
      {{"name", "b\"${x}\\"}, {"url", env.URL("/policies/b.rego")}, {"save_as", "b.pravik"}}};
  // "z" is given before "a", but the file lists the parameters in key order. The u suffix is
  // needed because the number exceeds the largest signed 64-bit value, 9223372036854775807.
  set["params"] = {{"z", 1}, {"a", {{"k", "v\\\"${y}\n%{z}"}, {"n", 12345678901234567890u}}}};
  auto data = env.Data({set});
  // "foo" becomes a static import of its file. "schemas" gets no such import and shows up as
  // schemas_path instead, which is checked on the text at the end.
  data["subjects"][1]["name"] = "foo";
  data["subjects"].push_back({{"name", "schemas"}, {"data", {{"s", 1}}}});
  ASSERT_TRUE(env.Run(data));
  EXPECT_THAT(env.Statuses(), ElementsAre("running", "running", "finished"));

  auto parser = vsk::vskparse::NewParser();
  auto [file, diags] = parser.ParseVSK(env.Call(1, ".vsk"), "agent.vsk");
  ASSERT_FALSE(diags.HasErrors()) << diags.Error();
  std::vector<std::string> headers;
  std::map<std::string, std::string> values;  // "<block labels>.<attribute>" to its text
  std::map<std::string, std::string> params;
  const vsk::BodySchema schema{.Attributes = {},
                               .Blocks = {{.Type = "policy", .LabelNames = {"n"}},
                                          {.Type = "import", .LabelNames = {"k", "n"}},
                                          {.Type = "pravik", .LabelNames = {}},
                                          {.Type = "param", .LabelNames = {"n"}}}};
  const auto content = std::get<0>(file->Body->PartialContent(schema));
  for (const auto& b : content.Blocks) {
    std::string header = b->Type;
    for (const auto& l : b->Labels) header += " " + l;
    headers.push_back(header);
    auto [battrs, bdiags] = b->Body->JustAttributes();
    for (const auto& [name, attr] : battrs) {
      if (b->Type == "param") {
        std::map<std::string, std::string> m;
        std::string v;
        // An object such as "a" decodes as a map and is stored as "a.k" and "a.n". For a plain
        // value such as "z" that fails, and it is decoded as a string. Numbers come back as their
        // text either way.
        if (vsk::vskrecord::DecodeExpression(attr->Expr, nullptr, &m).HasErrors()) {
          EXPECT_FALSE(vsk::vskrecord::DecodeExpression(attr->Expr, nullptr, &v).HasErrors());
          params[b->Labels[0]] = v;
        } else {
          for (const auto& [k, x] : m) params[b->Labels[0] + "." + k] = x;
        }
      } else if (name != "config" && name != "features") {
        std::string v;
        EXPECT_FALSE(vsk::vskrecord::DecodeExpression(attr->Expr, nullptr, &v).HasErrors());
        values[header + "." + name] = v;
      }
    }
  }
  EXPECT_THAT(headers, ElementsAre("policy a", "policy b\"${x}\\", "import plugin zvplan/v2",
                                   "import plugin zvstate/v2", "import plugin zvstate",
                                   "import plugin zvstate/v1", "import plugin zvconfig",
                                   "import plugin zvconfig/v1", "import plugin zvconfig/v2",
                                   "import plugin zvplan", "import plugin zvplan/v1",
                                   "import static foo", "pravik", "param a", "param z"));
  EXPECT_EQ(values["policy a.enforcement_level"], "hard-mandatory");
  EXPECT_EQ(values["policy b\"${x}\\.enforcement_level"], "");
  EXPECT_EQ(values["policy b\"${x}\\.source"], "./b\"${x}\\.pravik");
  EXPECT_THAT(values["import static foo.source"], ::testing::EndsWith("/subjects/foo.json"));
  EXPECT_EQ(values["import static foo.format"], "json");
  EXPECT_EQ(params["a.k"], "v\\\"${y}\n%{z}");
  EXPECT_EQ(params["a.n"], "12345678901234567890");
  EXPECT_EQ(params["z"], "1");
  const std::string text = env.Call(1, ".vsk");
  EXPECT_THAT(text, HasSubstr("schemas_path"));
  EXPECT_THAT(text, HasSubstr("zorvane   = true"));
}

TEST(PolicyEngines, PravikOutputsBecomeTheSetsOutcome) {
  struct Case {
    std::string name, out;
    int exit;
    std::string want;  // the set's outcome, as JSON
  };
  // Output that parses counts even at exit 1. In the first case "soft-mandatory" is reported as
  // "mandatory", a trace is wrapped in an array, and an error makes "b" errored although its
  // result is true. Output that does not parse gives a single errored entry, whose text depends on
  // whether the output was empty and on the exit code.
  const std::vector<Case> cases{
      {"parsed at exit 1",
       R"({"error":"","result":false,"warnings":["w"],"policies":[
          {"policy":{"name":"a","enforcement_level":"soft-mandatory"},"result":false,"trace":{"t":1}},
          {"policy":{"name":"b","enforcement_level":"advisory"},"result":true,"error":"bad"}]})",
       1,
       R"({"result":false,"warnings":["w"],"error":"","outcomes":[
          {"policy_name":"a","query":"","description":"","enforcement_level":"mandatory",
           "output":[{"t":1}],"status":"failed"},
          {"policy_name":"b","query":"","description":"","enforcement_level":"advisory",
           "output":[],"status":"errored"}]})"},
      {"empty output", "", 1,
       R"j({"result":null,"warnings":null,"error":"","outcomes":[
          {"policy_name":"","query":"","description":"","enforcement_level":"","status":"errored",
           "output":"unexpected output from pravik policy evaluation. Result should always be an array. (output: \"\")"}]})j"},
      {"not JSON at exit 3", "oops", 3,
       R"j({"result":null,"warnings":null,"error":"","outcomes":[
          {"policy_name":"","query":"","description":"","enforcement_level":"","status":"errored",
           "output":"(output: \"oops\") (exit 3)"}]})j"},
      {"not JSON at exit 0", "oops", 0,
       R"j({"result":null,"warnings":null,"error":"","outcomes":[
          {"policy_name":"","query":"","description":"","enforcement_level":"","status":"errored",
           "output":"failed to parse pravik results"}]})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.Script("pravik.out", c.out);
    env.Script("pravik.exit", std::to_string(c.exit));
    ASSERT_TRUE(env.Run(env.Data({env.PravikSet()})));
    std::vector<nlohmann::json> payloads;
    EXPECT_THAT(env.Statuses(&payloads), ElementsAre("running", "running", "finished"));
    auto got = payloads.at(1)["policy_evaluation_results"][0];
    // These name the set and its engine version and do not depend on the case, so the expected
    // JSON leaves them out.
    for (const char* k : {"policy_set_outcome_id", "policy_set_name", "policy_tool_version"}) {
      got.erase(k);
    }
    EXPECT_EQ(got, nlohmann::json::parse(c.want));
  }

  // A trace's numbers reach the status as the engine wrote them: beyond 64-bit integers, beyond
  // the digits and the range of a double.
  {
    Env env;
    // Each number lies beyond what a common type can hold: 9007199254740993 is 2^53 + 1, which a
    // double rounds, and 1e400 is past a double's range. The members are in key order without
    // spaces, so the text can be compared as it stands.
    const std::string trace = R"({"f":0.10000000000000000555,"h":1e400,"i":9007199254740993,)"
                              R"("n":123456789012345678901234567890,"u":18446744073709551615})";
    env.Script("pravik.out",
               R"({"result":true,"policies":[{"policy":{"name":"a"},"result":true,"trace":)" +
                   trace + "}]}");
    env.Script("pravik.exit", "0");
    ASSERT_TRUE(env.Run(env.Data({env.PravikSet()})));
    std::vector<nlohmann::json> payloads;
    EXPECT_THAT(env.Statuses(&payloads), ElementsAre("running", "running", "finished"));
    const auto& outcome = payloads.at(1)["policy_evaluation_results"][0]["outcomes"][0];
    EXPECT_EQ(outcome["status"], "passed");
    auto output = json::Marshal(outcome["output"]);
    ASSERT_TRUE(output.has_value()) << output.error().Message();
    // Compared as text, because comparing parsed numbers could hide digits lost on both sides.
    EXPECT_EQ(*output, "[" + trace + "]");
  }

  // A versioned set without its own pravik.vsk ends the job before any engine runs.
  Env env;
  // Replaces the default archive with one that lacks the configuration file in "sub".
  env.store->Put("/sets/v.tgz", testutil::MakeTarGz({{"sub/a.pravik", "rule {}\n"}}));
  ASSERT_TRUE(env.Run(env.Data({env.PravikSet(), env.OpaSet()})));
  EXPECT_THAT(env.Statuses(), ElementsAre("running",
                                          "errored: operation failed: must contain a configuration "
                                          "file named \"pravik.vsk\""));
  // The OPA set is complete, but it does not run either, because the missing file ends the whole
  // job first.
  EXPECT_FALSE(fs::exists(env.engineDir / "call-1"));
}

}  // namespace
}  // namespace zvk::policy
