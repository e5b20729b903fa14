#include "lib/json/readers/readers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zvk::json::readers {
namespace {

using Verdict = Outcome::Verdict;

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Every reader of the agent on the documents at the edges of the rules: each gives what the rules
// say (the tolerant reader's outcome below), and no two disagree beyond what the rules allow.
TEST(Readers, AgreeOnTheEdgeDocuments) {
  struct Case {
    std::string text;
    std::string value;  // the value every reader reads, or empty when refused
    ParseError::Kind kind = ParseError::Kind::kSyntax;
    size_t offset = 0;
  };
  using K = ParseError::Kind;
  const std::vector<Case> cases = {
      // Numbers at each edge of a double, and of 64-bit integers.
      {"[1.7976931348623157e308, -1.7976931348623157e308]",
       "[1.7976931348623157e+308,-1.7976931348623157e+308]"},
      {"[1.8e308]", "", K::kRange, 1},
      {"[0, -1e400]", "", K::kRange, 4},
      {"[5e-324, 4.9e-324, 2.4703282292062327e-324]", "", K::kRange, 19},
      {"[5e-324, -4.9e-324]", "[4.9406564584124654e-324,-4.9406564584124654e-324]"},
      {R"({"1e-400": "1e-400", "n": 1e-400})", "", K::kRange, 26},
      {"[0.0, -0.0, 0e5, 0, -0, 0.000e-400]", "[0,0,0,0,0,0]"},
      {"[9223372036854775807, -9223372036854775808, 18446744073709551615]",
       "[9.2233720368547758e+18,-9.2233720368547758e+18,1.8446744073709552e+19]"},
      {"[18446744073709551616, -9223372036854775809]",
       "[1.8446744073709552e+19,-9.2233720368547758e+18]"},
      {"[1.5e3, 1E-2, -12.25]", "[1500,0.01,-12.25]"},
      {"[01]", "", K::kSyntax, 2},
      // Escapes, lone surrogates and invalid bytes.
      {R"(["\"\\\/\b\f\n\r\t", "\u0000\u001f", "\u00e9\ud83d\ude00"])",
       "[\"\\\"\\\\/\\u0008\\u000c\\u000a\\u000d\\u0009\",\"\\u0000\\u001f\",\"é😀\"]"},
      {R"(["\ud800", "\udc00x", "\ud800\u0041", "\ud800\ud800\udc00"])",
       "[\"\uFFFD\",\"\uFFFDx\",\"\uFFFDA\",\"\uFFFD\U00010000\"]"},
      {"[\"a\xff\", \"\xc3\", \"\xed\xa0\x80\", \"\xc0\xaf\", \"\xf4\x90\x80\x80\"]",
       "[\"a\uFFFD\",\"\uFFFD\",\"\uFFFD\uFFFD\uFFFD\",\"\uFFFD\uFFFD\","
       "\"\uFFFD\uFFFD\uFFFD\uFFFD\"]"},
      {"[\"e\xcc\x81\"]", "[\"é\"]"},
      {R"(["\x"])", "", K::kSyntax, 3},
      {"[\"a\x01\"]", "", K::kSyntax, 3},
      // A byte order mark, NUL bytes and text after the value.
      {"\xEF\xBB\xBF{}", "", K::kSyntax, 0},
      {std::string("[\"a\0\"]", 6), "", K::kSyntax, 3},
      {std::string("[1,\0]", 5), "", K::kSyntax, 3},
      {std::string("[1]\0", 4), "", K::kSyntax, 3},
      {"[1] [2]", "", K::kSyntax, 4},
      {"", "", K::kEndOfInput, 0},
      {R"({"a":[1,)", "", K::kEndOfInput, 8},
      // Faults of the grammar: at the first byte that no JSON text continues with; a text that
      // could still become JSON (inside a string, number or literal too) ends too early.
      {R"({"a": [1, 2,, 3]})", "", K::kSyntax, 12},
      {"[1, tru]", "", K::kSyntax, 7},
      {R"({"a":nul})", "", K::kSyntax, 8},
      {"[-]", "", K::kSyntax, 2},
      {"[1.]", "", K::kSyntax, 3},
      {"[1e+]", "", K::kSyntax, 4},
      {R"(["\u12"])", "", K::kSyntax, 6},
      {R"({"a" 1})", "", K::kSyntax, 5},
      {"{1:2}", "", K::kSyntax, 1},
      {R"(["abc)", "", K::kEndOfInput, 5},
      {R"(["a\)", "", K::kEndOfInput, 4},
      {R"(["\u00)", "", K::kEndOfInput, 6},
      {"[1.5e", "", K::kEndOfInput, 5},
      {"[tr", "", K::kEndOfInput, 3},
      {"{", "", K::kEndOfInput, 1},
      // A number too small is named at the value, not at the key that spells it.
      {R"({"1e-400": 1e-400})", "", K::kRange, 11},
      // Repeated keys: the last value.
      {R"({"a": 1, "b": {"c": 2, "c": [3]}, "a": "x"})", R"({"a":"x","b":{"c":[3]}})"},
      // Depth.
      {Nested(511), Nested(511)},
      {Nested(512), Nested(512)},
      {Nested(513), "", K::kTooDeep, 512},
      {Nested(1001), "", K::kTooDeep, 512},
      {"{\"a\":" + Nested(512) + "}", "", K::kTooDeep, 5 + 511},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size() > 80 ? c.text.substr(0, 80) + "..." : c.text);
    const std::vector<Outcome> outcomes = ReadAll(c.text);
    EXPECT_EQ(Disagreement(outcomes), std::nullopt);
    const Outcome& tolerant = outcomes[1];
    ASSERT_EQ(tolerant.reader, "tolerant");
    // The dynamic-value reader refuses a repeated key, as the language's jsondecode does.
    if (c.text.starts_with(R"({"a": 1, "b")")) {
      EXPECT_EQ(outcomes.back().verdict, Verdict::kRefused);
    }
    if (!c.value.empty()) {
      EXPECT_EQ(tolerant.verdict, Verdict::kRead) << tolerant.message;
      EXPECT_EQ(tolerant.value, c.value);
      continue;
    }
    ASSERT_EQ(tolerant.verdict, Verdict::kRefused) << tolerant.value;
    ASSERT_TRUE(tolerant.fault);
    EXPECT_EQ(tolerant.fault->kind, c.kind) << tolerant.message;
    EXPECT_EQ(tolerant.fault->offset, c.offset) << tolerant.message;
    // Every reader that names the place of a fault names this one; a fault of the grammar, every
    // reader that refuses the text names, with its kind (those that read only the first value
    // may take a text that goes wrong after it).
    const bool grammar = c.kind == K::kSyntax || c.kind == K::kEndOfInput;
    for (const Outcome& o : outcomes) {
      if (o.reader == "fast") continue;
      if (grammar && o.verdict == Verdict::kRefused) {
        ASSERT_TRUE(o.fault) << o.reader << ": " << o.message;
        EXPECT_EQ(o.fault->kind, c.kind) << o.reader << ": " << o.message;
      }
      if (o.verdict == Verdict::kRefused && o.fault && o.fault->kind == c.kind) {
        EXPECT_EQ(o.fault->offset, c.offset) << o.reader << ": " << o.message;
      }
    }
  }
}

// The disagreements the rules do not allow are found.
TEST(Readers, DisagreementNamesBothReaders) {
  std::vector<Outcome> outcomes = ReadAll("[1]");
  ASSERT_EQ(Disagreement(outcomes), std::nullopt);
  outcomes[3].value = "[2]";  // the document
  EXPECT_EQ(Disagreement(outcomes), "document read [2]; tolerant read [1]");
  outcomes = ReadAll("[1]");
  outcomes[4].verdict = Verdict::kRefused;  // the JSON:API reader
  outcomes[4].message = "refused";
  EXPECT_EQ(Disagreement(outcomes), "jsonapi refused it: refused; tolerant, first value read [1]");
}

}  // namespace
}  // namespace zvk::json::readers
