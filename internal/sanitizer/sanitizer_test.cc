/*
 * Runs the sanitizer over whole documents and compares the exact bytes appended or the start of
 * the error. The output string holds some text before each call, so overwriting it, or leaving
 * part of a failed document behind, would show.
 */
#include "internal/sanitizer/sanitizer.h"

#include <gtest/gtest.h>

namespace zvk::sanitizer {
namespace {

SanitizationOptions Redacted() {
  SanitizationOptions o;
  o.RedactionPhrase = "[REDACTED]";
  return o;
}

TEST(ZorvaneSanitizer, WritesTheSanitizedStateWithANewline) {
  ZorvaneSanitizer s;
  std::string out = "previous|";
  auto r = s.SanitizeState(R"({ "format_version": "1.0", "values": { "root_module": {
      "resources": [ { "address": "db.a", "values": { "password": "hunter2", "n": 1.50 },
      "sensitive_values": { "password": true } } ] } } })",
                           out, Redacted());
  ASSERT_TRUE(r) << r.error().Message();
  // The input's spacing is dropped except inside sensitive_values, which keeps its own. The keys
  // of values come out in order (n before password), 1.50 keeps its trailing zero, and
  // schema_version appears as 0 though the input lacks it.
  EXPECT_EQ(out,
            "previous|"
            R"({"format_version":"1.0","values":{"root_module":{"resources":[{"address":"db.a",)"
            R"("schema_version":0,"values":{"n":1.50,"password":"[REDACTED]"},)"
            R"("sensitive_values":{ "password": true }}]}}})"
            "\n");
}

TEST(ZorvaneSanitizer, FailuresWriteNothing) {
  ZorvaneSanitizer s;
  struct Case {
    bool plan;
    std::string doc;
    std::string_view error_prefix;
  };
  // The 600 nested arrays are balanced, so the document is well formed and it is the depth that
  // gets it refused.
  const std::string deep = R"({"format_version":"1.0","variables":{"a":{"value":)" +
                           std::string(600, '[') + std::string(600, ']') + "}}}";
  // Four rows fail while reading: text cut short, nesting too deep, version 2.1, and an extra x
  // after the document. Two fail while sanitizing: a string value against a sensitivity object,
  // and two list items against one flag.
  for (const Case& c : std::initializer_list<Case>{
           {true, R"({"format_version":"1.0","variables":{"a":)",
            "failed to unmarshal zvjson.Plan: "},
           {true, deep, "failed to unmarshal zvjson.Plan: "},
           {true, R"({"format_version":"2.1"})",
            "failed to unmarshal zvjson.Plan: unsupported plan format version: \"2.1.0\" does "
            "not satisfy \">= 0.1, < 2.0\""},
           {true,
            R"({"format_version":"1.0","resource_changes":[{"address":"a","change":{)"
            R"("after":"text","after_sensitive":{"k":true}}}]})",
            "failed to sanitize zvjson.Plan: 1 error occurred:\n\t* failed to sanitize resource "
            "change: incompatible types for sensitivity and value on a\n\n"},
           {false,
            R"({"format_version":"1.0","values":{"root_module":{"resources":[{)"
            R"("address":"a","values":{"l":[1,2]},"sensitive_values":{"l":[true]}}]}}})",
            "failed to sanitize zvjson.State: failed to sanitize state: incompatible lengths for "
            "sensitivity and value slices on a.l"},
           {false, R"({"format_version":"1.0"} x)", "failed to unmarshal zvjson.State: "},
       }) {
    // The first 80 bytes identify the row without printing the 1200 brackets of the deep one.
    SCOPED_TRACE(c.doc.substr(0, 80));
    std::string out = "kept";
    auto r =
        c.plan ? s.SanitizePlan(c.doc, out, Redacted()) : s.SanitizeState(c.doc, out, Redacted());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().substr(0, c.error_prefix.size()), c.error_prefix);
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace zvk::sanitizer
