#include "lib/json/bounded.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "lib/json/value.h"

namespace zvk::json {
namespace {

std::string Nested(size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(ParseBounded, RefusesNestingBeyondTheBound) {
  nlohmann::json v = 7;
  // 150,000 levels: what would overflow the stack once the value is copied.
  for (const std::string& text :
       {Nested(150000, '[', ']'), Nested(513, '[', ']'), std::string(150000, '[')}) {
    auto r = ParseBounded(text, v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "JSON nested deeper than 512 levels");
    ASSERT_NE(r.error().As<ParseError>(), nullptr);
    EXPECT_EQ(r.error().As<ParseError>()->kind, ParseError::Kind::kTooDeep);
    EXPECT_EQ(v, 7);
  }
  std::string objects;
  for (int i = 0; i < 600; ++i) objects += R"({"a":)";
  objects += "1" + std::string(600, '}');
  EXPECT_FALSE(ParseBounded(objects, v));
}

TEST(ParseBounded, AcceptsDocumentsUpToTheBound) {
  nlohmann::json v;
  ASSERT_TRUE(ParseBounded(Nested(512, '[', ']'), v));
  nlohmann::json copy = v;  // copies recurse: fine at this depth
  EXPECT_EQ(copy, v);
  ASSERT_TRUE(ParseBounded(Nested(3, '[', ']'), v, {.max_depth = 3}));
  EXPECT_FALSE(ParseBounded(Nested(4, '[', ']'), v, {.max_depth = 3}));
  // Siblings do not add up: depth is nesting, not count.
  std::string wide = "[";
  for (int i = 0; i < 1000; ++i) wide += (i ? ",[[]]" : "[[]]");
  ASSERT_TRUE(ParseBounded(wide + "]", v, {.max_depth = 3}));
  EXPECT_EQ(v.size(), 1000u);
}

TEST(ParseBounded, ReportsSyntaxErrorsWithTheirPlace) {
  struct Case {
    std::string text;
    ParseError::Kind kind;
    size_t offset;
    std::string message;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"type":})", ParseError::Kind::kSyntax, 8, "invalid character in JSON at offset 8"},
           {R"({"type":"plan")", ParseError::Kind::kEndOfInput, 14, "unexpected end of JSON input"},
           {std::string(513, '[') + "1", ParseError::Kind::kTooDeep, 512,
            "JSON nested deeper than 512 levels"},
           {"[1] x", ParseError::Kind::kSyntax, 4, "invalid character in JSON at offset 4"}}) {
    SCOPED_TRACE(c.text);
    nlohmann::json v;
    auto r = ParseBounded(c.text, v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    const auto* pe = r.error().As<ParseError>();
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->kind, c.kind);
    EXPECT_EQ(pe->offset, c.offset);
  }
  // Not strict: what follows the first value is not looked at.
  nlohmann::json v;
  ASSERT_TRUE(ParseBounded("[1] x", v, {.strict = false}));
  EXPECT_EQ(v, nlohmann::json::array({1}));
}

// The JSON grammar allows any \u escape: one of a surrogate that is not half of a pair reads as
// U+FFFD, and pairs, escaped backslashes and errors are as before.
TEST(ParseBounded, DecodesLoneSurrogateEscapesAsReplacementCharacters) {
  struct Case {
    std::string text, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"(["x\udc80y"])", "x\xEF\xBF\xBDy"},
           {R"(["\ud83dx"])", "\xEF\xBF\xBDx"},
           {R"(["\uD83D"])", "\xEF\xBF\xBD"},
           {R"(["\udc4d\ud83d"])", "\xEF\xBF\xBD\xEF\xBF\xBD"},
           {R"(["\ud83d\ud83d\udc4d"])", "\xEF\xBF\xBD\xF0\x9F\x91\x8D"},
           {R"(["\ud83d\u0041"])",
            "\xEF\xBF\xBD"
            "A"},
           {R"(["\ud83d\udc4d"])", "\xF0\x9F\x91\x8D"},
           {R"(["\\udc80"])", "\\udc80"},
           {R"(["\\\udc80"])", "\\\xEF\xBF\xBD"},
       }) {
    SCOPED_TRACE(c.text);
    nlohmann::json v;
    ASSERT_TRUE(ParseBounded(c.text, v)) << ParseBounded(c.text, v).error().Message();
    EXPECT_EQ(v, nlohmann::json::array({c.want}));
  }
  // As a member of an object, the way a job's data holds it.
  nlohmann::json v;
  ASSERT_TRUE(ParseBounded(R"({"data":{"k":"x\udc80y"}})", v));
  EXPECT_EQ(v["data"]["k"], "x\xEF\xBF\xBDy");
  // An error after a replaced escape keeps its offset.
  auto r = ParseBounded(R"(["\udc80", x])", v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid character in JSON at offset 11");
}

// Each byte that begins no valid UTF-8 sequence reads as one U+FFFD; errors name the offset of
// the input's own byte, also after replacements.
TEST(ParseBounded, DecodesInvalidBytesAsReplacementCharacters) {
  struct Case {
    std::string text, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"[\"\xff\"]", "\xEF\xBF\xBD"},
           {"[\"a\xc3(b\"]", "a\xEF\xBF\xBD(b"},
           {"[\"\xe2\x82\"]", "\xEF\xBF\xBD\xEF\xBF\xBD"},
           {"[\"\xed\xa0\x80\"]", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
           {"[\"\xf0\x9f\x91\x8d\xff\\udc80\"]", "\xF0\x9F\x91\x8D\xEF\xBF\xBD\xEF\xBF\xBD"},
           {"[\"\\\\\xff\"]", "\\\xEF\xBF\xBD"},
       }) {
    SCOPED_TRACE(c.text);
    nlohmann::json v;
    ASSERT_TRUE(ParseBounded(c.text, v)) << ParseBounded(c.text, v).error().Message();
    EXPECT_EQ(v, nlohmann::json::array({c.want}));
  }
  struct Bad {
    std::string text;
    size_t offset;
  };
  for (const Bad& c : std::initializer_list<Bad>{
           {"[\xff]", 1},
           {"[\xc3(]", 1},
           {"[\"\xff\xff\", x]", 7},
           {"[\"\xff\", \"\xfe\" \xfd]", 10},
       }) {
    SCOPED_TRACE(c.text);
    nlohmann::json v;
    auto r = ParseBounded(c.text, v);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().As<ParseError>(), nullptr);
    EXPECT_EQ(r.error().As<ParseError>()->offset, c.offset);
  }
}

// Both JSON readers answer the same texts the same way: a byte order mark and a NUL byte in strict
// mode are refused at their offset; an unterminated string ends the text too early, at its end.
TEST(ParseBounded, AgreesWithTheExactNumberReader) {
  struct Case {
    std::string text;
    size_t offset;
    std::string message;  // the bounded reader's
  };
  for (const Case& c : std::initializer_list<Case>{
           {"\xEF\xBB\xBF{}", 0, "invalid character in JSON at offset 0"},
           {std::string("{}\0x", 4), 2, "invalid character in JSON at offset 2"},
           {std::string("[1,\0]", 5), 3, "invalid character in JSON at offset 3"},
           {std::string("[\"a\0\"]", 6), 3, "invalid character in JSON at offset 3"},
           {"\"abc", 4, "unexpected end of JSON input"},
           {R"(["a","b\"c)", 10, "unexpected end of JSON input"},
       }) {
    SCOPED_TRACE(c.text);
    nlohmann::json v = 7;
    auto r = ParseBounded(c.text, v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    ASSERT_NE(r.error().As<ParseError>(), nullptr);
    EXPECT_EQ(r.error().As<ParseError>()->offset, c.offset);
    EXPECT_LE(r.error().As<ParseError>()->offset, c.text.size());
    EXPECT_EQ(v, 7);
    auto exact = Document::ParseView(c.text);
    ASSERT_FALSE(exact.has_value());
    EXPECT_NE(exact.error().Message().find(fmt::format("at offset {}", c.offset)),
              std::string::npos)
        << exact.error().Message();
  }
  // Not strict, a NUL after the first value is not looked at, as nothing else there is.
  nlohmann::json v;
  ASSERT_TRUE(ParseBounded(std::string("[1]\0x", 5), v, {.strict = false}));
  EXPECT_EQ(v, nlohmann::json::array({1}));
}

// A number beyond a double's range, either way, is an error naming it; zero itself is fine.
TEST(ParseBounded, NamesNumbersBeyondADoublesRange) {
  struct Case {
    std::string text, message;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"n":1e-400})",
            "number out of range in JSON at offset 5: 1e-400 is too close to zero: numbers other "
            "than zero are at least about 4.9e-324 in size"},
           {R"([0, -1e-999999999])",
            "number out of range in JSON at offset 4: -1e-999999999 is too close to zero: "
            "numbers other than zero are at least about 4.9e-324 in size"},
           {R"([1e400])",
            "number out of range in JSON at offset 1: 1e400 is too large: numbers are at most "
            "about 1.8e308 in size"},
           // The place is the number's own, not an earlier text of the same bytes.
           {R"({"1e-400": "1e-400", "b": [1, 1e-400]})",
            "number out of range in JSON at offset 30: 1e-400 is too close to zero: numbers "
            "other than zero are at least about 4.9e-324 in size"},
       }) {
    SCOPED_TRACE(c.text);
    nlohmann::json v;
    auto r = ParseBounded(c.text, v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(r.error().As<ParseError>()->kind, ParseError::Kind::kRange);
  }
  nlohmann::json v;
  ASSERT_TRUE(ParseBounded("[0e-400, -0.0e5, 0.000, 5e-324]", v));
  EXPECT_EQ(v[3].get<double>(), 5e-324);
}

}  // namespace
}  // namespace zvk::json
