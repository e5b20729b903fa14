/*
 * Drives the task component through its public interface and one of its steps directly. Harness
 * builds a component over a data directory of its own, runs jobs synchronously and collects the
 * statuses they left in the channel. The component cases stop before any step runs, so they need
 * no server; the archive case calls the configuration step against a fake blob store and counts
 * the requests it receives.
 */
#include "core/components/task/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/components/task/steps.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/file_size_limit.h"
#include "test/fakes/scoped_env.h"

namespace zvk::task {
namespace {

namespace fs = std::filesystem;

// Run returns only when the job is over, so statuses wait in the channel until Statuses drains it;
// the cases here leave at most two per job. The directory name holds the process id, which keeps
// test processes that run in parallel apart.
struct Harness {
  fs::path dir = fs::temp_directory_path() / ("task_test_" + std::to_string(::getpid()));
  std::shared_ptr<components::Component> c;
  components::JobStatusChan ch{8};

  Harness() {
    // Clears what a crashed process with the same id may have left.
    fs::remove_all(dir);
    config::Config cfg;
    cfg.DataDir = dir.string();
    auto made = New(cfg, {});
    EXPECT_TRUE(made) << made.error().Message();
    c = *made;
  }
  ~Harness() { fs::remove_all(dir); }

  // With flag off the feature set stays empty, which makes the component refuse the integration.
  Result<void> Run(const nlohmann::json& data, bool flag = true) {
    structs::Job job{.Version = 1, .Type = "task", .Features = {}, .Data = {}};
    job.Data = *structs::JSONMap::Parse(data.dump());
    if (flag) {
      job.Features.SetRaw("duvarederedi-native-run-task-agent", "true");
    }
    return c->Execute(job, ch, {});
  }
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    // Draining empties the channel, so a second call shows only what was reported since the first.
    while (auto s = ch.TryReceive()) {
      out.push_back((*s)->Status + ((*s)->Error.empty() ? "" : ": " + (*s)->Error));
    }
    return out;
  }
};

// A record that passes evaluation with the default arguments. The URLs are never fetched in these
// tests, as each job that uses them is refused earlier.
nlohmann::json Data(std::string op = "native", std::string integration = "duvarederedi") {
  return {{"task_result_id", "tr-1"},
          {"current_operation", op},
          {"integration", integration},
          {"configuration_version_url", "http://127.0.0.1:1/cv"},
          {"json_plan_url", "http://127.0.0.1:1/plan"}};
}

TEST(TaskComponent, RefusesRecordsThatDoNotDecode) {
  Harness h;
  auto extra = Data();
  extra["unknown"] = 1;
  auto text_bool = Data();
  // A string where a boolean is expected must not be converted silently.
  text_bool["is_speculative"] = "true";
  for (const auto& d : {extra, text_bool}) {
    auto r = h.Run(d);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith("failed decoding run: "));
    // Decoding comes before the "running" report, so a refused record leaves the channel empty.
    EXPECT_TRUE(h.Statuses().empty());
  }
}

// Separates the two ways to fail: a record that does not pass evaluation is reported and also
// returned as an error, while an unsupported operation or integration is only reported, and
// Execute succeeds.
TEST(TaskComponent, EvaluationAndUnsupportedJobs) {
  struct Case {
    nlohmann::json data;
    bool flag;
    bool returns_error;
    std::vector<std::string> statuses;
  };
  auto bad_id = Data();
  bad_id["task_result_id"] = "../x";
  for (const Case& c : std::vector<Case>{
           {Data("native", ""),
            true,
            true,
            {"running",
             "errored: failed evaluating run: integration is required for native "
             "operations"}},
           {bad_id,
            true,
            true,
            {"running",
             "errored: failed evaluating run: task_result_id \"../x\" must be a single path "
             "component"}},
           {Data("other"),
            true,
            false,
            {"running",
             "errored: current_operation type \"other\" not supported for \"task\" job"}},
           {Data(),
            false,
            false,
            {"running",
             "errored: integration type \"duvarederedi\" not supported for \"task\" job"}},
       }) {
    SCOPED_TRACE(c.data.dump());
    Harness h;
    auto r = h.Run(c.data, c.flag);
    EXPECT_EQ(!r, c.returns_error);
    EXPECT_EQ(h.Statuses(), c.statuses);
  }
}

// The configuration archive: a corrupt one, or one the disk cannot take, is fetched once; one
// cut off on the way is fetched again.
TEST(TaskConfigStep, OnlyACutOffArchiveIsFetchedAgain) {
  // Packs 64 KiB of a single letter, so the archive itself is small while the file inside is
  // larger than the 16 KiB limit used below; it is writing the unpacked file that hits the limit.
  const std::string archive = [] {
    fakes::TempDir src;
    src.Write("main.zv", std::string(64 << 10, 'x'));
    const std::string cmd = "tar -czf " + src.path() + "/a.tgz -C " + src.path() + " main.zv";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(src.path() + "/a.tgz", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  struct Case {
    std::string name, body, cut;
    size_t gets;
    rlim_t file_size_limit = 0;  // 0: none
  };
  for (const Case& c : std::vector<Case>{
           {"corrupt", "<html>not an archive</html>", "", 1},
           {"local write", archive, "", 1, 16 << 10},
           {"cut off", archive, archive.substr(0, archive.size() / 2), 2},
       }) {
    SCOPED_TRACE(c.name);
    auto store = fakes::BlobStore::Start();
    ASSERT_TRUE(store);
    (*store)->Put("/cv.tgz", c.body);
    // The scripted half answers first and the stored object after it, so the second GET receives
    // the full archive.
    if (!c.cut.empty()) (*store)->Script("GET", "/cv.tgz", {.Status = 200, .Body = c.cut});
    fakes::TempDir dest;
    auto client = retryhttp::NewClient();
    // Leaves room for repeated requests, so a count of 1 shows that the step chose not to fetch
    // again rather than that it had run out of attempts.
    client->RetryMax = 2;
    // Returns at once instead of waiting between attempts.
    client->Sleeper = [](const Context&, std::chrono::nanoseconds) { return true; };
    auto step = NewZorvaneConfigStep({.httpClient = client, .telemetry = {}, .ctx = Background()},
                                     (*store)->URL("/cv.tgz"), dest.path());
    step::ProcessData data;
    Result<void> ok;
    {
      // The limit lives only in this block, so it is lifted before the expectations and before the
      // next case.
      std::optional<fakes::FileSizeLimit> limit;
      if (c.file_size_limit != 0) limit.emplace(c.file_size_limit);
      ok = step->Execute(data);
    }
    // Only the cut off case can succeed; the other two must fail after their single request.
    EXPECT_EQ(ok.has_value(), c.cut.size() > 0) << (ok ? "" : ok.error().Message());
    EXPECT_EQ((*store)->Requests().size(), c.gets);
  }
}

// An idle component turns down a well-formed signal, but a bad signal type is named as such even
// then, which fixes the order of the checks. ForceCancel and Cleanup succeed with nothing to do.
TEST(TaskComponent, SignalsOutsideAJobAndMalformedSignals) {
  Harness h;
  structs::JobSignal sig{
      .JobType = "task",
      .Data = *structs::JSONMap::Parse(R"({"signal":"cancel","task_result_id":"x"})")};
  EXPECT_EQ(h.c->Signal(sig).error().Message(), "component is currently idle");
  sig.Data = *structs::JSONMap::Parse(R"({"signal":"stop","task_result_id":"x"})");
  EXPECT_EQ(h.c->Signal(sig).error().Message(), "invalid signal: invalid signal type \"stop\"");
  EXPECT_TRUE(h.c->ForceCancel());
  EXPECT_TRUE(h.c->Cleanup());
}

}  // namespace
}  // namespace zvk::task
