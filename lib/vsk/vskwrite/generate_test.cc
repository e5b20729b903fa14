/*
 * Checks the spelling of values in two ways. The round trip writes a value, parses and evaluates
 * the text with the native parser, converts the result to the original type and compares the two
 * deeply, which shows that the text means the same value. The exact cases pin the text itself,
 * including spacing, escapes and key order, which a round trip would not notice. Deep nesting and
 * values without a literal form have tests of their own.
 */
#include "lib/vsk/vskwrite/generate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/dynval/convert.h"
#include "lib/vsk/vsksyntax/public.h"

namespace zvk::vsk::vskwrite {
namespace {

namespace dv = zvk::dynval;
using DV = dv::Value;

DV num(std::string_view text, unsigned prec = dv::Number::kMaxPrecision) {
  // The parse result is dereferenced unchecked, so text must be a valid number.
  return dv::NumberVal(*dv::Number::Parse(text, prec));
}

// Deep equality where a number read back matches at the precision of the number written.
bool sameValue(const DV& got, const DV& want, std::string& why) {
  if (!got.Type().Equals(want.Type())) {
    why = "type " + got.Type().GoString() + " vs " + want.Type().GoString();
    return false;
  }
  // Types were compared above, so two nulls here are nulls of the same type. Returning now also
  // keeps the code below from reading the content of a null.
  if (got.IsNull() || want.IsNull()) return got.IsNull() == want.IsNull();
  const dv::Type& t = want.Type();
  if (t.IsNumber()) {
    const dv::Number& w = want.AsNumber();
    // The number read back may carry more precision than the one written, so it is first rounded
    // to the precision of want. Without that, a value such as a third, whose decimal text is cut
    // off, could differ in its last bits.
    if (got.AsNumber().WithPrecision(w.Precision()) == w) return true;
    why = got.AsNumber().String() + " vs " + w.String();
    return false;
  }
  if (t.IsString() || t.IsBool()) {
    if (got.RawEquals(want)) return true;
    why = got.GoString() + " vs " + want.GoString();
    return false;
  }
  if (t.IsMap() || t.IsObject()) {
    auto g = got.AsValueMap(), w = want.AsValueMap();
    if (g.size() != w.size()) return false;
    // Entries can be compared by position because both sides list their keys in ascending order.
    for (size_t i = 0; i < g.size(); ++i) {
      if (g[i].first != w[i].first) {
        why = "key " + g[i].first + " vs " + w[i].first;
        return false;
      }
      if (!sameValue(g[i].second, w[i].second, why)) return false;
    }
    return true;
  }
  // What remains is a list, set or tuple, compared element by element in order.
  auto g = got.AsValueSlice(), w = want.AsValueSlice();
  if (g.size() != w.size()) return false;
  for (size_t i = 0; i < g.size(); ++i) {
    if (!sameValue(g[i], w[i], why)) return false;
  }
  return true;
}

// The value's literal parsed back with the native parser and evaluated.
DV readBack(const DV& v, std::string& text) {
  // The text is handed back through the parameter so that a failed comparison can print it.
  text = TokensForValue(v).Bytes();
  auto [expr, diags] = vsksyntax::ParseExpression(text, "t.vsk", vsk::InitialPos);
  EXPECT_FALSE(diags.HasErrors()) << diags.Error() << "\n" << text;
  // There is no evaluation context, so a literal must not depend on any variable. A word that was
  // wrongly left bare and read as a reference would show up as an error here.
  auto [got, vdiags] = expr->Value(nullptr);
  EXPECT_FALSE(vdiags.HasErrors()) << vdiags.Error() << "\n" << text;
  // Brackets serve lists, sets and tuples alike, and braces both maps and objects, so the text
  // alone does not tell the type. Converting restores it, and sameValue can then insist on equal
  // types.
  auto conv = dv::Convert(got, v.Type());
  EXPECT_TRUE(conv.has_value()) << text;
  return conv ? *conv : got;
}

TEST(TokensForValue, RoundTripsThroughTheParser) {
  // These keys are words with a meaning in the language, names with dashes, or text that can't
  // stand bare and needs quotes or escapes, among them the empty key.
  const std::vector<std::string> awkward_keys = {
      "for",   "null", "true", "false", "in", "if",     "my key",     "apply-all",
      "-dash", "a\"b", "${x}", "%{y}",  "",   "\u00e9", "back\\slash"};
  std::vector<std::pair<std::string, DV>> keyed;
  for (size_t i = 0; i < awkward_keys.size(); ++i) {
    // Each key gets its own index as value, so a mix-up between keys would change the result.
    keyed.emplace_back(awkward_keys[i], dv::NumberIntVal(static_cast<int64_t>(i)));
  }
  // A third has no finite expansion in binary or decimal, which makes it a hard case for writing
  // and reading back at full precision.
  const dv::Number third = *num("1").AsNumber().Quo(num("3").AsNumber());
  struct Case {
    std::string name;
    DV in, want;
  };
  // An empty want stands for the input itself. Only the invalid UTF-8 case names another value,
  // because its bad bytes are replaced on writing and can't come back.
  const std::vector<Case> cases = {
      {"null", dv::NullVal(dv::Type::String()), {}},
      {"bools", dv::TupleVal({dv::True(), dv::False()}), {}},
      {"numbers",
       dv::TupleVal({dv::Zero(), dv::NumberIntVal(-42), num("1e21"), dv::NumberFloatVal(0.1),
                     num("0.1"), dv::NumberVal(third), num("-123456789.000000000000000000001"),
                     dv::NumberFloatVal(-2.5e-300)}),
       {}},
      {"strings with escapes",
       dv::ListVal({dv::StringVal("tab\there\nline\r\"q\" \\ \x01\x07\x7f"),
                    dv::StringVal("nbsp\u00a0bidi\u202e\u200fmark"),
                    dv::StringVal("emoji \U0001F600 tag \U000E0001"),
                    dv::StringVal("${x} %{y} $ % 50% $${z} $"), dv::StringVal("")}),
       {}},
      {"invalid UTF-8 reads back as replacement characters",
       dv::StringVal("a\xff\xfe"
                     "b\xc3"),
       dv::StringVal("a\uFFFD\uFFFDb\uFFFD")},
      {"nested lists",
       dv::ListVal({dv::ListVal({dv::NumberIntVal(1), dv::NumberIntVal(2)}),
                    dv::ListValEmpty(dv::Type::Number())}),
       {}},
      {"set", dv::SetVal({dv::StringVal("b"), dv::StringVal("a")}), {}},
      {"map with awkward keys", dv::MapVal(keyed), {}},
      {"object with awkward keys", dv::ObjectVal(keyed), {}},
      {"keyword keys first",
       dv::TupleVal({dv::ObjectVal({{"for", dv::True()}}), dv::ObjectVal({{"null", dv::True()}}),
                     dv::ObjectVal({{"true", dv::True()}})}),
       {}},
      {"objects inside lists inside objects",
       dv::ObjectVal(
           {{"list", dv::TupleVal({dv::ObjectVal({{"a", dv::True()}}), dv::EmptyObjectVal(),
                                   dv::MapValEmpty(dv::Type::String())})},
            {"map", dv::MapVal({{"k", dv::ListVal({dv::StringVal("v")})}})},
            {"nothing", dv::NullVal(dv::Type::List(dv::Type::String()))}}),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text, why;
    const DV got = readBack(c.in, text);
    const DV& want = c.want.IsAbsent() ? c.in : c.want;
    EXPECT_TRUE(sameValue(got, want, why)) << why << "\n" << text;
  }
}

TEST(TokensForValue, SpellsValuesExactly) {
  struct Case {
    std::string name;
    DV in;
    std::string want;
  };
  // In the object case the quotes count towards the width: "my key" takes eight columns with them,
  // so the one-letter names are padded by seven spaces before the usual one.
  const std::vector<Case> cases = {
      {"null list", dv::NullVal(dv::Type::List(dv::Type::String())), "null"},
      {"ten to the 21st", num("1e21"), "1000000000000000000000"},
      {"negative", dv::NumberFloatVal(-0.5), "-0.5"},
      {"escapes", dv::StringVal("\"\t\n\x07\u00a0\U0001F600\U000E0001 ${x} %{ $x 50%"),
       "\"\\\"\\t\\n\\u0007\\u00a0\U0001F600\\U000e0001 $${x} %%{ $x 50%\""},
      {"empty string", dv::StringVal(""), "\"\""},
      {"list", dv::ListVal({dv::NumberIntVal(1), dv::NumberIntVal(2)}), "[1, 2]"},
      {"empty list", dv::EmptyTupleVal(), "[]"},
      {"empty object", dv::EmptyObjectVal(), "{}"},
      {"object keys sorted, aligned and quoted when needed",
       dv::ObjectVal({{"b", dv::NumberIntVal(2)},
                      {"a", dv::NumberIntVal(1)},
                      {"my key", dv::NumberIntVal(3)}}),
       "{\n  a        = 1\n  b        = 2\n  \"my key\" = 3\n}"},
      {"objects in a list", dv::TupleVal({dv::ObjectVal({{"a", dv::True()}})}),
       "[{\n  a = true\n}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TokensForValue(c.in).Bytes(), c.want);
  }
}

TEST(TokensForValue, WritesDeepNestingWithoutRecursion) {
  constexpr int kDepth = 3000;  // deeper values overflow in the value library itself
  DV v = dv::NumberIntVal(7);
  for (int i = 0; i < kDepth; ++i) v = dv::TupleVal({v});
  const std::string text = TokensForValue(v).Bytes();
  // A tuple of one element has no comma and no line break, so the text is just the brackets around
  // the 7.
  EXPECT_EQ(text, std::string(kDepth, '[') + "7" + std::string(kDepth, ']'));
}

TEST(TokensForValueDeathTest, RefusesValuesWithoutLiteralForm) {
  EXPECT_DEATH(TokensForValue(dv::UnknownVal(dv::Type::String())),
               "cannot produce tokens for unknown value");
  EXPECT_DEATH(TokensForValue(dv::PositiveInfinity()), "cannot produce tokens for");
  // The infinity sits inside a tuple, so the refusal must also work for an element reached during
  // the walk and not only for the outermost value.
  EXPECT_DEATH(TokensForValue(dv::TupleVal({dv::NegativeInfinity()})), "cannot produce tokens for");
  // The string is known and has a literal form, so the mark alone is what stops it.
  EXPECT_DEATH(TokensForValue(dv::StringVal("s").WithMark(dv::kSensitive)), "marked");
}

}  // namespace
}  // namespace zvk::vsk::vskwrite
