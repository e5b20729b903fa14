/*
 * Runs the file extraction step on a real clone directory under a temporary path, with links and a
 * sentinel file placed to tempt it outside, and checks the statuses it sends. Some tests call the
 * plain and optimized single-file methods directly; others go through Execute, where feature flags
 * choose sequential, optimized or batch reading. The tests share a fixture that owns the
 * directory, the telemetry and the status channel, so it must outlive the steps it hands out. A
 * step runs to its end first and the channel is drained afterwards, and that drain also looks for
 * leaked sentinel text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/components/ingress/operation.h"
#include "internal/telemetry/memory_scope.h"
#include "lib/slug/slug_test_util.h"

namespace zvk::ingress {
namespace {

namespace fs = std::filesystem;
namespace st = slug::slugtest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

// Files hold exactly this text and nothing before it. Base64 works on groups of three bytes, so a
// prefix could shift the groups and the encoded search below would no longer match.
constexpr std::string_view kSentinel = "SENTINEL-outside-the-clone";
// The sentinel as the base64 text a status would carry.
constexpr std::string_view kSentinelBase64 = "U0VOVElORUwtb3V0c2lkZS10aGUtY2xvbmU=";

// A clone directory with files, links inside and out, and a sentinel file beside the clone
// whose bytes must never reach a status.
struct Fixture {
  Fixture() {
    st::WriteFile(base + "/outside/sentinel.txt", std::string(kSentinel));
    // The sibling's path begins with the same characters as the clone's, so a bare string prefix
    // test would wrongly take "clone-sibling" to be inside "clone".
    st::WriteFile(base + "/clone-sibling/x.md", std::string(kSentinel));
    st::WriteFile(clone + "/README.md", "hello");
    st::WriteFile(clone + "/docs/guide.md", "guide");
    st::WriteFile(clone + "/empty.txt", "");
    st::WriteFile(clone + "/ten.txt", "0123456789");
    fs::create_symlink("README.md", clone + "/link-inside");
    // A relative target is resolved from the directory that holds the link, so this one climbs out
    // of the clone to the sentinel. The next link reaches the same file by an absolute path.
    fs::create_symlink("../outside/sentinel.txt", clone + "/link-out");
    fs::create_symlink(base + "/outside/sentinel.txt", clone + "/link-abs");
    // Here the link is a directory in the middle of a path, so checking just the last component of
    // "dir-out/sentinel.txt" would miss it.
    fs::create_symlink("../outside", clone + "/dir-out");
    fs::create_symlink("docs", clone + "/docs-link");
  }

  // The returned step points at the fixture's channel. Features stay unset, which leaves Execute
  // on the plain sequential path until a test sets a flag.
  extractFilesStep Step(std::vector<fileExtractionJob> files = {}) {
    extractFilesStep s;
    s.telemetry = scope.tel.NewChild("ingress");
    s.jobStatusCh = &ch;
    s.ingressableEntityId = "ie-1";
    s.inputDir = clone;
    s.extractions = std::move(files);
    return s;
  }

  // Empties the channel, so a second call returns only what was sent since the first. Tests that
  // loop over several runs rely on this to keep the runs apart.
  std::vector<structs::JobStatus> Statuses() {
    std::vector<structs::JobStatus> out;
    while (auto s = ch.TryReceive()) out.push_back(**s);
    for (const auto& s : out) {
      // The error text is searched together with the data, since a message could carry file
      // content too.
      const std::string text = s.Data.JSON().dump() + s.Error;
      EXPECT_THAT(text, Not(HasSubstr(std::string(kSentinel))));
      EXPECT_THAT(text, Not(HasSubstr(std::string(kSentinelBase64))));
    }
    return out;
  }

  st::TempDir tmp;
  // The path is made canonical because the plain method refuses a file with a link anywhere above
  // it. If the system's temporary directory were itself reached through a link, the plain cases
  // would be skipped for the wrong reason. The members below build on this one, so their order
  // matters.
  std::string base = fs::canonical(tmp.path()).string();
  std::string clone = base + "/clone";
  telemetry::MemoryScope scope{/*json=*/false, "trace"};
  // Nothing reads the channel while a step runs, so it needs room for what one run sends; the
  // largest run here sends four statuses.
  components::JobStatusChan ch{64};
};

// The default limit of 100 bytes lets the fixture's small files through and rejects the 200-byte
// files of the batch test.
fileExtractionJob File(std::string name, int64_t max = 100) {
  return fileExtractionJob{
      .File = std::move(name), .CallbackOperation = "readme", .MaxFileSize = max};
}

// The optimized method has no separate traversal error: leaving the clone shows up as a failed
// open, whether by ".." or by a link, so those cases share this prefix.
constexpr std::string_view kEscape = "skipped: error getting file info: openat ";

// Each case's outcome per method as one text: "found <content>", "missing" or
// "skipped: <error>".
TEST(ExtractFile, PlainAndOptimizedMethodsGiveTheirOutcomes) {
  Fixture f;
  struct Case {
    std::string file;
    // The limit is inclusive: ten.txt holds ten bytes and passes with 10 but is skipped with 9,
    // and the empty file passes with 0.
    int64_t max;
    // The two differ where links are involved: the plain method refuses them outright, while the
    // optimized one follows a link that stays within the clone.
    std::string plain, optimized;
  };
  const std::string escapes = ": path escapes from parent";
  for (const Case& c : std::vector<Case>{
           {"README.md", 100, "found hello", "found hello"},
           {"/README.md", 100, "found hello", "found hello"},
           {"docs/./guide.md", 100, "found guide", "found guide"},
           {"empty.txt", 0, "found ", "found "},
           {"ten.txt", 10, "found 0123456789", "found 0123456789"},
           {"ten.txt", 9, "skipped: file exceeds size limit", "skipped: file exceeds size limit"},
           {"missing.md", 100, "missing", "missing"},
           {"docs/missing/x.md", 100, "missing", "missing"},
           {"README.md/x", 100,
            "skipped: error with component '" + f.clone + "/README.md/x': lstat " + f.clone +
                "/README.md/x: not a directory",
            "skipped: error getting file info: openat README.md/x: not a directory"},
           {"../outside/sentinel.txt", 100, "skipped: path traversal detected",
            std::string(kEscape) + "../outside/sentinel.txt" + escapes},
           {"../clone-sibling/x.md", 100, "skipped: path traversal detected",
            std::string(kEscape) + "../clone-sibling/x.md" + escapes},
           {"link-inside", 100, "skipped: file is, or is under a symbolic link", "found hello"},
           {"docs-link/guide.md", 100, "skipped: file is, or is under a symbolic link",
            "found guide"},
           {"link-out", 100, "skipped: file is, or is under a symbolic link",
            std::string(kEscape) + "link-out" + escapes},
           {"link-abs", 100, "skipped: file is, or is under a symbolic link",
            std::string(kEscape) + "link-abs" + escapes},
           {"dir-out/sentinel.txt", 100, "skipped: file is, or is under a symbolic link",
            std::string(kEscape) + "dir-out/sentinel.txt" + escapes},
       }) {
    for (const bool optimized : {false, true}) {
      SCOPED_TRACE(c.file + (optimized ? " (optimized)" : " (plain)"));
      const extractFilesStep step = f.Step();
      const fileExtractionJob job = File(c.file, c.max);
      auto r = optimized ? step.extractFileOptimized(job) : step.extractFile(job);
      // Drained on each pass, before the outcome is looked at, so that a status from one case
      // cannot be counted in the next.
      auto statuses = f.Statuses();
      std::string got;
      if (!r) {
        got = "skipped: " + r.error().Message();
        // A skipped file is known to the caller through the returned error alone; no status goes
        // out for it.
        EXPECT_THAT(statuses, ::testing::IsEmpty());
      } else {
        ASSERT_EQ(statuses.size(), 1u);
        const auto& s = statuses[0];
        EXPECT_EQ(s.Status, "extracting-file");
        EXPECT_EQ(s.Error, "");
        EXPECT_EQ(s.Data.String("ingressable_entity_id"), "ie-1");
        EXPECT_EQ(s.Data.String("operation"), "readme");
        const nlohmann::json payload = s.Data.JSON().at("payload");
        EXPECT_EQ(payload.at("filename"), c.file);  // as the job gave it
        if (r->missing) {
          // Null marks a missing file. An empty file has an empty string instead, which gives
          // "found " with nothing after it.
          EXPECT_EQ(payload.at("file_content"), nullptr);
          EXPECT_EQ(r->bytes, 0);
          got = "missing";
        } else {
          // Decoded through the tool everyone has, to check the standard alphabet and padding.
          const std::string b64 = payload.at("file_content").get<std::string>();
          // The size reported by the method must equal the decoded length, not the longer base64
          // length: "hello" counts as 5 although its encoding has 8 characters.
          auto dec = st::RunCmd("printf %s " + st::ShellQuote(b64) + " | base64 -d");
          EXPECT_EQ(r->bytes, static_cast<int64_t>(dec.out.size()));
          got = "found " + dec.out;
        }
      }
      EXPECT_EQ(got, optimized ? c.optimized : c.plain);
    }
  }
}

// A link among the directories above the clone (the agent's own directories) makes the plain
// method skip every file; the optimized methods start at the clone directory and read it.
TEST(ExtractFile, LinkAboveTheCloneDirectorySkipsThePlainMethodOnly) {
  Fixture f;
  st::TempDir agent;
  fs::create_symlink(f.base, agent / "data");
  extractFilesStep step = f.Step();
  // This names the same clone as before, but the path now passes through the "data" link.
  step.inputDir = agent / "data/clone";
  auto plain = step.extractFile(File("README.md"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "file is, or is under a symbolic link");
  auto optimized = step.extractFileOptimized(File("README.md"));
  ASSERT_TRUE(optimized) << optimized.error().Message();
  EXPECT_EQ(optimized->bytes, 5);
  // Only the optimized call sent a status, as the plain one skipped the file.
  EXPECT_EQ(f.Statuses().size(), 1u);
}

TEST(ExtractFilesStep, SequentialRunReportsFoundAndMissingFilesInOrder) {
  Fixture f;
  for (const bool optimized : {false, true}) {
    SCOPED_TRACE(optimized);
    // The five jobs mix outcomes: two ordinary files, one path leading outside, one missing file
    // and one link within the clone. The plain run sends three statuses and the optimized run
    // four.
    extractFilesStep step = f.Step({File("README.md"), File("../outside/sentinel.txt"),
                                    File("nope.md"), File("link-inside"), File("/docs/guide.md")});
    if (optimized) step.features.SetRaw("readme-extraction-optimized", "true");
    step::ProcessData data;
    // Execute succeeds although some files are skipped, so one bad path does not stop the files
    // after it.
    ASSERT_TRUE(step.Execute(data));
    std::vector<std::string> got;
    for (const auto& s : f.Statuses()) {
      const nlohmann::json p = s.Data.JSON().at("payload");
      // Dumping the content keeps a string in quotes and null bare, so the two cannot be confused
      // in the compared text.
      got.push_back(s.Status + " " + p.at("filename").get<std::string>() + " " +
                    p.at("file_content").dump());
    }
    std::vector<std::string> want{"extracting-file README.md \"aGVsbG8=\"",
                                  "extracting-file nope.md null"};
    // The link's status belongs between nope.md and the guide, because statuses follow the order
    // of the jobs.
    if (optimized) want.push_back("extracting-file link-inside \"aGVsbG8=\"");
    want.push_back("extracting-file /docs/guide.md \"Z3VpZGU=\"");
    EXPECT_EQ(got, want);
  }
}

TEST(ExtractFilesStep, RefusesARelativeCloneDirectoryAndSkipsAnEmptyList) {
  Fixture f;
  for (const std::string dir : {"", "relative/clone"}) {
    SCOPED_TRACE(dir);
    // The job list is empty here as well, yet the step fails: having nothing to extract does not
    // excuse a bad path.
    extractFilesStep step = f.Step();
    step.inputDir = dir;
    step::ProcessData data;
    auto r = step.Execute(data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "extraction input path must be absolute");
  }
  extractFilesStep none = f.Step();
  none.features.SetRaw("readme-extraction-parallel-batch", "true");
  none.inputDir = f.base + "/no-such-clone";  // not opened: there is nothing to extract
  step::ProcessData data;
  EXPECT_TRUE(none.Execute(data));
  EXPECT_TRUE(f.Statuses().empty());
}

// 25 files in a batch: never more than 20 reads at once (the first 20 all wait until 20 are in
// flight), one status listing found and missing files only.
TEST(ExtractFilesStep, BatchReadsAtMostTwentyAtOnceAndSendsOneStatus) {
  Fixture f;
  std::vector<fileExtractionJob> files;
  std::vector<nlohmann::json> want;
  // Files 0 to 14 are found, 15 to 19 are missing and 20 to 24 exceed the limit, so 20 of the 25
  // belong in the status.
  for (int i = 0; i < 25; ++i) {
    const std::string name = fmt::format("f{:02}.txt", i);
    if (i < 15) {
      st::WriteFile(f.clone + "/" + name, "hello");
      want.push_back({{"filename", name}, {"file_content", "aGVsbG8="}});
    } else if (i < 20) {
      want.push_back({{"filename", name}, {"file_content", nullptr}});  // missing
    } else {
      st::WriteFile(f.clone + "/" + name, std::string(200, 'x'));  // too large: skipped
    }
    files.push_back(File(name));
  }

  // The hook runs on several reads at once, so this mutex guards the counters and the flag below.
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0, in_flight = 0, max_in_flight = 0;
  bool twenty_seen = false;
  extractFilesStep step = f.Step(files);
  step.features.SetRaw("readme-extraction-parallel-batch", "true");
  step.onBatchRead = [&](const fileExtractionJob&) {
    std::unique_lock lock(mu);
    const bool first_wave = ++entered <= 20;
    max_in_flight = std::max(max_in_flight, ++in_flight);
    // The flag stays set once 20 have met. Waiting on in_flight itself could strand a slow waiter,
    // since the count drops as soon as the others leave.
    if (in_flight == 20) twenty_seen = true;
    cv.notify_all();
    // Waiting releases the lock, which lets further reads enter. The 30 second bound means that a
    // step reading fewer than 20 at once fails the check on max_in_flight rather than hanging.
    if (first_wave) cv.wait_for(lock, std::chrono::seconds(30), [&] { return twenty_seen; });
    --in_flight;
  };
  step::ProcessData data;
  ASSERT_TRUE(step.Execute(data));
  EXPECT_EQ(max_in_flight, 20);
  // The hook is reached for missing and oversized files too, not just for those that end up in the
  // status.
  EXPECT_EQ(entered, 25);

  auto statuses = f.Statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].Status, "extracting-files-batch");
  EXPECT_EQ(statuses[0].Error, "");
  EXPECT_EQ(statuses[0].Data.String("operation"), "extract-readme-batch");
  const nlohmann::json results = statuses[0].Data.JSON().at("payload").at("results");
  // Parallel reads may finish in a different order from the job list, so the comparison ignores
  // order.
  EXPECT_THAT(std::vector<nlohmann::json>(results.begin(), results.end()),
              UnorderedElementsAreArray(want));
}

TEST(ExtractFilesStep, BatchSurvivesAFailingReadAndConfinesEveryRead) {
  Fixture f;
  extractFilesStep step = f.Step({File("README.md"), File("boom"), File("link-out"),
                                  File("../outside/sentinel.txt"), File("link-inside")});
  step.features.SetRaw("readme-extraction-parallel-batch", "true");
  // The exception is thrown inside a read. It must end that file alone: Execute still succeeds,
  // the other results are sent and the log keeps the message.
  step.onBatchRead = [](const fileExtractionJob& job) {
    if (job.File == "boom") throw std::runtime_error("reader blew up");
  };
  step::ProcessData data;
  ASSERT_TRUE(step.Execute(data));
  auto statuses = f.Statuses();
  ASSERT_EQ(statuses.size(), 1u);
  std::vector<std::string> names;
  for (const auto& r : statuses[0].Data.JSON().at("payload").at("results")) {
    names.push_back(r.at("filename"));
  }
  // The batch confines paths as the optimized method does, so the link within the clone is read
  // while the two ways out are dropped.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("README.md", "link-inside"));
  const std::string log = f.scope.out->Text();
  EXPECT_THAT(log, HasSubstr("panic during file extraction"));
  EXPECT_THAT(log, HasSubstr("reader blew up"));

  // Every file skipped: an empty list.
  extractFilesStep skipped = f.Step({File("link-out")});
  skipped.features.SetRaw("readme-extraction-parallel-batch", "true");
  ASSERT_TRUE(skipped.Execute(data));
  statuses = f.Statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].Data.JSON().at("payload"), nlohmann::json::parse(R"({"results": []})"));

  // A clone directory that cannot be opened fails the step.
  extractFilesStep broken = f.Step({File("README.md")});
  broken.features.SetRaw("readme-extraction-parallel-batch", "true");
  // The same absent directory is harmless with an empty list, but here there is a file to read, so
  // it has to be opened.
  broken.inputDir = f.base + "/no-such-clone";
  auto r = broken.Execute(data);
  ASSERT_FALSE(r);
  // Only the start is compared, because the rest of the message is the system's own wording.
  EXPECT_THAT(r.error().Message(),
              StartsWith("error creating root directory: open " + f.base + "/no-such-clone: "));
  EXPECT_TRUE(f.Statuses().empty());
}

}  // namespace
}  // namespace zvk::ingress
