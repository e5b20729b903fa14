/*
 * Checks the path functions on literal inputs and expected results, without reading the file
 * system. Most of the cases are table rows that share one assertion, so the Pair tables and the
 * IsLocal lists put the input in the failure output to tell which row broke.
 */
#include "lib/pathx/pathx.h"

#include <gtest/gtest.h>

namespace zvk::pathx {
namespace {

struct Pair {
  std::string_view in, want;
};

TEST(Clean, ReducesLexically) {
  // The rows cover both ends of backtracking: "/../.." stops at the root, while in
  // "abc/def/../../.." the third ".." finds nothing left to remove and stays. "..." and "..a" are
  // ordinary names despite their dots.
  for (const Pair& c : std::initializer_list<Pair>{
           {"", "."},
           {".", "."},
           {"/", "/"},
           {"abc", "abc"},
           {"abc/", "abc"},
           {"//a//b/./", "/a/b"},
           {"/../a", "/a"},
           {"/..", "/"},
           {"/../..", "/"},
           {"a/../..", ".."},
           {"a/..", "."},
           {"../../a/b/../c", "../../a/c"},
           {"abc/def/../../..", ".."},
           {"abc/./../def", "def"},
           {"./abc/def/.././ghi", "abc/ghi"},
           {"...", "..."},
           {"..a/.b/..", "..a"},
           {"a//b", "a/b"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.want);
  }
}

TEST(Join, SkipsEmptyElementsAndCleans) {
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"a", ""}), "a");
  // An empty first element must not make the result absolute.
  EXPECT_EQ(Join({"", "b"}), "b");
  EXPECT_EQ(Join({"", "/"}), "/");
  // The joined "a/b/../../../c" loses "b" and "a", and the ".." left over stays in front.
  EXPECT_EQ(Join({"a", "b/../../../c"}), "../c");
  // Slashes at the seams pile up to "/a///b//c/" before cleaning.
  EXPECT_EQ(Join({"/a/", "/b/", "c/"}), "/a/b/c");
  EXPECT_EQ(Join(std::vector<std::string>{"x", "..", "y"}), "y");
}

TEST(Rel, MirrorsGo) {
  struct Case {
    std::string_view base, targ, want;  // want empty: error
  };
  // Both arguments are cleaned first, so "/../../a" counts as "/a" and reaches "/b" by "../b". The
  // row with "a/bc" catches a comparison by characters instead of elements.
  for (const Case& c : std::initializer_list<Case>{
           {"a/b", "a/b", "."},
           {"a/b/.", "a/b", "."},
           {"a/b", "a/b/c", "c"},
           {"a/b", "a", ".."},
           {"a/b", "c", "../../c"},
           {"a/b", "a/bc", "../bc"},
           {"a/b/c", "a/d/e", "../../d/e"},
           {".", "a/b", "a/b"},
           {"..", "..", "."},
           {"../a", "../b", "../b"},
           {"/a/b", "/a/b/c/d", "c/d"},
           {"/", "/a/b", "a/b"},
           {"/a/b/c", "/", "../../.."},
           {"/../../a", "/b", "../b"},
       }) {
    SCOPED_TRACE(std::string(c.base) + " -> " + std::string(c.targ));
    auto got = Rel(c.base, c.targ);
    // Stops the test before an error result is dereferenced.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // "a/../.." cleans to ".." and fails like it. "../a" fails against "b" but not against "../b"
  // above, where the leading ".." is common to both.
  for (auto [base, targ] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"/a", "a"}, {"a", "/a"}, {"..", "a"}, {"../a", "b"}, {"a/../..", "b"}}) {
    auto got = Rel(base, targ);
    ASSERT_FALSE(got.has_value()) << *got;
    // The message quotes the arguments as given, not cleaned, with the target first.
    EXPECT_EQ(got.error().Message(), fmt::format("Rel: can't make {} relative to {}", targ, base));
  }
}

TEST(Elements, BaseDirExtSplit) {
  for (const Pair& c : std::initializer_list<Pair>{
           {"", "."}, {"/", "/"}, {"///", "/"}, {"a/b", "b"}, {"a/b/", "b"}, {"/a", "a"}}) {
    EXPECT_EQ(Base(c.in), c.want) << c.in;
  }
  // A trailing slash leaves an empty last element, so "a/b/" gives "a/b", where Base gives "b".
  for (const Pair& c : std::initializer_list<Pair>{{"", "."},
                                                   {"a", "."},
                                                   {"/", "/"},
                                                   {"/a", "/"},
                                                   {"a/b/", "a/b"},
                                                   {"a/b/c", "a/b"},
                                                   {"//a//b", "/a"},
                                                   {"x/../y/z", "y"}}) {
    EXPECT_EQ(Dir(c.in), c.want) << c.in;
  }
  // A leading dot counts too, so ".bashrc" is all extension, and a final dot is an extension by
  // itself.
  for (const Pair& c : std::initializer_list<Pair>{
           {"a.tar.gz", ".gz"}, {"a", ""}, {"a.b/c", ""}, {".bashrc", ".bashrc"}, {"a.", "."}}) {
    EXPECT_EQ(Ext(c.in), c.want) << c.in;
  }
  using Parts = std::pair<std::string, std::string>;
  // The directory part keeps its slash and is not cleaned, so the two parts add up to the input.
  EXPECT_EQ(Split("a/b/c"), Parts("a/b/", "c"));
  EXPECT_EQ(Split("c"), Parts("", "c"));
  EXPECT_EQ(Split("/"), Parts("/", ""));
  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs(""));
}

TEST(IsLocal, StaysBeneathParent) {
  // Climbing is allowed as long as it ends no higher than the start, as in "a/b/../..".
  for (std::string_view p :
       {"a", "a/b", ".", "a/..", "a/../b", "a/b/../..", "..a", "a/..b", "a//b", "./a", "a/./b"}) {
    EXPECT_TRUE(IsLocal(p)) << p;
  }
  // In "a/.././.." the first ".." uses up "a" and the second climbs out.
  for (std::string_view p :
       {"", "/", "/a", "..", "../a", "a/../..", "a/../../b", "a/b/../../..", "./..", "a/.././.."}) {
    EXPECT_FALSE(IsLocal(p)) << p;
  }
}

}  // namespace
}  // namespace zvk::pathx
