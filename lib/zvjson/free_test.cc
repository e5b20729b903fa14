#include "lib/zvjson/free.h"

#include <gtest/gtest.h>

namespace zvk::zvjson {
namespace {

std::string Text(const FreeValue& v) {
  auto t = v.Marshal();
  EXPECT_TRUE(t) << t.error().Message();
  return t.value_or("");
}

// An object sharing a document object's members writes exactly what an object of all the merged
// members writes, and reads like it.
TEST(FreeValue, WithMembersReplacesAndAddsOverADocumentObject) {
  // A repeated name ("b") keeps its first place and its last value; "n" is a null member.
  auto base = FreeValue::Parse(R"({"m":1.50,"b":1,"n":null,"a":{"x":[2]},"b":3,"z":"s"})");
  ASSERT_TRUE(base);
  auto merged = FreeValue::WithMembers(*base, {{"z", FreeValue::String("Z")},
                                               {"n", FreeValue::Bool(true)},
                                               {"c", FreeValue::String("new")},
                                               {"0", FreeValue()},
                                               {"c", FreeValue::String("newer")}});
  const std::string want =
      R"({"0":null,"a":{"x":[2]},"b":3,"c":"newer","m":1.50,"n":true,"z":"Z"})";
  EXPECT_EQ(Text(merged), want);
  // The same members built whole give the same text.
  std::vector<std::pair<std::string, FreeValue>> all;
  for (auto& [k, v] : merged.Members()) all.emplace_back(std::string(k), v);
  EXPECT_EQ(Text(FreeValue::Object(all)), want);

  std::string order;
  for (const auto& [k, v] : merged.Members()) order += std::string(k) + " ";
  EXPECT_EQ(order, "m b n a z 0 c ");
  EXPECT_EQ(merged.Find("z").AsString(), "Z");
  EXPECT_EQ(merged.Find("b").NumberText(), "3");
  EXPECT_TRUE(merged.Find("n").AsBool());
  EXPECT_TRUE(merged.Find("missing").IsAbsent());

  // Over a built object, and again over the result.
  auto built = FreeValue::WithMembers(FreeValue::Object({{"k", FreeValue::String("v")}}),
                                      {{"a", FreeValue::Bool(false)}});
  EXPECT_EQ(Text(built), R"({"a":false,"k":"v"})");
  EXPECT_EQ(Text(FreeValue::WithMembers(merged, {{"a", FreeValue::String("A")}})),
            R"({"0":null,"a":"A","b":3,"c":"newer","m":1.50,"n":true,"z":"Z"})");
  EXPECT_EQ(Text(FreeValue::WithMembers(*base, {})), Text(*base));
}

}  // namespace
}  // namespace zvk::zvjson
