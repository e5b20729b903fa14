/*
 * Checks the expression, template, traversal and configuration parser by feeding it short sources
 * and comparing what comes back with expected text. The helpers at the top flatten results to
 * strings: Tree turns an expression into a nested notation, Items does the same for a body and its
 * blocks, and Diags lists the diagnostics in the order reported, so most tests are tables of
 * source, expected shape and expected errors. Other tests hold on to one node, range or view, drop
 * the tree it came from, run further parses that reuse freed memory, and then read what was kept.
 * The rest drive the token reader, recovery and template pieces directly, or push nesting, literal
 * and diagnostic limits from both sides.
 */
#include "lib/vsk/vsksyntax/parser.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/spare_memory.h"
#include "lib/base/stack.h"
#include "lib/vsk/vsksyntax/expr_test_util.h"
#include "lib/vsk/vsksyntax/public.h"

namespace zvk::vsk::vsksyntax {
namespace {

namespace dv = zvk::dynval;

// Unknown and null are ruled out before the type is looked at, so the accessors below run only on
// known, non-null values. The "?" matters to many expected trees: where a number literal is
// refused, the parser puts an unknown value in its place, so "1.5.6" renders as "?". Strings are
// wrapped in quotes but their content is not escaped, so a real line break inside a string shows
// up as a line break.
std::string ValText(const dv::Value& v) {
  if (!v.IsKnown()) return "?";
  if (v.IsNull()) return "null";
  if (v.Type() == dv::Type::String()) return "\"" + v.AsString() + "\"";
  if (v.Type() == dv::Type::Number()) return v.AsNumber().String();
  if (v.Type() == dv::Type::Bool()) return v.AsBool() ? "true" : "false";
  return v.GoString();
}

// Steps are written in order with no separator beyond what each kind brings: a root is bare, an
// attribute gets a leading dot, an index gets brackets. Keys go through ValText, so a number key
// gives [0] and a string key gives ["c"], which keeps the two apart. A step of none of the three
// kinds would leave no trace in the text.
std::string TravText(const vsk::Traversal& t) {
  std::string out;
  for (const auto& step : t) {
    if (const auto* r = step.As<vsk::TraverseRoot>()) out += r->Name;
    if (const auto* a = step.As<vsk::TraverseAttr>()) out += "." + a->Name;
    if (const auto* i = step.As<vsk::TraverseIndex>()) out += "[" + ValText(i->Key) + "]";
  }
  return out;
}

// Operators are told apart by address, so this relies on each accessor, such as OpAdd(), returning
// the same pointer on each call as the parser stored in the node. Unary minus is spelled "neg" so
// that it cannot be mistaken for the binary "-" in an expected tree.
std::string OpText(const Operation* op) {
  const std::vector<std::pair<const Operation*, const char*>> ops{
      {OpLogicalOr(), "||"}, {OpLogicalAnd(), "&&"},      {OpEqual(), "=="},
      {OpNotEqual(), "!="},  {OpGreaterThan(), ">"},      {OpGreaterThanOrEqual(), ">="},
      {OpLessThan(), "<"},   {OpLessThanOrEqual(), "<="}, {OpAdd(), "+"},
      {OpSubtract(), "-"},   {OpMultiply(), "*"},         {OpDivide(), "/"},
      {OpModulo(), "%"},     {OpNegate(), "neg"},         {OpLogicalNot(), "!"}};
  for (const auto& [o, s] : ops) {
    if (o == op) return s;
  }
  return "op?";
}

// A compact rendering of a tree's shape.
std::string Tree(const ExprPtr& e) {
  // The node's dynamic type picks the notation, one cast after another, and children are rendered
  // by recursion. Recursion depth follows tree depth, so this is meant for the small trees of the
  // tables, not for the long operator chains tested near the end.
  if (!e) return "<nil>";
  if (auto x = std::dynamic_pointer_cast<const LiteralValueExpr>(e)) return ValText(x->Val);
  // A variable path renders just as it is written in the source, so "a.b[0]" in an expected tree
  // means a single traversal node. The same steps applied to something other than a variable
  // render as rel(source) followed by the steps, as in "rel(index(a, i)).b".
  if (auto x = std::dynamic_pointer_cast<const ScopeTraversalExpr>(e))
    return TravText(x->Traversal);
  if (auto x = std::dynamic_pointer_cast<const RelativeTraversalExpr>(e)) {
    return "rel(" + Tree(x->Source) + ")" + TravText(x->Traversal);
  }
  // The round brackets added here show how the parser grouped the operands, not brackets from the
  // source. Those have their own node and print as paren(...), so "(1 + 2) * 3" becomes "(paren((1
  // + 2)) * 3)", with the inner pair coming from this branch.
  if (auto x = std::dynamic_pointer_cast<const BinaryOpExpr>(e)) {
    return "(" + Tree(x->LHS) + " " + OpText(x->Op) + " " + Tree(x->RHS) + ")";
  }
  if (auto x = std::dynamic_pointer_cast<const UnaryOpExpr>(e)) {
    return OpText(x->Op) + "(" + Tree(x->Val) + ")";
  }
  if (auto x = std::dynamic_pointer_cast<const ConditionalExpr>(e)) {
    return "if(" + Tree(x->Condition) + ", " + Tree(x->TrueResult) + ", " + Tree(x->FalseResult) +
           ")";
  }
  if (auto x = std::dynamic_pointer_cast<const ParenthesesExpr>(e)) {
    return "paren(" + Tree(x->Expression) + ")";
  }
  if (auto x = std::dynamic_pointer_cast<const IndexExpr>(e)) {
    return "index(" + Tree(x->Collection) + ", " + Tree(x->Key) + ")";
  }
  // The second part is the expression applied to each element, in which the element itself prints
  // as "item". So "a.*.b" gives "splat(a, rel(item).b)", while "a.*.b[0]" gives "rel(splat(a,
  // rel(item).b))[0]": there the index is applied to the result of the splat and not to each
  // element.
  if (auto x = std::dynamic_pointer_cast<const SplatExpr>(e)) {
    return "splat(" + Tree(x->Source) + ", " + Tree(x->Each) + ")";
  }
  if (std::dynamic_pointer_cast<const AnonSymbolExpr>(e)) return "item";
  if (auto x = std::dynamic_pointer_cast<const FunctionCallExpr>(e)) {
    std::string out = x->Name + "(";
    for (size_t i = 0; i < x->Args.size(); ++i) out += (i ? ", " : "") + Tree(x->Args[i]);
    return out + (x->ExpandFinal ? "...)" : ")");
  }
  if (auto x = std::dynamic_pointer_cast<const TupleConsExpr>(e)) {
    std::string out = "[";
    for (size_t i = 0; i < x->Exprs.size(); ++i) out += (i ? ", " : "") + Tree(x->Exprs[i]);
    return out + "]";
  }
  if (auto x = std::dynamic_pointer_cast<const ObjectConsExpr>(e)) {
    std::string out = "{";
    for (size_t i = 0; i < x->Items.size(); ++i) {
      out += (i ? ", " : "") + Tree(x->Items[i].KeyExpr) + "=" + Tree(x->Items[i].ValueExpr);
    }
    return out + "}";
  }
  // The "key!" mark shows that the key must be evaluated and not read as a plain name. A bare key
  // prints as itself, as in "{a=1}", whereas "{(a) = 1}" gives "{key!paren(a)=1}".
  if (auto x = std::dynamic_pointer_cast<const ObjectConsKeyExpr>(e)) {
    return (x->ForceNonLiteral ? "key!" : "") + Tree(x->Wrapped);
  }
  // Optional parts appear only when the node has them: the key variable, the "=>" with its key
  // expression, the "..." of grouping and the "if" condition. That lets one notation serve both
  // the bracket and the brace form; a wrong mix, such as "=>" within square brackets, still
  // renders next to its diagnostic.
  if (auto x = std::dynamic_pointer_cast<const ForExpr>(e)) {
    std::string out = "for(" + (x->KeyVar.empty() ? "" : x->KeyVar + ",") + x->ValVar + " in " +
                      Tree(x->CollExpr) + ": ";
    if (x->KeyExpr) out += Tree(x->KeyExpr) + " => ";
    out += Tree(x->ValExpr);
    if (x->Group) out += "...";
    if (x->CondExpr) out += " if " + Tree(x->CondExpr);
    return out + ")";
  }
  // A quoted string or template prints as tmpl(...) even when it holds one literal, so "\"\""
  // gives "tmpl(\"\")". A string that consists of a single interpolation and nothing else is a
  // different node and prints as wrap(...); one space before the interpolation is enough to turn
  // it back into tmpl.
  if (auto x = std::dynamic_pointer_cast<const TemplateExpr>(e)) {
    std::string out = "tmpl(";
    for (size_t i = 0; i < x->Parts.size(); ++i) out += (i ? ", " : "") + Tree(x->Parts[i]);
    return out + ")";
  }
  if (auto x = std::dynamic_pointer_cast<const TemplateWrapExpr>(e)) {
    return "wrap(" + Tree(x->Wrapped) + ")";
  }
  if (auto x = std::dynamic_pointer_cast<const TemplateJoinExpr>(e)) {
    return "join(" + Tree(x->Tuple) + ")";
  }
  // The parser leaves this node where it could not build an expression but still has to return
  // one. The last line catches a node kind that has no rendering here, so a new kind shows up as
  // "?node" in a failed comparison and needs a branch of its own above.
  if (std::dynamic_pointer_cast<const ExprSyntaxError>(e)) return "syntaxerror";
  return "?node";
}

// "Summary@subject" for every diagnostic.
std::string Diags(const vsk::Diagnostics& diags) {
  // The order of reporting is kept, so an expected string also fixes which diagnostic comes first.
  // A subject on one line prints as file:line,start-end with the end column exclusive, as in
  // "t:1,5-6" for one character in column 5. If it ends on another line, the end has its own line
  // number, as in "t:1,9-2,1".
  std::string out;
  for (const auto& d : diags) {
    if (!out.empty()) out += " | ";
    out += d->Summary;
    if (d->Subject) out += "@" + d->Subject->String();
  }
  return out;
}

// Precedence, associativity, keywords, indexing, splats, calls, collections, "for" and recovery
// are fixed here as pairs of tree and diagnostics. In failing cases the tree is what is left after
// recovery: for "(1 +)" the error points at the ")" in column 5 and only the "1" survives.
// Keywords are matched by exact case and whole word, so "True" and "falsey" are variables, and
// "true(1)" is a call.
TEST(ParseExpression, Shapes) {
  struct Case {
    std::string_view src, tree, diags;
  };
  // Some rows differ from their neighbours by design. "a.0.1" fails because "0.1" is read as one
  // number, hence the subject 3-6. "a[-1]" is an index node and not a traversal step, since its
  // key is an operation. "0.000e-999999999" is plain zero, while "1e-999999999" is refused as out
  // of range. A line break between call arguments is skipped, yet within braces it ends the item,
  // which is why "{a = 1 +\n 2}" loses its only entry.
  for (const Case& c : std::initializer_list<Case>{
           {"1 + 2 * 3", "(1 + (2 * 3))", ""},
           {"1 - 2 - 3", "((1 - 2) - 3)", ""},
           {"a == b == c", "((a == b) == c)", ""},
           {"a || b ? c : d", "if((a || b), c, d)", ""},
           {"a ? b : c ? d : e", "if(a, b, if(c, d, e))", ""},
           {"a ? b ? c : d : e", "if(a, if(b, c, d), e)", ""},
           {"x ? y", "x", "Missing false expression in conditional@t:1,6-6"},
           {"-a + b", "(neg(a) + b)", ""},
           {"-x.y", "neg(x.y)", ""},
           {"!a && b", "(!(a) && b)", ""},
           {"(1 + 2) * 3", "(paren((1 + 2)) * 3)", ""},
           {"(1 +)", "1", "Invalid expression@t:1,5-6"},
           {"(1 2)", "paren(1)", "Unbalanced parentheses@t:1,4-5"},
           {"true", "true", ""},
           {"True", "True", ""},
           {"nullable", "nullable", ""},
           {"false", "false", ""},
           {"fals", "fals", ""},
           {"falsey", "falsey", ""},
           {"tru", "tru", ""},
           {"trUe", "trUe", ""},
           {"nulL", "nulL", ""},
           {"nul", "nul", ""},
           {"true(1)", "true(1)", ""},
           {"1.5e3", "1500", ""},
           {"1.5.6", "?", "Invalid number literal@t:1,1-6"},
           {"1e79000", "?", "Invalid number literal@t:1,1-8"},
           {"1e-999999999", "?", "Invalid number literal@t:1,1-13"},
           {"0.000e-999999999", "0", ""},
           {"a[1e79000]", "a[?]", "Invalid number literal@t:1,3-10"},
           {"a.b[0][\"c\"].d", "a.b[0][\"c\"].d", ""},
           {"a[true]", "a[true]", ""},
           {"a[i]", "index(a, i)", ""},
           {"a[-1]", "index(a, neg(1))", ""},
           {"a[i].b", "rel(index(a, i)).b", ""},
           {"a.0", "a[0]", ""},
           {"a.0.1", "a[?]", "Invalid legacy index syntax@t:1,3-6"},
           {"a.*.b", "splat(a, rel(item).b)", ""},
           {"a.*", "splat(a, item)", ""},
           {"a[*]", "splat(a, item)", ""},
           {"a.*.b[0]", "rel(splat(a, rel(item).b))[0]", ""},
           {"a[*].b[0]", "splat(a, rel(item).b[0])", ""},
           {"a.*.*", "a", "Nested splat expression not allowed@t:1,5-6"},
           {"a[0", "a[0]", "Missing close bracket on index@t:1,4-4"},
           {"f()", "f()", ""},
           {"f(a, b,)", "f(a, b)", ""},
           {"f(a, b...)", "f(a, b...)", ""},
           {"f(a..., b)", "f(a...)", "Missing closing parenthesis@t:1,4-7"},
           {"f(a b)", "f(a)", "Missing argument separator@t:1,5-6"},
           {"f(\n a,\n b\n)", "f(a, b)", ""},
           {"a::b::c(1)", "a::b::c(1)", ""},
           {"a::b + f(x)", "syntaxerror", "Missing open parenthesis@t:1,6-7"},
           {"f(1", "f(1)", "Unterminated function call@t:1,1-3"},
           {"[]", "[]", ""},
           {"[1, 2,]", "[1, 2]", ""},
           {"[1 2]", "[1]", "Missing item separator@t:1,4-5"},
           {"{}", "{}", ""},
           {"{a = 1, b: 2}", "{a=1, b=2}", ""},
           {"{\n a = 1,\n\n b = 2\n}", "{a=1, b=2}", ""},
           {"{(a) = 1}", "{key!paren(a)=1}", ""},
           {"{a}", "{}", "Missing key/value separator@t:1,3-4"},
           {"{a = 1 b = 2}", "{a=1}", "Missing attribute separator@t:1,8-9"},
           {"{a = 1 +\n 2}", "{}", "Invalid expression@t:1,9-2,1"},
           {"[for x in xs : x]", "for(x in xs: x)", ""},
           {"[for i, x in xs : x if x != null]", "for(i,x in xs: x if (x != null))", ""},
           {"{for k, v in m : k => v}", "for(k,v in m: k => v)", ""},
           {"{for x in xs : x.name => x...}", "for(x in xs: x.name => x...)", ""},
           {"{for x in xs :\n x.name =>\n x}", "for(x in xs: x.name => x)", ""},
           {"[for x in xs : x => x]", "for(x in xs: x => x)", "Invalid 'for' expression@t:1,16-17"},
           {"[for x in xs : x...]", "for(x in xs: x...)", "Invalid 'for' expression@t:1,17-20"},
           {"{for x in xs : x}", "for(x in xs: x)", "Invalid 'for' expression@t:1,16-17"},
           {"[for in xs : x]", "?", "Invalid 'for' expression@t:1,9-11"},
           {"[for 1 in xs : x]", "?", "Invalid 'for' expression@t:1,6-7"},
           {"[for x in xs]", "?", "Invalid 'for' expression@t:1,13-14"},
           {"[for x in xs : x y]", "for(x in xs: x)", "Invalid 'for' expression@t:1,18-19"},
           {"\"a${b}c\"", "tmpl(\"a\", b, \"c\")", ""},
           {"\"${b}\"", "wrap(b)", ""},
           {"\" ${b}\"", "tmpl(\" \", b)", ""},
           {"\" ${~b}\"", "tmpl(\"\", b)", ""},
           {"\"\"", "tmpl(\"\")", ""},
           {"a + 1 # note", "(a + 1)", ""},
           {"a b", "a", "Extra characters after expression@t:1,3-4"},
           {"a +", "a", "Missing expression@t:1,4-4"},
           {"a\n\n# c\n", "a", ""},
           {"", "?", "Missing expression@t:1,1-1"},
           {"a;", "a", "Invalid character@t:1,2-3 | Extra characters after expression@t:1,2-3"},
           // Operators of several levels around operands that fail, with and without recovery.
           {"a || b && c == d < e + f * g % h", "(a || (b && (c == (d < (e + ((f * g) % h))))))",
            ""},
           {"a * b < c || d % e - f && g != h", "(((a * b) < c) || (((d % e) - f) && (g != h)))",
            ""},
           {"a.0.1 * b + c < d", "(((a[?] * b) + c) < d)", "Invalid legacy index syntax@t:1,3-6"},
           {"a + b * c.0.1 - d == e", "(((a + (b * c[?])) - d) == e)",
            "Invalid legacy index syntax@t:1,11-14"},
           {"a * b + c * (d || e", "(a * b)", "Unbalanced parentheses@t:1,20-20"},
           {"a * (b +) - c", "a", "Invalid expression@t:1,9-10"},
           {"a + b * c.*.* - d", "a", "Nested splat expression not allowed@t:1,13-14"},
           {"a.0.1 * b == c.*.* + d || e", "(a[?] * b)",
            "Invalid legacy index syntax@t:1,3-6 | Nested splat expression not allowed@t:1,18-19"},
           {"a.0.1 + b * c.0.1 > d.0.1 ? x : y", "if(((a[?] + (b * c[?])) > d[?]), x, y)",
            "Invalid legacy index syntax@t:1,3-6 | Invalid legacy index syntax@t:1,15-18 | "
            "Invalid legacy index syntax@t:1,23-26"},
           {"a < b * (c +) && d", "a", "Invalid expression@t:1,13-14"},
           {"a && b + c ? d * e : f || g", "if((a && (b + c)), (d * e), (f || g))", ""},
       }) {
    SCOPED_TRACE(c.src);
    auto [expr, diags] = ParseExpression(c.src, "t", vsk::InitialPos);
    // Tree and diagnostics are compared separately and neither comparison stops the loop, so one
    // run shows all failing rows, each labelled with its source by the trace above.
    EXPECT_EQ(Tree(expr), c.tree);
    EXPECT_EQ(Diags(diags), c.diags);
  }
}

// The parser's operator levels are those of the operator table.
TEST(ParseExpression, OperatorLevelsMatchTheTable) {
  // The table is a list of levels, each mapping tokens to operators, and binaryOpLevel must return
  // the index of the level a token stands in. The loop checks this for the tokens in the table and
  // counts them for the second half of the test.
  const auto& levels = binaryOps();
  int operators = 0;
  for (size_t level = 0; level < levels.size(); ++level) {
    for (const auto& [token, op] : levels[level]) {
      EXPECT_EQ(binaryOpLevel(token), static_cast<int>(level)) << String(token);
      ++operators;
    }
  }
  // This covers the opposite direction: it counts the known token types to which binaryOpLevel
  // gives a level, which is zero or more. If a token outside the table were given one, this count
  // would exceed the number of operators, although the loop above would still pass.
  int levelled = 0;
  for (const auto& [token, name] : TokenTypeMap()) levelled += binaryOpLevel(token) >= 0;
  EXPECT_EQ(levelled, operators);
}

// End columns are exclusive, so the five characters of "a.b.c" span 1-6 and the seven of the name
// "a::b::c" span 1-8, without the bracket that follows. For the unterminated "f(1" the closing
// bracket's range is empty and stands at the end of the input, 4-4, so code that reads it finds a
// position even though there is no bracket.
TEST(ParseExpression, RangesAndDetails) {
  auto [e, diags] = ParseExpression("a.b.c", "t", vsk::InitialPos);
  EXPECT_EQ(e->Range().String(), "t:1,1-6");
  EXPECT_TRUE(diags.empty());

  auto [call, d2] = ParseExpression("a::b::c(1)", "t", vsk::InitialPos);
  auto fc = std::dynamic_pointer_cast<const FunctionCallExpr>(call);
  ASSERT_TRUE(fc);
  EXPECT_EQ(fc->NameRange.String(), "t:1,1-8");

  auto [legacy, d3] = ParseExpression("a.0.1", "t", vsk::InitialPos);
  ASSERT_EQ(d3.size(), 1u);
  EXPECT_EQ(d3[0]->Detail,
            "When using the legacy index syntax, chaining two indexes together is not permitted. "
            "Use the proper index syntax instead, like [0][1].");

  auto [f, d4] = ParseExpression("f(1", "t", vsk::InitialPos);
  auto fc4 = std::dynamic_pointer_cast<const FunctionCallExpr>(f);
  ASSERT_TRUE(fc4);
  EXPECT_EQ(fc4->CloseParenRange.String(), "t:1,4-4");
}

// 0.1 has no finite binary form, so it shows whether precision was lost on the way in. The value
// must carry 512 bits, and must still print as the text it was written as.
TEST(ParseExpression, NumbersKeepFullPrecision) {
  auto [e, diags] = ParseExpression("0.1", "t", vsk::InitialPos);
  auto lit = std::dynamic_pointer_cast<const LiteralValueExpr>(e);
  ASSERT_TRUE(lit);
  EXPECT_EQ(lit->Val.AsNumber().Precision(), 512u);
  EXPECT_EQ(lit->Val.AsNumber().String(), "0.1");
}

// Number literals repeat and their values are reused: every literal still has its own text's
// value, among many distinct ones (the reuse table grows), texts of up to 8 bytes that differ only
// in their last bytes, and longer ones.
TEST(ParseExpression, RepeatedNumbersKeepTheirValues) {
  // There are 300 + 9 + 9 + 2 = 320 distinct texts. "10000001" to "10000009" are 8 bytes long and
  // "1000000001" to "1000000009" are 10, so both groups differ in the last byte only, on either
  // side of the 8-byte length. A comparison that dropped the tail would give several of them the
  // same value.
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back(std::to_string(i));
  for (int i = 1; i <= 9; ++i) texts.push_back("1000000" + std::to_string(i));
  for (int i = 1; i <= 9; ++i) texts.push_back("100000000" + std::to_string(i));
  texts.push_back("1.5");
  texts.push_back("1.25e3");
  std::string src = "[";
  for (int round = 0; round < 3; ++round) {
    for (const std::string& t : texts) src += t + ", ";
  }
  src += "0]";
  auto [e, diags] = ParseExpression(src, "t", vsk::InitialPos);
  ASSERT_TRUE(diags.empty()) << DiagsText(diags);
  const auto* tuple = dynamic_cast<const TupleConsExpr*>(e.get());
  ASSERT_NE(tuple, nullptr);
  // Three rounds of 320 texts plus the closing 0 make 961 elements. The size is checked first
  // because the loop below indexes the elements without further checks.
  ASSERT_EQ(tuple->Exprs.size(), 3 * texts.size() + 1);
  for (size_t i = 0; i < 3 * texts.size(); ++i) {
    const auto* lit = dynamic_cast<const LiteralValueExpr*>(tuple->Exprs[i].get());
    ASSERT_NE(lit, nullptr);
    const std::string& want = texts[i % texts.size()];
    // Numbers print by value and not by source text, so "1.25e3" comes back as "1250". It is the
    // only text in the list whose two forms differ.
    EXPECT_EQ(lit->Val.AsNumber().String(), want == "1.25e3" ? "1250" : want) << i;
  }
}

// String literals repeat too, and their values are reused: more distinct texts than are kept,
// texts that normalisation changes, and texts next to them that it does not.
TEST(ParseExpression, RepeatedStringsKeepTheirValues) {
  std::vector<std::pair<std::string, std::string>> texts;  // literal text, value
  for (int i = 0; i < 6000; ++i)
    texts.emplace_back("s" + std::to_string(i), "s" + std::to_string(i));
  // The two spellings of the accented letter must end in the same two bytes: the first is a plain
  // letter followed by a combining mark, the second is already composed. Together they show that
  // reuse goes by the right text whether or not normalisation changed it.
  texts.emplace_back("e\u0301", "\xc3\xa9");  // NFC composes it
  texts.emplace_back("\xc3\xa9", "\xc3\xa9");
  texts.emplace_back("", "");
  std::string src = "[";
  for (int round = 0; round < 2; ++round) {
    for (const auto& t : texts) src += "\"" + t.first + "\", ";
  }
  src += "0]";
  auto [e, diags] = ParseExpression(src, "t", vsk::InitialPos);
  ASSERT_TRUE(diags.empty()) << DiagsText(diags);
  const auto* tuple = dynamic_cast<const TupleConsExpr*>(e.get());
  ASSERT_NE(tuple, nullptr);
  ASSERT_EQ(tuple->Exprs.size(), 2 * texts.size() + 1);
  for (size_t i = 0; i < 2 * texts.size(); ++i) {
    const auto* tmpl = tuple->Exprs[i].get();
    // A quoted string is a template node and not a literal node, so its text is obtained by
    // evaluating it. A null context is enough here, as there are no variables to look up.
    auto [v, vd] = tmpl->Value(nullptr);
    ASSERT_TRUE(vd.empty()) << i;
    EXPECT_EQ(v.AsString(), texts[i % texts.size()].second) << i;
  }
}

struct BodyCase {
  std::string_view src;
  std::string_view items;  // attribute names then "block:type[labels]{...}"
  std::string_view diags;
};

// Attributes come first, in the order the list hands them out, which is by name, and then the
// blocks in source order. So "x {\n 1\n}\nb = 2\n" renders as "b=2 x{}", although the block was
// written first. Labels lose their quotes, which makes a bare and a quoted label look alike: 'a x
// "y" z {}' gives "a[x][y][z]{}". Nested bodies are rendered by recursion inside the braces.
std::string Items(const Body& b) {
  std::string out;
  for (const auto& [name, attr] : b.Attributes) {
    if (!out.empty()) out += " ";
    out += std::string(name) + "=" + Tree(attr->Expr);
  }
  for (const auto& blk : b.Blocks) {
    if (!out.empty()) out += " ";
    out += blk->Type;
    for (const auto& l : blk->Labels) out += "[" + std::string(l) + "]";
    out += "{" + Items(*blk->Body) + "}";
  }
  return out;
}

// The rows show what survives a broken item. With a stray comma or word after an argument, that
// argument is kept and the rest of its line is skipped, so "a = 1, b = 2" yields only a. A header
// that goes wrong after its type, such as "a b = 1", still yields a block with the labels read so
// far. An attribute whose value cannot be parsed stays in the body with a syntax error node as its
// expression.
TEST(ParseConfig, Bodies) {
  for (const BodyCase& c : std::initializer_list<BodyCase>{
           {"", "", ""},
           {"\n\n# only a comment\n", "", ""},
           {"a = 1", "a=1", ""},
           {"a = 1\nb {}", "a=1 b{}", ""},
           {"a = 1\na = 2\n", "a=1", "Attribute redefined@t:2,1-2"},
           {"a = 1, b = 2\n", "a=1", "Unexpected comma after argument@t:1,6-7"},
           {"a = 1 b\n", "a=1", "Missing newline after argument@t:1,7-8"},
           {"a = 1\n}\nb = 2\n", "a=1", "Argument or block definition required@t:2,1-2"},
           {"\"a\" = 1\n", "", "Invalid argument name@t:1,1-2"},
           {"x {\n 1\n}\nb = 2\n", "b=2 x{}", "Argument or block definition required@t:2,2-3"},
           {"a {}\n", "a{}", ""},
           {"a { b = 1 }\n", "a{b=1}", ""},
           {"a x \"y\" z {}\n", "a[x][y][z]{}", ""},
           {"a { b = 1, c = 2 }\n", "a{b=1}", "Invalid single-argument block definition@t:1,10-11"},
           {"a { b = 1\n}\nc = 1\n", "c=1 a{b=1}",
            "Invalid single-argument block definition@t:1,10-2,1"},
           {"a { b {} }\nc = 1\n}\nd = 1\n", "d=1 a{}", "Argument definition required@t:1,5-8"},
           {"a\n{\n}\nb = 1\n", "", "Argument or block definition required@t:1,1-2"},
           {"a b\n{\n}\nc = 1\n", "a[b]{}", "Invalid block definition@t:1,4-2,1"},
           {"a b = 1\n", "a[b]{}", "Invalid block definition@t:1,5-6"},
           {"a {\n b = 1\n", "a{b=1}", "Unclosed configuration block@t:1,3-4"},
           {"a {} b = 1\nc = 2\n", "c=2 a{}", "Missing newline after block definition@t:1,6-7"},
           {"a \"x${y}z\" {}\n", "a[x${ ... }z]{}", "Invalid string literal@t:1,5-7"},
           {"a \"x", "a[x]{}",
            "Unterminated string literal@t:1,5-5 | Invalid block definition@t:1,5-5"},
           {"a = 1\n+ 2\n", "a=1", "Argument or block definition required@t:2,1-2"},
           {"a = b.\n", "a=syntaxerror", "Invalid attribute name@t:1,7-2,1"},
       }) {
    SCOPED_TRACE(c.src);
    auto [file, diags] = ParseConfig(c.src, "t", vsk::InitialPos);
    // A file and a body are returned even for faulty input, and the tests depend on that. The stop
    // here protects the cast below, which goes from the general body pointer to the parser's own
    // Body without a run-time check.
    ASSERT_TRUE(file && file->Body);
    const auto& body = static_cast<const Body&>(*file->Body);
    EXPECT_EQ(Items(body), c.items);
    EXPECT_EQ(Diags(diags), c.diags);
    EXPECT_EQ(file->Bytes, c.src);
  }
}

// A body of many attributes (past the few whose names are compared one by one) still reports each
// redefinition where it occurs, keeps the first definition and hands the attributes out by name.
TEST(ParseConfig, ManyAttributes) {
  std::string src;
  // The source lists a139 down to a100, with the value i under the name a(100+i), so names arrive
  // in the reverse of the order in which they must be handed out. That keeps the expected order
  // from coming about by mere insertion.
  for (int i = 39; i >= 0; --i)
    src += "a" + std::to_string(100 + i) + " = " + std::to_string(i) + "\n";
  src += "a139 = 7\na105 = 7\na120 = 7\n";
  auto [file, diags] = ParseConfig(src, "t", vsk::InitialPos);
  ASSERT_TRUE(file && file->Body);
  const auto& body = static_cast<const Body&>(*file->Body);
  std::string want;
  for (int i = 0; i < 40; ++i) {
    want += (i ? " a" : "a") + std::to_string(100 + i) + "=" + std::to_string(i);
  }
  EXPECT_EQ(Items(body), want);
  EXPECT_EQ(Diags(diags),
            "Attribute redefined@t:41,1-5 | Attribute redefined@t:42,1-5 | "
            "Attribute redefined@t:43,1-5");
  EXPECT_EQ(body.Attributes.at("a117")->NameRange.Full().Start.Line, 23);
  EXPECT_TRUE(body.Attributes.contains("a100"));
  EXPECT_FALSE(body.Attributes.contains("a1"));
  EXPECT_FALSE(body.Attributes.contains("a140"));
  EXPECT_THROW(body.Attributes.at("b"), std::out_of_range);
}

// A body's attributes are sorted by the bytes of their names (the first byte, non-ASCII ones
// included, then the rest), the order in which look-ups search them.
TEST(ParseConfig, AttributesInByteOrderOfNames) {
  auto [file, diags] =
      ParseConfig("zeta = 1\n\u00e9 = 2\nAlpha = 3\nab = 4\na = 5\n_x = 6\n", "t", vsk::InitialPos);
  ASSERT_TRUE(diags.empty()) << Diags(diags);
  const auto& body = static_cast<const Body&>(*file->Body);
  // Upper case (0x41) comes before the underscore (0x5f), lower case follows, and the accented
  // letter, whose first byte is 0xc3, comes last. It would sort first if bytes were compared as
  // signed characters. Where one name is a prefix of another, the shorter goes first: "a" before
  // "ab".
  EXPECT_EQ(Items(body), "Alpha=3 _x=6 a=5 ab=4 zeta=1 \u00e9=2");
  for (const char* name : {"zeta", "\u00e9", "Alpha", "ab", "a", "_x"}) {
    EXPECT_TRUE(body.Attributes.contains(name)) << name;
  }
}

// A list made outside any tree from attributes of two parses keeps both parses alive after their
// files are dropped, and so does a copy of it; it stays sorted by name and refuses a taken name.
TEST(ParseConfig, AttributeListOutsideATreeOwnsItsAttributes) {
  auto body = std::make_shared<Body>();
  {
    auto [one, d1] = ParseConfig("b = 2\nc = 3\n", "one", vsk::InitialPos);
    auto [two, d2] = ParseConfig("a = 1\nb = 9\n", "two", vsk::InitialPos);
    ASSERT_TRUE(d1.empty() && d2.empty());
    const auto& first = static_cast<const Body&>(*one->Body).Attributes;
    const auto& second = static_cast<const Body&>(*two->Body).Attributes;
    // The pointers held inside a parsed tree do not keep it alive, so each attribute is turned
    // into an owning one with ownedNode before it goes into a list that outlives the tree. The
    // names are added as c, b, a to show that the list sorts them itself.
    EXPECT_TRUE(body->Attributes.emplace("c", ownedNode(first.at("c"))).second);
    EXPECT_TRUE(body->Attributes.emplace("b", ownedNode(first.at("b"))).second);
    // The name "b" is taken by the attribute from the first file. The insertion reports false and
    // returns the entry already there, which the range in "one" proves; the value 9 from the
    // second file must not appear in the result.
    auto [it, added] = body->Attributes.emplace("b", ownedNode(second.at("b")));
    EXPECT_FALSE(added);
    EXPECT_EQ(it->second->NameRange.String(), "one:1,1-2");
    EXPECT_TRUE(body->Attributes.emplace("a", ownedNode(second.at("a"))).second);
  }
  // Both files are gone by now. Dropping the body as well leaves the copied list as the sole owner
  // of the nodes, so evaluating them below shows that copying carries the ownership along.
  const Attributes copy = body->Attributes;
  body.reset();
  std::string got;
  for (const auto& [name, attr] : copy) {
    got += std::string(name) + "=" + ValText(attr->Expr->Value(nullptr).first) + "@" +
           attr->SrcRange.String() + " ";
  }
  EXPECT_EQ(got, "a=1@two:1,1-6 b=2@one:1,1-6 c=3@one:2,1-6 ");
}

// A file whose nodes fill several arena chunks (the unused end of the last one is given back when
// the parse ends): every node, the last ones made included, is intact afterwards. The chunks a
// finished parse leaves are kept for the next parse, whose nodes then lie in memory that held
// other nodes before (a different file, so nothing matches by chance), also on another thread,
// until the program gives its spare memory back.
TEST(ParseConfig, TreeOverSeveralChunksStaysIntact) {
  // Spare chunks left by earlier tests are given back first, so the counts read later stem from
  // the parses in this test.
  zvk::GiveBackSpareMemory();
  // The condition x.y is true, so attribute i must evaluate to i + step; a5 in the first run gives
  // 5 + 1 = 6. A result of -1 would mean that the condition or its branches had been damaged.
  const auto ctx = testing::Ctx({{"x", dv::ObjectVal({{"y", dv::True()}})}});
  // The fatal assertions in this lambda leave the lambda only, not the test, so the later runs
  // still happen after a failure. The file is a local here, which means that its memory has been
  // released by the time the call returns and the spare count is read.
  auto parse_and_check = [&](int attrs, int step) {
    std::string src;
    for (int i = 0; i < attrs; ++i) {
      src += "a" + std::to_string(i) + " = x.y ? " + std::to_string(i) + " + " +
             std::to_string(step) + " : -1\n";
    }
    auto [file, diags] = ParseConfig(src, "t", vsk::InitialPos);
    ASSERT_TRUE(diags.empty()) << Diags(diags);
    const auto& body = static_cast<const Body&>(*file->Body);
    ASSERT_EQ(body.Attributes.size(), size_t(attrs));
    for (int i = 0; i < attrs; ++i) {
      const auto& attr = body.Attributes.at("a" + std::to_string(i));
      auto [v, vd] = attr->Expr->Value(ctx);
      ASSERT_TRUE(vd.empty()) << i;
      ASSERT_EQ(ValText(v), std::to_string(i + step)) << i;
    }
  };
  parse_and_check(20000, 1);
  EXPECT_GT(nodeArena::SpareChunks(), 0U);
  parse_and_check(14000, 7);
  EXPECT_GT(nodeArena::SpareChunks(), 0U);
  // The worker parses yet another size and step, so its texts differ from what the memory held
  // before. It is joined before the count is read, so its tree is gone and its chunks are back.
  // Giving spare memory back must then bring the count to exactly zero.
  std::thread other([&] { parse_and_check(17000, 3); });
  other.join();
  EXPECT_GT(nodeArena::SpareChunks(), 0U);
  zvk::GiveBackSpareMemory();
  EXPECT_EQ(nodeArena::SpareChunks(), 0U);
}

// String literals keep their own texts whatever the parser's table of literal values holds: more
// distinct texts than the table has slots (so that texts collide with those it keeps once full),
// texts that repeat throughout, texts that NFC changes, and texts too long to be kept.
TEST(ParseConfig, StringLiteralsKeepTheirTextsPastTheValueTable) {
  // Cycling through four kinds gives 6000 texts that occur once (s0, s4, s8 and so on) mixed with
  // nine, five and three texts that keep returning. The long kind has 131 characters and differs
  // in the last one only.
  constexpr int kAttrs = 24000;
  auto text = [](int i) -> std::string {
    switch (i % 4) {
      case 0:
        return "s" + std::to_string(i);  // seen once
      case 1:
        return "common" + std::to_string(i % 9);
      case 2:
        return "cafe\u0301 " + std::to_string(i % 5);  // NFC composes the accent
      default:
        return std::string(130, 'x') + std::to_string(i % 3);
    }
  };
  std::string src;
  for (int i = 0; i < kAttrs; ++i) src += "a" + std::to_string(i) + " = \"" + text(i) + "\"\n";
  auto [file, diags] = ParseConfig(src, "t", vsk::InitialPos);
  ASSERT_TRUE(diags.empty()) << Diags(diags);
  const auto& body = static_cast<const Body&>(*file->Body);
  for (int i = 0; i < kAttrs; ++i) {
    auto [v, vd] = body.Attributes.at("a" + std::to_string(i))->Expr->Value(nullptr);
    ASSERT_TRUE(vd.empty()) << i;
    // The expected value is built from the same decomposed text that was written to the source.
    // The comparison therefore holds only if the parser and StringVal arrive at the same composed
    // form.
    ASSERT_TRUE(v.RawEquals(dv::StringVal(text(i)))) << i << ": " << v.GoString();
  }
}

// Short string literals of every length up to past two words, differing from each other in a single
// byte at their start, middle or end, and each used twice (the second time from the table of
// values): every attribute keeps its own text.
TEST(ParseConfig, StringLiteralsOfEveryShortLengthKeepTheirTexts) {
  std::vector<std::string> texts;
  // Lengths 0 to 20 each give the plain text of k's and, except for length 0, three variants with
  // a single q: 21 + 3 * 20 = 81 texts, written twice. For short lengths the positions coincide,
  // as in length 1 where all three are 0, which merely adds equal texts. The conditional for the
  // last position keeps len - 1 from wrapping round when the length is 0.
  for (size_t len = 0; len <= 20; ++len) {
    const std::string base(len, 'k');
    texts.push_back(base);
    for (const size_t at : {size_t{0}, len / 2, len == 0 ? 0 : len - 1}) {
      if (at >= len) continue;
      std::string t = base;
      t[at] = 'q';
      texts.push_back(t);
    }
  }
  std::string src;
  for (size_t i = 0; i < 2 * texts.size(); ++i) {
    src += "a" + std::to_string(i) + " = \"" + texts[i % texts.size()] + "\"\n";
  }
  auto [file, diags] = ParseConfig(src, "t", vsk::InitialPos);
  ASSERT_TRUE(diags.empty()) << Diags(diags);
  const auto& body = static_cast<const Body&>(*file->Body);
  for (size_t i = 0; i < 2 * texts.size(); ++i) {
    auto [v, vd] = body.Attributes.at("a" + std::to_string(i))->Expr->Value(nullptr);
    ASSERT_TRUE(vd.empty()) << i;
    EXPECT_TRUE(v.RawEquals(dv::StringVal(texts[i % texts.size()]))) << i << ": " << v.GoString();
  }
}

// Bytes handed over are not copied: the file shares them, and the tree's names, values and ranges
// stay usable once the caller has let its own reference go.
TEST(ParseConfig, SharesTheBytesItIsHandedOver) {
  auto src = std::make_shared<const std::string>("a = x.y\nb \"l\" { c = \"v${1}\" }\n");
  // The raw address is noted before the pointer is moved away, as it is needed afterwards to show
  // that the file holds the very same string object and not an equal one.
  const std::string* bytes = src.get();
  auto [file, diags] = ParseConfig(std::move(src), "t", vsk::InitialPos);
  ASSERT_TRUE(diags.empty()) << Diags(diags);
  EXPECT_EQ(file->Bytes.Shared().get(), bytes);
  const auto& body = static_cast<const Body&>(*file->Body);
  const auto& a = body.Attributes.at("a");
  EXPECT_EQ(a->Name, "a");
  // The name is a view into the source: "a" is the first thing in it, so its data must start at
  // the first byte of the shared string. This is why the file has to keep those bytes for as long
  // as the tree is used.
  EXPECT_EQ(a->Name.data(), bytes->data());
  EXPECT_EQ(a->Expr->Range().String(), "t:1,5-8");
  const auto& block = *body.Blocks.at(0);
  EXPECT_EQ(block.Labels, std::vector<std::string>{"l"});
  EXPECT_EQ(ValText(block.Body->Attributes.at("c")->Expr->Value(nullptr).first), "\"v1\"");
}

// A parse's nodes share their memory; any node kept after its tree and its file are dropped must
// still evaluate (and be freed once, which the sanitizer build checks). Literals of equal text
// evaluate alike wherever they stand.
TEST(ParseConfig, NodesOutliveTheirTree) {
  ExprPtr kept_attr, kept_lhs;
  vsk::Traversal kept_steps;
  {
    // The source goes with the tree: ranges asked for later must not need it.
    std::string src = "a = 1 + 1\nb { c = \"x${1}\" }\nd = \"\u00e9${1.5}\"\ne = var.x[0].y\n";
    auto [file, diags] = ParseConfig(src, "t", vsk::InitialPos);
    // The source buffer is overwritten while the tree is still in use. If a node referred to the
    // caller's string and not to the parser's own copy, the checks that follow would read "#"
    // characters.
    src.assign(src.size(), '#');
    ASSERT_TRUE(diags.empty()) << Diags(diags);
    const auto& body = static_cast<const Body&>(*file->Body);
    // Child pointers inside a tree do not own: a copy kept beyond the tree is taken owning.
    kept_attr = ownedNode(body.Attributes.at("d")->Expr);
    // The left operand is taken from the middle of a tree, without its parent, to show that a
    // single inner node can be kept. The traversal's steps after it are copied as a value and not
    // as a node.
    kept_lhs = ownedNode(
        std::dynamic_pointer_cast<const BinaryOpExpr>(body.Attributes.at("a")->Expr.shared())->LHS);
    kept_steps =
        std::dynamic_pointer_cast<const ScopeTraversalExpr>(body.Attributes.at("e")->Expr.shared())
            ->Traversal;
    const auto& inner = *body.Blocks.at(0)->Body;
    EXPECT_EQ(ValText(inner.Attributes.at("c")->Expr->Value(nullptr).first), "\"x1\"");
  }
  // Later parses on this thread reuse the memory of finished parses, never that of kept nodes.
  for (int i = 0; i < 3; ++i) {
    auto [other, other_diags] =
        ParseConfig("z = \"zzzzzzzzzzzzzzzzzzzz\" + 99\n", "u", vsk::InitialPos);
    ASSERT_TRUE(other_diags.empty()) << Diags(other_diags);
  }
  EXPECT_EQ(ValText(kept_attr->Value(nullptr).first),
            "\"\u00e9"
            "1.5\"");
  EXPECT_EQ(ValText(kept_lhs->Value(nullptr).first), "1");
  EXPECT_EQ(kept_lhs->Range().String(), "t:1,5-6");
  EXPECT_EQ(kept_attr->Range().String(), "t:3,5-14");
  // So do the steps of a traversal copied out of the tree.
  ASSERT_EQ(kept_steps.size(), 4u);
  // Each step covers its own punctuation: "var" is 5-8, ".x" is 8-10, "[0]" is 10-13 and ".y" is
  // 13-15. The range of the whole path then runs from the start of the first to the end of the
  // last.
  std::vector<std::string> step_ranges;
  for (const vsk::Traverser& step : kept_steps) step_ranges.push_back(step.SourceRange().String());
  EXPECT_THAT(step_ranges, ::testing::ElementsAre("t:4,5-8", "t:4,8-10", "t:4,10-13", "t:4,13-15"));
  EXPECT_EQ(kept_steps.SourceRange().String(), "t:4,5-15");
}

// A parse hands its nodes around inside as pointers that own nothing; what each entry point
// returns owns its nodes all the same, for a short source and for one large enough that its
// nodes' memory is committed in large steps. Each result is the only thing kept, and the parses
// after it reuse the memory of finished ones.
TEST(ParseConfig, EveryEntryPointReturnsOwningNodes) {
  std::string large;
  // The source grows until it reaches 2 MiB plus 64 KiB. Attribute a7 is "7 + 1", which explains
  // the expected "8" in the large case.
  for (int i = 0; large.size() < (2 << 20) + (64 << 10); ++i) {
    large += fmt::format("a{0} = {0} + 1\n", i);
  }
  const std::string long_template = std::string(5000, 'x') + "${1 + 2}";
  struct Case {
    std::string_view name;
    std::function<ExprPtr()> parse;
    std::string want;
  };
  // The owning copy is made while the file is still alive; on return the file goes and the copy
  // must carry the nodes alone. A non-fatal check is used for the diagnostics because a fatal one
  // cannot be placed in a function that returns a value.
  auto attr = [](const std::string& src, const std::string& name) -> ExprPtr {
    auto [file, diags] = ParseConfig(src, "t", vsk::InitialPos);
    EXPECT_TRUE(diags.empty()) << Diags(diags);
    return ownedNode(dynamic_cast<const Body&>(*file->Body).Attributes.at(name)->Expr);
  };
  for (const Case& c : std::initializer_list<Case>{
           {"config", [&] { return attr("a = 1 + 2\n", "a"); }, "3"},
           {"large config", [&] { return attr(large, "a7"); }, "8"},
           {"expression",
            [] { return ParseExpression("\"b\" == \"b\" ? 5 : 6", "t", vsk::InitialPos).first; },
            "5"},
           {"template", [] { return ParseTemplate("x${1 + 2}", "t", vsk::InitialPos).first; },
            "\"x3\""},
           {"long template",
            [&] { return ParseTemplate(long_template, "t", vsk::InitialPos).first; },
            "\"" + std::string(5000, 'x') + "3\""},
       }) {
    SCOPED_TRACE(c.name);
    const ExprPtr kept = c.parse();
    ASSERT_NE(kept, nullptr);
    // A shared pointer can point at a node and still own nothing, in which case its use count is
    // 0. This check catches such a pointer directly, before the evaluation below would read memory
    // that the following parses may have taken over.
    EXPECT_NE(kept.use_count(), 0);
    for (int i = 0; i < 3; ++i)
      ParseConfig("z = \"zzzzzzzzzzzzzzzzzzzz\" + 99\n", "u", vsk::InitialPos);
    EXPECT_EQ(ValText(kept->Value(nullptr).first), c.want);
  }
}

// Everything the tree hands out keeps what it points to alive after the file is dropped: the
// records of a partial decode and its remaining body, the static views, and the expression a
// diagnostic names. Each case keeps one thing only, so that nothing else holds the tree.
TEST(ParseConfig, WhatTheTreeHandsOutOwnsIt) {
  using Later = std::function<std::string()>;
  // Each case gets the decoded content and the remaining body, picks out one thing and returns a
  // closure that holds it by value. The closure is called once the file, the content and the
  // remaining body are gone, so it must capture nothing by reference.
  struct Case {
    std::string_view name;
    std::function<Later(const vsk::BodyContent&, const vsk::BodyPtr&)> keep;
    std::string_view want;
  };
  auto attr = [](const vsk::BodyContent& c, std::string_view name) {
    return c.Attributes.at(std::string(name))->Expr;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"attribute record",
            [](const vsk::BodyContent&c, const vsk::BodyPtr&) -> Later {
              // The decoded record is copied, and its expression is read later. "[x, 2]" starts in
              // column 5 and ends before column 11.
              auto a = c.Attributes.at("a");
              return [a] { return a->Expr->Range().String(); };
            },
            "t:1,5-11"},
           {"block record",
            [](const vsk::BodyContent&c, const vsk::BodyPtr&) -> Later {
              // Only the block record is kept, and the attribute is decoded from its body later,
              // so the body must still reach its nodes at that point.
              auto b = c.Blocks.at(0);
              return [b] { return b->Body->JustAttributes().first.at("c")->Range.String(); };
            },
            "t:2,5-13"},
           {"remaining body",
            [](const vsk::BodyContent&, const vsk::BodyPtr&remain) -> Later {
              // The schema below asks for a, e and the block b, so d is what stays in the
              // remaining body. Decoding it is put off until after the file is dropped.
              return [remain] { return remain->JustAttributes().first.at("d")->Range.String(); };
            },
            "t:3,1-14"},
           {"list view",
            [&](const vsk::BodyContent&c, const vsk::BodyPtr&) -> Later {
              // The attribute's expression is only a temporary here, so the list of element
              // expressions has to hold the tree by itself. Element 1 is the "2" in column 9.
              auto list = vsk::ExprList(attr(c, "a")).first;
              return [list] { return list.at(1)->Range().String(); };
            },
            "t:1,9-10"},
           {"map view",
            [&](const vsk::BodyContent&, const vsk::BodyPtr&remain) -> Later {
              auto map = vsk::ExprMap(remain->JustAttributes().first.at("d")->Expr).first;
              return [map] { return map.at(0).Value->Range().String(); };
            },
            "t:3,11-12"},
           {"call view",
            [](const vsk::BodyContent&c, const vsk::BodyPtr&) -> Later {
              auto inner = c.Blocks.at(0)->Body->JustAttributes().first;
              auto call = *vsk::ExprCall(inner.at("c")->Expr).first;
              return [call] { return call.Arguments.at(0)->Range().String(); };
            },
            "t:2,11-12"},
           {"unwrapped key",
            [](const vsk::BodyContent&, const vsk::BodyPtr&remain) -> Later {
              auto map = vsk::ExprMap(remain->JustAttributes().first.at("d")->Expr).first;
              // The key of an object entry is a wrapper around the written expression. What is
              // kept here is the inner expression alone, so ownership has to pass from the wrapper
              // to what it unwraps to.
              auto key = map.at(0).Key->UnwrapExpression();
              return [key] { return key->Range().String(); };
            },
            "t:3,7-8"},
           {"diagnostic",
            [&](const vsk::BodyContent&c, const vsk::BodyPtr&) -> Later {
              // Evaluating "y + 1" without a context fails, and the diagnostic names the
              // expression at fault, the y in column 5. The diagnostics are then the only thing
              // that still refers to the tree.
              auto diags = attr(c, "e")->Value(nullptr).second;
              return
                  [diags] { return diags.empty() ? "" : diags[0]->Expression->Range().String(); };
            },
            "t:4,5-6"},
       }) {
    SCOPED_TRACE(c.name);
    Later later;
    {
      auto [file, diags] = ParseConfig("a = [x, 2]\nb { c = f(1) }\nd = { k = v }\ne = y + 1\n",
                                       "t", vsk::InitialPos);
      ASSERT_TRUE(diags.empty()) << Diags(diags);
      // The partial decode splits the body in two: what the schema names goes to the content and
      // the rest, here d, to the remaining body. Both are locals of this scope and end with it,
      // leaving only what the closure took.
      auto [content, remain, decode_diags] = file->Body->PartialContent(
          vsk::BodySchema{{{"a"}, {"e"}}, {vsk::BlockHeaderSchema{"b", {}}}});
      ASSERT_TRUE(decode_diags.empty()) << Diags(decode_diags);
      later = c.keep(content, remain);
    }
    ParseConfig("z = \"zzzzzzzzzzzzzzzzzzzz\" + 99\n", "u", vsk::InitialPos);
    EXPECT_EQ(later(), c.want);
  }
}

// Ranges copied out of a tree stay valid on their own: after the tree is gone, and when the tree
// and copies of its ranges go on another thread.
TEST(ParseConfig, RangesOutliveTheirTree) {
  std::vector<nodeRange> kept;
  {
    auto [file, diags] = ParseConfig("a = [x, 2]\nb = y + 1\n", "t", vsk::InitialPos);
    ASSERT_TRUE(diags.empty()) << Diags(diags);
    const auto& attrs = dynamic_cast<const Body&>(*file->Body).Attributes;
    // One range is converted with Compact and the other comes from Span; both have the type
    // nodeRange. They are taken before the file is moved, since the reference to the attributes
    // must not be used afterwards.
    kept = {attrs.at("a")->SrcRange.Compact(), attrs.at("b")->Expr->Span()};
    // The thread takes over the file and a second set of the ranges, and drops the tree first and
    // the copies after it. The join makes sure that this is over before the ranges kept here are
    // read.
    std::thread([file = std::move(file), copies = kept]() mutable {
      file.reset();
      copies.clear();
    }).join();
  }
  ParseConfig("z = \"zzzzzzzzzzzzzzzzzzzz\" + 99\n", "u", vsk::InitialPos);
  EXPECT_EQ(kept[0].String(), "t:1,1-11");
  EXPECT_EQ(kept[1].String(), "t:2,5-10");
}

// Past kMaxReportedPerKind invalid characters (or line breaks in quoted strings) the rest of a
// file's are counted in one diagnostic at the first unreported one.
TEST(ParseConfig, FoldsManyInvalidCharacters) {
  const int extra = 37;
  struct Case {
    std::string prefix, unit, summary, noun;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a = ", "$", "Invalid character", "characters that the language does not use"},
           {"a = \"", "x\n", "Invalid multi-line string", "line breaks in quoted strings"}}) {
    SCOPED_TRACE(c.unit);
    std::string src = c.prefix;
    // The input has 37 bad units beyond the limit. The first kMaxReportedPerKind are reported
    // singly, and the folded message counts itself, so it reads "This and 36 more".
    for (int i = 0; i < kMaxReportedPerKind + extra; ++i) src += c.unit;
    auto [file, diags] = ParseConfig(src, "t", InitialPos);
    int told = 0;
    // The size of the list serves as "not found", which the check after the loop turns into a
    // failure before the entry is read. Other diagnostics that the broken input causes are skipped
    // by their summary.
    size_t folded = diags.size();
    for (size_t i = 0; i < diags.size(); ++i) {
      if (diags[i]->Summary != c.summary) continue;
      if (diags[i]->Detail.starts_with("This and ")) {
        folded = i;
      } else {
        ++told;
      }
    }
    EXPECT_EQ(told, kMaxReportedPerKind);
    ASSERT_LT(folded, diags.size());
    EXPECT_EQ(diags[folded]->Detail,
              fmt::format("This and {} more {} are not reported one by one; only the first {} in "
                          "a file are.",
                          extra - 1, c.noun, kMaxReportedPerKind));
    // The subject is the first unreported one.
    const size_t at = c.prefix.size() + c.unit.size() * kMaxReportedPerKind + c.unit.size() - 1;
    // The byte offset is that of the last character of the first unreported unit. For "$" that is
    // 4 bytes of prefix plus the limit. For "x\n" it is 5 bytes of prefix, two for each reported
    // unit and one more to step over the x to the line break itself.
    EXPECT_EQ(diags[folded]->Subject->Start.Byte, static_cast<int64_t>(at));
  }
}

// Each block keeps its own labels with their ranges: a nested block's header and a header cut
// short by an error included.
TEST(ParseConfig, BlockLabelRanges) {
  auto [file, diags] =
      ParseConfig("a x \"y\" {\n  b \"z\" {}\n  c {}\n}\nd p q = 1\n", "f.vsk", vsk::InitialPos);
  EXPECT_EQ(Diags(diags), "Invalid block definition@f.vsk:5,7-8");
  const auto& body = static_cast<const Body&>(*file->Body);
  // Labels and their ranges are parallel lists, so they are printed side by side. A quoted label's
  // text has no quotes but its range includes them: y in quotes spans 5-8, three columns, while
  // the bare x spans 3-4.
  auto labels = [](const Block& b) {
    std::string out;
    for (size_t i = 0; i < b.Labels.size(); ++i) {
      out += "[" + std::string(b.Labels[i]) + " " + vsk::Range(b.LabelRanges.at(i)).String() + "]";
    }
    return out;
  };
  ASSERT_EQ(body.Blocks.size(), 2u);
  EXPECT_EQ(labels(*body.Blocks[0]), "[x f.vsk:1,3-4][y f.vsk:1,5-8]");
  // The header "d p q = 1" fails at the "=" in column 7, yet the block is kept with both labels
  // read up to there and their ranges. The labels of the nested blocks must not leak into this
  // list or into that of the outer block.
  EXPECT_EQ(labels(*body.Blocks[1]), "[p f.vsk:5,3-4][q f.vsk:5,5-6]");
  const Body& inner = *body.Blocks[0]->Body;
  ASSERT_EQ(inner.Blocks.size(), 2u);
  EXPECT_EQ(labels(*inner.Blocks[0]), "[z f.vsk:2,5-8]");
  EXPECT_EQ(labels(*inner.Blocks[1]), "");
}

TEST(ParseConfig, RedefinitionDetailAndRanges) {
  auto [file, diags] = ParseConfig("a = 1\na = 2\nb \"x\" {\n}\n", "f.vsk", vsk::InitialPos);
  ASSERT_EQ(diags.size(), 1u);
  // The message gives the place of the first definition, while the diagnostic itself is about the
  // second.
  EXPECT_EQ(diags[0]->Detail,
            "The argument \"a\" was already set at f.vsk:1,1-2. Each argument may be set only "
            "once.");
  const auto& body = static_cast<const Body&>(*file->Body);
  const auto& blk = body.Blocks.at(0);
  // A block's range runs from its type to the closing brace, its definition range covers the
  // header 'b "x"' only, and its body's range starts at the opening brace in column 7.
  EXPECT_EQ(blk->Range().String(), "f.vsk:3,1-4,2");
  EXPECT_EQ(blk->DefRange().String(), "f.vsk:3,1-6");
  EXPECT_EQ(blk->Body->SrcRange.String(), "f.vsk:3,7-4,2");
  const auto nav = std::dynamic_pointer_cast<const navigation>(file->Nav);
  ASSERT_NE(nav, nullptr);
  // Each of the first two lines is 6 bytes long, so the block starts at byte 12 and byte 14 is the
  // opening quote of its label. Byte 3 lies in the first attribute, outside any block, and gives
  // an empty context.
  EXPECT_EQ(nav->ContextString(14), "b \"x\"");
  EXPECT_EQ(file->Nav->ContextString(14), "b \"x\"");
  EXPECT_EQ(nav->ContextString(3), "");
}

// A body's blocks are read in order whether their list stands in the arena or, past what one arena
// array holds, on the heap; a partial decode's remaining body keeps them after the file is gone.
TEST(ParseConfig, BodiesOfManyBlocks) {
  for (size_t count : {1, 2, 200, 20000}) {
    SCOPED_TRACE(count);
    std::string src;
    for (size_t i = 0; i < count; ++i) src += "b" + std::to_string(i) + " \"x\" {}\n";
    auto [file, diags] = ParseConfig(src, "t", vsk::InitialPos);
    ASSERT_TRUE(diags.empty()) << Diags(diags);
    const auto& blocks = static_cast<const Body&>(*file->Body).Blocks;
    ASSERT_EQ(blocks.size(), count);
    EXPECT_THROW(blocks.at(count), std::out_of_range);
    size_t i = 0;
    for (const auto& b : blocks) EXPECT_EQ(b->Type, "b" + std::to_string(i++));
    // Each block has a line to itself, so the last one is on line count. Its width is the type
    // plus 7 characters for the space, the quoted x, another space and the braces, and the
    // exclusive end column is one more: "b19999" gives 6 + 8 = 14.
    EXPECT_EQ(blocks.back()->Range().String(),
              fmt::format("t:{},1-{}", count, blocks.back()->Type.size() + 8));

    // With an empty schema nothing is picked out, so the remaining body holds all the blocks. The
    // file is dropped before they are read again.
    auto [content, remain, pdiags] = file->Body->PartialContent({});
    file.reset();
    const auto& kept = static_cast<const Body&>(*remain).Blocks;
    ASSERT_EQ(kept.size(), count);
    EXPECT_EQ(kept.front()->Type, "b0");
    EXPECT_EQ(kept.back()->Labels, std::vector<std::string>{"x"});
    // A full decode, unlike a partial one, reports what the schema does not name. Only b0 is
    // listed, so each of the other count - 1 blocks causes a diagnostic, and none does when count
    // is 1.
    auto [all, cdiags] = remain->Content({{}, {{"b0", {"name"}}}});
    ASSERT_EQ(all.Blocks.size(), 1u);
    EXPECT_EQ(all.Blocks[0]->Labels, std::vector<std::string>{"x"});
    EXPECT_EQ(cdiags.size(), count - 1);
  }
}

TEST(ParseConfig, UnclosedBlockRanges) {
  auto [file, diags] = ParseConfig("a {\n b = 1\n", "t", vsk::InitialPos);
  const auto& blk = static_cast<const Body&>(*file->Body).Blocks.at(0);
  EXPECT_EQ(blk->CloseBraceRange.String(), "t:3,1-1");
}

TEST(ParseConfig, ByteOrderMarkKept) {
  const std::string src =
      "\xEF\xBB\xBF"
      "a = 1\n";
  auto [file, diags] = ParseConfig(src, "t", vsk::InitialPos);
  EXPECT_TRUE(diags.empty()) << Diags(diags);
  // The mark causes no diagnostic, and the file's bytes still include it, so they match the input
  // exactly.
  EXPECT_EQ(file->Bytes, src);
}

TEST(Recovery, StaysSetAndSkipsNestedGroups) {
  auto tokens = LexConfig("{ a { b } c } d\n", "t", vsk::InitialPos).first;
  peeker pk(tokens, false);
  parser p(&pk);
  // The opening brace is consumed first, so recovery starts inside the group. It has to pass over
  // the inner "{ b }" as a pair and return the brace in column 13, not the one in column 9. It
  // consumes that brace, leaving d as the next token, and the parser stays marked as recovering.
  pk.Read();
  const Token t = p.recover(TokenCBrace);
  EXPECT_EQ(t.Range().String(), "t:1,13-14");
  EXPECT_TRUE(p.recovery);
  EXPECT_EQ(std::string(pk.Peek().Bytes), "d");

  auto tokens2 = LexConfig("${ %{ if x } }  y", "t", vsk::InitialPos).first;
  (void)tokens2;

  auto eof_tokens = LexConfig("(a", "t", vsk::InitialPos).first;
  peeker pk2(eof_tokens, false);
  parser p2(&pk2);
  // No closing bracket ever comes here. Recovery gives back the end-of-file token, and reading
  // again still yields end of file, so a caller that loops until that token does stop.
  pk2.Read();
  EXPECT_EQ(p2.recover(TokenCParen).Type, TokenEOF);
  EXPECT_EQ(pk2.Read().Type, TokenEOF);
}

TEST(Recovery, AfterBodyItemStopsAtNewlineOutsideBrackets) {
  auto tokens = LexConfig("x (1,\n2) }\nnext", "t", vsk::InitialPos).first;
  peeker pk(tokens, false);
  parser p(&pk);
  // The line break after "1," is inside round brackets and does not count as the end of the item.
  // The stray brace that follows is passed over too, and the skip ends after the line break behind
  // it, at "next".
  p.recoverAfterBodyItem();
  EXPECT_EQ(std::string(pk.Peek().Bytes), "next");
}

// A parser that does not keep its source copies the attribute names into its nodes' memory (one
// too long to stand beside its node included): they outlive the source and the tokens.
TEST(ParseBody, NamesOutliveASourceNotKept) {
  const std::string long_name(3000, 'n');
  std::shared_ptr<Body> body;
  {
    // The source and tokens live in this scope only, and the parser is driven by hand instead of
    // through ParseConfig. The body is moved out before the scope ends, so names that still viewed
    // the source would dangle.
    const std::string src = "z = 1\n" + long_name + " = 2\nb { c = 3 }\n";
    auto tokens = LexConfig(src, "t", vsk::InitialPos).first;
    peeker pk(tokens, false);
    parser p(&pk);
    auto [parsed, diags] = p.ParseBody(TokenEOF);
    EXPECT_TRUE(diags.empty()) << Diags(diags);
    body = std::move(parsed);
  }
  // The long name consists of n's and so sorts before z, though it was written second. Its 3000
  // characters span columns 1 to 3001.
  EXPECT_EQ(Items(*body), long_name + "=2 z=1 b{c=3}");
  EXPECT_EQ(body->Attributes.at(long_name)->NameRange.String(), "t:2,1-3001");
  EXPECT_EQ(body->JustAttributes().first.at("z")->Name, "z");
}

TEST(StringLiterals, ScanPieces) {
  struct Case {
    std::string_view in;
    bool quoted;
    std::vector<std::string_view> pieces;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a\\nb", true, {"a", "\\n", "b"}},
           {"a\\nb", false, {"a\\nb"}},
           {"\\u00e9b", true, {"\\u00e9", "b"}},
           {"\\u12345", true, {"\\u1234", "5"}},
           {"\\U0001F600x", true, {"\\U0001F600", "x"}},
           {"\\ug", true, {"\\u", "g"}},
           {"\\xff", true, {"\\x", "ff"}},
           {"$${a}", true, {"$${", "a}"}},
           {"$$$", true, {"$$", "$"}},
           {"$$$${", true, {"$$", "$${"}},
           {"a$b", false, {"a", "$", "b"}},
           {"\r\r\n", false, {"\r", "\r\n"}},
           {"a\rb", false, {"a", "\r", "b"}},
           {"\\", true, {"\\"}},
           {"\\\"", true, {"\\\""}},
           {"", true, {}},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(scanStringLit(c.in, c.quoted), c.pieces);
  }
}

TEST(StringLiterals, Decode) {
  struct Case {
    TokenType type;
    std::string_view in, out, detail;
  };
  for (const Case& c : std::initializer_list<Case>{
           {TokenQuotedLit, "\\u00e9", "\xC3\xA9", ""},
           {TokenQuotedLit, "\\u00E9", "\xC3\xA9", ""},
           {TokenQuotedLit, "\\ud800", "\\ud800", "Cannot encode character U+d800 in UTF-8."},
           {TokenQuotedLit, "\\u12345",
            "\xE1\x88\xB4"
            "5",
            ""},
           {TokenQuotedLit, "\\u12", "\\u12",
            "The \\u escape sequence must be followed by four hexadecimal digits."},
           {TokenQuotedLit, "\\x", "x",
            "The symbol \"x\" is not a valid escape sequence selector."},
           {TokenStringLit, "\\x", "\\x", ""},
           {TokenQuotedLit, "$${a}", "${a}", ""},
           {TokenStringLit, "%%{a}", "%{a}", ""},
           {TokenQuotedLit, "$$a", "$$a", ""},
           {TokenQuotedLit, "a\\n\\t\\\"\\\\", "a\n\t\"\\", ""},
           {TokenQuotedLit, "\\", "\\",
            "Backslash must be followed by an escape sequence selector character."},
       }) {
    SCOPED_TRACE(c.in);
    // The source object supplies the text, the file name and the position of the first byte, given
    // as line, column and byte. The token holds a pointer to it, so it has to be declared first
    // and outlive the token.
    const tokenSource src(c.in, "t", {1, 1, 0});
    Token tok{c.type, 0, src.Src(), &src};
    auto [s, diags] = ParseStringLiteralToken(tok);
    EXPECT_EQ(s, c.out);
    if (c.detail.empty()) {
      EXPECT_TRUE(diags.empty());
    } else {
      ASSERT_EQ(diags.size(), 1u);
      EXPECT_EQ(diags[0]->Summary, "Invalid escape sequence");
      EXPECT_EQ(diags[0]->Detail, c.detail);
    }
  }
  // The subject covers exactly the escape; an accented letter before it is one column.
  const tokenSource src("e\xCC\x81\\q", "t", {1, 5, 4});
  // The source starts at column 5, byte 4. The letter and its combining mark take three bytes but
  // one column, so the escape begins at column 6, byte 7.
  Token tok{TokenQuotedLit, 0, src.Src(), &src};
  auto [s, diags] = ParseStringLiteralToken(tok);
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0]->Subject->String(), "t:1,6-8");
  EXPECT_EQ(diags[0]->Subject->Start.Byte, 7);

  // Several bad escapes in one literal, with a line break and an accented letter between them:
  // each subject is where its escape is.
  const tokenSource multi("\\q\n\xC3\xA9\\u12\\z", "t", {1, 1, 0});
  const Token multi_tok{TokenQuotedLit, 0, multi.Src(), &multi};
  auto [ms, mdiags] = ParseStringLiteralToken(multi_tok);
  ASSERT_EQ(mdiags.size(), 3u);
  EXPECT_EQ(mdiags[0]->Subject->String(), "t:1,1-3");
  EXPECT_EQ(mdiags[1]->Subject->String(), "t:2,2-6");
  EXPECT_EQ(mdiags[2]->Subject->String(), "t:2,6-8");
  EXPECT_EQ(mdiags[2]->Subject->Start.Byte, 9);
}

// A "~" marker removes the white space next to it from the neighbouring literal, and a literal
// emptied that way can stay as an empty part, as in "tmpl(name, \"\", name)". An "if" with no
// "else" gets an empty template as its other branch, and a "for" directive becomes a join over a
// "for" expression. A directive that fails leaves "?" in the tree.
TEST(Templates, PartsAndValues) {
  struct Case {
    std::string_view src, tree, value, diags;
  };
  auto ctx = testing::Ctx({{"name", dv::StringVal("World")},
                           {"xs", dv::TupleVal({dv::StringVal("a"), dv::StringVal("b")})},
                           {"t", dv::True()}});
  for (const Case& c : std::initializer_list<Case>{
           {"Hello, ${name}!", "tmpl(\"Hello, \", name, \"!\")", "Hello, World!", ""},
           {"plain text", "tmpl(\"plain text\")", "plain text", ""},
           {"a ${~ name ~} c", "tmpl(\"a\", name, \"c\")", "aWorldc", ""},
           {"a %{~ if t ~} b %{~ endif ~} c", "tmpl(\"a\", if(t, tmpl(\"b\"), tmpl(\"\")), \"c\")",
            "abc", ""},
           {"${name}${~name}", "tmpl(name, name)", "WorldWorld", ""},
           {"${name} ${~name}", "tmpl(name, \"\", name)", "WorldWorld", ""},
           {"%{if t}y%{endif}", "tmpl(if(t, tmpl(\"y\"), tmpl(\"\")))", "y", ""},
           {"%{if t}%{else}n%{endif}", "tmpl(if(t, tmpl(\"\"), tmpl(\"n\")))", "", ""},
           {"%{for x in xs}${x},%{endfor}", "tmpl(join(for(x in xs: tmpl(x, \",\"))))", "a,b,", ""},
           {"%{for i, x in xs}${i}%{endfor}", "tmpl(join(for(i,x in xs: tmpl(i))))", "01", ""},
           {"%{for x in xs}%{endfor}", "tmpl(join(for(x in xs: tmpl(\"\"))))", "", ""},
           {"%{if t}a%{else}b%{else}c%{endif}", "tmpl(?, \"c\", ?)", "",
            "Unexpected else directive@t:1,17-24 | Unexpected endif directive@t:1,25-33"},
           {"%{for x in xs}a%{else}%{endfor}", "tmpl(?, ?)", "",
            "Unexpected else directive@t:1,16-23 | Unexpected endfor directive@t:1,23-32"},
           {"%{for x in xs}a", "tmpl(?)", "", "Unexpected end of template@t:1,16-16"},
           {"%{ fro x in y }", "tmpl(\"\")", "", "Invalid template control keyword@t:1,4-7"},
           {"%{ 1 }", "tmpl(\"\")", "", "Invalid template directive@t:1,4-5"},
           {"%{ for 1 in m }", "tmpl(\"\")", "", "Invalid 'for' directive@t:1,8-9"},
           {"%{ for in m }", "tmpl(\"\")", "", "Invalid 'for' directive@t:1,11-12"},
           {"${a b}", "wrap(a)", "", "Extra characters after interpolation expression@t:1,5-6"},
           {"${a", "wrap(a)", "", "Unclosed template interpolation sequence@t:1,1-3"},
           {"%{if t} %{endif x}", "tmpl(if(t, tmpl(\" \"), tmpl(\"\")))", " ",
            "Extra characters in endif marker@t:1,17-18"},
       }) {
    SCOPED_TRACE(c.src);
    auto [expr, diags] = ParseTemplate(c.src, "t", vsk::InitialPos);
    EXPECT_EQ(Tree(expr), c.tree);
    EXPECT_EQ(Diags(diags), c.diags);
    // Only rows without diagnostics are evaluated, so the value column of the failing rows is not
    // compared.
    if (c.diags.empty()) {
      auto [v, vd] = expr->Value(ctx);
      EXPECT_TRUE(vd.empty()) << Diags(vd);
      if (v.IsKnown()) {
        EXPECT_EQ(v.AsString(), c.value);
      }
    }
  }
}

// A quoted string of one literal piece is built without the template token machinery: its tree,
// value, ranges and diagnostics are those of any other quoted template.
TEST(Templates, QuotedStringsOfOneLiteral) {
  // Two ranges are checked: the expression's includes the quotes and the first part's does not, so
  // for "abc" they are 1-6 and 2-5. For the string with nothing between its quotes the part's
  // range is empty and stands at the end, 3-3. The last row has an interpolation, for comparison
  // with the ordinary path.
  struct Case {
    std::string_view src, tree, value, range, part_range, diags;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"("abc")", R"(tmpl("abc"))", "abc", "t:1,1-6", "t:1,2-5", ""},
           {R"(  "é\n")", "tmpl(\"\u00e9\n\")", "\u00e9\n", "t:1,3-8", "t:1,4-7", ""},
           {R"("a$${x}%%{y}")", R"(tmpl("a${x}%{y}"))", "a${x}%{y}", "t:1,1-14", "t:1,2-13", ""},
           {R"("a\q")", R"(tmpl("aq"))", "", "t:1,1-6", "t:1,2-5",
            "Invalid escape sequence@t:1,3-5"},
           {R"("")", R"(tmpl(""))", "", "t:1,1-3", "t:1,3-3", ""},
           {R"("a${b}")", R"(tmpl("a", b))", "", "t:1,1-8", "t:1,2-3", ""},
       }) {
    SCOPED_TRACE(c.src);
    auto [expr, diags] = ParseExpression(c.src, "t", vsk::InitialPos);
    EXPECT_EQ(Tree(expr), c.tree);
    EXPECT_EQ(Diags(diags), c.diags);
    EXPECT_EQ(expr->Range().String(), c.range);
    const auto* t = dynamic_cast<const TemplateExpr*>(expr.get());
    ASSERT_NE(t, nullptr);
    if (!c.part_range.empty()) {
      EXPECT_EQ(t->Parts.front()->Range().String(), c.part_range);
    }
    // Rows with no expected value are left out of the evaluation; one of them uses a variable that
    // the context lacks.
    if (!c.value.empty()) {
      auto [v, vd] = expr->Value(testing::Ctx({}));
      EXPECT_EQ(v.AsString(), c.value);
    }
  }
}

TEST(Templates, KeywordHintAndQuotedErrors) {
  auto [e, diags] = ParseTemplate("%{ fro x in y }", "t", vsk::InitialPos);
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0]->Detail,
            "\"fro\" is not a valid template control keyword. Did you mean \"for\"?");

  auto [e2, d2] = ParseExpression("\"${a:b}\"", "t", vsk::InitialPos);
  // Further diagnostics may follow the first, so only a lower bound is set on their number. The
  // first must be the specific one, with a hint that fits the colon here and the enclosing quotes
  // in the next check.
  ASSERT_GE(d2.size(), 1u);
  EXPECT_EQ(d2[0]->Summary, "Extra characters after interpolation expression");
  EXPECT_TRUE(d2[0]->Detail.starts_with("Template interpolation doesn't expect a colon"));

  auto [e3, d3] = ParseExpression("\"${a\"", "t", vsk::InitialPos);
  ASSERT_GE(d3.size(), 1u);
  EXPECT_EQ(d3[0]->Summary, "Unclosed template interpolation sequence");
  EXPECT_TRUE(d3[0]->Detail.find("quoted template") != std::string::npos);
}

TEST(Templates, Heredocs) {
  struct Case {
    std::string_view src, value;
  };
  auto ctx = testing::Ctx({{"x", dv::StringVal("X")}, {"t", dv::True()}});
  // The "<<-" form removes the smallest indentation found on the lines: with four and two spaces,
  // two go from each. A line of white space alone keeps all of it and does not lower that minimum,
  // an interpolation in column 1 brings it to zero, and a tab counts as one character like a
  // space. Without the dash nothing is removed. Backslashes have no special meaning in a heredoc,
  // unlike "$${".
  for (const Case& c : std::initializer_list<Case>{
           {"a = <<-EOT\n    four\n  two\nEOT\n", "  four\ntwo\n"},
           {"a = <<-EOT\n    four\n      \n  two\nEOT\n", "  four\n      \ntwo\n"},
           {"a = <<-EOT\n    four\n${x}\nEOT\n", "    four\nX\n"},
           {"a = <<EOT\n    four\n  two\nEOT\n", "    four\n  two\n"},
           {"a = <<-EOT\n\tx\n y\nEOT\n", "x\ny\n"},
           {"a = <<-EOT\n  %{ if t ~}\n    in\n  %{ endif }\nEOT\n", "    in\n\n"},
           {"a = <<EOT\n$${x} \\n\nEOT\n", "${x} \\n\n"},
           // Pieces of one line meld before the indentation is worked out.
           {"a = <<-EOT\n    $$x $\n  %%{$%\n   \n    ${x}$\nEOT\n", "  $$x $\n%{$%\n   \n  X$\n"},
           {"a = <<-EOT\n  $\n$\nEOT\n", "  $\n$\n"},
           // A strip marker takes the white space of the piece before it only, not of the line
           // before.
           {"a = <<EOT\nx \n  ${~x}\nEOT\n", "x \nX\n"},
           {"a = <<-EOT\n  x \n  $ ${~x}\nEOT\n", "x \n$X\n"},
           {"a = \"$$ $  ${~x} %  %{~if t}y%{endif}\"", "$$ $X %y"},
       }) {
    SCOPED_TRACE(c.src);
    auto [file, diags] = ParseConfig(c.src, "t", vsk::InitialPos);
    ASSERT_TRUE(diags.empty()) << Diags(diags);
    const auto& body = static_cast<const Body&>(*file->Body);
    auto [v, vd] = body.Attributes.at("a")->Expr->Value(ctx);
    ASSERT_TRUE(vd.empty()) << Diags(vd);
    EXPECT_EQ(v.AsString(), c.value);
  }
  // The removed indentation moves the start of a parsed part's range (line 2 starts at byte 11).
  auto [file, diags] = ParseConfig("a = <<-EOT\n    four\n  two\nEOT\n", "t", vsk::InitialPos);
  const auto& body = static_cast<const Body&>(*file->Body);
  const auto& tmpl = dynamic_cast<const TemplateExpr&>(*body.Attributes.at("a")->Expr);
  const vsk::Range part = tmpl.Parts.at(0)->Range();
  EXPECT_EQ(part.Start, (vsk::Pos{2, 3, 13}));
  EXPECT_EQ(part.End, (vsk::Pos{4, 1, 26}));
}

TEST(Templates, FlushMovesRanges) {
  // The parts are built by hand, with flushing on. The two literals meet at byte 14 and meld into
  // one token; the second token in the count is what Finish adds. Both lines start with two white
  // space characters, a tab and a space or two spaces, so the common indentation is 2. Flushing
  // removes it from both lines of the text, but the range moves only at its start, from byte 10 to
  // 12.
  templateParts parts(true);
  parts.AddLiteral("\t x\n", vsk::Range{"t", {2, 1, 10}, {2, 5, 14}});
  parts.AddLiteral("  y\n", vsk::Range{"t", {3, 1, 14}, {3, 5, 18}});
  parts.Finish(vsk::Range{"t", {4, 1, 18}, {4, 1, 18}});
  ASSERT_EQ(parts.Tokens.size(), 2u);
  EXPECT_EQ(parts.LineStarts().size(), 2u);
  EXPECT_EQ(parts.CommonIndent(), 2);
  flushHeredocTemplateParts(parts);
  const auto& lit = std::get<templateLiteralToken>(parts.Tokens[0]);
  EXPECT_EQ(lit.Val, "x\ny\n");
  EXPECT_EQ(lit.SrcRange.Full().Start.Column, 3);
  EXPECT_EQ(lit.SrcRange.Full().Start.Byte, 12);
  EXPECT_EQ(lit.SrcRange.Full().End.Byte, 18);
}

// Literal pieces meld into one token as they are read: a template cut into a piece per "$" or "%"
// holds one literal token, in every kind of template, and an indented heredoc records one line
// start per line.
TEST(Templates, PiecesMeldAsRead) {
  const std::string dollars(1000, '$');
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "  $%$\n";
  struct Case {
    std::string src;
    size_t line_starts;
  };
  for (const Case& c : std::vector<Case>{
           {"\"" + dollars + "\"", 0},
           {"\"" + std::string(1000, '%') + "\"", 0},
           {"<<EOT\n" + dollars + "\nEOT\n", 0},
           {"<<-EOT\n  " + dollars + "\nEOT\n", 1},
           {"<<-EOT\n" + lines + "EOT\n", 100},
       }) {
    SCOPED_TRACE(c.src.substr(0, 12));
    auto tokens = LexConfig(c.src, "t", vsk::InitialPos).first;
    peeker pk(tokens, false);
    parser p(&pk);
    // The opening token is read first because it decides both arguments: the token type at which
    // the parts end, and whether the heredoc is of the "<<-" kind. Line starts are only recorded
    // for that kind, hence the zeros for quoted strings and the plain heredoc.
    const Token open = pk.Read();
    const bool flush = open.Bytes.starts_with("<<-");
    auto [parts, diags] = p.parseTemplateParts(oppositeBracket(open.Type), flush);
    EXPECT_TRUE(diags.empty()) << Diags(diags);
    // Two tokens mean one melded literal and the closing one, however many pieces the text was cut
    // into.
    ASSERT_EQ(parts.Tokens.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<templateLiteralToken>(parts.Tokens[0]));
    EXPECT_EQ(parts.LineStarts().size(), c.line_starts);
  }
  // A bare template alike, short (scanned at once) or long (scanned as it is parsed).
  for (const std::string& text : {dollars + "%%" + dollars, dollars + std::string(5000, '%')}) {
    // The two texts are 2002 and 6000 bytes long, one for each way of scanning. A doubled "$" or
    // "%" is an escape only in front of a brace, so the value must equal the source text
    // unchanged.
    auto [expr, diags] = ParseTemplate(text, "t", vsk::InitialPos);
    ASSERT_TRUE(diags.empty()) << Diags(diags);
    const auto& tmpl = dynamic_cast<const TemplateExpr&>(*expr);
    ASSERT_EQ(tmpl.Parts.size(), 1u);
    auto [v, vd] = expr->Value(nullptr);
    EXPECT_EQ(v.AsString(), text);
  }
  // The scanner's diagnostics come first either way.
  for (const std::string& text : {std::string("\xff ${"), "\xff ${" + std::string(5000, ' ')}) {
    // The text opens with a byte that is not valid UTF-8 and ends in an unclosed interpolation, so
    // both the scanner and the parser have something to report. The padding in the second text
    // makes it long enough for the other way of scanning.
    auto [expr, diags] = ParseTemplate(text, "t", vsk::InitialPos);
    ASSERT_GE(diags.size(), 2u) << Diags(diags);
    EXPECT_EQ(diags[0]->Summary, "Invalid character encoding");
  }
}

// The indentation a "<<-" heredoc drops moves the start of its first literal's range by as many
// columns and bytes, whether the range stays offsets (spaces before ASCII) or is held in full.
TEST(Templates, FlushedHeredocRangesInParsedFiles) {
  struct Case {
    std::string_view src;
    int64_t column, byte;
  };
  // In each row two characters of indentation go, from a line that starts at byte 11, which gives
  // column 3 and byte 13. The accented letter comes after the indentation, so it must not change
  // these numbers.
  for (const Case& c : std::initializer_list<Case>{
           {"a = <<-EOT\n    four\n  two\nEOT\n", 3, 13},
           {"a = <<-EOT\n\t x\n\t y\nEOT\n", 3, 13},
           {"a = <<-EOT\n  \u00e9\n  x\nEOT\n", 3, 13},
       }) {
    SCOPED_TRACE(c.src);
    auto [file, diags] = ParseConfig(c.src, "t", vsk::InitialPos);
    ASSERT_TRUE(diags.empty()) << Diags(diags);
    const auto& body = static_cast<const Body&>(*file->Body);
    const auto tmpl =
        std::dynamic_pointer_cast<const TemplateExpr>(body.Attributes.at("a")->Expr.shared());
    ASSERT_NE(tmpl, nullptr);
    const vsk::Range r = tmpl->Parts.at(0)->Range();
    EXPECT_EQ(r.Start.Line, 2);
    EXPECT_EQ(r.Start.Column, c.column);
    EXPECT_EQ(r.Start.Byte, c.byte);
  }
}

// A traversal read by itself allows only names and literal keys, so a splat, a variable key or a
// negative key is an error. The steps read before the error are still returned: "a[b]" yields a,
// and "1.a" yields none. A key with an interpolation is kept with a placeholder text in its place.
TEST(ParseTraversalAbs, Cases) {
  struct Case {
    std::string_view src, trav, diags;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a.b[0][\"c\"]", "a.b[0][\"c\"]", ""},
           {"a", "a", ""},
           {"a.b c", "a.b", "Invalid character@t:1,5-6"},
           {"a.*", "a", "Attribute name required@t:1,3-4"},
           {"a[*]", "a", "Attribute name required@t:1,3-4"},
           {"a[b]", "a", "Index value required@t:1,3-4"},
           {"a[-1]", "a", "Index value required@t:1,3-4"},
           {"a[0", "a[0]", "Unclosed index brackets@t:1,4-4"},
           {"1.a", "", "Variable name required@t:1,1-2"},
           {"a[\"${x}\"].b", "a[\"${ ... }\"]", "Invalid string literal@t:1,4-6"},
       }) {
    SCOPED_TRACE(c.src);
    auto [t, diags] = ParseTraversalAbs(c.src, "t", vsk::InitialPos);
    EXPECT_EQ(TravText(t), c.trav);
    EXPECT_EQ(Diags(diags), c.diags);
  }
  auto [t, diags] = ParseTraversalAbs("a[0]", "t", vsk::InitialPos);
  // The range of an index step includes both brackets, so "[0]" spans 2-5.
  EXPECT_EQ(t[1].SourceRange().String(), "t:1,2-5");
}

// A literal beyond the range of numbers is an error naming it, not an infinity or zero.
TEST(ParseExpression, NumberLiteralsBeyondRange) {
  struct Case {
    std::string src, detail;
  };
  // These are templates for the expected messages. They are held in variables and not written as
  // literals in the call, so they have to go through fmt::runtime, since fmt otherwise checks its
  // format strings at compile time.
  const std::string big =
      "The number {} is too large: numbers are at most about 1.6e78913 in size.";
  const std::string tiny =
      "The number {} is too close to zero: numbers other than zero are at least about "
      "3.1e-78914 in size.";
  const std::string long_digits = "1" + std::string(100000, '0');
  // The rows come in pairs on both sides of each limit, 1.6 and 1.7 at the top, 3.2 and 3 at the
  // bottom. What counts is the value and not the exponent as written: 0.00001e-78910 equals
  // 1e-78915 and is refused although its exponent is above -78914, while zero is accepted with any
  // of the exponents tried. The very long literal is quoted in its message with the middle cut
  // out.
  for (const Case& c : std::vector<Case>{
           {"1.6e78913", ""},
           {"1.7e78913", fmt::format(fmt::runtime(big), "1.7e78913")},
           {"1e999999999999", fmt::format(fmt::runtime(big), "1e999999999999")},
           {"3.2e-78914", ""},
           {"3e-78914", fmt::format(fmt::runtime(tiny), "3e-78914")},
           {"0.00001e-78910", fmt::format(fmt::runtime(tiny), "0.00001e-78910")},
           {"0e-99999", ""},
           {long_digits, fmt::format(fmt::runtime(big), "100000000000000000000000...000000000000")},
       }) {
    SCOPED_TRACE(c.src.substr(0, 20));
    auto [expr, diags] = ParseExpression(c.src, "t", vsk::InitialPos);
    if (c.detail.empty()) {
      EXPECT_TRUE(diags.empty()) << Diags(diags);
      auto [v, vd] = expr->Value(nullptr);
      EXPECT_TRUE(v.IsKnown() && v.AsNumber().IsFinite());
      continue;
    }
    ASSERT_EQ(diags.size(), 1u) << Diags(diags);
    EXPECT_EQ(diags[0]->Severity, vsk::DiagError);
    EXPECT_EQ(diags[0]->Summary, "Invalid number literal");
    EXPECT_EQ(diags[0]->Detail, c.detail);
  }
}

TEST(Nesting, DeepInputIsReportedNotCrashed) {
  struct Case {
    std::string name;
    std::string src;
  };
  // 3000 levels are far beyond the limit of 128. Several inputs are never closed, so the refusal
  // has to come while the parser is still going down.
  const int n = 3000;
  std::vector<Case> cases{
      {"parens", "a = " + std::string(n, '(') + "1" + std::string(n, ')') + "\n"},
      {"brackets", "a = " + std::string(n, '[') + std::string(n, ']') + "\n"},
      {"braces", "a = " + std::string(n, '{') + "\n"},
      {"unary", "a = " + std::string(n, '-') + "1\n"},
      {"not", "a = " + std::string(n, '!') + "true\n"},
      {"blocks",
       [&] {
         std::string s;
         for (int i = 0; i < n; ++i) s += "b {\n";
         return s;
       }()},
      {"parenthesised sums",
       [&] {
         std::string s = "a = ";
         for (int i = 0; i < n; ++i) s += "1 + (";
         return s + "1" + std::string(n, ')') + "\n";
       }()},
      {"index",
       [&] {
         std::string s = "a = f()";
         for (int i = 0; i < n; ++i) s += "[i]";
         return s + "\n";
       }()},
      {"splats",
       [&] {
         std::string s = "a = b";
         for (int i = 0; i < n; ++i) s += "[*]";
         return s + "\n";
       }()},
      {"conditionals",
       [&] {
         std::string s = "a = ";
         for (int i = 0; i < n; ++i) s += "x ? y : ";
         return s + "z\n";
       }()},
      {"templates",
       [&] {
         std::string s = "a = ";
         for (int i = 0; i < 900; ++i) s += "\"${";
         return s + "\n";
       }()},
      {"directives",
       [&] {
         std::string s = "a = \"";
         for (int i = 0; i < n; ++i) s += "%{if x}";
         return s + "\"\n";
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [file, diags] = ParseConfig(c.src, "t", vsk::InitialPos);
    ASSERT_TRUE(file);
    bool found = false;
    // Other diagnostics may appear next to the expected one, as the unclosed inputs are faulty in
    // more than one way, so it is enough that one of them names the nesting. The failure text is
    // cut to 300 characters because the list can be long.
    for (const auto& d : diags) found = found || d->Summary == "Too deeply nested";
    EXPECT_TRUE(found) << Diags(diags).substr(0, 300);
  }
  // Shallow nesting is fine.
  auto [file, diags] =
      ParseConfig("a = " + std::string(60, '(') + "1" + std::string(60, ')'), "t", vsk::InitialPos);
  EXPECT_TRUE(diags.empty()) << Diags(diags);
}

// The limit the message states is the one applied, in every construct that nests: each case
// makes input nested n levels deep, which is accepted at 128 levels and refused at 129 with the
// one message. An attribute's expression is a level below its block, a term within parentheses a
// level below them.
TEST(Nesting, MessageStatesTheLimit) {
  // With n = 3 the strings helper below nests three quoted strings: two that open an interpolation
  // each and the innermost "x", followed by the two closings.
  auto repeat = [](int n, std::string_view s) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // n quoted strings, each but the innermost holding the next in an interpolation.
  auto strings = [&](int n) { return repeat(n - 1, "\"${") + "\"x\"" + repeat(n - 1, "}\""); };
  enum Kind { kConfig, kExpression, kTemplate, kLex };
  struct Case {
    std::string name;
    Kind kind;
    std::function<std::string(int)> make;  // input nested n levels deep
  };
  // The repeat counts differ because of what else takes up a level. For parentheses at the top of
  // a file, the term inside n - 1 pairs is at level n, so 127 pairs pass and 128 do not. Empty
  // tuples need n brackets, as the innermost holds no term. In the single-line block row, the
  // block c and its attribute take the last two levels, leaving n - 2 for the outer blocks.
  const std::vector<Case> cases{
      {"blocks", kConfig, [&](int n) { return repeat(n, "b {\n") + repeat(n, "}\n"); }},
      {"blocks and an attribute", kConfig,
       [&](int n) { return repeat(n - 1, "b {\n") + "a = 1\n" + repeat(n - 1, "}\n"); }},
      {"single-line blocks", kConfig,
       [&](int n) { return repeat(n - 2, "b {\n") + "c { a = 1 }\n" + repeat(n - 2, "}\n"); }},
      {"parentheses", kConfig,
       [&](int n) { return "a = " + repeat(n - 1, "(") + "1" + repeat(n - 1, ")") + "\n"; }},
      {"tuples", kConfig, [&](int n) { return "a = " + repeat(n, "[") + repeat(n, "]") + "\n"; }},
      {"objects", kConfig,
       [&](int n) { return "a = " + repeat(n - 1, "{k = ") + "1" + repeat(n - 1, "}") + "\n"; }},
      {"function calls", kConfig,
       [&](int n) { return "a = " + repeat(n - 1, "f(") + "1" + repeat(n - 1, ")") + "\n"; }},
      {"unary operators", kConfig, [&](int n) { return "a = " + repeat(n - 1, "-") + "1\n"; }},
      {"conditionals", kConfig, [&](int n) { return "a = " + repeat(n - 1, "x ? y : ") + "z\n"; }},
      {"index keys", kConfig,
       [&](int n) { return "a = x" + repeat(n - 1, "[x") + repeat(n - 1, "]") + "\n"; }},
      {"full splats", kConfig, [&](int n) { return "a = x" + repeat(n, "[*]") + "\n"; }},
      {"quoted strings in interpolations", kConfig,
       [&](int n) { return "a = " + strings(n) + "\n"; }},
      {"heredocs in interpolations", kConfig,
       [&](int n) {
         return "a = " + repeat(n - 1, "<<EOT\n${") + "<<EOT\nx\nEOT\n" + repeat(n - 1, "}\nEOT\n");
       }},
      {"template directives", kConfig,
       [&](int n) {
         return "a = \"" + repeat(n - 1, "%{ if x }") + "y" + repeat(n - 1, "%{ endif }") + "\"\n";
       }},
      {"an expression", kExpression,
       [&](int n) { return repeat(n - 1, "(") + "1" + repeat(n - 1, ")"); }},
      {"bare template directives", kTemplate,
       [&](int n) { return repeat(n, "%{ if x }") + "y" + repeat(n, "%{ endif }"); }},
      {"bare template strings", kTemplate, [&](int n) { return "${" + strings(n) + "}"; }},
      {"lexed strings", kLex, strings},
  };
  const std::string message =
      "Too deeply nested; Blocks, expressions and templates may be nested at most 128 levels deep.";
  for (const Case& c : cases) {
    // The two values lie on either side of the limit, so a bound that was off by one in either
    // direction would fail one of them.
    for (const int n : {128, 129}) {
      SCOPED_TRACE(fmt::format("{}, {} levels", c.name, n));
      const std::string src = c.make(n);
      vsk::Diagnostics diags;
      switch (c.kind) {
        case kConfig:
          diags = ParseConfig(src, "t", vsk::InitialPos).second;
          break;
        case kExpression:
          diags = ParseExpression(src, "t", vsk::InitialPos).second;
          break;
        case kTemplate:
          diags = ParseTemplate(src, "t", vsk::InitialPos).second;
          break;
        case kLex:
          diags = LexConfig(src, "t", vsk::InitialPos).second;
          break;
      }
      if (n == 128) {
        EXPECT_TRUE(diags.empty()) << Diags(diags);
        continue;
      }
      // Exactly one diagnostic is required: giving up at the limit must not be followed by
      // complaints about brackets or directives left open on the way out.
      ASSERT_EQ(diags.size(), 1u) << Diags(diags);
      EXPECT_EQ(diags[0]->Summary + "; " + diags[0]->Detail, message);
    }
  }
}

// The deepest expression the parser accepts parses and evaluates on a job's stack; on a thread
// with little stack the parser stops with an error that names the stack, not the level bound that
// the input keeps within.
TEST(Nesting, DeepestAcceptedInputNeedsAJobStackOrIsRefusedForTheStack) {
  const std::string deepest =
      std::string(kMaxNestingLevels - 1, '(') + "1" + std::string(kMaxNestingLevels - 1, ')');
  std::vector<std::string> parse_diags, eval_diags;
  dynval::Value v;
  auto lines = [](const vsk::Diagnostics& diags) {
    std::vector<std::string> out;
    for (const auto& d : diags) out.push_back(d->Summary + "; " + d->Detail);
    return out;
  };
  // The work runs on a stack of the given size and its results leave through variables captured by
  // reference, to be checked after the call returns. The expression itself is a local inside, so
  // it is also destroyed on that stack.
  RunWithStack(kJobStackSize, [&] {
    auto [expr, diags] = ParseExpression(deepest, "t", vsk::InitialPos);
    parse_diags = lines(diags);
    auto [value, value_diags] = expr->Value(nullptr);
    v = value;
    eval_diags = lines(value_diags);
  });
  EXPECT_THAT(parse_diags, ::testing::IsEmpty());
  EXPECT_THAT(eval_diags, ::testing::IsEmpty());
  EXPECT_TRUE(v.RawEquals(dynval::NumberIntVal(1)));

  // Little more than the 256 KiB that parsing keeps in reserve.
  RunWithStack((256 + 32) * 1024,
               [&] { parse_diags = lines(ParseExpression(deepest, "t", vsk::InitialPos).second); });
  // The input is the one accepted above, so only the smaller stack can make the difference. The
  // detail must speak of stack space and not of the 128 levels.
  EXPECT_THAT(parse_diags, ::testing::ElementsAre("Too deeply nested; This configuration is nested "
                                                  "too deeply for the stack space left to parse "
                                                  "it."));
}

// A flat chain of binary operators does not nest: a long one parses, evaluates, gives its
// variables and its start without deep recursion.
TEST(Nesting, FlatOperatorChainsAreAccepted) {
  const int n = 20000;
  std::string sum = "a = x";
  std::string mixed = "b = 1";
  std::string logic = "c = t";
  // The sum adds n ones to the first x, which gives 20001. In the second chain the steps alternate
  // between + 6 and - 6 and n is even, so the result is back at 1. In the third, the first "t &&
  // t" is true and the "||" terms after it cannot undo that.
  for (int i = 0; i < n; ++i) {
    sum += " + x";
    mixed += i % 2 == 0 ? " + 2 * 3" : " - 6 / 2 * 2";
    logic += " && t || false";
  }
  const std::string src = sum + "\n" + mixed + "\n" + logic + "\n";
  auto ctx = testing::Ctx({{"x", dv::NumberIntVal(1)}, {"t", dv::True()}});
  {
    auto [file, diags] = ParseConfig(src, "t", vsk::InitialPos);
    ASSERT_TRUE(diags.empty()) << Diags(diags).substr(0, 300);
    const auto& attrs = static_cast<const Body&>(*file->Body).Attributes;
    auto [a, ad] = attrs.at("a")->Expr->Value(ctx);
    EXPECT_TRUE(ad.empty()) << Diags(ad);
    EXPECT_EQ(ValText(a), std::to_string(n + 1));
    auto [b, bd] = attrs.at("b")->Expr->Value(ctx);
    EXPECT_TRUE(bd.empty()) << Diags(bd);
    EXPECT_EQ(ValText(b), "1");
    auto [c, cd] = attrs.at("c")->Expr->Value(ctx);
    EXPECT_TRUE(cd.empty()) << Diags(cd);
    EXPECT_EQ(ValText(c), "true");
    // The variables are listed once per use and not once per name, so a chain with n + 1 uses of x
    // gives n + 1 entries. The start range has to go down the left side of the whole chain to
    // reach the first x in column 5.
    EXPECT_EQ(attrs.at("a")->Expr->Variables().size(), static_cast<size_t>(n + 1));
    EXPECT_EQ(attrs.at("a")->Expr->StartRange().String(), "t:1,5-6");
    // An error deep in the chain is reported once, at its operand.
    std::string bad_src = "1";
    // The string operand replaces the eleventh addition. Before it stand "1", ten times " + 1" and
    // " + ", so its opening quote is at index 1 + 40 + 3 = 44, which is column 45, and the three
    // characters span 45-48. Many additions follow, and none of them may repeat the error.
    for (int i = 0; i < n; ++i) bad_src += i == 10 ? " + \"x\"" : " + 1";
    auto [bad, bad_diags] = ParseExpression(bad_src, "t", vsk::InitialPos);
    ASSERT_TRUE(bad_diags.empty()) << Diags(bad_diags);
    auto [bv, bvd] = bad->Value(nullptr);
    const size_t at = bad_src.find('"') + 1;
    EXPECT_EQ(Diags(bvd), fmt::format("Invalid operand@t:1,{}-{}", at, at + 3));
  }
}

}  // namespace
}  // namespace zvk::vsk::vsksyntax

namespace zvk::vsk::vsksyntax {
namespace {

// An invalid byte inside a string is reported once, as an encoding error; the string itself is
// terminated and goes on after it.
TEST(Templates, InvalidBytesInStringsAreOnlyEncodingErrors) {
  // The bad byte stands in the middle of a string, before an interpolation, alone in a string
  // followed by another attribute, and in a block label. One diagnostic in each case shows that
  // the closing quote was still found and that neither the parser nor the label check added an
  // error of its own.
  for (const std::string& src :
       {std::string("a = \"x\xffy\"\n"), std::string("a = \"x\xff${1}y\"\n"),
        std::string("a = \"\xff\"\nb = 2\n"), std::string("r \"x\xff\" {\n}\n")}) {
    SCOPED_TRACE(src);
    auto [file, diags] = ParseConfig(src, "t.vsk", vsk::InitialPos);
    ASSERT_EQ(diags.size(), 1u) << Diags(diags);
    EXPECT_EQ(diags[0]->Summary, "Invalid character encoding");
  }
  // The same holds for a string parsed as a bare expression, which enters the parser by another
  // function.
  auto [expr, diags] = ParseExpression("\"x\xffy\"", "t", vsk::InitialPos);
  ASSERT_EQ(diags.size(), 1u) << Diags(diags);
  EXPECT_EQ(diags[0]->Summary, "Invalid character encoding");
}

}  // namespace
}  // namespace zvk::vsk::vsksyntax
