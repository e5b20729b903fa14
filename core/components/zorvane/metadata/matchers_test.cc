/*
 * Checks the matchers and the line buffer by feeding them CLI output cut at many places. The
 * shared helper first feeds a text whole, then requires the same result from every two-part split
 * and from random chunks, and returns that result so each test can check its content. Log text is
 * captured in memory, which lets tests tell a logged skip from a silent one. The line buffer tests
 * at the end use small limits to reach the overlong-line rules.
 */
#include "core/components/zorvane/metadata/matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>

namespace zvk::metadata {
namespace {

using namespace std::chrono_literals;

// Keeps everything the logger writes in one string for the tests to search.
class LogCapture final : public mvlog::Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    text.append(bytes);
    return bytes.size();
  }
  std::string text;
};

// `out` must stay declared before `log`, because members are initialised in that order and the
// logger is built from it. The trace level lets even the lowest messages through.
struct Logs {
  std::shared_ptr<LogCapture> out = std::make_shared<LogCapture>();
  mvlog::LoggerPtr log =
      mvlog::New(mvlog::LoggerOptions{.Level = mvlog::Level::kTrace, .Output = out});
};

// Feeds `text` to a fresh matcher whole, split at every byte position, and in random chunks, and
// checks that every way gives the result of the whole feed.
template <class M, class Get>
auto SameWhateverTheChunks(const std::string& text, Get get) {
  Logs logs;
  M whole(logs.log);
  (void)whole.Write(text);
  auto expected = get(whole);
  // The bound includes text.size(), so the first and last rounds also cover an empty write before
  // and after the text.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    // A new matcher for every split, since earlier writes leave state behind.
    M m(logs.log);
    (void)m.Write(text.substr(0, cut));
    (void)m.Write(text.substr(cut));
    EXPECT_EQ(get(m), expected) << "split at " << cut;
  }
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    M m(logs.log);
    for (std::size_t at = 0; at < text.size();) {
      std::size_t n = std::uniform_int_distribution<std::size_t>(1, 40)(rng);
      (void)m.Write(text.substr(at, n));
      // This may step past the end; substr has already shortened the last chunk and the loop then
      // stops.
      at += n;
    }
    EXPECT_EQ(get(m), expected) << "random round " << round;
  }
  // Equal results could still be equally wrong, so the caller checks the returned value against
  // numbers of its own.
  return expected;
}

// The first summary has colour codes around "Plan:", and the second, with its nines, must not
// replace it.
const std::string kPlanOutput =
    "Zorvane will perform the following actions:\n"
    "  # aws_instance.a will be created\n"
    "\x1b[0m\x1b[1mPlan:\x1b[0m 1 to import, 2 to add, 0 to change, 3 to destroy.\n"
    "Plan: 9 to add, 9 to change, 9 to destroy.\n";

TEST(SummaryLineMatcher, ReadsTheFirstSummaryWhateverTheChunks) {
  auto s = SameWhateverTheChunks<SummaryLineMatcher>(
      kPlanOutput, [](SummaryLineMatcher& m) { return m.Result(); });
  ASSERT_TRUE(s);
  // The members are additions, changes, destructions and imports, so "1 to import, 2 to add, 0 to
  // change, 3 to destroy" reads {2, 0, 3, 1}.
  EXPECT_EQ(*s, (Summary{Resources{2, 0, 3, 1}, 0}));

  auto a = SameWhateverTheChunks<SummaryLineMatcher>(
      R"({"@message":"Apply complete! Resources: 1 imported, 4 added, 0 changed, 0 destroyed. Actions: 2 invoked.","type":"change_summary"})"
      "\n",
      [](SummaryLineMatcher& m) { return m.Result(); });
  // The summary is found inside a JSON line because the patterns are not anchored: 4 added, 1
  // imported and 2 actions invoked.
  EXPECT_EQ(*a, (Summary{Resources{4, 0, 0, 1}, 2}));

  // The last line without a line break still counts when the result is read.
  Logs logs;
  SummaryLineMatcher tail(logs.log);
  (void)tail.Write("Plan: 1 to add, ");
  (void)tail.Write("0 to change, 0 to destroy. Actions: 3 to invoke.");
  EXPECT_EQ(*tail.Result(), (Summary{Resources{1, 0, 0, 0}, 3}));
}

TEST(SummaryLineMatcher, NumberBeyondRangeIsLoggedAndLaterSummariesCount) {
  Logs logs;
  SummaryLineMatcher m(logs.log);
  (void)m.Write("Plan: 99999999999999999999 to add, 0 to change, 0 to destroy.\nnothing\n");
  // The add count has twenty digits and exceeds int64_t, so the line matches the pattern but gives
  // no result.
  EXPECT_FALSE(m.Result());
  EXPECT_THAT(logs.out->text, ::testing::HasSubstr("Failed to parse summary line"));
  (void)m.Write("Plan: 5 to add, 0 to change, 0 to destroy.\n");
  // Asking for a result with none found does not close the matcher, and a later write can still
  // supply one.
  EXPECT_EQ(m.Result()->Resources.Additions, 5);
}

TEST(InitDownloadMatcher, TimesSpansAndProviders) {
  // Mixes the cases the reader must cope with: a CRLF ending, a line that is not JSON, a time in
  // another zone, a provider that never finishes and a last line without a break.
  const std::string text =
      R"({"@message":"Initializing modules...","@timestamp":"2026-01-01T00:00:00Z"})"
      "\n"
      R"({"@message":"Initializing provider plugins...","@timestamp":"2026-01-01T00:00:02.5Z"})"
      "\r\n"
      R"({"@message":"Installing provider version: acme/aws v5.1.0...","@timestamp":"2026-01-01T00:00:03Z"})"
      "\n"
      R"({"@message":"Installing provider version: acme/null v3.0.0...","@timestamp":"2026-01-01T00:00:03Z"})"
      "\n"
      "not json\n"
      R"({"@message":"Installed provider version: acme/aws v5.1.0","@timestamp":"2026-01-01T01:00:04+01:00"})"
      "\n"
      R"({"@message":"Zorvane has been successfully initialized!","@timestamp":"2026-01-01T00:00:10Z"})";
  // Flattens the result into a tuple, because InitSummary has no equality operator for the helper
  // to use.
  auto get = [](InitDownloadMatcher& m) {
    InitSummary s = m.Result();
    std::vector<std::pair<std::string, int64_t>> providers;
    for (const auto& [k, p] : s.ProvidersDownloaded)
      providers.emplace_back(p.Name, p.Duration.count());
    return std::make_tuple(s.ModuleSpanDuration, s.ProviderSpanDuration, s.ProviderDownloadDuration,
                           providers);
  };
  auto [modules, span, download, providers] = SameWhateverTheChunks<InitDownloadMatcher>(text, get);
  // From 00:00:00 to 00:00:02.5, where the provider message ends the module span.
  EXPECT_EQ(modules, 2500ms);
  // From 00:00:02.5 to the success line at 00:00:10, as the text has no signing note to end the
  // span earlier.
  EXPECT_EQ(span, 7500ms);
  // acme/aws starts at 00:00:03 and ends at 01:00:04+01:00, which is 00:00:04 UTC. acme/null has
  // no end and adds nothing.
  EXPECT_EQ(download, 1s);
  EXPECT_THAT(providers,
              ::testing::ElementsAre(std::pair<std::string, int64_t>{"acme/aws", 1'000'000'000},
                                     std::pair<std::string, int64_t>{"acme/null", 0}));

  Logs logs;
  InitDownloadMatcher only_start(logs.log);
  (void)only_start.Write(
      R"({"@message":"Initializing provider plugins...","@timestamp":"2026-01-01T00:00:02Z"})"
      "\n");
  EXPECT_EQ(only_start.Result().ProviderSpanDuration, 0ns);
  EXPECT_EQ(convertForMetric("Acme/Null-Provider!x"), "acme_null_provider_x");
}

TEST(ListCompleteMatcher, GathersCompletionsAndTheOldCliDiagnostic) {
  // Besides one full completion this holds a blank line, another event type, a completion without
  // its object, one whose total is not a number, and the plain-text complaint.
  const std::string text =
      R"({"type":"list_complete","list_complete":{"address":"list.a","resource_type":"aws_x","total":3}})"
      "\n"
      "\n"
      R"({"type":"other"})"
      "\n"
      R"({"type":"list_complete"})"
      "\n"
      R"({"type":"list_complete","list_complete":{"total":"many"}})"
      "\n"
      R"(Zorvane has no command named "query".)"
      "\n";
  auto get = [](ListCompleteMatcher& m) {
    Query q = *m.Result();
    return std::make_tuple(q.ResourcesDiscovered, q.ListCompletions, q.Diags);
  };
  auto [found, list, diags] = SameWhateverTheChunks<ListCompleteMatcher>(text, get);
  EXPECT_EQ(found, 3);
  // The second, empty entry comes from the completion without its object; the one with the bad
  // total leaves no entry.
  EXPECT_THAT(list, ::testing::ElementsAre(ListComplete{"list.a", "aws_x", 3}, ListComplete{}));
  ASSERT_EQ(diags.size(), 1u);

  Logs logs;
  ListCompleteMatcher halves(logs.log);
  (void)halves.Write(text.substr(0, 20));
  (void)halves.Write(text.substr(20, 80));
  // The two writes cover the first 100 bytes: they cut the first line in two and end just inside
  // the third. An empty log shows that partial lines wait for their rest instead of being parsed.
  EXPECT_EQ(logs.out->text, "");

  Query q;
  q.Diags = diags;
  auto lines = q.DiagsJSON();
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  // The time comes from the clock, so only its shape is matched. The pattern also fixes the order
  // of the keys.
  EXPECT_THAT(
      (*lines)[0],
      ::testing::MatchesRegex(
          R"(\{"@level":"error","@message":"Zorvane has no command named 'query'.",)"
          R"("@module":"zorvane.ui","@timestamp":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z",)"
          R"("diagnostic":\{"severity":"error","summary":"Zorvane has no command named 'query'.",)"
          R"("detail":"Problem with downloaded version of Zorvane. Version does not support the required 'query' Command."\},)"
          R"("type":"diagnostic"\})"));
}

TEST(TestsMatcher, FindsTheSummaryOnce) {
  const std::string text =
      R"({"type":"test_file","@message":"x"})"
      "\n"
      R"({"type":"test_summary","test_summary":{"status":"fail","passed":"x"}})"
      "\n"
      R"({"type":"test_summary","test_summary":{"status":"fail","passed":2,"failed":1,"errored":0,"skipped":4}})"
      "\n"
      R"({"type":"test_summary","test_summary":{"status":"pass"}})"
      "\n";
  auto t = SameWhateverTheChunks<TestsMatcher>(text, [](TestsMatcher& m) { return m.Result(); });
  ASSERT_TRUE(t);
  // The first test_summary has text where a number belongs and is passed over; the last one, with
  // status "pass", comes after the match and is ignored.
  EXPECT_EQ(*t, (Tests{"fail", 2, 1, 0, 4}));
  Logs logs;
  TestsMatcher none(logs.log);
  (void)none.Write("\n");
  EXPECT_FALSE(none.Result());
  // An empty line counts as unparsable for this matcher, so it is logged.
  EXPECT_THAT(logs.out->text, ::testing::HasSubstr("Failed to parse JSON log message"));
}

TEST(TestCleanupMatcher, CollectsResourcesByFileAndRunBlock) {
  // The interrupt event names no run, so its `state` and `planned` entries end up unattributed,
  // while `states` names "setup" itself. The last event has no file, and "lost" must not appear in
  // the output.
  const std::string text =
      R"({"type":"test_cleanup","@testfile":"main.zvtest.zv","@testrun":"setup","test_cleanup":{"failed_resources":[{"instance":"a"},{"instance":"b","deposed_key":"d0"}],"skipped_resources":[{"instance":"c"}]}})"
      "\n"
      "   \n"
      R"({"type":"test_interrupt","@testfile":"main.zvtest.zv","test_interrupt":{"state":[{"instance":"u"}],"planned":["p"],"states":{"setup":[{"instance":"a","deposed_key":"d1"}]}}})"
      "\n"
      R"({"type":"test_cleanup","test_cleanup":{"failed_resources":[{"instance":"lost"}]}})"
      "\n";
  auto s = SameWhateverTheChunks<TestCleanupMatcher>(
      text, [](TestCleanupMatcher& m) { return m.Result(); });
  std::string out;
  json::Writer w(out);
  WriteJSON(w, s);
  // "a" and "a#d1" come from different events but share the "setup" block, which shows that events
  // are merged by file and run. Keys are in sorted order, so "p" precedes "u" although it was
  // added later.
  EXPECT_EQ(
      out,
      R"({"files_with_cleanup_state":{"main.zvtest.zv":{"run_blocks":{"setup":{"failed_teardown_resources":)"
      R"({"a":{"instance":"a"},"a#d1":{"instance":"a","deposed_key":"d1"},"b#d0":{"instance":"b","deposed_key":"d0"}},)"
      R"("skipped_cleanup_resources":{"c":{"instance":"c"}}}},"unattributed":{"failed_teardown_resources":)"
      R"({"p":{"instance":"p"},"u":{"instance":"u"}}}}}})");
  out.clear();
  json::Writer empty(out);
  WriteJSON(empty, TestCleanupSummary{});
  EXPECT_EQ(out, "{}");
}

TEST(LineBuffer, DropsOverlongLinesOnceAndGoesOn) {
  Logs logs;
  // The limit of 8 applies to text held between chunks, not to every line.
  LineBuffer b(logs.log, 8);
  std::vector<std::string> lines;
  auto take = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  b.Feed("ok\n0123", take);
  b.Feed("456789", take);
  // "0123" and "456789" together pass the limit, so that line is dropped and "abc", its remainder,
  // goes with it. "longerthan8" is also over 8 but lies whole within one chunk, so it is handed
  // on.
  b.Feed("abc\nnext\nlongerthan8\nx", take);
  b.Finish(take);
  EXPECT_THAT(lines, ::testing::ElementsAre("ok", "next", "longerthan8", "x"));
  // One line break in the log means one message for the dropped line, although it spanned three
  // chunks.
  EXPECT_EQ(std::count(logs.out->text.begin(), logs.out->text.end(), '\n'), 1);
}

TEST(LineBuffer, MarkedFeedHandsOnTheMarkedLinesFeedWould) {
  // Against Feed with the same chunks whose reader ignores unmarked lines: lines split across
  // chunks, marks split across chunks, at a line's ends, a marked line too long to hold (dropped)
  // or within one chunk (handed on), and a reader that stops at a line.
  const std::string text =
      "plain\nM1 first\nlast M1\r\nmid zz here\n\nan M1 line far too long to hold\n"
      "zz\nunmarked line that is long\nstop M1\nM1 after the stop\nM1 tail";
  static constexpr std::array<std::string_view, 2> kMarks = {"M1", "zz"};
  auto marked = [](std::string_view l) {
    return l.find("M1") != std::string_view::npos || l.find("zz") != std::string_view::npos;
  };
  auto run = [&](const std::vector<std::string_view>& chunks, bool use_marks) {
    Logs logs;
    // "an M1 line far too long to hold" has 31 bytes, so with a limit of 24 its fate depends on
    // where the chunks are cut. Both feeds must decide alike.
    LineBuffer b(logs.log, 24);
    std::vector<std::string> got;
    auto take = [&](std::string_view l) {
      // Makes the plain feed comparable: it sees every line, so the unmarked ones are filtered out
      // here.
      if (!marked(l)) return true;
      got.emplace_back(l);
      return l.substr(0, 4) != "stop";
    };
    // Chunks keep coming after a reader has stopped, with no check like foundMatch_, so the two
    // feeds are also compared on what follows a stop.
    for (std::string_view c : chunks) {
      if (use_marks) {
        b.FeedMarked(c, kMarks, take);
      } else {
        b.Feed(c, take);
      }
    }
    b.Finish(take);
    return got;
  };
  // The chunks are views into `text`, which therefore has to outlive every run.
  const std::string_view all(text);
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    std::vector<std::string_view> chunks{all.substr(0, cut), all.substr(cut)};
    EXPECT_EQ(run(chunks, true), run(chunks, false)) << "split at " << cut;
  }
  std::mt19937 rng(11);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::string_view> chunks;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t n = std::uniform_int_distribution<std::size_t>(1, 30)(rng);
      chunks.push_back(all.substr(at, n));
      at += n;
    }
    EXPECT_EQ(run(chunks, true), run(chunks, false)) << "random round " << round;
  }
  // Whole, the one-chunk lines are handed on, however long, up to the stop.
  EXPECT_THAT(run({all}, true),
              ::testing::ElementsAre("M1 first", "last M1\r", "mid zz here",
                                     "an M1 line far too long to hold", "zz", "stop M1"));
}

}  // namespace
}  // namespace zvk::metadata
