/*
 * Feeds log text to the matcher and compares the JSON it yields, first with recorded output cut at
 * many places, then with small handmade lines that each exercise one grouping or status rule. Feed
 * is the common path: it builds a matcher, writes the chunks in order, asks for the result and
 * serialises it. The remaining tests count the recorded timers and check the validation messages
 * of policy sets.
 */
#include "core/components/zorvane/zvpolicy/matcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "internal/telemetry/memory_scope.h"

namespace zvk::zvpolicy {
namespace {

// A file that cannot be opened gives an empty string, which is why the recorded log is asserted to
// be non-empty before use.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Without ZVK_SOURCE_DIR the path is relative to the working directory, so the test must then run
// from the source root.
std::string TestData(const std::string& name) {
  const char* root = std::getenv("ZVK_SOURCE_DIR");
  return std::string(root ? root : ".") + "/core/components/zorvane/zvpolicy/testdata/" + name;
}

// Only the second set has an evaluation identifier, so "poleval-9" in the results shows that the
// matcher looks past the empty first one.
std::vector<ZvPolicySet> Sets() {
  ZvPolicySet a, b;
  a.Name = "baseline";
  a.PolicySetOutcomeID = "psout-1";
  b.Name = "security";
  b.PolicySetOutcomeID = "psout-2";
  b.PolicyEvaluationID = "poleval-9";
  return {a, b};
}

// The result's JSON after feeding `chunks` in order, or "none".
std::string Feed(const std::vector<std::string_view>& chunks,
                 const std::vector<ZvPolicySet>& sets = Sets()) {
  ZvPolicyLogMatcher m = NewZvPolicyLogMatcher(telemetry::Telemetry{}, sets);
  // Each write must report its whole chunk as taken, including an empty chunk.
  for (std::string_view c : chunks) EXPECT_EQ(*m.Write(c), c.size());
  auto r = m.Result();
  if (!r) return "none";
  std::string out;
  json::Writer w(out);
  WriteJSON(w, *r);
  return out;
}

TEST(ZvPolicyLogMatcher, RecordedOutputGivesTheGoldenResultWhateverTheChunks) {
  const std::string text = ReadFile(TestData("plan_policy_output.jsonl"));
  ASSERT_FALSE(text.empty());
  // The writer adds no newline at the end, so those closing the golden file are removed before
  // comparing.
  std::string golden = ReadFile(TestData("plan_policy_result.json"));
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(Feed({text}), golden);
  std::string_view all = text;
  // Splits at bytes 0, 7, 14 and so on, which lands inside keys and strings as well as between
  // lines; at 0 the first chunk is empty.
  for (std::size_t cut = 0; cut <= all.size(); cut += 7) {
    ASSERT_EQ(Feed({all.substr(0, cut), all.substr(cut)}), golden) << "split at " << cut;
  }
  // The fixed seed makes the chunk sizes repeatable with the same standard library.
  std::mt19937 rng(11);
  std::vector<std::string_view> chunks;
  for (std::size_t at = 0; at < all.size();) {
    std::size_t n = std::uniform_int_distribution<std::size_t>(1, 300)(rng);
    // substr shortens the last chunk to what is left, while the full n still moves the position to
    // or past the end and stops the loop.
    chunks.push_back(all.substr(at, n));
    at += n;
  }
  EXPECT_EQ(Feed(chunks), golden);
}

TEST(ZvPolicyLogMatcher, SetupErrorReplacesEverything) {
  const std::string grouped =
      R"({"@policy":"true","type":"policy_result","result":"AllowResult","policy_metadata":{"policy_name":"p","policy_set_name":"baseline"}})"
      "\n";
  // The empty metadata object is what makes this a setup error: the diagnostic names no policy
  // set.
  const std::string setup =
      R"({"@policy":"true","type":"policy_diagnostic","policy_metadata":{},"policy_diagnostic":{"summary":"no plugin","detail":"d"}})"
      "\n";
  const std::string want =
      R"({"policy_evaluation_id":"poleval-9","error":{"type":"setup_error","summary":"no plugin","detail":"d"},"results":[]})";
  // Valid lines before and after the error leave no trace in the results; the second check shows
  // that the error alone is enough for a result.
  EXPECT_EQ(Feed({grouped, setup, grouped}), want);
  EXPECT_EQ(Feed({setup}), want);
}

TEST(ZvPolicyLogMatcher, StatusesAndPassedResources) {
  // Builds a line for policy "p" in set "baseline", which maps to "psout-1". The extra text
  // follows the metadata object, so it has to start with its own comma.
  auto line = [](std::string type, std::string result, std::string target, int index,
                 std::string extra = "") {
    return R"({"@policy":"true","type":")" + type + R"(","result":")" + result +
           R"(","target_address":")" + target +
           R"(","policy_metadata":{"policy_name":"p","policy_set_name":"baseline","enforce_index":)" +
           std::to_string(index) + "}" + extra + "}\n";
  };
  // No policy lines at all: no result.
  EXPECT_EQ(Feed({"plain output\n", R"({"@policy":"false","type":"policy_result"})"
                                    "\n"}),
            "none");
  // A lone DenyResult is a failed outcome without diagnostics or passed resources.
  EXPECT_EQ(
      Feed({line("policy_result", "DenyResult", "", 0)}),
      R"({"policy_evaluation_id":"poleval-9","results":[{"policy_set_outcome_id":"psout-1",)"
      R"("outcomes":[{"policy_name":"p","enforcement_level":"","status":"failed","file_name":""}]}]})");
  // Without a status of its own the policy takes the highest diagnostic status.
  std::string diag = R"(,"policy_diagnostic":{"summary":"s","detail":"d"})";
  // "Other" is no known result and maps to "errored" (4), which beats the "passed" (2) of the
  // first line.
  std::string r = Feed({line("policy_diagnostic", "AllowResult", "a", 0, diag),
                        line("policy_diagnostic", "Other", "b", 0, diag)});
  EXPECT_NE(r.find(R"("status":"errored")"), std::string::npos) << r;
  // Same status, summary and detail for two resources: one diagnostic listing both in order.
  r = Feed({line("policy_diagnostic", "DenyResult", "b", 0, diag),
            line("policy_diagnostic", "DenyResult", "a", 0, diag)});
  // "b" is fed first and stays first, so the list follows arrival and not the alphabet.
  EXPECT_NE(
      r.find(
          R"("resources":[{"resource_name":"b","error_message":"d"},{"resource_name":"a","error_message":"d"}])"),
      std::string::npos)
      << r;
  // Passing in blocks 0 and 1 makes a passed resource; passing in block 0 only does not.
  r = Feed({line("policy_info", "AllowResult", "both", 0),
            line("policy_info", "AllowResult", "both", 1),
            line("policy_info", "AllowResult", "one", 0)});
  // "one" is missing from block 1, which rules it out just as a failure there would.
  EXPECT_NE(r.find(R"("passed_resources":[{"resource_name":"both"}])"), std::string::npos) << r;
  // A diagnostic whose resources have no name carries the detail, and only a non-empty one.
  r = Feed({line("policy_diagnostic", "DenyResult", "", 0, diag)});
  EXPECT_NE(r.find(R"("diagnostics":[{"summary":"s","error_message":"d"}])"), std::string::npos)
      << r;
  // With neither a named resource nor a detail the diagnostic is dropped, though the outcome
  // remains through its inferred "failed" status.
  r = Feed(
      {line("policy_diagnostic", "DenyResult", "", 0, R"(,"policy_diagnostic":{"summary":"s"})")});
  EXPECT_EQ(r.find("diagnostics"), std::string::npos) << r;
}

// Each write is timed, and each call of Result times the matcher's life so far.
TEST(ZvPolicyLogMatcher, TimesEachWriteAndItsLifetime) {
  telemetry::MemoryScope scope(false);
  ASSERT_TRUE(scope.made);
  ZvPolicyLogMatcher m = NewZvPolicyLogMatcher(scope.tel, Sets());
  // The last two chunks form a single policy line, yet they count as two writes, giving three
  // timings in all.
  for (std::string_view chunk : {"plain output\n", "{\"@policy\":", "\"true\"}\n"}) {
    EXPECT_EQ(*m.Write(chunk), chunk.size());
  }
  (void)m.Result();
  auto metrics = scope.Metrics();
  // Adds up the counts of all histograms under the metric; a metric never recorded gives 0, so the
  // expectation fails on the number.
  auto count = [&](const std::string& name) -> uint64_t {
    auto it = metrics.find("zvk_agent.core." + name + ".milliseconds");
    if (it == metrics.end()) return 0;
    uint64_t n = 0;
    for (const auto& h : it->second.histograms) n += h.count;
    return n;
  };
  EXPECT_EQ(count("zvpolicy_log_processing"), 3u);
  EXPECT_EQ(count("zvpolicy_matcher_total_duration"), 1u);
}

TEST(ZvPolicySet, Validate) {
  // An empty error means that the set must validate.
  struct Case {
    ZvPolicySet set;
    std::string error;
  };
  // Only the URL is empty here. The expected message names the policy by its SaveAs, "p.pol", and
  // not by its name "p".
  ZvPolicySet no_url{.Name = "s", .ZvPolicySetMeta = {{"p", "", "p.pol", ""}}};
  // An archive URL is enough without any policies.
  ZvPolicySet archive{.Name = "s", .Archive = Archive{"https://x/a.tgz", ""}};
  for (const Case& c : std::vector<Case>{
           {ZvPolicySet{}, "policy set name is required"},
           {ZvPolicySet{.Name = "s"}, "s: one of archive or policies is required"},
           {no_url, "s-p.pol: managed policy url is required"},
           {archive, ""},
       }) {
    auto ok = c.set.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(ok);
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace zvk::zvpolicy
