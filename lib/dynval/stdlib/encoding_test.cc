/*
 * Checks the encoding functions (CSV, JSON, YAML) and the time functions by evaluating expression
 * source and comparing the outcome. Table rows pair an expression with its expected result as JSON
 * text, or leave that empty and give a fragment of the error. The YAML inputs built to exhaust a
 * parser are generated in code and go through Eval directly, with the first diagnostic checked by
 * hand.
 */
#include <gtest/gtest.h>

#include "lib/dynval/stdlib/testing_test.h"

namespace zvk::dynval::stdlib {
namespace {

TEST(Encodings, KnownValuesAndErrors) {
  RunCases({
      {R"(csvdecode("a,b\n1,2\n3,\"x,\"\"y\"\"\"\n"))",
       R"([{"a":"1","b":"2"},{"a":"3","b":"x,\"y\""}])"},
      {R"(csvdecode("a,b\r\n1,2"))", R"([{"a":"1","b":"2"}])"},
      {R"(csvdecode("a,b"))", "[]"},
      {R"(csvdecode(""))", "", "missing header line"},
      {R"(csvdecode("a,b\n1"))", "", "record on line 2: wrong number of fields"},
      {R"(csvdecode("a,a\n1,2"))", "", R"(duplicate column name "a")"},
      {R"(csvdecode("a\nx\"y"))", "", "bare \" in non-quoted-field"},
      {R"(jsondecode("{\"a\":[1,true,null]}"))", R"({"a":[1,true,null]})"},
      {R"(jsondecode("[1e400, null]"))", "[1" + std::string(400, '0') + ",null]"},
      // Beyond the range of numbers either way is an error, as in both syntaxes' literals; a zero
      // with a huge negative exponent is still zero.
      {R"(jsondecode("1e-999999999"))", "",
       "1e-999999999 is too close to zero: numbers other than zero are at least about 3.1e-78914"},
      {R"(jsondecode("[-2.5e-999999999]"))", "", "[0]: -2.5e-999999999 is too close to zero"},
      {R"(jsondecode("1e999999999"))", "",
       "1e999999999 is too large: numbers are at most about 1.6e78913 in size"},
      {R"(jsondecode("0.0e-999999999"))", "0"},
      {R"(jsondecode("{"))", "", R"(Invalid value for "str" parameter)"},
      {R"(jsonencode({b = [1, "x"], a = null}))", R"("{\"a\":null,\"b\":[1,\"x\"]}")"},
      {R"(jsonencode("<&>"))", R"("\"\\u003c\\u0026\\u003e\"")"},
      {R"(jsonencode(null))", R"("null")"},
      {R"(yamldecode("a: 1\nb: [true, ~, '3', x]\nc: {d: 1.5}"))",
       R"({"a":1,"b":[true,null,"3","x"],"c":{"d":1.5}})"},
      {R"(yamldecode("0x1F"))", "31"},
      {R"(yamldecode("!!str 12"))", R"("12")"},
      {R"(yamldecode("a: [1"))", "", R"(Invalid value for "src" parameter: on line)"},
      {R"(yamldecode("a: 1\n---\nb: 2"))", "", "more than one YAML document"},
      {R"(yamlencode({a = 1, b = ["x", "true", "", null], c = {}}))",
       R"("a: 1\nb:\n  - x\n  - \"true\"\n  - \"\"\n  - null\nc: {}\n")"},
      // Texts that YAML 1.1 readers take for booleans, numbers, dates or merge keys are quoted;
      // texts that only look close stay plain.
      {R"(yamlencode(["on", "Off", "y", "1_000", "1:20", "0b101", "017", "1_0.5", "2026-12-18", "<<", "onward", "1:x", "v1.2", "0b2"]))",
       R"("- \"on\"\n- \"Off\"\n- \"y\"\n- \"1_000\"\n- \"1:20\"\n- \"0b101\"\n- \"017\"\n- \"1_0.5\"\n- \"2026-12-18\"\n- \"\u003c\u003c\"\n- onward\n- 1:x\n- v1.2\n- 0b2\n")"},
      {R"(yamldecode(yamlencode({"yes" = "no", "1:20" = "2001-12-14 21:59:43"})))",
       R"({"1:20":"2001-12-14 21:59:43","yes":"no"})"},
  });
}

TEST(Encodings, HostileYAML) {
  // None of the 300 brackets is closed, so the depth error has to come before any complaint about
  // the unfinished text.
  std::string deep(300, '[');
  // Ten short lines that grow tenfold each: a holds 10 scalars, b stands for 100, and j for 10^10
  // once its aliases are expanded.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    // c - 1 is an int, which fmt would print as a number (97 for 'a'); the cast back to char keeps
    // it an anchor name.
    laughs += fmt::format("{}: &{} [*{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}]\n", c, c,
                          char(c - 1), char(c - 1), char(c - 1), char(c - 1), char(c - 1),
                          char(c - 1), char(c - 1), char(c - 1), char(c - 1), char(c - 1));
  }
  std::string block_deep;
  // One more space per line makes each dash the content of the item above; equal indentation would
  // give 300 siblings at a single level.
  for (int i = 0; i < 300; ++i)
    block_deep += std::string(static_cast<std::size_t>(i), ' ') + "- \n";
  struct HCase {
    std::string src, error;
  };
  for (const HCase& c : std::vector<HCase>{
           {deep, "nesting deeper than 256 levels"},
           {laughs, "the document expands to more than 1048576 nodes"},
           {block_deep, "nesting deeper than 256 levels"},
       }) {
    SCOPED_TRACE(c.error);
    std::string quoted;
    // Supplies the surrounding quotes and escapes the newlines, so the YAML fits in one string
    // literal of the expression.
    AppendJSONString(quoted, c.src);
    Evaluated e = Eval("yamldecode(" + quoted + ")");
    // Must be an ASSERT: it leaves the test before diags[0] is read from an empty list.
    ASSERT_FALSE(e.diags.empty()) << JSONOf(e);
    EXPECT_NE(e.diags[0]->Detail.find(c.error), std::string::npos) << e.diags[0]->Detail;
  }
}

TEST(Time, KnownValuesAndErrors) {
  // Results keep the timestamp's own offset: 00:00+01:00 less 1h30m is 22:30+01:00 the day before.
  // Adding 1.5s to 23:59:59.5 on 28 February 2016 carries into the leap day and drops the zero
  // fraction.
  RunCases({
      {R"(formatdate("YYYY-MM-DD hh:mm:ss ZZZZZ", "2024-02-29T23:04:05+05:30"))",
       R"("2024-02-29 23:04:05 +05:30")"},
      {R"(formatdate("EEEE, D MMMM YY, H:m:s aa ZZZ", "2017-03-05T09:07:08Z"))",
       R"("Sunday, 5 March 17, 9:7:8 am UTC")"},
      {R"(formatdate("EEE MMM HH AA ZZZZ Z", "1999-12-31T12:00:00.123-08:00"))",
       R"("Fri Dec 12 PM -0800 -08:00")"},
      {R"(formatdate("'at' h 'o''clock' ''", "2020-01-01T07:00:00Z"))", R"("at 7 o'clock '")"},
      {R"(formatdate("YYYYY", "2020-01-01T00:00:00Z"))", "", R"(invalid date format verb "YYYYY")"},
      {R"(formatdate("'x", "2020-01-01T00:00:00Z"))", "", "unterminated literal"},
      {R"(formatdate("YYYY", "2021-02-29T00:00:00Z"))", "",
       R"(Invalid value for "time" parameter: not a valid RFC3339 timestamp)"},
      {R"(timeadd("2017-11-22T00:00:00Z", "10m"))", R"("2017-11-22T00:10:00Z")"},
      {R"(timeadd("2017-11-22T00:00:00+01:00", "-1h30m"))", R"("2017-11-21T22:30:00+01:00")"},
      {R"(timeadd("2016-02-28T23:59:59.5Z", "1.5s"))", R"("2016-02-29T00:00:01Z")"},
      {R"(timeadd("2017-11-22T00:00:00Z", "1d"))", "",
       R"(Invalid value for "duration" parameter: invalid duration "1d")"},
      {R"(timeadd("yesterday", "1h"))", "", R"(Invalid value for "timestamp" parameter)"},
      {R"(timeadd("9999-12-31T23:00:00Z", "2h"))", "", "outside the years 0000 to 9999"},
      {R"(timeadd("2017-11-22T00:00:00Z", "1h-30m"))", "", R"(unknown unit "h-")"},
  });
}

}  // namespace
}  // namespace zvk::dynval::stdlib
