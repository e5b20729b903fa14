/*
 * Checks how JSON text and nlohmann values are decoded into records. Most tests are tables of Case
 * rows: RunCases decodes each document into a fresh Job, then compares the whole error message or
 * runs the row's check on the result. The tests of integers, nesting and message contents call
 * DecodeText directly, and the last one calls Decode. Since messages are mostly compared as
 * complete strings, a change in wording, in the path format or in which error comes first shows up
 * here.
 */
#include "lib/record/decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zvk::record {
namespace {

// The option in the tag of `n` is deliberate: a strict decode of a member "N" succeeds only if the
// name ends at the comma.
struct Inner {
  std::string token;
  std::int32_t n = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("token", &Inner::token, R"(json:"token")"),
                           Field("n", &Inner::n, R"(json:"n,omitempty")"));
  }
};

// Covers one field of nearly every supported kind. `report_url` is read from "runtime_report_url"
// and `dry` from "dry_run", so a row that uses those keys shows that the tag, not the member's
// name, decides. `Untagged` falls back to its own name, and `skipped` is left out by "-".
struct Job {
  std::string run_id;
  std::optional<std::string> report_url;
  bool dry = false;
  std::int64_t count = 0;
  std::uint8_t small = 0;
  double ratio = 0;
  std::vector<Inner> items;
  std::map<std::string, Inner> by_name;
  std::optional<std::vector<std::string>> tags;
  std::optional<Inner> nested;
  RawJSON extra;
  std::string Untagged;
  std::string skipped;
  static constexpr auto Fields() {
    return std::make_tuple(Field("run_id", &Job::run_id, R"(json:"run_id")"),
                           Field("report_url", &Job::report_url, R"(json:"runtime_report_url")"),
                           Field("dry", &Job::dry, R"(json:"dry_run")"),
                           Field("count", &Job::count, R"(json:"count")"),
                           Field("small", &Job::small, R"(json:"small")"),
                           Field("ratio", &Job::ratio, R"(json:"ratio")"),
                           Field("items", &Job::items, R"(json:"items")"),
                           Field("by_name", &Job::by_name, R"(json:"by_name")"),
                           Field("tags", &Job::tags, R"(json:"tags")"),
                           Field("nested", &Job::nested, R"(json:"nested")"),
                           Field("extra", &Job::extra, R"(json:"extra")"),
                           Field("Untagged", &Job::Untagged),
                           Field("skipped", &Job::skipped, R"(json:"-")"));
  }
};

// A type that contains itself through a vector, so a document can nest to any depth. Without a
// tag, its member is found by the field name "kids".
struct Tree {
  std::vector<Tree> kids;
  static constexpr auto Fields() { return std::make_tuple(Field("kids", &Tree::kids)); }
};

// One row of a table. `strict` becomes reject_unknown, and a row that expects an error leaves
// `check` unset because it would not be run.
struct Case {
  std::string_view doc;
  bool strict;
  std::string_view error;  // empty: decoding succeeds and `check` holds
  std::function<void(const Job&)> check = nullptr;
};

// The ASSERT macros return from this function, so the first row with the wrong outcome ends the
// table, and its later rows are not tried. An ASSERT inside a `check` only leaves that lambda.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.doc << (c.strict ? " (strict)" : ""));
    // Declared inside the loop so that no row sees values left by the one before, which matters
    // for the rows that expect defaults after a null or an absent member.
    Job job;
    auto r = DecodeText(c.doc, job, {.reject_unknown = c.strict});
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      if (c.check) c.check(job);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(Decode, MatchesKeysExactlyThenWithoutCase) {
  RunCases({
      {R"({"RUN_ID":"r1","Count":3,"untagged":"u","Dry_Run":true})", true, "",
       [](const Job& j) {
         EXPECT_EQ(j.run_id, "r1");
         EXPECT_EQ(j.count, 3);
         EXPECT_EQ(j.Untagged, "u");
         EXPECT_TRUE(j.dry);
       }},
      // An exact match wins wherever it stands; otherwise the first match in document order.
      {R"({"Run_Id":"a","run_id":"b","Count":1,"COUNT":2})", false, "",
       [](const Job& j) {
         EXPECT_EQ(j.run_id, "b");
         EXPECT_EQ(j.count, 1);
       }},
      // A member that only another spelling's field took is not the record's.
      {R"({"Run_Id":"a","run_id":"b"})", true, R"(decoding: unknown key "Run_Id")"},
      // The long s folds to "s" as Unicode case folding has it.
      {R"({"tag\u017f":["x"]})", true, "",
       [](const Job& j) { EXPECT_EQ(j.tags, std::vector<std::string>{"x"}); }},
      // A tag's options do not take part in the name; "-" leaves the field out.
      {R"({"items":[{"token":"t","N":7}]})", true, "",
       [](const Job& j) { EXPECT_EQ(j.items.at(0).n, 7); }},
      {R"({"skipped":"x"})", false, "", [](const Job& j) { EXPECT_EQ(j.skipped, ""); }},
      {R"({"skipped":"x"})", true, R"(decoding: unknown key "skipped")"},
  });
}

TEST(Decode, IgnoresOrRefusesUnknownKeysAtAnyDepth) {
  // Holds unknown members at three places: the root, a list element and a map entry. Strict
  // decoding names "zzz" because a record checks its own members before it decodes any value, so
  // the nested ones are not reached. The later rows drop "zzz" to reach them.
  const char* doc =
      R"({"zzz":1,"items":[{"token":"t"},{"token":"u","other":2}],"by_name":{"a":{"x":1}}})";
  RunCases({
      {doc, false, "",
       [](const Job& j) {
         // Guards the items[1] access below, which would be out of bounds on a shorter list.
         ASSERT_EQ(j.items.size(), 2u);
         EXPECT_EQ(j.items[1].token, "u");
         EXPECT_EQ(j.by_name.at("a").token, "");
       }},
      {doc, true, R"(decoding: unknown key "zzz")"},
      {R"({"items":[{"token":"t"},{"token":"u","other":2}]})", true,
       R"(decoding "items[1]": unknown key "other")"},
      {R"({"by_name":{"a":{"x":1}}})", true, R"(decoding "by_name[a]": unknown key "x")"},
      {R"({"nested":{"token":"t","deeper":{}}})", true,
       R"(decoding "nested": unknown key "deeper")"},
  });
}

TEST(Decode, RefusesOtherKinds) {
  RunCases({
      {R"({"count":"3"})", false, R"(decoding "count": expected int64, got string)"},
      {R"({"run_id":1})", false, R"(decoding "run_id": expected string, got number)"},
      {R"({"dry_run":"true"})", false, R"(decoding "dry_run": expected boolean, got string)"},
      {R"({"dry_run":1})", false, R"(decoding "dry_run": expected boolean, got number)"},
      {R"({"ratio":"0.5"})", false, R"(decoding "ratio": expected number, got string)"},
      {R"({"nested":[]})", false, R"(decoding "nested": expected object, got array)"},
      {R"({"items":{}})", false, R"(decoding "items": expected array, got object)"},
      {R"({"tags":[1]})", false, R"(decoding "tags[0]": expected string, got number)"},
      {R"({"by_name":{"k":"v"}})", false, R"(decoding "by_name[k]": expected object, got string)"},
      {R"([{"run_id":"r"}])", false, "decoding: expected object, got array"},
      {R"({"ratio":0.25,"extra":{"b":[1, 2.50]}})", false, "",
       [](const Job& j) {
         EXPECT_EQ(j.ratio, 0.25);
         // The blank after the comma and the trailing zero of 2.50 must survive, which they would
         // not if the value were parsed and written again.
         EXPECT_EQ(j.extra.text, R"({"b":[1, 2.50]})");
       }},
      {R"({"ratio":1e400})", false,
       R"(decoding "ratio": expected number, got a number out of range)"},
      {R"({"ratio":1e-400})", false, "", [](const Job& j) { EXPECT_EQ(j.ratio, 0); }},
  });
}

TEST(Decode, IntegersMustBeExactAndInRange) {
  // `number` is the literal JSON spelling, so that forms such as "3.0" and "2e3" reach the decoder
  // unchanged.
  struct IntCase {
    std::string_view number;
    std::optional<std::int64_t> want;  // none: refused with `why`
    std::string_view why = "";
  };
  // The limits are asymmetric: a negative magnitude may be one more than the maximum, so
  // -9223372036854775808 passes while the same digits without the sign do not. Exponents are
  // applied exactly: 2500e-2 is 25, and a zero stays zero under a huge exponent. 1e-400 is refused
  // as a fraction, although a double field takes it as 0.
  for (const IntCase& c : std::initializer_list<IntCase>{
           {"9223372036854775807", INT64_MAX},
           {"-9223372036854775808", INT64_MIN},
           {"9223372036854775808", std::nullopt, "out of range"},
           {"-9223372036854775809", std::nullopt, "out of range"},
           {"12345678901234567890123", std::nullopt, "out of range"},
           {"3.0", 3},
           {"2e3", 2000},
           {"2500e-2", 25},
           {"0.000e99999999", 0},
           {"-0", 0},
           {"1.5", std::nullopt, "not an integer"},
           {"1e-400", std::nullopt, "not an integer"},
           {"1e400", std::nullopt, "out of range"},
       }) {
    SCOPED_TRACE(c.number);
    Job job;
    // Doubled braces are fmt's escape for a literal brace, so "3.0" yields {"count":3.0}.
    auto r = DecodeText(fmt::format(R"({{"count":{}}})", c.number), job);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(job.count, *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(),
                fmt::format(R"(decoding "count": expected int64, got a number {})", c.why));
    }
  }
  // An unsigned field accepts a minus sign only with magnitude 0, so -1 is out of range for uint8.
  // In the last row -2147483648 fits int32, so the error must name the second element.
  RunCases({
      {R"({"small":255})", false, "", [](const Job& j) { EXPECT_EQ(j.small, 255); }},
      {R"({"small":256})", false, R"(decoding "small": expected uint8, got a number out of range)"},
      {R"({"small":-1})", false, R"(decoding "small": expected uint8, got a number out of range)"},
      {R"({"items":[{"n":-2147483648},{"n":2147483648}]})", false,
       R"(decoding "items[1].n": expected int32, got a number out of range)"},
  });
}

// An optional is given a value before the decoder looks at what the member holds, so a null leaves
// it present with a default inside, not empty. RawJSON is also handled ahead of the null check and
// therefore stores the text "null".
TEST(Decode, TellsAbsentFromEmpty) {
  RunCases({
      {"{}", true, "",
       [](const Job& j) {
         EXPECT_FALSE(j.report_url.has_value());
         EXPECT_FALSE(j.tags.has_value());
         EXPECT_FALSE(j.nested.has_value());
       }},
      {R"({"runtime_report_url":"","tags":[],"nested":{}})", true, "",
       [](const Job& j) {
         EXPECT_EQ(j.report_url, "");
         EXPECT_EQ(j.tags, std::vector<std::string>{});
         EXPECT_TRUE(j.nested.has_value());
       }},
      {R"({"runtime_report_url":null,"tags":null,"nested":null})", true, "",
       [](const Job& j) {
         EXPECT_EQ(j.report_url, "");
         EXPECT_EQ(j.tags, std::vector<std::string>{});
         EXPECT_TRUE(j.nested.has_value());
       }},
      // A null leaves a plain field as it was.
      {R"({"run_id":null,"count":null,"items":null,"extra":null})", true, "",
       [](const Job& j) {
         EXPECT_EQ(j.run_id, "");
         EXPECT_EQ(j.count, 0);
         EXPECT_TRUE(j.items.empty());
         EXPECT_EQ(j.extra.text, "null");
       }},
  });
}

TEST(Decode, BoundsNesting) {
  // nest(0) is {} and nest(1) is {"kids":[{}]}; each level adds one record and one list around the
  // text.
  auto nest = [](int levels) {
    std::string s = "{}";
    for (int i = 0; i < levels; ++i) s = R"({"kids":[)" + s + "]}";
    return s;
  };
  // Shared by the decodes below; a list is cleared before it is filled, so elements do not pile up
  // from one call to the next.
  Tree t;
  // Each level is a record and a list.
  EXPECT_TRUE(DecodeText(nest(2), t, {.max_depth = 5}).has_value());
  // nest(2) opens records at depths 0, 2 and 4 and lists at 1 and 3, so a limit of 5 is just
  // enough.
  ASSERT_EQ(t.kids.size(), 1u);
  ASSERT_EQ(t.kids[0].kids.size(), 1u);
  auto r = DecodeText(nest(3), t, {.max_depth = 5});
  ASSERT_FALSE(r.has_value());
  // In nest(3) the record at depth 4 has a list of its own, which would open at depth 5 and is
  // refused, hence a path ending in "kids" without an index.
  EXPECT_EQ(r.error().Message(), R"(decoding "kids[0].kids[0].kids": nested deeper than 5 levels)");
  // The text itself is bounded before decoding starts.
  r = DecodeText(nest(3), t, {}, {.max_depth = 4});
  ASSERT_FALSE(r.has_value());
  // Each {"kids":[ takes 9 characters, so offset 18 is the third opening brace, the fifth level of
  // the text.
  EXPECT_EQ(r.error().Message(), "json: nesting deeper than 4 levels at offset 18");
}

TEST(Decode, ErrorsNeverShowTheValue) {
  // The markers stand only in values, since messages do show member names. The rows cover wrong
  // kinds, a fraction, a number out of range and, last, an unterminated string that fails in the
  // parser.
  for (std::string_view doc : {
           R"({"run_id":{"token":"s3cr3t"}})",
           R"({"count":"s3cr3t"})",
           R"({"count":31337.5})",
           R"({"small":31337})",
           R"({"items":[{"token":["s3cr3t"]}]})",
           R"({"by_name":{"k":{"token":31337}}})",
           R"({"run_id":"s3cr3t)",
       }) {
    SCOPED_TRACE(doc);
    Job job;
    auto r = DecodeText(doc, job, {.reject_unknown = true});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message().find("s3cr3t"), std::string::npos) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("31337"), std::string::npos) << r.error().Message();
  }
}

TEST(Decode, ReadsNlohmannValuesAndOtherTargets) {
  auto v = nlohmann::json::parse(
      R"({"run_id":"r","count":12,"items":[{"token":"<t>"}],"extra":{"z":1,"a":[0.5]}})");
  Job job;
  ASSERT_TRUE(Decode(v, job, {.reject_unknown = true}).has_value());
  EXPECT_EQ(job.run_id, "r");
  EXPECT_EQ(job.count, 12);
  EXPECT_EQ(job.items.at(0).token, "<t>");
  // The members come out as "a" before "z" because nlohmann::json keeps object keys sorted; the
  // order of the source text is already lost when decoding starts.
  EXPECT_EQ(job.extra.text, R"({"a":[0.5],"z":1})");
  v["count"] = "12";
  auto r = Decode(v, job);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), R"(decoding "count": expected int64, got string)");

  // A map of records as the target, from an exact document.
  auto doc = json::Document::Parse(R"({"a":{"token":"x"},"b":{"token":"y","n":2}})");
  ASSERT_TRUE(doc.has_value());
  // The target need not be a record: the map takes each member's key as it stands, and "a" keeps
  // the default `n`.
  std::map<std::string, Inner> m;
  ASSERT_TRUE(Decode(doc->root(), m).has_value());
  EXPECT_EQ(m.at("b").n, 2);
  EXPECT_EQ(m.at("a").token, "x");
}

}  // namespace
}  // namespace zvk::record
