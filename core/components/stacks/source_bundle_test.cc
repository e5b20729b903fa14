/*
 * Exercises the source bundle code from its JSON decoders up to the job and its component, against
 * local fakes instead of real services. The build test uses a fetcher that copies a directory,
 * while the archive download tests use servers that stay silent, answer 503, drip bytes or cut the
 * connection, with short time rules so that they end quickly. The job test runs a real fetch over
 * TLS from the server in Peers, whose certificate is trusted through an environment variable.
 * Tables of cases hold the expected error text, and in the decoder tables an empty text means that
 * decoding must succeed.
 */
#include "core/components/stacks/source_bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/components/stacks/source_bundle_job.h"
#include "core/components/stacks/stacksources/finders.h"
#include "internal/telemetry/memory_scope.h"
#include "lib/slug/slug_test_util.h"
#include "test/fakes/hostile_peer.h"
#include "test/fakes/http_server.h"
#include "test/fakes/scoped_env.h"
#include "test/fakes/test_cert.h"

namespace zvk::stacks {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Read(const std::string& path) { return slug::slugtest::ReadFile(path); }

// Keeps the type of every event sent.
class typeRecordingSender final : public Sender {
 public:
  Result<void> SendEvent(const Event& e) override {
    auto line = e.asJSONLine();
    // The type is read back from the serialised line, so the tests see what a reader of the stream
    // would. An event that cannot be serialised leaves no entry and shows up as a missing type in
    // the comparison.
    if (line) types.push_back(nlohmann::json::parse(*line)["type"].get<std::string>());
    return {};
  }
  std::vector<std::string> types;
};

TEST(SourceBundleJobData, DecodesSourcesLeasesAndConfigSourceInfo) {
  struct Case {
    std::string json, error;
  };
  // The first case has a number under "versions" and still decodes, since its git source takes no
  // version constraints. The registry source in the fourth case does have its constraints parsed,
  // and "bad" is refused.
  for (const Case& c : std::vector<Case>{
           {R"({"source":"git::https://h/r.git","versions":3})", ""},
           {R"({"source":"h.example/ns/name/cloud","versions":"~> 1.2"})", ""},
           {R"({"source":"./local"})", "unsupported source type"},
           {R"({"source":"h.example/ns/name/cloud","versions":"bad"})",
            "invalid version constraints: "},
           {R"("x")", "must be an object"},
       }) {
    SCOPED_TRACE(c.json);
    const auto j = nlohmann::json::parse(c.json);
    auto got = decodeFullyQualifiedSource(&j);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    }
  }

  // The cases differ from a valid lease in one point each: "h/r" has no scheme and so is not
  // absolute, "tomorrow" is not a timestamp, and ssh_user comes without its key.
  for (
      const Case& c : std::vector<Case>{
          {R"([{"packages":[],"expires":"2030-01-01T00:00:00Z"}])", ""},
          {R"([{"packages":[{"source_type":"git","url":"h/r"}],"expires":"2030-01-01T00:00:00Z"}])",
           "invalid URL for package: must be absolute"},
          {R"([{"packages":[],"expires":"tomorrow"}])", "invalid expiration time for lease: "},
          {R"([{"packages":[],"expires":"2030-01-01T00:00:00Z","ssh_user":"git"}])",
           "lease ssh_private_key must be present if ssh_user is present"},
          {R"([3])", "items must all be JSON objects"},
      }) {
    SCOPED_TRACE(c.json);
    auto got = decodeSourceCredentialsPreauthLeases(nlohmann::json::parse(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(got->empty());  // no credential key: dropped
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    }
  }

  // A value of the wrong type gets the same message that speaks of a required member.
  const auto numeric = nlohmann::json::parse(R"({"source_bundle_url":3})");
  EXPECT_EQ(decodeConfigSourceInfo(&numeric).error().Message(),
            "source_bundle_url is required and must be a JSON string");
  // The two sources differ in form: one names a whole repository, the other a directory in it
  // after the double slash. Both have to decode.
  const auto good = nlohmann::json::parse(
      R"({"source_bundle_url":"","raw_config_url":"https://h/raw",
          "stack_config":{"source":"git::https://h/r.git"},
          "deploy_config":{"source":"git::https://h/r.git//deploy"}})");
  auto info = decodeConfigSourceInfo(&good);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->rawConfigBlobURL.String(), "https://h/raw");
}

// An archive package served behind a bearer check, and a store that records uploads.
struct Peers {
  // The order of the members matters. The certificate is written into dir and its path is then put
  // into the environment. The server comes last so that it is destroyed first, while the mutex,
  // archive and uploads that its handler uses still exist.
  fakes::TempDir dir;
  fakes::TestCert cert = *fakes::MakeTestCert(dir.path());
  fakes::ScopedEnv roots{"SSL_CERT_FILE", cert.CertFile};
  std::string archive;
  std::mutex mu;
  std::map<std::string, std::string> uploads;
  fakes::HttpServer server{[this](const httplib::Request& req, httplib::Response& res) {
                             // The handler runs on the server's threads, so the state it shares is
                             // locked for the whole request.
                             std::lock_guard lock(mu);
                             // Uploads are taken before the bearer check, so a PUT needs no token;
                             // only downloads do.
                             if (req.method == "PUT") {
                               uploads[req.path] = req.body;
                               return;
                             }
                             if (req.get_header_value("Authorization") != "Bearer pkg-token") {
                               res.status = 401;
                               return;
                             }
                             res.set_content(archive, "application/gzip");
                           },
                           cert.CertFile, cert.KeyFile};

  // Packs the files as a gzipped tar with paths relative to its root, so "stack/..." is a
  // top-level directory of the package. Call it before the first request, because archive is set
  // without the lock. The ASSERT only leaves this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  void Serve(const std::map<std::string, std::string>& files) {
    fakes::TempDir src;
    for (const auto& [name, content] : files) src.Write(name, content);
    const std::string tgz = dir.path() + "/pkg.tgz";
    ASSERT_EQ(std::system(("tar -czf " + tgz + " -C " + src.path() + " .").c_str()), 0);
    archive = Read(tgz);
  }

  // The arguments are appended to the package URL: "//stack" gives ".../pkg.tgz//stack", the
  // directory stack inside the package. Both sources thus name the same package, and the single
  // preauth lease, whose URL has no such suffix, covers them both. Its oauth_token must match the
  // bearer token that the server checks.
  nlohmann::json Job(const std::string& stack, const std::string& deploy) {
    return {{"source_bundle_id", "sb-1"},
            {"timeout", 5},
            {"config",
             {{"sources",
               {{"stack_config", {{"source", server.URL("/pkg.tgz") + stack}}},
                {"deploy_config", {{"source", server.URL("/pkg.tgz") + deploy}}}}},
              {"source_credentials",
               {{"preauth",
                 {{{"packages", {{{"source_type", "https"}, {"url", server.URL("/pkg.tgz")}}}},
                   {"oauth_token", "pkg-token"},
                   {"expires", "2099-01-01T00:00:00Z"}}}},
                {"api_token", "lease-token"}}}}},
            {"outputs", {{"source_bundle_url", server.URL("/bundle?sig=secret")}}}};
  }
};

// Copies a fixed tree for every package, as a stand-in for the network fetch.
class treeFetcher final : public sourcebundle::PackageFetcher {
 public:
  explicit treeFetcher(std::string src) : src_(std::move(src)) {}
  Result<sourcebundle::FetchSourcePackageResponse> FetchSourcePackage(
      const Context&, std::string_view, url::URL, const std::string& targetDir) override {
    fs::copy(src_, targetDir, fs::copy_options::recursive);
    // The fixed commit of forty 'a' characters is what the test later expects under "git_commit"
    // in the bundle's metadata.
    return sourcebundle::FetchSourcePackageResponse{
        sourcebundle::PackageMetaWithGitMetadata(std::string(40, 'a'), "msg\n")};
  }

 private:
  std::string src_;
};

// Builds a bundle with a tracer attached, checks the events, the log and the metadata, and then
// archives the closed bundle under three limits.
TEST(SourceBundle, TracesTheBuildAndWritesArchivesWithinTheLimit) {
  fakes::TempDir src, work;
  // From stack/, "../comp" leads to comp/ in the same package, so the component is found without a
  // second download. That is why exactly one begin and one complete event are expected.
  src.Write("stack/main.zvcomponent.vsk", "component \"a\" {\n  source = \"../comp\"\n}\n");
  src.Write("comp/main.zv", "# module\n");
  fs::create_directories(work.path() + "/b");
  auto builder = sourcebundle::NewBuilder(work.path() + "/b",
                                          std::make_shared<treeFetcher>(src.path()), nullptr);
  ASSERT_TRUE(builder);
  typeRecordingSender sender;
  telemetry::MemoryScope scope(false, "trace");
  const sourcebundle::BuildTracer tracer = sourceBundleBuildTracer(sender);
  // The tracer's context is laid over one that holds the telemetry, so a download is seen both by
  // the sender, as events, and in the trace log.
  const Context ctx = tracer.OnContext(telemetry::WithContext(Background(), scope.tel));
  const auto stack = nlohmann::json::parse(R"({"source":"git::https://h.example/r.git//stack"})");
  // Both top-level sources have the same address, so adding the stack source alone is enough for
  // the metadata, which then lists one package.
  topLevelSources top{*decodeFullyQualifiedSource(&stack), *decodeFullyQualifiedSource(&stack)};
  // std::get throws unless the address is a remote one, which the git URL above ensures.
  auto diags = (*builder)->AddRemoteSource(
      ctx, std::get<sourceaddrs::RemoteSource>(top.stackConfig.sourceAddr),
      std::make_shared<stacksources::StackConfigDependencyFinder>());
  for (const auto& d : diags)
    ADD_FAILURE() << d->Description().Summary << ": " << d->Description().Detail;
  // Closing the builder yields the bundle that the metadata and archive steps below read, so it
  // has to come after the source is added.
  auto bundle = (*builder)->Close();
  ASSERT_TRUE(bundle) << bundle.error().Message();
  EXPECT_THAT(sender.types,
              ElementsAre("sourcebundle_download_begin", "sourcebundle_download_complete"));
  EXPECT_THAT(scope.out->Text(), HasSubstr("successfully downloaded source package"));

  auto meta = buildSourceBundleMeta(*bundle, top);
  ASSERT_TRUE(meta) << meta.error().Message();
  ASSERT_EQ(meta->packages.size(), 1u);
  EXPECT_EQ(meta->packages[0].meta.at("git_commit"), std::string(40, 'a'));
  EXPECT_EQ(sourceaddrs::String(meta->stackConfigAddr), "git::https://h.example/r.git//stack");
  EXPECT_TRUE(findSourceLocalPath(*bundle, top.stackConfig));

  // The archive fits a limit of exactly its size and not one byte less.
  const std::string out = work.path() + "/a.tgz";
  // A roomy limit of 1 MiB is used first to learn the real size. The next two calls then test the
  // edge: size must pass and size - 1 must fail.
  ASSERT_TRUE(createSourceBundleArchive(Background(), scope.tel, *bundle, out, 1 << 20));
  const auto size = static_cast<int64_t>(fs::file_size(out));
  EXPECT_TRUE(createSourceBundleArchive(Background(), scope.tel, *bundle, out, size));
  // The same bundle must give the same size again, or the comparison at the edge would mean
  // nothing.
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(out)), size);
  auto over = createSourceBundleArchive(Background(), scope.tel, *bundle, out, size - 1);
  ASSERT_FALSE(over);
  // executeSourceBundleJob looks for this very error to turn an oversized archive into a
  // diagnostic.
  EXPECT_TRUE(over.error().Is(errSourceBundleOversize));
}

// The archive's request follows the progress rule: attempts and waits without progress share
// its deadline, so a server that never answers, or answers 503 for ever, ends it soon after; an
// answered body is read whole.
TEST(SourceBundle, ArchiveRequestHasOneDeadline) {
  fakes::HostilePeer silent({.Default = fakes::Hostility::kNeverAnswer});
  std::mutex mu;
  // Counted on the server's threads and read by the test, hence the mutex on both sides.
  int busy_attempts = 0;
  fakes::HttpServer server([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/busy") {
      std::lock_guard lock(mu);
      ++busy_attempts;
      res.status = 503;
      return;
    }
    res.set_content("archive bytes", "application/octet-stream");
  });
  telemetry::MemoryScope scope(false, "trace");
  for (const std::string& u : {silent.URL("/bundle.tgz"), server.URL("/busy")}) {
    SCOPED_TRACE(u);
    const auto start = std::chrono::steady_clock::now();
    // Only the deadline is set; the other parts of the rule keep their defaults.
    auto body = requestSourceBundleArchive(Background(), scope.tel, *url::Parse(u),
                                           {.Deadline = std::chrono::seconds(2)});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(body);
    EXPECT_THAT(body.error().Message(), HasSubstr("request failed: no progress for 2s: "));
    // The client alone makes up to 16 attempts of 30 s each, with waits up to 30 s between.
    EXPECT_LT(took, std::chrono::seconds(25));
  }
  {
    std::lock_guard lock(mu);
    // The waits between attempts use up the same 2 s, so a server that answers 503 at once still
    // sees few requests.
    EXPECT_LE(busy_attempts, 3);
  }
  auto body = requestSourceBundleArchive(Background(), scope.tel, *url::Parse(server.URL("/ok")),
                                         {.Deadline = std::chrono::seconds(2)});
  ASSERT_TRUE(body) << body.error().Message();
  // The body is 13 bytes long, so the 64-byte buffer has room to spare. The loop takes what each
  // read gives, a read of 0 bytes marks the end, and resize then cuts the buffer to what arrived.
  std::string got(64, '\0');
  size_t n = 0;
  for (;;) {
    auto r = (*body)->Read(std::span<char>(got.data() + n, got.size() - n));
    ASSERT_TRUE(r) << r.error().Message();
    if (*r == 0) break;
    n += *r;
  }
  got.resize(n);
  EXPECT_EQ(got, "archive bytes");
  EXPECT_TRUE((*body)->Close());
}

// The archive's body is read under the floor rate: one that keeps coming above it is read whole
// however long it takes, one that trickles below it fails, naming the stall.
TEST(SourceBundle, ArchiveBodyFollowsTheFloorRate) {
  using namespace std::chrono_literals;
  // At 200 bytes every 50 ms, 6000 bytes take 30 steps or about 1.5 s. That is longer than the 1 s
  // deadline, so a whole read shows that the deadline limits time without progress and not the
  // total.
  const std::string archive(6000, 'a');
  // The floor is 100 bytes in a window of 500 ms of waiting; 1 s without progress. 200 bytes
  // every 50 ms carry two windows' worth a step, for about 1.5 s in all.
  const retryhttp::ProgressRule rule{
      .Head = 500ms, .FloorBytesPerSecond = 200, .Window = 500ms, .Deadline = 1s};
  fakes::HostilePeer fast({.Default = fakes::Hostility::kDrip,
                           .AnswerBody = archive,
                           .DripBytes = 200,
                           .DripEvery = 50ms});
  // One byte every 300 ms gives at most two bytes in a 500 ms window, far below the floor of 100.
  // The gaps are shorter than the 1 s deadline, so it is the floor that has to catch this peer.
  fakes::HostilePeer slow({.Default = fakes::Hostility::kDrip,
                           .AnswerBody = archive,
                           .DripBytes = 1,
                           .DripEvery = 300ms});
  telemetry::MemoryScope scope(false, "trace");
  // Returns the error of the request or of the body, whichever fails, so a stall in the middle of
  // the body reaches the checks below.
  auto read = [&](const std::string& u) -> Result<std::string> {
    auto body = requestSourceBundleArchive(Background(), scope.tel, *url::Parse(u), rule);
    if (!body) return Fail(body.error());
    auto all = retryhttp::ReadAll(**body);
    (void)(*body)->Close();
    return all;
  };
  auto got = read(fast.URL("/bundle.tgz"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, archive);
  auto stalled = read(slow.URL("/bundle.tgz"));
  ASSERT_FALSE(stalled);
  // The number of bytes received depends on timing and is left open. The floor is not: 200 bytes
  // per second over 500 ms is 100 bytes.
  EXPECT_THAT(stalled.error().Message(),
              ::testing::MatchesRegex(
                  ".*response body stalled after [0-9]+ bytes: fewer than 100 bytes in 500ms"));
}

// An archive whose connection is reset every 1 MB is read whole, resumed with Range where the
// server allows it and read again from the start where it does not.
TEST(SourceBundle, CutArchiveResumes) {
  // The size is 3.5 MiB, so cuts at every 1 MB leave three full pieces and a shorter one, which
  // makes the four requests expected below.
  std::string archive(3584 * 1024, '\0');
  // The bytes run 0, 7, 14 and so on, and the pattern repeats only after 251 bytes. A piece joined
  // at a wrong offset therefore differs, unless it is off by a multiple of 251.
  for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>(i * 7 % 251);
  retryhttp::ProgressRule rule;
  // Each cut leads to a wait before the next request, so a short one keeps the test quick.
  rule.RetryWait = std::chrono::milliseconds(10);
  telemetry::MemoryScope scope(false, "trace");
  for (const bool honour : {true, false}) {
    SCOPED_TRACE(honour ? "range" : "range ignored");
    fakes::HostilePeer peer(
        {.Default = fakes::Hostility::kCut, .AnswerBody = archive, .HonourRange = honour});
    auto body =
        requestSourceBundleArchive(Background(), scope.tel, *url::Parse(peer.URL("/b.tgz")), rule);
    ASSERT_TRUE(body) << body.error().Message();
    auto all = retryhttp::ReadAll(**body);
    (void)(*body)->Close();
    ASSERT_TRUE(all) << all.error().Message();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both archives on a failure.
    EXPECT_TRUE(*all == archive);
    const auto seen = peer.Requests();
    ASSERT_EQ(seen.size(), 4u);
    // The second request has to name the version it began with, so that a changed archive is sent
    // whole instead of being joined to old bytes. This holds in both modes, as the client cannot
    // know beforehand that Range will be ignored.
    EXPECT_EQ(seen[1].Header("If-Range"), "\"v1\"");
  }
}

// Runs decoding and execution together for jobs that decode well but cannot be built. Neither case
// gets as far as the upload.
TEST(SourceBundleJob, ReportsConfigurationProblemsAsDiagnostics) {
  Peers p;
  // From stack/, the first ".." reaches the root of the package and the second leaves it, so
  // "../../climb" cannot be resolved inside the package.
  ASSERT_NO_FATAL_FAILURE(p.Serve({
      {"stack/main.zvcomponent.vsk", "component \"a\" {\n  source = \"../../climb\"\n}\n"},
  }));
  fakes::TempDir work;
  config::Config cfg;
  cfg.Address = p.server.URL("");
  struct Case {
    nlohmann::json data;
    std::string error;
    std::vector<std::string> summaries;
  };
  // The job without deploy_config must still decode, as the ASSERT after decodeSourceBundleJob
  // demands; its error comes only from the execution.
  nlohmann::json no_deploy = p.Job("//stack", "//deploy");
  no_deploy["config"]["sources"].erase("deploy_config");
  for (const Case& c : std::vector<Case>{
           {no_deploy, "failed to read configured sources: missing required deploy_config", {}},
           // The package arrives (its server trusted through SSL_CERT_FILE, its token handed
           // in the job) and its component climbs out of it: a finder's diagnostic.
           {p.Job("//stack", "//stack"),
            "see diagnostics for error information",
            {"Invalid source address"}},
       }) {
    // Each case gets a working directory of its own, removed at the end of the loop, so nothing
    // from one build reaches the next.
    auto dir = newTempWorkingDir(work.path(), "job");
    structs::Job raw{.Version = 1,
                     .Type = "source_bundle",
                     .Features = {},
                     .Data = *structs::JSONMap::FromJSON(c.data)};
    auto job = decodeSourceBundleJob(raw, *dir, cfg);
    ASSERT_TRUE(job) << job.error().Message();
    typeRecordingSender sender;
    auto [result, err] = executeSourceBundleJob(Background(), {}, **job, sender);
    ASSERT_TRUE(err);
    // With diagnostics, the error has only a general text and the cause is in the result, so both
    // are compared. The first case must leave the diagnostics empty.
    EXPECT_EQ(err->Message(), c.error);
    std::vector<std::string> summaries;
    for (const auto& d : result->diags) summaries.push_back(d->Description().Summary);
    EXPECT_EQ(summaries, c.summaries);
    (void)dir->CloseAndRemove();
  }
}

}  // namespace
}  // namespace zvk::stacks

namespace zvk::stacks {
namespace {

TEST(SourceBundleComponent, DecodesSignals) {
  fakes::TempDir dir;
  config::Config cfg;
  cfg.DataDir = dir.path();
  auto comp = newSourceBundleComponent(cfg);
  ASSERT_TRUE(comp);
  EXPECT_TRUE(fs::is_directory(dir.path() + "/component/source_bundle"));
  struct Case {
    std::string type, data, error;
  };
  // Each case gets one check further than the one before: job type, ID, presence of a signal type,
  // a supported signal type. The last is well formed and reaches the empty job slot, so its error
  // lacks the "invalid signal: " prefix.
  for (const Case& c : std::vector<Case>{
           {"plan", R"({"source_bundle_id":"sb"})", "invalid signal: incorrect job type \"plan\""},
           {"source_bundle", R"({"source_bundle_id":""})",
            "invalid signal: source_bundle_id must not be empty"},
           {"source_bundle", R"({"source_bundle_id":"sb"})",
            "invalid signal: missing \"type\" property"},
           {"source_bundle", R"({"source_bundle_id":"sb","type":"pause"})",
            "invalid signal: unsupported signal type \"pause\""},
           {"source_bundle", R"({"source_bundle_id":"sb","type":"force-cancel"})",
            "there is no active job"},
       }) {
    SCOPED_TRACE(c.data);
    auto r = (*comp)->Signal(
        structs::JobSignal{.JobType = c.type, .Data = *structs::JSONMap::Parse(c.data)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace zvk::stacks
