// Evaluation of native-syntax expressions against the standard functions, for the tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "lib/dynval/json.h"
#include "lib/dynval/stdlib/stdlib.h"
#include "lib/dynval/stdlib/util.h"
#include "lib/vsk/eval_context.h"
#include "lib/vsk/vsksyntax/public.h"

namespace zvk::dynval::stdlib {

inline std::map<std::string, Function> TestFunctions() {
  return {
      {"abs", AbsFunc()},
      {"ceil", CeilFunc()},
      {"floor", FloorFunc()},
      {"log", LogFunc()},
      {"max", MaxFunc()},
      {"min", MinFunc()},
      {"parseint", ParseIntFunc()},
      {"pow", PowFunc()},
      {"signum", SignumFunc()},
      {"chomp", ChompFunc()},
      {"format", FormatFunc()},
      {"formatlist", FormatListFunc()},
      {"indent", IndentFunc()},
      {"join", JoinFunc()},
      {"lower", LowerFunc()},
      {"regex", RegexFunc()},
      {"regexall", RegexAllFunc()},
      {"split", SplitFunc()},
      {"strrev", StrRevFunc()},
      {"substr", SubstrFunc()},
      {"title", TitleFunc()},
      {"trim", TrimFunc()},
      {"trimprefix", TrimPrefixFunc()},
      {"trimspace", TrimSpaceFunc()},
      {"trimsuffix", TrimSuffixFunc()},
      {"upper", UpperFunc()},
      {"chunklist", ChunklistFunc()},
      {"coalescelist", CoalesceListFunc()},
      {"compact", CompactFunc()},
      {"concat", ConcatFunc()},
      {"contains", ContainsFunc()},
      {"distinct", DistinctFunc()},
      {"element", ElementFunc()},
      {"flatten", FlattenFunc()},
      {"keys", KeysFunc()},
      {"merge", MergeFunc()},
      {"range", RangeFunc()},
      {"reverse", ReverseFunc()},
      {"setintersection", SetIntersectionFunc()},
      {"setproduct", SetProductFunc()},
      {"setsubtract", SetSubtractFunc()},
      {"setunion", SetUnionFunc()},
      {"slice", SliceFunc()},
      {"sort", SortFunc()},
      {"values", ValuesFunc()},
      {"zipmap", ZipmapFunc()},
      {"csvdecode", CSVDecodeFunc()},
      {"jsondecode", JSONDecodeFunc()},
      {"jsonencode", JSONEncodeFunc()},
      {"yamldecode", YAMLDecodeFunc()},
      {"yamlencode", YAMLEncodeFunc()},
      {"formatdate", FormatDateFunc()},
      {"timeadd", TimeAddFunc()},
  };
}

struct Evaluated {
  Value value;
  vsk::Diagnostics diags;
};

// Evaluates src with the standard functions and these variables: unk_str (unknown string),
// unk_list (unknown list of string), unk_num (unknown number), secret (the string "s3cret"
// marked sensitive), nul (null string), strs (the list of string ["b","a","b"]), nums (the list
// of number [3,1,2]), m (the map of string {a="x",b="y"}), nested (a list of lists of string
// holding ["a"] and a null list).
inline Evaluated Eval(std::string_view src) {
  auto [expr, diags] = vsk::vsksyntax::ParseExpression(src, "t.vsk", vsk::InitialPos);
  EXPECT_TRUE(diags.empty()) << src << ": " << diags.Error();
  if (!expr) return {Value(), diags};
  auto ctx = std::make_shared<vsk::EvalContext>();
  static const std::map<std::string, Function> fns = TestFunctions();
  ctx->Functions = fns;
  ctx->Variables = std::map<std::string, Value>{
      {"unk_str", UnknownVal(Type::String())},
      {"unk_list", UnknownVal(Type::List(Type::String()))},
      {"unk_num", UnknownVal(Type::Number())},
      {"secret", StringVal("s3cret").WithMark(kSensitive)},
      {"nul", NullVal(Type::String())},
      {"strs", ListVal({StringVal("b"), StringVal("a"), StringVal("b")})},
      {"nums", ListVal({NumberIntVal(3), NumberIntVal(1), NumberIntVal(2)})},
      {"m", MapVal({{"a", StringVal("x")}, {"b", StringVal("y")}})},
      {"nested", ListVal({ListVal({StringVal("a")}), NullVal(Type::List(Type::String()))})},
  };
  auto [v, d] = expr->Value(ctx);
  return {v, d};
}

// The JSON text of a known, unmarked result, or the diagnostics' text.
inline std::string JSONOf(const Evaluated& e) {
  if (!e.diags.empty()) return "error: " + e.diags.Error();
  std::string out;
  if (!e.value.IsWhollyKnown() || e.value.ContainsMarked() || !AppendPlainJSON(out, e.value)) {
    return "unencodable: " + e.value.GoString();
  }
  return out;
}

// A case that must succeed with the JSON `json`, or fail with a detail containing `error` (and,
// when `param` is set, blaming that parameter).
struct Case {
  std::string_view src;
  std::string json = {};
  std::string_view error = {};
};

inline void RunCases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    Evaluated e = Eval(c.src);
    if (c.error.empty()) {
      EXPECT_EQ(JSONOf(e), c.json);
    } else {
      ASSERT_FALSE(e.diags.empty()) << JSONOf(e);
      EXPECT_NE(e.diags[0]->Detail.find(c.error), std::string::npos) << e.diags[0]->Detail;
    }
  }
}

}  // namespace zvk::dynval::stdlib
