#include "lib/vsk/vskparse/parser.h"

#include <gtest/gtest.h>

namespace zvk::vsk::vskparse {
namespace {

TEST(Parser, OneNameStandsForOneFile) {
  Parser p = NewParser();
  auto [a, a_diags] = p.ParseVSK("x = 1\n", "a.vsk");
  auto [b, b_diags] = p.ParseJSON("{\"x\": 1", "b.json");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a_diags.empty());
  ASSERT_EQ(b_diags.size(), 2u);  // unclosed object, then the root check
  EXPECT_EQ(b_diags[0]->Summary, "Unclosed object");

  // Later requests return the first File, with no diagnostics, whatever bytes and syntax they
  // pass; a failed parse is cached like any other.
  struct Case {
    bool json;
    std::string_view src, name;
    const vsk::File* want;
  };
  for (const Case& c :
       {Case{false, "x = 2\n", "a.vsk", a.get()}, Case{true, "{}", "a.vsk", a.get()},
        Case{true, "[]", "b.json", b.get()}, Case{false, "y = 1\n", "b.json", b.get()}}) {
    SCOPED_TRACE(c.name);
    auto [f, diags] = c.json ? p.ParseJSON(c.src, c.name) : p.ParseVSK(c.src, c.name);
    EXPECT_EQ(f.get(), c.want);
    EXPECT_TRUE(diags.empty());
  }
  EXPECT_EQ(p.Files().size(), 2u);
}

}  // namespace
}  // namespace zvk::vsk::vskparse
