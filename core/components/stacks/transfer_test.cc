/*
 * Runs the transfers against a fake blob store that TransferTest starts anew for each test, and
 * the decoders on literal JSON values. A status set with Script answers one request for that path;
 * after it the store saves and serves objects as usual, so a single scripted 503 exercises a
 * retry. Checks look at the stored objects, the recorded requests and the exact error texts.
 */
#include "core/components/stacks/transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/components/stacks/diagnostics_test_util.h"
#include "proto/zvcorerpc/zvstacksagent1.pb.h"
#include "test/fakes/blob_store.h"

namespace zvk::stacks {
namespace {

url::URL transferURL(const std::string& s) { return *url::Parse(s); }

// Its JSON shows only which flag it was given, so a test can tell an interim upload from a final
// one.
class fakeDescription : public changeDescription {
 public:
  std::string PlanModeName() const override { return "normal"; }
  bool Applyable() const override { return true; }
  orchestrate::ChangeCounts Summary() const override { return {}; }
  std::map<std::string, orchestrate::ChangeCounts> ComponentSummaries() const override {
    return {};
  }
  Result<std::string> MarshalAsJSON(bool interim) const override {
    return std::string(interim ? "{\"interim\":true}" : "{\"interim\":false}");
  }
  Result<std::map<std::string, std::string>> OutputValuesForStackAggregation() const override {
    // The values are JSON texts: b is a quoted string and a is the number 1. b is listed first,
    // yet the map iterates a first, as the expected document shows.
    return std::map<std::string, std::string>{{"b", "\"<x>\""}, {"a", "1"}};
  }
};

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fakes::BlobStore::Start();
    // A failed assertion here skips the test body, so tests can use store_ without checking it.
    ASSERT_TRUE(s.has_value());
    store_ = std::move(*s);
  }
  std::unique_ptr<fakes::BlobStore> store_;
  telemetry::Telemetry tel_;
};

TEST_F(TransferTest, StatusesBelow400Succeed) {
  // 399 and 400 are the two sides of the limit. The script names the bare path, while the request
  // also carries a query.
  store_->Script("PUT", "/a", {.Status = 399});
  EXPECT_TRUE(
      putBytesToURL(Background(), tel_, "x", transferURL(store_->URL("/a?sig=1")), "text/plain"));
  store_->Script("PUT", "/a", {.Status = 400});
  auto r =
      putBytesToURL(Background(), tel_, "x", transferURL(store_->URL("/a?sig=1")), "text/plain");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "request failed: 400 Bad Request");
}

TEST_F(TransferTest, RetriedPutsReplayTheirBodies) {
  char tmpl[] = "/tmp/xferXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string file = std::string(tmpl) + "/blob.bin", empty = std::string(tmpl) + "/empty";
  std::ofstream(file) << "file body";
  std::ofstream(empty).flush();

  // The 503 makes the client send again, so a body used up by the first attempt would show as
  // empty or short in the second.
  store_->Script("PUT", "/bytes", {.Status = 503});
  ASSERT_TRUE(
      putBytesToURL(Background(), tel_, "byte body", transferURL(store_->URL("/bytes")), "a/b"));
  store_->Script("PUT", "/file", {.Status = 503});
  ASSERT_TRUE(putFileToURL(Background(), tel_, file, transferURL(store_->URL("/file")), "c/d"));
  ASSERT_TRUE(putFileToURL(Background(), tel_, empty, transferURL(store_->URL("/empty")), "c/d"));
  EXPECT_EQ(store_->Object("/bytes"), "byte body");
  EXPECT_EQ(store_->Object("/file"), "file body");
  EXPECT_EQ(store_->Object("/empty"), "");
  std::vector<std::string> seen;
  for (const auto& req : store_->Requests()) {
    seen.push_back(req.Path + " " + req.Body + " " + req.Header("Content-Type") + " " +
                   req.Header("Content-Length"));
  }
  // Each entry is path, body, type and length; both bodies are 9 bytes long. The empty body leaves
  // two spaces after /empty and still declares length 0.
  EXPECT_EQ(seen, (std::vector<std::string>{"/bytes byte body a/b 9", "/bytes byte body a/b 9",
                                            "/file file body c/d 9", "/file file body c/d 9",
                                            "/empty  c/d 0"}));
  EXPECT_FALSE(
      putFileToURL(Background(), tel_, file + ".absent", transferURL(store_->URL("/x")), "c/d"));
  std::filesystem::remove_all(tmpl);
}

TEST_F(TransferTest, StateSnapshotsRoundTrip) {
  auto empty = fetchStateSnapshot(Background(), tel_, std::nullopt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->format_version(), 1);
  EXPECT_TRUE(store_->Requests().empty());

  safeStackState state(zvstacksagent1::NewStackState());
  google::protobuf::Any any;
  any.set_type_url("t/x");
  state.SetRaw("k", any);
  // One key stays and one is set and deleted again, so exactly one raw entry must come back.
  state.SetRaw("gone", any);
  state.DeleteRaw("gone");
  testutil::RecordingSender sender;
  ASSERT_TRUE(writeStateSnapshotAndDescriptionSafe(Background(), tel_, &state, nullptr,
                                                   transferURL(store_->URL("/state")), std::nullopt,
                                                   sender));
  EXPECT_TRUE(sender.lines.empty());  // no description: no event
  auto back = fetchStateSnapshot(Background(), tel_, transferURL(store_->URL("/state")));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ((*back)->raw().size(), 1u);
  EXPECT_EQ(store_->Requests().back().Header("Accept"), "application/x-protobuf");

  auto missing = fetchStateSnapshot(Background(), tel_, transferURL(store_->URL("/nothing")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "request failed: 404 Not Found");
  EXPECT_EQ(
      writeStateSnapshot(Background(), tel_, state.GetUnsafe(), std::nullopt).error().Message(),
      "no state snapshot write URL specified");
  // Both the state and the URL are missing; the nil state is reported, as it is checked first.
  EXPECT_EQ(writeStateSnapshot(Background(), tel_, nullptr, std::nullopt).error().Message(),
            "refusing to write nil state");
}

TEST_F(TransferTest, FailedSnapshotLeavesDescriptionUnwritten) {
  // The override is private here, but it is called through the public one in the base class.
  class desc : public stateDescription {
    Result<std::string> MarshalAsJSON() const override { return std::string("{}"); }
  } d;
  auto state = zvstacksagent1::NewStackState();
  testutil::RecordingSender sender;
  // The client hands a 403 back after one attempt: a repeat would have met the store's normal
  // answer and succeeded.
  store_->Script("PUT", "/state", {.Status = 403});
  auto r = writeStateSnapshotAndDescription(Background(), tel_, state.get(), &d,
                                            transferURL(store_->URL("/state")),
                                            transferURL(store_->URL("/desc")), sender);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "request failed: 403 Forbidden");
  EXPECT_FALSE(store_->Object("/desc").has_value());
  EXPECT_TRUE(sender.lines.empty());

  // The script is used up, so the same call now stores both objects and sends one event.
  ASSERT_TRUE(writeStateSnapshotAndDescription(Background(), tel_, state.get(), &d,
                                               transferURL(store_->URL("/state")),
                                               transferURL(store_->URL("/desc")), sender));
  EXPECT_EQ(store_->Object("/desc"), "{}");
  EXPECT_EQ(sender.lines, std::vector<std::string>{"{\"type\":\"apply_state_desc\"}\n"});
}

TEST_F(TransferTest, ChangeDescriptionAndOutputValues) {
  fakeDescription d;
  writeOutcome none = writeChangeDescription(Background(), tel_, d, std::nullopt, true);
  EXPECT_FALSE(none.attempted);
  EXPECT_FALSE(none.err.has_value());
  writeOutcome done =
      writeChangeDescription(Background(), tel_, d, transferURL(store_->URL("/cd")), false);
  EXPECT_TRUE(done.attempted);
  EXPECT_FALSE(done.err.has_value());
  EXPECT_EQ(store_->Object("/cd"), "{\"interim\":false}");

  ASSERT_TRUE(writeDeploymentOutputValues(Background(), tel_, d, transferURL(store_->URL("/out")),
                                          "prod&"));
  EXPECT_EQ(store_->Object("/out"),
            R"({"type":"zorvane_deployment_outputs","version":1,"deployment_name":"prod\u0026",)"
            R"("values":{"a":1,"b":"<x>"}})");
  EXPECT_TRUE(writeDeploymentOutputValues(Background(), tel_, d, std::nullopt, "x"));
}

TEST_F(TransferTest, InterimTaskUploadsOnlyWhenMarkedAndOncePerTick) {
  auto desc = std::make_shared<fakeDescription>();
  std::atomic<int> after{0};
  const auto period = std::chrono::milliseconds(200);
  auto task = startInterimChangeDescriptionSnapshots(
      Background(), tel_, desc, transferURL(store_->URL("/interim")), [&] { ++after; }, period);
  // About two ticks pass without a mark, so nothing may be uploaded.
  std::this_thread::sleep_for(period * 2);
  EXPECT_TRUE(store_->Requests().empty());

  // Marked all along for three periods, and on until an upload came: a loaded machine may wake
  // the task late.
  const auto start = std::chrono::steady_clock::now();
  const auto give_up = start + std::chrono::seconds(60);
  // Runs for at least 600 ms and until a request has been seen, giving up after 60 s.
  for (auto now = start; (now - start < period * 3 || store_->Requests().empty()) && now < give_up;
       now = std::chrono::steady_clock::now()) {
    task.MarkUpdated();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The join makes the counts below final.
  task.StopAndWait();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const int uploads = static_cast<int>(store_->Requests().size());
  EXPECT_GE(uploads, 1);
  // The extra one allows for a tick right at the start: in 620 ms, 620 / 200 gives 3, yet ticks at
  // 0, 200, 400 and 600 make 4.
  EXPECT_LE(uploads, elapsed / period + 1);
  EXPECT_EQ(after.load(), uploads);
  EXPECT_EQ(store_->Object("/interim"), "{\"interim\":true}");
}

TEST(Decoders, SharedJobObjects) {
  // Braced lists of pairs that start with a string become JSON objects, so {{"disable", true}} is
  // an object with one key.
  nlohmann::json num = 5, str = "true", obj_true = {{"disable", true}},
                 obj_str = {{"disable", "true"}}, meta = {{"name", ""}}, meta_bad = {{"name", 1}},
                 nul = nullptr, link = "https://h/p?q=1";
  EXPECT_EQ(decodeURLFromJSON(&num).error().Message(), "must be a JSON string");
  EXPECT_FALSE(decodeURLFromJSON(nullptr)->has_value());
  EXPECT_FALSE(decodeURLFromJSON(&nul)->has_value());
  EXPECT_EQ((*decodeURLFromJSON(&link))->Host, "h");
  EXPECT_TRUE(decodeOrchestrationConfig(&obj_true)->disable);
  // The string "true" is not a boolean, so it does not disable and gives no error.
  EXPECT_FALSE(decodeOrchestrationConfig(&obj_str)->disable);
  EXPECT_EQ(decodeOrchestrationConfig(&str).error().Message(), "must be a JSON object");
  EXPECT_EQ(decodeDeploymentMeta(&meta)->name, "");
  EXPECT_EQ(decodeDeploymentMeta(&meta_bad).error().Message(),
            "name is required and must be a JSON string");
  EXPECT_EQ(decodeDeploymentMeta(&num).error().Message(), "must be a JSON object");
}

}  // namespace
}  // namespace zvk::stacks
