/*
 * Compares the written JSON with exact text, once with the optional members unset and once with
 * them set, so a renamed or reordered member fails the test.
 */
#include "internal/jsondiagnostics/diagnostic.h"

#include <gtest/gtest.h>

namespace zvk::jsondiagnostics {
namespace {

TEST(Diagnostic, WritesMembersInOrderAndLeavesOutEmptyOnes) {
  std::string out;
  json::Writer w(out);
  WriteJSON(w, Diagnostic{.Severity = "error", .Summary = "s", .Detail = "d"});
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(out, R"({"severity":"error","summary":"s","detail":"d"})");

  out.clear();
  json::Writer w2(out);
  // Detail and the range's source are empty yet still expected, unlike an empty address or origin.
  // Snippet and extra must come out as JSON values, without quotes around them.
  WriteJSON(w2, Diagnostic{.Severity = "warning",
                           .Summary = "s",
                           .Detail = "",
                           .Address = "a.b",
                           .Range = Range{"f.zv", "", {1, 2, 3}, {4, 5, 6}},
                           .Snippet = record::RawJSON{R"({"code":"x"})"},
                           .Origin = "o",
                           .Extra = record::RawJSON{"[1]"}});
  EXPECT_EQ(out, R"({"severity":"warning","summary":"s","detail":"","address":"a.b","range":)"
                 R"({"filename":"f.zv","source":"","start":{"line":1,"column":2,"byte":3},)"
                 R"("end":{"line":4,"column":5,"byte":6}},"snippet":{"code":"x"},"origin":"o",)"
                 R"("extra":[1]})");
}

}  // namespace
}  // namespace zvk::jsondiagnostics
