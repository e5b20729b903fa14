#include "core/components/task/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

namespace zvk::task {
namespace {

namespace fs = std::filesystem;

struct Harness {
  fs::path dir = fs::temp_directory_path() / ("task_test_" + std::to_string(::getpid()));
  std::shared_ptr<components::Component> c;
  components::JobStatusChan ch{8};

  Harness() {
    fs::remove_all(dir);
    config::Config cfg;
    cfg.DataDir = dir.string();
    auto made = New(cfg, {});
    EXPECT_TRUE(made) << made.error().Message();
    c = *made;
  }
  ~Harness() { fs::remove_all(dir); }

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
    while (auto s = ch.TryReceive()) {
      out.push_back((*s)->Status + ((*s)->Error.empty() ? "" : ": " + (*s)->Error));
    }
    return out;
  }
};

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
  text_bool["is_speculative"] = "true";
  for (const auto& d : {extra, text_bool}) {
    auto r = h.Run(d);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith("failed decoding run: "));
    EXPECT_TRUE(h.Statuses().empty());
  }
}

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
