/*
 * Evaluates configuration expressions against the standard functions and compares the JSON of each
 * result, or part of the first diagnostic's detail, with what is expected. Tables of literal cases
 * go to RunCases, which sends each source through Eval and JSONOf. Unknown and marked results have
 * no JSON in JSONOf, so those tests call Eval themselves and compare the GoString, type or length.
 * The number-text test parses on its own, because Eval reports a test failure when parsing gives
 * diagnostics. The capsule test passes Values straight to the function objects, and the last test
 * runs Eval on several threads that share those objects.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/dynval/stdlib/testing_test.h"

namespace zvk::dynval::stdlib {
namespace {

// A row is source, expected JSON, expected error. A row with an error text leaves the JSON empty,
// because RunCases looks at the JSON only when the error is empty.
TEST(Numbers, KnownValuesAndErrors) {
  // Digits above base 36 are case-sensitive: in base 62 "z" is 35 and "Z" is 61, so "zZ" is 35 *
  // 62 + 61 = 2231. Rounding goes by direction, not towards zero: ceil(-1.2) is -1 and floor(-1.2)
  // is -2. log(100, 1e-400) is 2 / -400 = -0.005, which needs the base's exponent even though
  // 1e-400 would be zero as a double.
  RunCases({
      {"abs(-1.5)", "1.5"},
      {"ceil(1.2)", "2"},
      {"ceil(-1.2)", "-1"},
      {"floor(-1.2)", "-2"},
      {"floor(5)", "5"},
      {"floor(123456789012345678901234567890.5)", "123456789012345678901234567890"},
      {"log(8, 2)", "3"},
      {"max(3, 9, 1)", "9"},
      {"min(3, 9, 1)", "1"},
      {"max()", "", "must pass at least one number"},
      {"parseint(\"ff\", 16)", "255"},
      {"parseint(\"-101\", 2)", "-5"},
      {"parseint(\"zZ\", 62)", "2231"},
      {"parseint(\"12\", 1)", "", R"(Invalid value for "base" parameter: base must be)"},
      {"parseint(\"19\", 8)", "",
       R"(Invalid value for "number" parameter: cannot parse "19" as a base 8 integer)"},
      {"parseint(12, 10)", "", "first argument must be a string, not number"},
      {"pow(2, 10)", "1024"},
      {"pow(2, -1)", "0.5"},
      {"pow(1.5, 2)", "2.25"},
      // Operands and results beyond a double keep their magnitude, or are named.
      {"log(1e400, 10)", "400"},
      {"log(1e-400, 10)", "-400"},
      {"log(100, 1e-400)", "-0.005"},
      {"log(-1e400, 10)", "", "the result is not a number"},
      {"pow(1e-400, 0.5)", "0." + std::string(199, '0') + "1"},
      {"pow(1e400, 0.5)", "1" + std::string(200, '0')},
      {"pow(10, 400.5) > 1e400", "true"},
      {"pow(2, 0.5)", "1.4142135623730951"},
      {"pow(-1e400, 0.5)", "", "the result is not a number"},
      {"pow(10, 1e6)", "", "the result is too large for a number"},
      {"pow(10, -1e6)", "", "the result is too close to zero for a number"},
      {"signum(-7)", "-1"},
      {"signum(0)", "0"},
      {"abs(nul)", "", "argument must not be null"},
  });
}

// Expected strings are NFC, so "e" followed by U+0301 comes back as the single U+00E9, and the
// pair stays together when strrev turns the text around. The joined family emoji is likewise one
// cluster and must not be taken apart.
TEST(Text, KnownValuesAndErrors) {
  // The substr case with length 9223372036854775807 guards the end computation, since offset 2
  // plus that length does not fit in 64 bits. The indent case with 1000000000 spaces must be
  // refused by arithmetic, before a text of that size is built. The title of "ǆ" is "ǅ", a
  // different letter from its uppercase "Ǆ", so title cannot simply reuse the uppercase mapping.
  RunCases({
      {"chomp(\"a\\r\\n\\n\")", R"("a")"},
      {"indent(2, \"a\\nb\")", R"("a\n  b")"},
      {"indent(1000000000, \"a\\nb\")", "", "the result would be longer than"},
      {"join(\",\", [\"a\", \"b\"], [\"c\"])", R"("a,b,c")"},
      {"join(\",\", [\"a\", nul])", "",
       R"(Invalid value for "lists" parameter: element 1 is null)"},
      {"lower(\"ÀB\")", R"("àb")"},
      {"upper(\"àb\")", R"("ÀB")"},
      // One rule both ways: Unicode's simple case mappings ("ß" has no simple uppercase).
      {"upper(\"straße\")", R"("STRAßE")"},
      {"lower(\"STRAẞE\")", R"("straße")"},
      {"upper(\"ǆ\")", R"("Ǆ")"},
      {"split(\",\", \"a,,b\")", R"(["a","","b"])"},
      {"split(\",\", \"\")", R"([""])"},
      {"strrev(\"ae\\u0301x\")", "\"x\u00e9a\""},
      {"strrev(\"👩‍👩‍👧z\")", "\"z👩‍👩‍👧\""},
      {"substr(\"hello\", 1, 3)", R"("ell")"},
      {"substr(\"hello\", -3, -1)", R"("llo")"},
      {"substr(\"hello\", 10, 1)", R"("")"},
      {"substr(\"hello\", 2, 9223372036854775807)", R"("llo")"},
      {"substr(\"hello\", 1.5, 1)", "", R"(Invalid value for "offset" parameter: offset must be)"},
      {"substr(\"e\\u0301tude\", 0, 1)", "\"\u00e9\""},
      {"title(\"hello wORLD-x\")", R"("Hello WORLD-X")"},
      {"[title(\"ß\"), upper(\"ß\"), title(\"ǆa\")]", R"(["ß","ß","ǅa"])"},
      {"trim(\"?!hi!?\", \"!?\")", R"("hi")"},
      {"trimprefix(\"hello\", \"he\")", R"("llo")"},
      {"trimsuffix(\"hello\", \"lo\")", R"("hel")"},
      {"trimspace(\"\\t a b \\n\")", R"("a b")"},
  });
}

// Positions in the error texts are offsets into the format: in "%d %d" the second verb starts at
// 3. Width and precision count grapheme clusters for text, so "%.2s" of "héllo" keeps "hé"
// although that is three bytes. The integer verbs must be exact beyond 64 bits: pow(2, 70) is 4 *
// 16^17, hence a 4 and seventeen zeros in hexadecimal.
TEST(Format, VerbsFlagsAndErrors) {
  RunCases({
      {"format(\"%s-%d\", \"a\", 5)", R"("a-5")"},
      {"format(\"%5.2f|%-4d|%04d|%+d\", 3.14159, 7, 42, 3)", R"(" 3.14|7   |0042|+3")"},
      {"format(\"%[2]s %[1]s\", \"a\", \"b\")", R"("b a")"},
      {"format(\"%x %X %o %b %#x\", 255, 255, 8, 5, 255)", R"("ff FF 10 101 0xff")"},
      {"format(\"%v %#v %q\", [1], \"s\", \"x\")", R"("[1] \"s\" \"x\"")"},
      // Nested nulls and values of the dynamic type read as jsonencode writes them.
      {"format(\"%#v\", [true, null])", R"("[true,null]")"},
      {"format(\"%v\", {a = null})", R"("{\"a\":null}")"},
      {"format(\"%v|%#v\", [[], {b = [null, 1]}], null)", R"("[[],{\"b\":[null,1]}]|null")"},
      {"format(\"%t %e\", true, 1500)", R"("true 1.500000e+03")"},
      {"format(\"%.2s|%3s|\", \"héllo\", \"é\")", "\"h\u00e9|  \u00e9|\""},
      {"format(\"%%%d\", 1)", R"("%1")"},
      {"format(\"%x|%b|%o\", pow(2, 70), pow(2, 65) + 1, pow(8, 25))",
       R"("400000000000000000|100000000000000000000000000000000000000000000000000000000000000001|10000000000000000000000000")"},
      {"format(\"%d|%d\", 123456789012345678901234567890, -pow(2, 64))",
       R"("123456789012345678901234567890|-18446744073709551616")"},
      {"format(\"%d\")", "", "not enough arguments for \"%d\" at 0"},
      {"format(\"%d\", 1, 2)", "", "too many arguments; only 1 used by format string"},
      {"format(\"%y\", 1)", "", "unrecognized format character \"y\""},
      {"format(\"%d %d\", 1, \"x\")", "",
       R"(Invalid value for "args" parameter: unsupported value for "%d" at 3)"},
      {"format(\"%1000000000d\", 1)", "", "width or precision larger than"},
      {"formatlist(\"%s=%s\", [\"a\", \"b\"], \"x\")", R"(["a=x","b=x"])"},
      {"formatlist(\"%s%s\", [\"a\"], [\"b\", \"c\"])", "", "inconsistent"},
  });
}

// The float verbs write the exact decimal of the number, rounded to the precision (ties to even),
// never through a double: beyond a double's range, and with more digits than a double keeps.
TEST(Format, FloatVerbsWriteTheExactDecimal) {
  // Ties go to the even digit: 0.125 at two places lies between 0.12 and 0.13 and gives 0.12,
  // while 0.375 gives 0.38. 18446744073709551617 is 2^64 + 1, which a double would turn into 2^64,
  // so its last digit shows whether one was used. A carry may lengthen the number: 9.999 with
  // "%.2e" becomes 10.00 and is written 1.00e+01. "%g" changes to an exponent when the decimal
  // exponent is below -4 or reaches the precision, so "%.3g" writes 100 plainly but 1234.5 as
  // 1.23e+03.
  RunCases({
      {"format(\"%f\", 1e400)", "\"1" + std::string(400, '0') + ".000000\""},
      {"format(\"%g|%e\", 1e-400, 1e-400)", R"("1e-400|1.000000e-400")"},
      {"format(\"%f\", 18446744073709551617)", R"("18446744073709551617.000000")"},
      {"format(\"%.0f|%.30f\", 18446744073709551617.5, 0.1)",
       R"("18446744073709551618|0.100000000000000000000000000000")"},
      {"format(\"%.2f|%.2f|%.0f|%.0f\", 0.125, 0.375, 0.5, 1.5)", R"("0.12|0.38|0|2")"},
      {"format(\"%E|%.3e|%.2e\", 123456, 0.00012346, 9.999)",
       R"("1.234560E+05|1.235e-04|1.00e+01")"},
      {"format(\"%g|%g|%g|%g|%g\", 1500, 1000000, 0.0001, 0.00001, 0.1)",
       R"("1500|1e+06|0.0001|1e-05|0.1")"},
      {"format(\"%.3g|%.3g|%.10g|%G\", 1234.5, 100, 2.5, 1e-7)", R"("1.23e+03|100|2.5|1E-07")"},
      {"format(\"%g|%f|%e\", 0, -0.5, -2)", R"("0|-0.500000|-2.000000e+00")"},
      {"format(\"%08.3f|%+.1f|%-7.1f|\", -3.14159, 2.25, 1)", R"("-003.142|+2.2|1.0    |")"},
      // The digits the integer verbs write, whatever the number's precision.
      {"format(\"%f\", pow(2, 300)) == format(\"%d.000000\", pow(2, 300))", "true"},
      {"format(\"%e\", pow(2, -30))", R"("9.313226e-10")"},
  });
}

// The same number text gets the same answer wherever it is read: as a literal, converted from a
// string, and decoded from JSON or YAML; the exact number, or an error naming the text.
TEST(Numbers, SameTextSameAnswerEverywhere) {
  // Exactly one of json and error is filled in for a case, and that decides whether every reader
  // must accept the text or refuse it.
  struct NumberCase {
    std::string text;
    std::string json;   // the exact number's JSON
    std::string error;  // or the error every reader gives
  };
  // 1e-400 written out has 399 zeros after the point and then the 1, because JSON results are
  // expected as plain decimals without an exponent.
  const std::string tiny = "0." + std::string(399, '0') + "1";
  for (const NumberCase& c : std::vector<NumberCase>{
           {"0.1", "0.1", ""},
           {"18446744073709551617", "18446744073709551617", ""},
           {"1e-400", tiny, ""},
           {"1e400", "1" + std::string(400, '0'), ""},
           {"1e79000", "", "1e79000 is too large: numbers are at most about 1.6e78913 in size"},
           {"1e-999999999", "",
            "1e-999999999 is too close to zero: numbers other than zero are at least about "
            "3.1e-78914 in size"}}) {
    // Five ways to read one text: a literal, a string that "+ 0" converts to a number, JSON at the
    // top level, YAML, and JSON inside an array. The last one covers a number that is not the
    // whole document.
    for (const std::string& src :
         {c.text, "\"" + c.text + "\" + 0", "jsondecode(\"" + c.text + "\")",
          "yamldecode(\"" + c.text + "\")", "jsondecode(\"[" + c.text + "]\")[0]"}) {
      SCOPED_TRACE(src);
      // A literal may be refused while parsing and a string only while evaluating, so diagnostics
      // from both steps are gathered in diags and checked in one place below.
      auto [expr, diags] = vsk::vsksyntax::ParseExpression(src, "t.vsk", vsk::InitialPos);
      if (expr && !diags.HasErrors()) {
        auto ctx = std::make_shared<vsk::EvalContext>();
        ctx->Functions = TestFunctions();
        auto [v, d] = expr->Value(ctx);
        diags.Extend(d);
        if (!diags.HasErrors()) {
          // The empty diagnostics make JSONOf write the value; errors have been ruled out at this
          // point.
          EXPECT_EQ(JSONOf({v, {}}), c.json);
          // A reader that accepts a text which should be refused fails here, and continue then
          // skips the error checks.
          EXPECT_TRUE(c.error.empty());
          continue;
        }
      }
      // Reached only when parsing or evaluating failed. If the case expected a number, the
      // assertion prints the diagnostics and ends the whole test, leaving the remaining texts
      // untried.
      ASSERT_FALSE(c.error.empty()) << diags.Error();
      EXPECT_NE(diags[0]->Detail.find(c.error), std::string::npos) << diags[0]->Detail;
    }
  }
}

// Eval offers no variable holding a capsule, so the functions are called directly and errors come
// back as a failed Result instead of diagnostics.
TEST(Format, RefusesCapsulesAsJsonencodeDoes) {
  // A capsule whose type writes JSON for other uses is still no text for format.
  CapsuleOps ops;
  // The hook returns well-formed JSON on purpose: if format consulted it, the call would succeed
  // with "web" in its output and the assertion on has_value() would fail.
  ops.marshal_json = [](const void*) -> Result<std::string> { return std::string("\"web\""); };
  const Type t = Type::Capsule("test.Named", std::move(ops));
  const Value v = CapsuleVal(t, std::make_shared<const int>(1));
  auto encoded = JSONEncodeFunc().Call({v});
  ASSERT_FALSE(encoded.has_value());
  for (const char* verb : {"%#v", "%v"}) {
    SCOPED_TRACE(verb);
    auto formatted = FormatFunc().Call({StringVal(verb), v});
    ASSERT_FALSE(formatted.has_value()) << formatted->GoString();
    const std::string message = formatted.error().Message();
    // The message must name the type as it was given to Type::Capsule, so a user can tell which
    // value was refused.
    EXPECT_NE(message.find("values of type test.Named cannot be written as JSON"),
              std::string::npos)
        << message;
  }
}

// Backslashes pass through two string syntaxes: four in the C++ literal are two in the expression
// and one in the pattern. The groups decide the result's shape: none gives the matched text,
// unnamed ones a tuple, named ones an object. A group that took no part in the match is null, as
// "(a)" is when "(a)|(b)" matches "b". An empty match counts at each position including the end,
// so "x*" matches three times in "ab".
TEST(Regex, GroupsAndErrors) {
  RunCases({
      {"regex(\"[a-z]+\", \"53abc7\")", R"("abc")"},
      {"regex(\"(\\\\d+)-(\\\\d+)\", \"a 1-22\")", R"(["1","22"])"},
      {"regex(\"(?P<y>\\\\d{4})-(?P<m>\\\\d{2})\", \"2024-05\")", R"({"m":"05","y":"2024"})"},
      {"regexall(\"\\\\d\", \"a1b2\")", R"(["1","2"])"},
      {"regexall(\"x*\", \"ab\")", R"(["","",""])"},
      {"regexall(\"(a)|(b)\", \"b\")", R"([[null,"b"]])"},
      {"regex(\"z\", \"abc\")", "", "pattern did not match any part of the given string"},
      {"regex(\"(\", \"abc\")", "",
       R"(Invalid value for "pattern" parameter: invalid regular expression pattern)"},
      {"regex(\"(?P<a>x)(y)\", \"xy\")", "", "can't mix named and unnamed capture groups"},
  });
}

// element wraps around, so index 4 in the three-element strs is 4 mod 3 = 1, the "a". Later
// entries win: merge takes a = 3 over a = 1, and zipmap(strs, nums) sets "b" to 3 and then to 2.
// merge also skips a null argument instead of failing, and chunklist with size 0 puts everything
// into one chunk.
TEST(Collections, KnownValuesAndErrors) {
  // A range stops before its limit, and without a step it counts by 1 or -1 towards the limit, so
  // range(5, 1) ends at 2. Size limits are checked on the count: 1024 * 1024 * 2 is 2097152, twice
  // what setproduct allows. sort compares without regard to language, which puts "C" before "a".
  RunCases({
      {"chunklist([1, 2, 3], 2)", "[[1,2],[3]]"},
      {"chunklist([1, 2], 0)", "[[1,2]]"},
      {"chunklist([1], -1)", "", "the size argument must be positive"},
      {"coalescelist([], [1], [2])", "[1]"},
      {"coalescelist([], [])", "", "no non-null arguments"},
      {"coalescelist(1)", "", "coalescelist arguments must be lists or tuples, got number"},
      {"compact([\"a\", \"\", nul, \"b\"])", R"(["a","b"])"},
      {"concat([1], [\"a\"], strs)", R"([1,"a","b","a","b"])"},
      {"concat(strs, strs)", R"(["b","a","b","b","a","b"])"},
      {"concat(1)", "",
       R"(Invalid value for "seqs" parameter: all arguments must be lists or tuples)"},
      {"contains(strs, \"a\")", "true"},
      {"contains([1, 2], 3)", "false"},
      {"contains(5, 3)", "", "argument must be list, tuple, or set"},
      {"distinct([\"a\", \"b\", \"a\"])", R"(["a","b"])"},
      {"distinct([1, 1.0, 2])", "[1,2]"},
      {"element(strs, 4)", R"("a")"},
      {"element([1, \"x\"], 1)", R"("x")"},
      {"element(strs, -1)", "", "cannot use element function with a negative index"},
      {"element([], 0)", "", "cannot use element function with an empty list"},
      {"element([\"a\"], 1e21)", "", "the index is out of range"},
      {"element([\"a\"], 1.5)", "", "the index must be a whole number"},
      {"flatten([[1, [2]], [], 3])", "[1,2,3]"},
      {"flatten(nested)", "", "a nested list must not be null"},
      {"keys({b = 1, a = 2})", R"(["a","b"])"},
      {"keys(m)", R"(["a","b"])"},
      {"keys(1)", "", "must have map or object type"},
      {"values({b = 1, a = \"x\"})", R"(["x",1])"},
      {"merge({a = 1}, null, {b = 2, a = 3})", R"({"a":3,"b":2})"},
      {"merge(m, {c = \"z\"})", R"({"a":"x","b":"y","c":"z"})"},
      {"merge(1)", "", "arguments must be maps or objects, got number"},
      {"range(3)", "[0,1,2]"},
      {"range(1, 2, 0.25)", "[1,1.25,1.5,1.75]"},
      {"range(5, 1, -2)", "[5,3]"},
      {"range(5, 1)", "[5,4,3,2]"},
      {"range(-3)", "[0,-1,-2]"},
      {"range(1.5, -1)", "[1.5,0.5,-0.5]"},
      {"range(5, 1, 1)", "", "step must be negative when start is greater than limit"},
      {"range(0, 0.3, 0.1)", "[0,0.1,0.2]"},
      {"range(0)", "[]"},
      {"range(1, 5, -1)", "", "step must be positive when start is less than limit"},
      {"range(1, 5, 0)", "", "step must not be zero"},
      {"range(1e15)", "", "more than 1048576 values would be produced"},
      {"range(0, 1e400, 1e-300)", "", "more than 1048576 values would be produced"},
      {"reverse([1, \"a\"])", R"(["a",1])"},
      {"reverse(nums)", "[2,1,3]"},
      {"setintersection([\"a\", \"b\"], [\"b\", \"c\"])", R"(["b"])"},
      {"setunion([\"b\"], [\"a\"], [])", R"(["a","b"])"},
      {"setsubtract([\"a\", \"b\"], [\"b\"])", R"(["a"])"},
      {"setproduct([\"a\", \"b\"], [1, 2])", R"([["a",1],["a",2],["b",1],["b",2]])"},
      {"setproduct([\"a\"], [])", "[]"},
      {"setproduct(range(1024), range(1024), range(2))", "",
       R"(Invalid value for "sets" parameter: the product would have more than 1048576 elements)"},
      {"setproduct([1])", "", "at least two arguments are required"},
      {"slice(strs, 1, 3)", R"(["a","b"])"},
      {"slice([1, \"a\", true], 1, 2)", R"(["a"])"},
      {"slice(strs, 2, 1)", "", "start index must be less than or equal to end index"},
      {"slice(strs, 0, 4)", "", "end index must not be greater than the length of the list"},
      {"sort([\"b\", \"a\", \"C\"])", R"(["C","a","b"])"},
      {"sort([\"b\", nul])", "", "given list element 1 is null"},
      {"zipmap([\"a\", \"b\"], [1, \"x\"])", R"({"a":1,"b":"x"})"},
      {"zipmap(strs, nums)", R"({"a":1,"b":2})"},
      {"zipmap([\"a\"], [1, 2])", "", "number of keys (1) does not match number of values (2)"},
  });
}

// Unknown arguments give unknown results with what is known about them; marks move to results.
TEST(Functions, UnknownsAndMarks) {
  // Results here are compared as Go-like source text, which shows the refinements and marks that
  // JSON has no place for.
  struct UCase {
    std::string_view src;
    std::string_view go;
  };
  for (
      const UCase& c : std::initializer_list<UCase>{
          {"upper(unk_str)", "dynval.UnknownVal(dynval.String).Refine().NotNull().NewValue()"},
          {"abs(unk_num)", "dynval.UnknownVal(dynval.Number).Refine().NotNull().NewValue()"},
          {"upper(secret)", R"(dynval.StringVal("S3CRET").Mark("Sensitive"))"},
          {"join(\"-\", [secret, \"x\"])", R"(dynval.StringVal("s3cret-x").Mark("Sensitive"))"},
          {"format(\"id-%s-%d\", unk_str, 1)",
           R"(dynval.UnknownVal(dynval.String).Refine().NotNull().StringPrefix("id-").NewValue())"},
          {"format(\"%s\", secret)", R"(dynval.StringVal("s3cret").Mark("Sensitive"))"},
          // Marks anywhere in an argument move onto the whole result.
          {"keys({a = secret})",
           R"(dynval.TupleVal([]dynval.Value{dynval.StringVal("a")}).Mark("Sensitive"))"},
          {"sort([secret, \"a\"])",
           R"(dynval.ListVal([]dynval.Value{dynval.StringVal("a"), dynval.StringVal("s3cret")}).Mark("Sensitive"))"},
      }) {
    SCOPED_TRACE(c.src);
    Evaluated e = Eval(c.src);
    // Stops at the first case with diagnostics, since the value beside them says nothing about the
    // function.
    ASSERT_TRUE(e.diags.empty()) << e.diags.Error();
    EXPECT_EQ(e.value.GoString(), c.go);
  }
  // A known list of unknown elements keeps its length when sorted or reversed.
  for (std::string_view src : {"sort([unk_str, \"a\"])", "reverse([unk_str, \"a\"])"}) {
    SCOPED_TRACE(src);
    Evaluated e = Eval(src);
    ASSERT_TRUE(e.diags.empty()) << e.diags.Error();
    // The length comes out as a known 2 although an element is unknown and, for sort, even the
    // order depends on it.
    EXPECT_EQ(e.value.Length().GoString(), "dynval.NumberIntVal(2)");
  }
  // The value of unk_list is unknown but its type is not, so keys can refuse it at once instead of
  // returning an unknown result.
  Evaluated u = Eval("keys(unk_list)");
  EXPECT_FALSE(u.diags.empty());  // a list is not a map
}

// Unknown arguments give unknown, non-null results of the type the known arguments decide.
TEST(Functions, UnknownResultTypes) {
  // The type column holds FriendlyName(), which names only the outer kind of a tuple. A result is
  // "dynamic" where the type depends on the unknown argument itself: regex with a known pattern
  // knows its groups and gives a tuple, while an unknown pattern could give text, a tuple or an
  // object.
  struct TCase {
    std::string_view src, type;
  };
  for (const TCase& c : std::initializer_list<TCase>{
           {"chomp(unk_str)", "string"},
           {"parseint(unk_str, 10)", "number"},
           {"split(\",\", unk_str)", "list of string"},
           {"regex(\"(a)(b)\", unk_str)", "tuple"},
           {"regexall(\"(?P<x>a)\", unk_str)", "list of object"},
           {"regex(unk_str, \"x\")", "dynamic"},
           {"element(strs, unk_num)", "string"},
           {"element([1, \"a\"], unk_num)", "dynamic"},
           {"range(unk_num)", "list of number"},
           {"setunion(unk_list, [\"a\"])", "set of string"},
           {"zipmap(unk_list, nums)", "map of number"},
           {"csvdecode(unk_str)", "dynamic"},
           {"jsondecode(unk_str)", "dynamic"},
           {"jsonencode(unk_list)", "string"},
           {"yamlencode([unk_num])", "string"},
           {"formatdate(\"YYYY\", unk_str)", "string"},
           {"timeadd(unk_str, \"1h\")", "string"},
       }) {
    SCOPED_TRACE(c.src);
    Evaluated e = Eval(c.src);
    ASSERT_TRUE(e.diags.empty()) << e.diags.Error();
    EXPECT_FALSE(e.value.IsKnown());
    EXPECT_EQ(e.value.Type().FriendlyName(), c.type);
    // Results of dynamic type are left out because null may still be a correct outcome: an unknown
    // text given to jsondecode could turn out to be "null".
    if (!e.value.Type().IsDynamic()) {
      EXPECT_TRUE(e.value.Range().DefinitelyNotNull());
    }
  }
}

// Each Eval builds its own context, so the threads share just the function objects and the map
// Eval copies them from. When this test runs by itself, the threads also compete to build those on
// first use.
TEST(Functions, ConcurrentCalls) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(JSONOf(Eval("format(\"%03d\", max(1, 7))")), R"("007")");
        EXPECT_EQ(JSONOf(Eval("regexall(\"b\", \"abcb\")")), R"(["b","b"])");
      }
    });
  }
  // Joining is required before the vector goes out of scope, because destroying a std::thread that
  // is still joinable ends the program.
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace zvk::dynval::stdlib
