#include "lib/vsklegacy/vsk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace zvk::vsklegacy {
namespace {

TEST(Parse, PicksTheFormByTheFirstNonBlankCharacter) {
  EXPECT_EQ(lexMode(" \n\t{"), LexMode::kJSON);
  EXPECT_EQ(lexMode("\xC2\xA0\xE2\x80\x83{"), LexMode::kJSON);  // no-break and em space
  EXPECT_EQ(lexMode("[{"), LexMode::kVSK);
  EXPECT_EQ(lexMode("a {"), LexMode::kVSK);
  EXPECT_EQ(lexMode(""), LexMode::kVSK);
  EXPECT_EQ(lexMode("\xEF\xBB\xBF{"), LexMode::kVSK);  // a byte-order mark is not blank

  auto empty = Parse("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(ast::As<ast::ObjectList>((*empty)->Node)->Items.empty());

  // Repeated keys: refused in the native form, accepted in the JSON form.
  EXPECT_EQ(Parse("a = 1\na = 2").error().Message(),
            "The argument \"a\" at 2:1 was already set. Each argument can only be defined once");
  auto json = Parse("\n {\"a\": 1, \"a\": 2}");
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(ast::As<ast::ObjectList>((*json)->Node)->Items.size(), 2u);
}

TEST(CheckAssignment, AcceptsOneValueOfTheVariable) {
  for (std::string_view value :
       {R"("b")", R"(["a", 1])", R"({ x = 1, y = "z" })", "<<EOF\nx\nEOF\n", "<<-EOF\n  x\n  EOF\n",
        "1.5", "true", "\"b\" # note"}) {
    SCOPED_TRACE(value);
    auto r = CheckAssignment("a", value);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
  }
}

TEST(CheckAssignment, RefusesWhatIsNotExactlyOneAssignment) {
  struct Case {
    std::string_view key, value;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a", ""},                  // "a =": parses with no items
           {"a", "b"},                 // a bare word
           {"a", "\"b\"\nc = \"d\""},  // a line break that adds an assignment
           {"a", "\"b\"\nc { }"},      // a value followed by a block
           {"a", "\"b\", c = 1"},
           {"a", "<<EOF\nx\nEOF"},  // a heredoc without its final line feed
           {"a", "1\na = 2"},
           {"{\"a\": 1} ", "2"},  // a key that turns the text into the JSON form
           {"a", "{ }\nb = { }"},
       }) {
    SCOPED_TRACE(std::string(c.key) + " = " + std::string(c.value));
    EXPECT_FALSE(CheckAssignment(c.key, c.value).has_value());
  }
  // Failures do not show the value, not even through the parser's message.
  auto r = CheckAssignment("a", "\"secret\"\nb = 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), ::testing::Not(::testing::HasSubstr("secret")));
  r = CheckAssignment("a", "secret");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "the value is not valid legacy configuration text (at 1:5 of \"a = <value>\")");
  EXPECT_TRUE(r.error().Causes().empty());
}

}  // namespace
}  // namespace zvk::vsklegacy
