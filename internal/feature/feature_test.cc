/*
 * Checks the flag set at its three edges: decoding from JSON, the strict test for being on, and
 * writing back out.
 */
#include "internal/feature/feature.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zvk::feature {
namespace {

TEST(Flags, OnlyTheBooleanTrueIsOn) {
  auto flags = Flags::FromJSON(nlohmann::json::parse(
      R"({"bool":true,"off":false,"text":"true","one":1,"null":null,"obj":{"a":true}})"));
  ASSERT_TRUE(flags.has_value());
  EXPECT_TRUE(flags->Enabled("bool"));
  // "obj" holds a nested true, which must not count, and "absent" takes the lookup's not-found
  // path.
  for (const char* name : {"off", "text", "one", "null", "obj", "absent"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(flags->Enabled(name));
  }
  EXPECT_FALSE(Flags().Enabled("bool"));
}

TEST(Flags, DecodesNullAndRejectsNonObjects) {
  auto empty = Flags::FromJSON(nullptr);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto bad = Flags::FromJSON(nlohmann::json::array({true}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "json: cannot unmarshal array into feature flags");
}

TEST(Flags, WritesSortedKeysWithTheirValues) {
  Flags f;
  f.Set("zeta", true);
  // The value is raw JSON, so its quotes are part of the text; "alpha" is added last yet must be
  // written first.
  f.SetRaw("alpha", R"("<x>")");
  std::string out;
  json::Writer w(out);
  f.WriteJSON(w);
  EXPECT_EQ(out, R"({"alpha":"<x>","zeta":true})");
}

}  // namespace
}  // namespace zvk::feature
