/*
 * Compares the exact bytes produced by the string and number functions, by the Writer and by the
 * marshalling of nlohmann::json values. The first tests call the Append functions directly, the
 * next ones drive a Writer through nested calls and read the string it was given. The last group
 * converts between parsed documents, nlohmann::json and text, where key order and the spelling of
 * numbers matter.
 */
#include "lib/json/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "lib/json/nlohmann.h"

namespace zvk::json {
namespace {

std::string Str(std::string_view s, bool html = true) {
  std::string out;
  AppendString(out, s, html);
  return out;
}

TEST(AppendString, Escapes) {
  struct Case {
    std::string_view in;
    bool html;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"plain", true, R"("plain")"},
           {"", true, R"("")"},
           {"a\"b\\c", true, R"("a\"b\\c")"},
           {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
           {"<a&b>", false, R"("<a&b>")"},
           {"l1\nl2\r\t", true, R"("l1\nl2\r\t")"},
           {std::string_view("\x00\x01\x08\x0c\x1f", 5), true,
            R"("\u0000\u0001\u0008\u000c\u001f")"},
           {"\x7f", true, "\"\x7f\""},
           {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true,
            "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
           {"a\xe2\x80\xa8"
            "b\xe2\x80\xa9",
            false, R"("a\u2028b\u2029")"},
           {"\xff", true, R"("\ufffd")"},
           {"a\xc3", true, R"("a\ufffd")"},                              // truncated sequence
           {"\xc0\xaf", true, R"("\ufffd\ufffd")"},                      // overlong "/"
           {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},            // UTF-8 encoded surrogate
           {"\xf4\x90\x80\x80", true, R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
           {"\xe2\x82x", true, R"("\ufffd\ufffdx")"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Str(c.in, c.html), c.want);
  }
}

TEST(AppendDouble, GoForms) {
  struct Case {
    double in;
    std::string_view want;
  };
  // The pairs 1e20 and 1e21, and 1e-6 and 1e-7, lie on either side of the switches to exponent
  // form. Only negative exponents lose a leading zero.
  for (const Case& c : std::initializer_list<Case>{
           {0, "0"},
           {-0.0, "-0"},
           {100, "100"},
           {0.1, "0.1"},
           {-2.5, "-2.5"},
           {1e20, "100000000000000000000"},
           {1e21, "1e+21"},
           {1.5e300, "1.5e+300"},
           {1e-6, "0.000001"},
           {1e-7, "1e-7"},
           {1.25e-10, "1.25e-10"},
           {-1e-7, "-1e-7"},
           {123456789.125, "123456789.125"},
           {0.30000000000000004, "0.30000000000000004"},
           {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
           {5e-324, "5e-324"},
       }) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.in).has_value());
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  // Widened to double first, 0.1f would print as 0.10000000149011612; the shortest digits must be
  // sought among floats.
  ASSERT_TRUE(AppendFloat(out, 0.1f).has_value());
  EXPECT_EQ(out, "0.1");
  out.clear();
  ASSERT_TRUE(AppendFloat(out, 1e-7f).has_value());
  EXPECT_EQ(out, "1e-7");
}

TEST(AppendDouble, NonFiniteIsAnError) {
  std::string out;
  auto r = AppendDouble(out, std::nan(""));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "json: unsupported value: NaN");
  r = AppendDouble(out, -std::numeric_limits<double>::infinity());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "json: unsupported value: -Inf");
  // Still empty after two failures, which the Writer relies on when it puts "null" in place of the
  // number.
  EXPECT_EQ(out, "");
}

TEST(Writer, NestedValuesGetCommasAndColons) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("b").Int(std::numeric_limits<int64_t>::min());
  // Uint's maximum does not fit int64_t, so it checks that the value is not passed through a
  // signed type.
  w.Key("a").BeginArray().Uint(std::numeric_limits<uint64_t>::max()).Bool(true).Null().EndArray();
  w.Key("<").BeginObject().EndObject();
  w.Key("s").String("x&y");
  w.EndObject();
  ASSERT_TRUE(w.status().has_value());
  EXPECT_EQ(out, R"({"b":-9223372036854775808,"a":[18446744073709551615,true,null],)"
                 R"("\u003c":{},"s":"x\u0026y"})");
}

TEST(Writer, IndentsNestedValues) {
  std::string out;
  Writer w(out);
  w.SetIndent("  ");
  w.BeginObject();
  // The array is at depth 1, its elements at 2 and the member "b" at 3, hence two, four and six
  // blanks below. Each closing bracket returns to the depth of the line that opened it.
  w.Key("a").BeginArray().Int(1).BeginObject().Key("b").Null().EndObject().EndArray();
  w.Key("e").BeginObject().EndObject();
  w.Key("l").BeginArray().EndArray();
  w.EndObject();
  ASSERT_TRUE(w.status().has_value());
  EXPECT_EQ(out,
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n"
            "  \"e\": {},\n  \"l\": []\n}");
}

TEST(Writer, FirstErrorSticks) {
  std::string out;
  Writer w(out);
  // The infinity is recorded first, so the NaN after it must not replace the message.
  w.BeginArray().Double(1).Double(std::numeric_limits<double>::infinity()).Double(std::nan(""));
  w.EndArray();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.status().error().Message(), "json: unsupported value: +Inf");
}

TEST(WriteSortedMap, KeysInByteOrder) {
  // The map iterates in descending order, so the expected output cannot come from copying its
  // order. Bytes compare as unsigned: "1" is 0x31, "B" 0x42, "a" 0x61, and the accented letter
  // starts with 0xc3, so it comes last.
  std::map<std::string, int, std::greater<>> m{
      {"b", 2}, {"a", 1}, {"B", 3}, {"\xc3\xa9", 4}, {"1", 5}};
  std::string out;
  Writer w(out);
  WriteSortedMap(w, m, [](Writer& ww, int v) { ww.Int(v); });
  EXPECT_EQ(out, "{\"1\":5,\"B\":3,\"a\":1,\"b\":2,\"\xc3\xa9\":4}");
}

TEST(Nlohmann, EncodesWithSortedKeysAndGoNumbers) {
  auto v =
      nlohmann::json::parse(R"({"z":[1,-2,3.0,1e21,1e-7,0.1],"a":{"y":"<b>","x":null},"m":true,)"
                            R"("u":18446744073709551615})");
  auto out = Marshal(v);
  ASSERT_TRUE(out.has_value());
  // nlohmann::json keeps object keys sorted, so "a" leads although it was parsed after "z". The
  // float 3.0 is written as 3, its shortest form.
  EXPECT_EQ(*out, R"({"a":{"x":null,"y":"\u003cb\u003e"},"m":true,"u":18446744073709551615,)"
                  R"("z":[1,-2,3,1e+21,1e-7,0.1]})");
  out = Marshal(v["a"], /*escape_html=*/false);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, R"({"x":null,"y":"<b>"})");

  nlohmann::json bad = {{"n", std::nan("")}};
  auto r = Marshal(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "json: unsupported value: NaN");
}

TEST(Nlohmann, RoundTripsThroughParser) {
  // Mixes characters that are escaped in different ways; another parser must decode them all back
  // to the same bytes.
  std::string s = "line\n\"quoted\" \xe2\x80\xa8 <tag> \x01";
  nlohmann::json v = {{"k", s}, {"n", -0.0}};
  auto out = Marshal(v);
  ASSERT_TRUE(out.has_value());
  auto back = nlohmann::json::parse(*out);
  EXPECT_EQ(back["k"].get<std::string>(), s);
  // Comparing -0.0 with 0.0 would find them equal, so the sign is looked for in the text.
  EXPECT_NE(out->find(R"("n":-0})"), std::string::npos);
}

// Numbers of an exact-number document keep their values in nlohmann::json: as its own numbers
// where it holds them exactly, otherwise as written, and the encoding writes each back as written.
TEST(Nlohmann, ExactDocumentNumbersKeepTheirValues) {
  // The keys are in ascending order because the output is compared with this very text and
  // nlohmann::json sorts them.
  const std::string text =
      R"({"big":123456789012345678901234567890,"e":1E2,"f":0.5,"huge":1e400,)"
      R"("i":9007199254740993,"l":[-9223372036854775808,-9223372036854775809],"n":-1.5,)"
      R"("p":0.10000000000000000555,"s":"x","t":true,"u":18446744073709551615,"z":-0,)"
      R"("zero":null})";
  auto doc = Document::Parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  const nlohmann::json v = ToNlohmann(doc->root());
  // This is 2^53 + 1, which a double cannot hold, so equality shows that it stayed an integer.
  EXPECT_EQ(v["i"], 9007199254740993u);
  EXPECT_EQ(v["u"], 18446744073709551615u);
  EXPECT_EQ(v["l"][0], INT64_MIN);
  EXPECT_EQ(v["f"], 0.5);
  EXPECT_EQ(v["n"], -1.5);
  EXPECT_TRUE(v["z"].is_number_float());  // -0.0, written as "-0"
  // Binary values carry the original spelling. "big" exceeds 64 bits, "huge" exceeds a double, "p"
  // has more digits than the double would print, and "e" would come back as 100 instead of 1E2.
  for (const char* k : {"big", "e", "huge", "p"}) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(v[k].is_binary());
  }
  // One below the smallest int64_t, while its neighbour just fits and stays a number.
  EXPECT_TRUE(v["l"][1].is_binary());
  auto out = Marshal(v);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, text);
  // A repeated key keeps its last value.
  auto dup = Document::Parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(ToNlohmann(dup->root()), nlohmann::json::parse(R"({"a":2})"));
}

}  // namespace
}  // namespace zvk::json
