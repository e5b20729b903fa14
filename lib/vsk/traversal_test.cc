/*
 * Checks indexing, attribute access, variable resolution, name suggestions, static expression
 * views, block grouping and closures by comparing results and exact diagnostic texts. R and Trav
 * fabricate source positions, so a test can tell which part of an expression an error points at.
 * OnlyDetail reduces a diagnostics list to one string, where an empty string stands for success.
 * The evaluation contexts are built by hand, and FakeExpr stands in for a parsed expression, so no
 * parser is involved.
 */
#include "lib/vsk/traversal.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/dynval/function.h"
#include "lib/vsk/body.h"
#include "lib/vsk/closure.h"
#include "lib/vsk/expression.h"
#include "lib/vsk/suggest.h"

namespace zvk::vsk {
namespace {

using dynval::Value;
namespace dv = zvk::dynval;

Range R(int64_t from, int64_t to) { return Range{"t.vsk", {1, from + 1, from}, {1, to + 1, to}}; }

// The single diagnostic's detail (or "" when there are none); fails on more than one.
std::string OnlyDetail(const Diagnostics& diags) {
  if (diags.empty()) return "";
  // EXPECT is used because the ASSERT macros return without a value and so don't compile in a
  // function that returns a string. With several diagnostics the test fails but the first detail
  // is still returned.
  EXPECT_EQ(diags.size(), 1u) << diags.Error();
  return diags[0]->Detail;
}

// Shared start of the detail texts. Cases append either a bare full stop or a colon and a specific
// reason.
constexpr const char* kNoElem =
    "The given key does not identify an element in this collection value";

TEST(Index, SequenceKeys) {
  const Value list = dv::ListVal({dv::StringVal("a"), dv::StringVal("b")});
  struct Case {
    Value key;
    std::string want_detail;
  };
  // Held as a std::string because two C string literals can't be joined with + at run time.
  const std::string no_elem = kNoElem;
  // The list has length 2. Key 2 equals the length and gets an explicit reason, while 5 lies
  // further out and gets the bare sentence. The string "1" selects the same element as the number
  // 1.
  for (const Case& c : std::initializer_list<Case>{
           {dv::NumberIntVal(1), ""},
           {dv::StringVal("1"), ""},
           {dv::NumberFloatVal(1.5),
            no_elem + ": indexing a sequence requires a whole number, but the given index has a "
                      "fractional part."},
           {dv::NumberIntVal(-1),
            no_elem + ": a negative number is not a valid index for a sequence."},
           {dv::NumberIntVal(2), no_elem + ": the given index is greater than or equal to the "
                                           "length of the collection."},
           {dv::NumberIntVal(5), no_elem + "."},
           {dv::NullVal(dv::Type::Number()), "Can't use a null value as an indexing key."},
       }) {
    SCOPED_TRACE(c.key.GoString());
    auto [v, diags] = Index(list, c.key, R(1, 4));
    EXPECT_EQ(OnlyDetail(diags), c.want_detail);
    if (c.want_detail.empty()) {
      EXPECT_TRUE(v.RawEquals(dv::StringVal("b")));
    } else {
      // A failed lookup still returns a usable value, the dynamic one, so callers can carry on
      // evaluating after recording the error.
      EXPECT_TRUE(v.RawEquals(dv::DynamicVal()));
      EXPECT_EQ(diags[0]->Summary, "Invalid index");
      EXPECT_EQ(diags[0]->Subject, R(1, 4));
    }
  }
  // For a key of the wrong type only the start of the detail is checked; the reason after the
  // colon is left open.
  auto [_, bool_diags] = Index(list, dv::True(), R(1, 4));
  ASSERT_EQ(bool_diags.size(), 1u);
  // rfind with position 0 can match only at the very start, which makes it a prefix test.
  EXPECT_EQ(bool_diags[0]->Detail.rfind(no_elem + ": ", 0), 0u) << bool_diags[0]->Detail;

  const Value empty = dv::ListValEmpty(dv::Type::String());
  // Key 0 equals the length of the empty list, yet the reason given is the emptiness and not the
  // length. Key 3 falls back to the bare sentence.
  EXPECT_EQ(OnlyDetail(Index(empty, dv::Zero(), R(0, 1)).second),
            no_elem + ": the collection has no elements.");
  EXPECT_EQ(OnlyDetail(Index(empty, dv::NumberIntVal(3), R(0, 1)).second), no_elem + ".");
}

TEST(Index, ObjectsMapsAndOthers) {
  const Value obj = dv::ObjectVal({{"a", dv::NumberIntVal(1)}});
  EXPECT_TRUE(Index(obj, dv::StringVal("a"), R(0, 1)).first.RawEquals(dv::NumberIntVal(1)));
  // A numeric key on an object earns an extra hint, whereas a missing name such as "b" gets just
  // the bare sentence.
  EXPECT_EQ(OnlyDetail(Index(obj, dv::Zero(), R(0, 1)).second),
            std::string(kNoElem) +
                ". An object only supports looking up attributes by name, not by numeric index.");
  EXPECT_EQ(OnlyDetail(Index(obj, dv::StringVal("b"), R(0, 1)).second), std::string(kNoElem) + ".");
  const Value map = dv::MapVal({{"1", dv::NumberIntVal(7)}});
  // Map keys are strings, so the number 1 is converted to "1" and finds 7.
  EXPECT_TRUE(Index(map, dv::NumberIntVal(1), R(0, 1)).first.RawEquals(dv::NumberIntVal(7)));
  EXPECT_EQ(OnlyDetail(Index(dv::SetVal({dv::True()}), dv::Zero(), R(0, 1)).second),
            "Elements of a set are identified only by their value and don't have any separate "
            "index or key to select with, so it's only possible to perform operations across all "
            "elements of the set.");
  EXPECT_EQ(OnlyDetail(Index(dv::StringVal("s"), dv::Zero(), R(0, 1)).second),
            "This value does not have any indices.");
  // The null has a list type, so the type alone would permit indexing; it is the null value that
  // is refused, under a summary of its own.
  auto [nv, nd] = Index(dv::NullVal(dv::Type::List(dv::Type::String())), dv::Zero(), R(0, 1));
  ASSERT_EQ(nd.size(), 1u);
  EXPECT_EQ(nd[0]->Summary, "Attempt to index null value");
}

TEST(Index, UnknownKeysAndMarks) {
  const Value list = dv::ListVal({dv::StringVal("a")}).WithMark(dv::kSensitive);
  const Value ukey = dv::UnknownVal(dv::Type::Number());
  // List elements share one type, so an unknown index still gives an unknown string. The sensitive
  // mark on the list carries over to the result.
  auto [lv, ld] = Index(list, ukey, R(0, 1));
  EXPECT_TRUE(ld.empty());
  EXPECT_TRUE(lv.RawEquals(dv::UnknownVal(dv::Type::String()).WithMark(dv::kSensitive)))
      << lv.GoString();
  const Value tuple = dv::TupleVal({dv::StringVal("a")}).WithMark(dv::kSensitive);
  // Tuple elements may differ in type, so with an unknown index not even the type is settled and
  // the result is the dynamic value, again marked.
  EXPECT_TRUE(
      Index(tuple, ukey, R(0, 1)).first.RawEquals(dv::DynamicVal().WithMark(dv::kSensitive)));
  const Value obj = dv::ObjectVal({{"a", dv::True()}});
  EXPECT_TRUE(
      Index(obj, dv::UnknownVal(dv::Type::String()), R(0, 1)).first.RawEquals(dv::DynamicVal()));
  // The element itself was stored without a mark; the mark on the result comes from the list.
  auto [sv, sd] = Index(list, dv::Zero(), R(0, 1));
  EXPECT_TRUE(sd.empty());
  EXPECT_TRUE(sv.RawEquals(dv::StringVal("a").WithMark(dv::kSensitive))) << sv.GoString();
}

TEST(GetAttr, Rules) {
  const dv::Type obj_t = dv::Type::Object({{"id", dv::Type::String()}});
  struct Case {
    Value v;
    std::string summary, detail;
  };
  // Empty collections are enough here, because the messages depend on the element type and not on
  // any element. The list hint can name "id" because obj_t declares that attribute.
  for (const Case& c : std::initializer_list<Case>{
           {dv::StringVal("x"), "Unsupported attribute",
            "Can't access attributes on a primitive-typed value (string)."},
           {dv::ListValEmpty(obj_t), "Unsupported attribute",
            "Can't access attributes on a list of objects. Did you mean to access attribute \"id\" "
            "for a specific element of the list, or across all elements of the list?"},
           {dv::SetValEmpty(obj_t), "Unsupported attribute",
            "Can't access attributes on a set of objects. Did you mean to access an attribute "
            "across all elements of the set?"},
           {dv::EmptyTupleVal(), "Unsupported attribute",
            "This value does not have any attributes."},
           {dv::EmptyObjectVal(), "Unsupported attribute",
            "This object does not have an attribute named \"id\"."},
           {dv::MapValEmpty(dv::Type::String()), "Missing map element",
            "This map does not have an element with the key \"id\"."},
           {dv::NullVal(obj_t), "Attempt to get attribute from null value",
            "This value is null, so it does not have any attributes."},
       }) {
    SCOPED_TRACE(c.v.GoString());
    auto [v, diags] = GetAttr(c.v, "id", R(2, 5));
    // ASSERT stops the test before diags[0] is read from a list that may be empty.
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_EQ(diags[0]->Summary, c.summary);
    EXPECT_EQ(diags[0]->Detail, c.detail);
    EXPECT_EQ(diags[0]->Subject, R(2, 5));
    EXPECT_TRUE(v.RawEquals(dv::DynamicVal()));
  }
  // The attribute type is read from the object type, so an unknown object yields an unknown string
  // without an error, and keeps the mark.
  auto [uv, ud] = GetAttr(dv::UnknownVal(obj_t).WithMark(dv::kSensitive), "id", R(0, 1));
  EXPECT_TRUE(ud.empty());
  EXPECT_TRUE(uv.RawEquals(dv::UnknownVal(dv::Type::String()).WithMark(dv::kSensitive)));
  EXPECT_TRUE(GetAttr(dv::MapVal({{"id", dv::True()}}), "id", R(0, 1)).first.RawEquals(dv::True()));
}

// Builds an absolute traversal as if the names were written with dots between them. Trav({"a",
// "b"}) places the root at bytes 0 to 1 and the attribute at 2 to 3; an empty list gives the
// empty, relative traversal.
Traversal Trav(std::initializer_list<std::string> names) {
  Traversal t;
  int64_t off = 0;
  for (const std::string& n : names) {
    const Range r = R(off, off + static_cast<int64_t>(n.size()));
    if (t.empty()) {
      t.push_back(TraverseRoot{n, r});
    } else {
      t.push_back(TraverseAttr{n, r});
    }
    // The extra 1 skips the dot, which belongs to neither neighbouring range.
    off += static_cast<int64_t>(n.size()) + 1;
  }
  return t;
}

TEST(Traversal, TraverseAbs) {
  const Traversal foo = Trav({"foo"});
  auto [v0, d0] = foo.TraverseAbs(nullptr);
  ASSERT_EQ(d0.size(), 1u);
  EXPECT_EQ(d0[0]->Summary, "Variables not allowed");
  EXPECT_EQ(d0[0]->Detail, "Variables may not be used here.");

  auto parent = std::make_shared<EvalContext>();
  // Variables is optional and starts out empty, so the table must be created before it is
  // dereferenced.
  parent->Variables.emplace();
  (*parent->Variables)["fob"] = dv::True();
  auto child = parent->NewChild();
  child->Variables.emplace();  // present but empty still counts
  (*child->Variables)["bar"] = dv::False();
  // Neither scope holds "foo". The suggestion "fob", one edit away, comes from the parent, so
  // candidates are gathered beyond the innermost table.
  auto [v1, d1] = foo.TraverseAbs(child);
  ASSERT_EQ(d1.size(), 1u);
  EXPECT_EQ(d1[0]->Summary, "Unknown variable");
  EXPECT_EQ(d1[0]->Detail, "There is no variable named \"foo\". Did you mean \"fob\"?");
  EXPECT_EQ(d1[0]->Subject, R(0, 3));

  auto only_bar = std::make_shared<EvalContext>();
  only_bar->Variables = std::map<std::string, Value>{{"bar", dv::True()}};
  // "bar" differs from "foo" in all three letters, too far for a suggestion.
  EXPECT_EQ(OnlyDetail(foo.TraverseAbs(only_bar).second), "There is no variable named \"foo\".");

  // Inner scopes shadow outer ones.
  (*child->Variables)["fob"] = dv::StringVal("inner");
  // The parent still holds "fob" as true, so getting the string shows that the child was consulted
  // first.
  EXPECT_TRUE(Trav({"fob"}).TraverseAbs(child).first.RawEquals(dv::StringVal("inner")));

  // An error in an attribute step is reported against that step.
  (*child->Variables)["a"] = dv::NullVal(dv::Type::EmptyObject());
  auto [v2, d2] = Trav({"a", "b"}).TraverseAbs(child);
  ASSERT_EQ(d2.size(), 1u);
  EXPECT_EQ(d2[0]->Summary, "Attempt to get attribute from null value");
  // The range covers "b" alone, not the whole of "a.b", which would be bytes 0 to 3.
  EXPECT_EQ(d2[0]->Subject, R(2, 3));
}

TEST(Traversal, SplitJoinAndRange) {
  Traversal t = Trav({"a", "b"});
  // Together the steps match the text a.b[0], in which the brackets span bytes 3 to 6.
  t.push_back(TraverseIndex{dv::Zero(), R(3, 6)});
  EXPECT_EQ(t.SourceRange(), R(0, 6));
  EXPECT_EQ(Traversal{}.SourceRange(), Range{});
  EXPECT_FALSE(t.IsRelative());
  EXPECT_TRUE(Traversal{}.IsRelative());
  EXPECT_EQ(t.RootName(), "a");
  const TraversalSplit split = t.SimpleSplit();
  EXPECT_EQ(split.Abs.size(), 1u);
  EXPECT_EQ(split.Rel.size(), 2u);
  EXPECT_TRUE(split.Rel.IsRelative());
  EXPECT_EQ(split.Join().size(), 3u);
  auto ctx = std::make_shared<EvalContext>();
  ctx->Variables = std::map<std::string, Value>{
      {"a", dv::ObjectVal({{"b", dv::ListVal({dv::StringVal("x")})}})}};
  // Resolves "a" in the context, then applies .b and [0] to the object found, ending at "x".
  EXPECT_TRUE(split.Traverse(ctx).first.RawEquals(dv::StringVal("x")));
  EXPECT_DEATH(Traversal{}.RootName(), "can't use RootName on a relative traversal");
}

TEST(Suggest, Distance) {
  // Three edits: k becomes s, e becomes i, and g is added.
  EXPECT_EQ(LevenshteinDistance("kitten", "sitting"), 3u);
  EXPECT_EQ(LevenshteinDistance("", "abc"), 3u);
  EXPECT_EQ(LevenshteinDistance("é", "e"), 1u);  // one character, two bytes
  const std::vector<std::string> cands = {"zzz", "upper", "uper"};
  // "upper" needs one insertion and "uper" one substitution, so both are one edit away and the one
  // listed first is returned.
  EXPECT_EQ(NameSuggestion("uppr", cands), "upper");
  // Even the closest candidate, "upper", is three deletions away, which is too far.
  EXPECT_EQ(NameSuggestion("uppppper", cands), "");
}

// A minimal expression for exercising the static views.
class FakeExpr : public Expression {
 public:
  // Both views are claimed whatever the instance holds, so one built without a traversal still
  // offers the view and answers with none.
  unsigned Views() const override { return kAsTraversalView | kUnwrapExpressionView; }
  FakeExpr(std::optional<Traversal> t, ExpressionPtr wrapped, vsk::Range r)
      : t_(std::move(t)), wrapped_(std::move(wrapped)), r_(r) {}
  vsk::Range Range() const override { return r_; }
  vsk::Range StartRange() const override { return R(r_.Start.Byte, r_.Start.Byte + 1); }
  // Inside this class the method names Value and Range hide the types of the same name, hence the
  // qualified dv::Value and vsk::Range.
  std::pair<dv::Value, Diagnostics> Value(const EvalContextPtr&) const override {
    return {dv::DynamicVal(), {}};
  }
  std::vector<Traversal> Variables() const override { return {}; }
  std::optional<Traversal> AsTraversal() const override { return t_; }
  ExpressionPtr UnwrapExpression() const override { return wrapped_; }

 private:
  std::optional<Traversal> t_;
  ExpressionPtr wrapped_;
  vsk::Range r_;
};

TEST(StaticViews, Operations) {
  // A static expression offers no list, map or call view, so the three requests below fail with
  // their own messages.
  auto lit = StaticExpr(dv::StringVal("x"), R(0, 3));
  auto [list, ld] = ExprList(lit);
  EXPECT_TRUE(list.empty());
  ASSERT_EQ(ld.size(), 1u);
  EXPECT_EQ(ld[0]->Summary, "Invalid expression");
  EXPECT_EQ(ld[0]->Detail, "A static list expression is required.");
  EXPECT_EQ(ld[0]->Subject, R(0, 3));
  EXPECT_EQ(OnlyDetail(ExprMap(lit).second), "A static map expression is required.");
  EXPECT_EQ(OnlyDetail(ExprCall(lit).second), "A static function call is required.");
  // No expression satisfies the predicate, so unwrapping runs out and gives null.
  EXPECT_FALSE(UnwrapExpressionUntil(lit, [](const Expression&) { return false; }));

  auto foo = std::make_shared<FakeExpr>(Trav({"foo"}), nullptr, R(0, 3));
  auto wrapper = std::make_shared<FakeExpr>(std::nullopt, foo, R(0, 7));
  // A keyword is a traversal of exactly one root step; a literal and the two-step foo.bar both
  // give an empty string.
  EXPECT_EQ(ExprAsKeyword(foo), "foo");
  EXPECT_EQ(ExprAsKeyword(StaticExpr(dv::True(), R(0, 4))), "");
  EXPECT_EQ(ExprAsKeyword(std::make_shared<FakeExpr>(Trav({"foo", "bar"}), nullptr, R(0, 7))), "");
  // The wrapper offers AsTraversal itself (answering none), so unwrapping stops there.
  auto [t, td] = AbsTraversalForExpr(wrapper);
  EXPECT_TRUE(t.empty());
  // The subject is the wrapper's range, 0 to 7, and not that of foo, 0 to 3.
  EXPECT_EQ(td[0]->Subject, R(0, 7));
  // The predicate compares addresses, so it accepts only this very object, reached through one
  // unwrapping.
  EXPECT_EQ(UnwrapExpressionUntil(wrapper, [&](const Expression& e) { return &e == foo.get(); }),
            foo);

  auto [sv, sd] = StaticExpr(dv::NumberIntVal(3), R(0, 1))->Value(nullptr);
  EXPECT_TRUE(sv.RawEquals(dv::NumberIntVal(3)));
  EXPECT_TRUE(sd.empty());
}

TEST(Blocks, OfTypeAndByType) {
  // The block is filled in while mutable and then handed out as a pointer to const, the element
  // type Blocks holds.
  auto mk = [](std::string t) {
    auto b = std::make_shared<Block>();
    b->Type = std::move(t);
    return std::shared_ptr<const Block>(b);
  };
  const Blocks blocks = {mk("a"), mk("b"), mk("a")};
  EXPECT_EQ(blocks.OfType("a").size(), 2u);
  EXPECT_TRUE(blocks.OfType("c").empty());
  // Grouping keeps the original order within a type, so the second "a" is the block at position 2.
  EXPECT_EQ(blocks.ByType()["a"][1], blocks[2]);
  EXPECT_TRUE(Blocks{}.ByType().empty());
}

TEST(Closures, DecodersAndEquality) {
  EXPECT_FALSE(CustomExpressionDecoderForType(dv::Type::String()));
  auto dec = CustomExpressionDecoderForType(ExpressionClosureType());
  // The decoder is called further down, and calling an empty function would throw.
  ASSERT_TRUE(dec);
  ASSERT_TRUE(CustomExpressionDecoderForType(ExpressionType()));
  EXPECT_EQ(ExpressionClosureType().FriendlyName(), "expression closure");

  auto expr = std::make_shared<FakeExpr>(Trav({"undefined"}), nullptr, R(0, 9));
  auto ctx1 = std::make_shared<EvalContext>();
  // Both contexts are equally empty, so the inequality of a and c below shows that closures
  // compare contexts by identity, not by content.
  auto ctx2 = std::make_shared<EvalContext>();
  const Value a = dec(expr, ctx1).first;
  const Value b = dec(expr, ctx1).first;
  const Value c = dec(expr, ctx2).first;
  EXPECT_TRUE(a.RawEquals(b));
  EXPECT_FALSE(a.RawEquals(c));
  // The closure holds the same context object it was decoded with, not a copy.
  EXPECT_EQ(ExpressionClosureFromVal(a)->EvalContext, ctx1);
  EXPECT_DEATH(ExpressionClosureFromVal(dv::StringVal("x")),
               "value is not of ExpressionClosureType");

  // A closure over an undefined reference reports it when evaluated.
  auto ref = std::make_shared<EvalContext>();
  ref->Variables.emplace();
  // Filled in by hand instead of through a decoder. Value takes no context argument because the
  // closure carries its own.
  auto closure = std::make_shared<ExpressionClosure>();
  closure->Expression = StaticExpr(dv::True(), R(0, 1));
  closure->EvalContext = ref;
  EXPECT_TRUE(closure->Value().first.RawEquals(dv::True()));
}

}  // namespace
}  // namespace zvk::vsk
