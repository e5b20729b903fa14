/*
 * Checks the contract of the dynamic value library with GoogleTest cases: types, values, marks,
 * refinements and the aborts on misuse. The cases build values with the free constructor
 * functions, pass them through accessors or a refinement builder, and compare the outcome with
 * RawEquals, which also looks at refinements and marks, or with the GoString text. The tests share
 * no mutable state, so they can run in any order. Texts, iteration orders and abort messages are
 * asserted literally, so changing one of them in the library means changing it here as well.
 */
#include "lib/dynval/value.h"

#include <gtest/gtest.h>

#include <limits>

namespace zvk::dynval {
namespace {

// The parse result is dereferenced unchecked, so pass only literals that are valid numbers.
Number Num(std::string_view s) { return *Number::Parse(s); }

TEST(Type, NamesAndEquality) {
  // The attributes go in as b, a and come out sorted by name, which both the expected text and
  // AttributeTypes()[0] below rely on.
  Type obj = Type::ObjectWithOptionalAttrs({{"b", Type::Number()}, {"a", Type::String()}}, {"b"});
  struct Case {
    Type t;
    std::string_view friendly, go;
  };
  // The list type is spelled out because a bare braced list of braced rows would give the loop
  // nothing to deduce Case from.
  for (const Case& c : std::initializer_list<Case>{
           {Type::String(), "string", "dynval.String"},
           {Type::Dynamic(), "dynamic", "dynval.DynamicPseudoType"},
           {Type::List(Type::Number()), "list of number", "dynval.List(dynval.Number)"},
           {Type::Set(Type::Map(Type::Bool())), "set of map of bool",
            "dynval.Set(dynval.Map(dynval.Bool))"},
           {obj, "object",
            "dynval.ObjectWithOptionalAttrs(map[string]dynval.Type{\"a\":dynval.String, "
            "\"b\":dynval.Number}, []string{\"b\"})"},
           {Type::EmptyObject(), "object", "dynval.EmptyObject"},
           {Type::Tuple({Type::Bool()}), "tuple", "dynval.Tuple([]dynval.Type{dynval.Bool})"},
           {Type::Capsule("orchestrate.Deployment"), "orchestrate.Deployment",
            "dynval.Capsule(\"orchestrate.Deployment\")"},
           {Type(), "none", "dynval.NilType"},
       }) {
    EXPECT_EQ(c.t.FriendlyName(), c.friendly);
    EXPECT_EQ(c.t.GoString(), c.go);
  }
  // This variant words a nested dynamic type as "any type", where FriendlyName says "dynamic".
  EXPECT_EQ(Type::List(Type::Dynamic()).FriendlyNameForConstraint(), "list of any type");
  EXPECT_EQ(Type::List(Type::String()), Type::List(Type::String()));
  EXPECT_NE(Type::List(Type::String()), Type::Set(Type::String()));
  // Optionality is part of a type's identity: both types have a string a and a number b, and
  // differ only in b being optional.
  EXPECT_NE(obj, Type::Object({{"a", Type::String()}, {"b", Type::Number()}}));
  EXPECT_EQ(obj.AttributeTypes()[0].first, "a");
  EXPECT_TRUE(obj.IsOptionalAttribute("b"));
  EXPECT_FALSE(obj.IsOptionalAttribute("a"));
  EXPECT_EQ(*obj.AttributeType("b"), Type::Number());
  EXPECT_EQ(obj.AttributeType("c"), nullptr);
  // Capsule types compare by identity and not by name. Two calls with "x" give unequal types, so
  // code whose values must match has to share one type.
  Type c1 = Type::Capsule("x"), c2 = Type::Capsule("x");
  EXPECT_EQ(c1, c1);
  EXPECT_NE(c1, c2);
  // The search goes through nested types: here the dynamic type sits in a list inside a tuple.
  EXPECT_TRUE(Type::Tuple({Type::List(Type::Dynamic())}).HasDynamicTypes());
  EXPECT_FALSE(obj.HasDynamicTypes());
}

TEST(Type, CapsuleExtensionData) {
  CapsuleOps ops;
  ops.type_go_string = "customdecode.ExpressionType";
  // The callback answers per key, and an empty std::any means there is nothing under that key.
  // Callers test has_value(), which is also false for a type that is no capsule, such as string
  // below.
  ops.extension_data = [](std::string_view key) -> std::any {
    if (key == "decoder") return std::string("the decoder");
    return {};
  };
  Type t = Type::Capsule("expression", ops);
  EXPECT_EQ(t.GoString(), "customdecode.ExpressionType");
  EXPECT_EQ(std::any_cast<std::string>(t.CapsuleExtensionData("decoder")), "the decoder");
  EXPECT_FALSE(t.CapsuleExtensionData("other").has_value());
  EXPECT_FALSE(Type::String().CapsuleExtensionData("decoder").has_value());
}

TEST(Value, KindsAndStates) {
  EXPECT_TRUE(Value().IsAbsent());
  EXPECT_TRUE(Value().Type().IsNone());
  // The absent value answers false to both IsNull and IsKnown, so a false IsKnown alone does not
  // prove that a value is an unknown one. A null, by contrast, counts as known, even when its type
  // is dynamic.
  EXPECT_FALSE(Value().IsNull());
  EXPECT_FALSE(Value().IsKnown());
  Value dn = NullVal(Type::Dynamic());
  EXPECT_TRUE(dn.IsNull() && dn.IsKnown() && dn.Type().IsDynamic());
  Value dv = DynamicVal();
  EXPECT_FALSE(dv.IsKnown());
  EXPECT_TRUE(dv.RawEquals(UnknownVal(Type::Dynamic())));
  EXPECT_FALSE(dv.RawEquals(dn));
  EXPECT_EQ(StringVal("e\u0301").AsString(), "\u00e9");  // NFC
  // The literal is split because a hex escape swallows every hex digit that follows; unsplit, the
  // compiler would read \xffe as one escape. The combining accent after the invalid byte is still
  // composed.
  EXPECT_EQ(StringVal("a\xff"
                      "e\u0301")
                .AsString(),
            "a\xff\u00e9");  // invalid byte kept
  EXPECT_EQ(NumberIntVal(5).AsNumber().Precision(), 64u);
  // A double enters as its shortest decimal, read at full precision: as the literal would be.
  for (const double d : {0.5, 0.1, -2.5e-300, 1e300, 9007199254740993.0, 5e-324}) {
    // The round trip is checked against d and not against the source literal. 9007199254740993 is
    // 2^53 + 1, which a double cannot hold, so d is already 9007199254740992 in that pass; 5e-324
    // is the smallest positive subnormal.
    SCOPED_TRACE(d);
    const Number n = NumberFloatVal(d).AsNumber();
    EXPECT_EQ(n.Precision(), Number::kMaxPrecision);
    EXPECT_EQ(n.ToDouble(), d);
  }
  EXPECT_EQ(NumberFloatVal(0.1).AsNumber(), *Number::Parse("0.1"));
  // With plain double arithmetic the sum would print as 0.30000000000000004; going through the
  // decimal text avoids that.
  EXPECT_EQ(NumberFloatVal(0.1).AsNumber().Add(*Number::Parse("0.2"))->String(), "0.3");
  EXPECT_EQ(NumberFloatVal(1e300).AsNumber(), *Number::Parse("1e300"));
  EXPECT_TRUE(NumberFloatVal(-std::numeric_limits<double>::infinity()).AsNumber().IsInf());
  EXPECT_TRUE(BoolVal(true).True());
  EXPECT_FALSE(NullVal(Type::Bool()).True());
  // The unknown element carries its own type, string, so it satisfies the rule that list elements
  // share one type. The list itself is known; only the deep check sees the gap.
  Value l = ListVal({StringVal("a"), UnknownVal(Type::String())});
  EXPECT_TRUE(l.IsKnown());
  EXPECT_FALSE(l.IsWhollyKnown());
  EXPECT_EQ(l.Type(), Type::List(Type::String()));
  Value obj = ObjectVal({{"b", NumberIntVal(1)}, {"a", True()}});
  EXPECT_EQ(obj.Type(), Type::Object({{"a", Type::Bool()}, {"b", Type::Number()}}));
  EXPECT_TRUE(obj.GetAttr("b").RawEquals(NumberIntVal(1)));
  // The attribute types belong to the object type, so even an unknown object yields an unknown of
  // the exact attribute type.
  EXPECT_TRUE(UnknownVal(obj.Type()).GetAttr("a").RawEquals(UnknownVal(Type::Bool())));
  EXPECT_EQ(TupleVal({True(), StringVal("x")}).Type(), Type::Tuple({Type::Bool(), Type::String()}));
  EXPECT_EQ(
      obj.GoString(),
      "dynval.ObjectVal(map[string]dynval.Value{\"a\":dynval.True, \"b\":dynval.NumberIntVal(1)})");
  EXPECT_EQ(ListValEmpty(Type::String()).GoString(), "dynval.ListValEmpty(dynval.String)");
  // Whole numbers print as NumberIntVal, fractions as parsed decimal text.
  EXPECT_EQ(NumberFloatVal(0.5).GoString(), "dynval.MustParseNumberVal(\"0.5\")");
}

TEST(Value, IterationOrderIsDeterministic) {
  Value m = MapVal({{"b", NumberIntVal(2)}, {"a", NumberIntVal(1)}, {"B", NumberIntVal(0)}});
  std::string keys;
  m.ForEachElement([&](const Value& k, const Value&) {
    keys += k.AsString();
    return true;
  });
  // Byte order puts upper case first: "B" is 0x42, "a" is 0x61 and "b" is 0x62.
  EXPECT_EQ(keys, "Bab");
  // The order is numeric, so 2 comes before 10, which text order would reverse. The second 10
  // collapses into the first, leaving three elements.
  Value s = SetVal({NumberIntVal(10), NumberIntVal(-1), NumberIntVal(2), NumberIntVal(10)});
  EXPECT_EQ(s.LengthInt(), 3);
  EXPECT_EQ(s.GoString(),
            "dynval.SetVal([]dynval.Value{dynval.NumberIntVal(-1), dynval.NumberIntVal(2), "
            "dynval.NumberIntVal(10)})");
  // Known strings come first in byte order, then null, then the unknown. The unknown is kept as a
  // fourth element although it may later turn out equal to another one.
  Value ss =
      SetVal({StringVal("b"), StringVal("a"), UnknownVal(Type::String()), NullVal(Type::String())});
  auto elems = ss.AsValueSlice();
  ASSERT_EQ(elems.size(), 4u);
  EXPECT_EQ(elems[0].AsString(), "a");
  EXPECT_TRUE(elems[2].IsNull());
  EXPECT_FALSE(elems[3].IsKnown());
  EXPECT_TRUE(SetVal({True(), False()}).AsValueSlice()[0].RawEquals(False()));
}

TEST(Value, IndexLengthAndHasIndex) {
  Value l = ListVal({StringVal("a"), StringVal("b")});
  struct Case {
    Value key;
    std::string_view has;
  };
  // A key that cannot match, whether fractional, negative or of the wrong type, gives false
  // instead of aborting, and the string "1" is not converted to a number. An unknown key gives an
  // unknown bool that is already refined to not null.
  for (const Case& c : std::initializer_list<Case>{
           {NumberIntVal(1), "dynval.True"},
           {NumberIntVal(2), "dynval.False"},
           {NumberVal(Num("1.5")), "dynval.False"},
           {NumberIntVal(-1), "dynval.False"},
           {StringVal("1"), "dynval.False"},
           {UnknownVal(Type::Number()),
            "dynval.UnknownVal(dynval.Bool).Refine().NotNull().NewValue()"},
       }) {
    EXPECT_EQ(l.HasIndex(c.key).GoString(), c.has) << c.key.GoString();
  }
  EXPECT_EQ(l.Index(NumberIntVal(1)).AsString(), "b");
  // List elements share one type, so an unknown index still gives a typed unknown. Tuple elements
  // may differ in type, so the next check gets the dynamic unknown, even though that tuple has a
  // single element.
  EXPECT_TRUE(l.Index(UnknownVal(Type::Number())).RawEquals(UnknownVal(Type::String())));
  EXPECT_TRUE(TupleVal({True()}).Index(UnknownVal(Type::Number())).RawEquals(DynamicVal()));
  // Here the index is known and the tuple is not; the element type is read from position 0 of the
  // tuple type.
  EXPECT_TRUE(
      UnknownVal(Type::Tuple({True().Type()})).Index(Zero()).RawEquals(UnknownVal(Type::Bool())));
  Value m = MapVal({{"k", True()}});
  EXPECT_TRUE(m.HasIndex(StringVal("k")).True());
  EXPECT_FALSE(m.HasIndex(StringVal("x")).True());
  EXPECT_TRUE(m.Index(StringVal("k")).True());
  EXPECT_TRUE(l.Length().RawEquals(NumberIntVal(2)));
  // Bounds inside a refinement print as parsed decimal text even when whole, unlike a plain whole
  // number, which prints as NumberIntVal.
  EXPECT_EQ(UnknownVal(Type::List(Type::String())).Length().GoString(),
            "dynval.UnknownVal(dynval.Number).Refine().NotNull().NumberRangeLowerBound("
            "dynval.MustParseNumberVal(\"0\"), true).NewValue()");
  // A tuple's length is fixed by its type, so it is known even when the tuple is not.
  EXPECT_TRUE(
      UnknownVal(Type::Tuple({Type::Bool(), Type::Bool()})).Length().RawEquals(NumberIntVal(2)));
  Value s = SetVal({StringVal("a"), UnknownVal(Type::String())});
  // Length gives a number, so its own collection bounds stay at the default 0 and the count is
  // found in the number bounds. The unknown may turn out to be "a", leaving one element, or
  // something else, making two: hence 1 to 2.
  EXPECT_EQ(s.Length().Range().LengthLowerBound(), 0);
  EXPECT_EQ(s.Length().Range().NumberLowerBound().first, Number::FromInt64(1));
  EXPECT_EQ(s.Length().Range().NumberUpperBound().first, Number::FromInt64(2));
  // "a" equals a known element, so the answer is true whatever the unknown becomes. "z" could
  // still be the unknown element, so that answer stays open.
  EXPECT_TRUE(s.HasElement(StringVal("a")).True());
  EXPECT_FALSE(s.HasElement(StringVal("z")).IsKnown());
}

TEST(Marks, TravelThroughAccess) {
  Value l = ListVal({StringVal("a"), StringVal("b").WithMark(kEphemeral)}).WithMark(kSensitive);
  Value e0 = l.Index(NumberIntVal(0));
  EXPECT_TRUE(e0.HasMark(kSensitive));
  EXPECT_EQ(e0.Unmark().first.AsString(), "a");
  // The result carries the union of the list's marks and the element's own. The parentheses around
  // the MarkSet keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(l.Index(NumberIntVal(1)).Marks(), (MarkSet{kSensitive, kEphemeral}));
  EXPECT_TRUE(
      ListVal({StringVal("a")}).Index(NumberIntVal(0).WithMark(Mark("key"))).HasMark(Mark("key")));
  EXPECT_TRUE(l.Length().HasMark(kSensitive));
  EXPECT_TRUE(l.HasIndex(NumberIntVal(0)).HasMark(kSensitive));
  Value o = ObjectVal({{"a", True()}}).WithMark(kSensitive);
  EXPECT_TRUE(o.GetAttr("a").HasMark(kSensitive));
  l.ForEachElement([](const Value& k, const Value& v) {
    EXPECT_TRUE(k.HasMark(kSensitive));
    EXPECT_TRUE(v.HasMark(kSensitive));
    return true;
  });
  EXPECT_EQ(StringVal("x").WithMark(kSensitive).GoString(),
            "dynval.StringVal(\"x\").Mark(\"Sensitive\")");
  // Marks count in RawEquals, so unmark both sides first when only the content matters.
  EXPECT_FALSE(StringVal("x").WithMark(kSensitive).RawEquals(StringVal("x")));
}

TEST(Marks, DeepUnmarkWithPathsRoundTrips) {
  // Marks sit at three depths while the object itself has none, which is why ContainsMarked is
  // true and IsMarked false below.
  Value v = ObjectVal({
      {"list", ListVal({NumberIntVal(1), NumberIntVal(2).WithMark(kSensitive)})},
      {"map", MapVal({{"k", StringVal("v").WithMark(kEphemeral)}}).WithMark(Mark("custom"))},
      {"plain", True()},
  });
  EXPECT_TRUE(v.ContainsMarked());
  EXPECT_FALSE(v.IsMarked());
  EXPECT_TRUE(v.HasMarkDeep(kEphemeral));
  auto [u, paths] = v.UnmarkDeepWithPaths();
  EXPECT_FALSE(u.ContainsMarked());
  // Paths follow attribute name order, so list comes before map, and an outer value comes before
  // its inner ones, so map precedes map["k"]. The unmarked attribute plain adds no entry.
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(PathString(paths[0].path), "list[1]");
  EXPECT_EQ(paths[0].marks, MarkSet{kSensitive});
  EXPECT_EQ(PathString(paths[1].path), "map");
  EXPECT_EQ(PathString(paths[2].path), "map[\"k\"]");
  EXPECT_TRUE(u.MarkWithPaths(paths).RawEquals(v));
  auto [u2, all] = v.UnmarkDeep();
  EXPECT_TRUE(u2.RawEquals(u));
  // A MarkSet is kept sorted, so the order in which the expected marks are written does not
  // matter.
  EXPECT_EQ(all, (MarkSet{Mark("custom"), kEphemeral, kSensitive}));
  // Paths that lead nowhere are ignored.
  Path missing{PathStep::Attr("nope")};
  EXPECT_TRUE(u.MarkWithPaths({{missing, MarkSet{kSensitive}}}).RawEquals(u));
  auto found = ApplyPath(v, {PathStep::Attr("list"), PathStep::Index(NumberIntVal(1))});
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->HasMark(kSensitive));
  // An index out of range gives no value here, where calling Index directly would abort.
  EXPECT_FALSE(ApplyPath(v, {PathStep::Attr("list"), PathStep::Index(NumberIntVal(5))}));
}

TEST(Marks, SetElementsHoistMarksToTheSet) {
  Value s = SetVal({StringVal("a").WithMark(kSensitive), StringVal("b")});
  EXPECT_TRUE(s.HasMark(kSensitive));
  EXPECT_FALSE(s.Unmark().first.ContainsMarked());
  // A path step into a set uses the element itself as the key. The mark cannot stay on the
  // element, so it ends up on the whole set.
  Value marked = SetVal({StringVal("a")})
                     .MarkWithPaths({{{PathStep::Index(StringVal("a"))}, MarkSet{kSensitive}}});
  EXPECT_TRUE(marked.HasMark(kSensitive));
}

TEST(Refinement, RulesAndRanges) {
  Value u = UnknownVal(Type::Number())
                .Refine()
                .NotNull()
                .NumberRangeLowerBound(Num("1"), true)
                .NumberRangeUpperBound(Num("5"), false)
                .NewValue();
  ValueRange r = u.Range();
  EXPECT_TRUE(r.DefinitelyNotNull());
  EXPECT_EQ(r.NumberLowerBound().first, Num("1"));
  EXPECT_TRUE(r.NumberLowerBound().second);
  EXPECT_FALSE(r.NumberUpperBound().second);
  // A looser bound changes nothing; a tighter one replaces.
  Value u2 = u.Refine()
                 .NumberRangeLowerBound(Num("0"), true)
                 .NumberRangeUpperBound(Num("3"), true)
                 .NewValue();
  EXPECT_EQ(u2.Range().NumberLowerBound().first, Num("1"));
  EXPECT_EQ(u2.Range().NumberUpperBound().first, Num("3"));
  // Bounds that meet make the value known.
  EXPECT_TRUE(UnknownVal(Type::Number())
                  .Refine()
                  .NotNull()
                  .NumberRangeInclusive(Num("2"), Num("2"))
                  .NewValue()
                  .RawEquals(NumberVal(Num("2"))));
  EXPECT_TRUE(UnknownVal(Type::List(Type::String()))
                  .Refine()
                  .NotNull()
                  .CollectionLength(0)
                  .NewValue()
                  .RawEquals(ListValEmpty(Type::String())));
  // NotNull is left out, so length bounds alone do not rule out null, as the last check on lu
  // shows.
  Value lu = UnknownVal(Type::Set(Type::String()))
                 .Refine()
                 .CollectionLengthLowerBound(2)
                 .CollectionLengthUpperBound(3)
                 .NewValue();
  EXPECT_EQ(lu.Range().LengthLowerBound(), 2);
  EXPECT_EQ(lu.Range().LengthUpperBound(), 3);
  EXPECT_TRUE(lu.Range().CouldBeNull());
  // Refinements of the wrong kind, of known values or of the dynamic unknown are ignored.
  EXPECT_TRUE(UnknownVal(Type::Bool())
                  .Refine()
                  .StringPrefix("x")
                  .NewValue()
                  .RawEquals(UnknownVal(Type::Bool())));
  EXPECT_TRUE(StringVal("x").Refine().NotNull().NewValue().RawEquals(StringVal("x")));
  EXPECT_TRUE(DynamicVal().RefineNotNull().RawEquals(DynamicVal()));
  // Marks survive refinement.
  EXPECT_TRUE(UnknownVal(Type::String()).WithMark(kSensitive).RefineNotNull().HasMark(kSensitive));
  // Ranges of known values are the value itself.
  EXPECT_EQ(NumberIntVal(7).Range().NumberUpperBound().first, Num("7"));
  EXPECT_EQ(StringVal("abc").Range().StringPrefix(), "abc");
  EXPECT_EQ(ListVal({True()}).Range().LengthUpperBound(), 1);
  EXPECT_TRUE(NullVal(Type::String()).Range().CouldBeNull());
  EXPECT_TRUE(UnknownVal(Type::Number()).Range().NumberLowerBound().first.IsInf());
}

TEST(Refinement, StringPrefixIsNormalisedAndCut) {
  struct Case {
    std::string_view in, want;
  };
  // The combining accent in the second row merges with the e before it. In the last row the
  // complete character before the joiner is dropped too, because both belong to one unfinished
  // cluster.
  for (const Case& c : std::initializer_list<Case>{
           {"abc", "abc"},
           {"cafe\u0301", "caf\u00e9"},
           {"ab\xc3", "ab"},                      // cut inside a two-byte character
           {"x\xf0\x9f\x98", "x"},                // cut inside a four-byte character
           {"hi \xf0\x9f\x91\xa9\u200d", "hi "},  // unfinished joiner sequence
       }) {
    Value u = UnknownVal(Type::String()).Refine().StringPrefix(c.in).NewValue();
    EXPECT_EQ(u.Range().StringPrefix(), c.want) << c.in;
  }
  // "abcd" extends the known prefix "ab", so it tightens the refinement and replaces it.
  Value longer = UnknownVal(Type::String())
                     .Refine()
                     .StringPrefix("ab")
                     .NewValue()
                     .Refine()
                     .StringPrefix("abcd")
                     .NewValue();
  EXPECT_EQ(longer.Range().StringPrefix(), "abcd");
}

TEST(Value, CapsuleEquality) {
  struct Payload {
    std::string name;
  };
  CapsuleOps ops;
  // The callbacks get untyped pointers, and the casts hold only because every value of type t made
  // here wraps a Payload. Comparing names makes a and b equal although they are separate
  // allocations.
  ops.raw_equals = [](const void* a, const void* b) {
    return static_cast<const Payload*>(a)->name == static_cast<const Payload*>(b)->name;
  };
  ops.go_string = [](const void* p) { return "dep(" + static_cast<const Payload*>(p)->name + ")"; };
  Type t = Type::Capsule("orchestrate.Deployment", ops);
  Value a = CapsuleVal(t, std::make_shared<Payload>(Payload{"prod"}));
  Value b = CapsuleVal(t, std::make_shared<Payload>(Payload{"prod"}));
  Value c = CapsuleVal(t, std::make_shared<Payload>(Payload{"dev"}));
  EXPECT_TRUE(a.RawEquals(b));
  EXPECT_FALSE(a.RawEquals(c));
  EXPECT_EQ(a.GoString(), "dep(prod)");
  EXPECT_EQ(static_cast<const Payload*>(a.CapsulePayload())->name, "prod");
}

TEST(Value, AccessorMisuseAborts) {
  // EXPECT_DEATH runs the statement in a child process and matches its error output against the
  // pattern, so these message fragments must survive any rewording of the aborts.
  EXPECT_DEATH(UnknownVal(Type::String()).AsString(), "AsString of an unknown value");
  EXPECT_DEATH(ListVal({StringVal("a")}).Index(NumberIntVal(3)), "does not have given index");
  EXPECT_DEATH(ListVal({StringVal("a"), True()}), "inconsistent list element types");
  EXPECT_DEATH(StringVal("a").CapsulePayload(), "not a capsule-typed value");
}

}  // namespace
}  // namespace zvk::dynval
