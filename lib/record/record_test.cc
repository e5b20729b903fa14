/*
 * Tests tag lookup, tag splitting, the walk over a record's fields and type names. Item supplies
 * the fields for the walk, and the tag functions are tried on plain strings.
 */
#include "lib/record/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zvk::record {
namespace {

// The three fields differ in their tags: a plain value, a value with an option beside a second
// key, and none.
struct Item {
  std::string name;
  std::int64_t count = 0;
  bool on = false;
  static constexpr auto Fields() {
    return std::make_tuple(Field("name", &Item::name, R"(x:"n")"),
                           Field("count", &Item::count, R"(x:"c,opt" y:"q")"),
                           Field("on", &Item::on));
  }
};

TEST(Record, LookupTag) {
  struct Case {
    std::string_view tags, key;
    std::optional<std::string> want;
  };
  // A malformed pair ends the search, so b is not found after the broken a, while a good pair
  // ahead of the damage is still returned.
  for (const Case& c : std::initializer_list<Case>{
           {R"(json:"a,omitempty" vsk:"name,block")", "vsk", "name,block"},
           {R"(json:"a,omitempty" vsk:"name,block")", "json", "a,omitempty"},
           {R"(  a:"1"   b:"2")", "b", "2"},
           {R"(q:"x\"y\\z")", "q", "x\"y\\z"},
           {R"(a:"1")", "b", std::nullopt},
           {R"(a:"1)", "a", std::nullopt},
           {R"(a "1" b:"2")", "b", std::nullopt},  // malformed from the start
           {R"(a:"1" b)", "a", "1"},               // malformed after a good pair
           {"", "a", std::nullopt},
       }) {
    SCOPED_TRACE(c.tags);
    EXPECT_EQ(LookupTag(c.tags, c.key), c.want);
  }
}

TEST(Record, SplitTagValue) {
  using V = std::vector<std::string_view>;
  // Blanks and empty pieces are kept, and an empty value gives one empty element, not an empty
  // list.
  EXPECT_EQ(SplitTagValue("attr,name,omitempty"), (V{"attr", "name", "omitempty"}));
  EXPECT_EQ(SplitTagValue("primary, t"), (V{"primary", " t"}));
  EXPECT_EQ(SplitTagValue("a,,"), (V{"a", "", ""}));
  EXPECT_EQ(SplitTagValue(""), (V{""}));
}

TEST(Record, ForEachFieldVisitsInOrderWithMemberAccess) {
  Item item{"x", 3, true};
  std::vector<std::string> seen;
  // This lambda returns nothing, which the walk treats as "go on", so all three fields are
  // visited.
  bool all = ForEachField<Item>([&](const auto& f) {
    seen.push_back(std::string(f.name) + "=" + f.Tag("x").value_or("-"));
    using F = typename std::decay_t<decltype(f)>::FieldType;
    // The branch must be resolved at compile time, since adding 1 would not compile for the string
    // field. It raises count from 3 to 4 through the member pointer.
    if constexpr (std::is_same_v<F, std::int64_t>) f.Of(item) += 1;
  });
  EXPECT_TRUE(all);
  EXPECT_EQ(seen, (std::vector<std::string>{"name=n", "count=c,opt", "on=-"}));
  EXPECT_EQ(item.count, 4);
  EXPECT_EQ(FieldCount<Item>(), 3u);

  // A false result stops the walk.
  seen.clear();
  // "count" is recorded before the lambda returns false, so it appears in the list and "on" does
  // not.
  all = ForEachField<Item>([&](const auto& f) {
    seen.emplace_back(f.name);
    return f.name != "count";
  });
  EXPECT_FALSE(all);
  EXPECT_EQ(seen, (std::vector<std::string>{"name", "count"}));
}

TEST(Record, NativeTypeName) {
  // The expected text includes the demangler's own spelling of an unnamed namespace.
  EXPECT_EQ(NativeTypeName(typeid(Item)), "zvk::record::(anonymous namespace)::Item");
  EXPECT_EQ(NativeTypeName(typeid(int)), "int");
}

}  // namespace
}  // namespace zvk::record
