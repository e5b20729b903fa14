/*
 * Checks how dynamic values convert from one type to another, how one type is chosen for several,
 * and how a list is built from elements that are partly untyped. The tests are mostly tables: the
 * loop under a table makes the call for one row at a time, names the row in failure output, and
 * compares the result or the whole error text with what the row expects. In the tables an absent
 * value or absent type stands for a refusal, since a null is a result in its own right. The tests
 * share only two small value builders, so their order does not matter.
 */
#include "lib/dynval/convert.h"

#include <gtest/gtest.h>

namespace zvk::dynval {
namespace {

Value S(std::string_view s) { return StringVal(s); }
Value N(std::int64_t n) { return NumberIntVal(n); }

TEST(Convert, Pairs) {
  Type obj_ab = Type::Object({{"a", Type::String()}, {"b", Type::Number()}});
  // The second list names the attributes that may be missing, here b. Where obj_ab refuses a map
  // or object without b, this type fills b with a null number. The optional mark does not reach
  // the result: a null converted to this type has the plain object type, as the row "null strips
  // optional" expects.
  Type obj_opt =
      Type::ObjectWithOptionalAttrs({{"a", Type::String()}, {"b", Type::Number()}}, {"b"});
  struct Case {
    const char* name;
    Value in;
    Type want;
    Value out;  // absent when the conversion fails
    std::string_view error = "";
  };
  Value parsed = NumberVal(*Number::Parse("12.5"));
  // The strings "true", "false", "1" and "0" become bools, while "yes", "True" and "01" do not. A
  // dynamic element type asks for one type that suits all elements: a number and a string give
  // string, so N(1) turns into "1"; two numbers stay numbers; a number and a list have no common
  // type, and the row fails. Set rows rely on duplicates being dropped and on the set's own order,
  // so the set of 2 and 1 becomes the list "1", "2". In "element 2" the count starts at zero.
  for (const Case& c : std::initializer_list<Case>{
           {"string to number", S("12.5"), Type::Number(), parsed},
           {"string inf to number", S("-Inf"), Type::Number(), NegativeInfinity()},
           {"bad string to number", S("abc"), Type::Number(), {}, "a number is required"},
           {"empty string to number", S(""), Type::Number(), {}, "a number is required"},
           {"string true", S("true"), Type::Bool(), True()},
           {"string false", S("false"), Type::Bool(), False()},
           {"string yes", S("yes"), Type::Bool(), {}, "a bool is required"},
           {"string True", S("True"), Type::Bool(), {}, "a bool is required"},
           {"string 1", S("1"), Type::Bool(), True()},
           {"string 0", S("0"), Type::Bool(), False()},
           {"string 01", S("01"), Type::Bool(), {}, "a bool is required"},
           {"number to string", NumberFloatVal(0.1), Type::String(), S("0.1")},
           {"int to string", N(-5), Type::String(), S("-5")},
           {"inf to string", PositiveInfinity(), Type::String(), S("+Inf")},
           {"bool to string", True(), Type::String(), S("true")},
           {"number to bool", N(1), Type::Bool(), {}, "a bool is required"},
           {"list to bool", ListVal({True()}), Type::Bool(), {}, "a bool is required"},
           {"bool to number", True(), Type::Number(), {}, "number required"},
           {"list to string", ListVal({S("a")}), Type::String(), {}, "string required"},
           {"tuple to list", TupleVal({N(1), S("2")}), Type::List(Type::String()),
            ListVal({S("1"), S("2")})},
           {"tuple to list of any unifies", TupleVal({N(1), S("2")}), Type::List(Type::Dynamic()),
            ListVal({S("1"), S("2")})},
           {"tuple of numbers to list of any", TupleVal({N(1), N(2)}), Type::List(Type::Dynamic()),
            ListVal({N(1), N(2)})},
           {"mixed tuple to list of any",
            TupleVal({N(1), ListVal({N(1)})}),
            Type::List(Type::Dynamic()),
            {},
            "all list elements must have the same type"},
           {"tuple element mismatch",
            TupleVal({N(1), True(), ListVal({N(1)})}),
            Type::List(Type::String()),
            {},
            "element 2: string required"},
           {"empty tuple to list", EmptyTupleVal(), Type::List(Type::String()),
            ListValEmpty(Type::String())},
           {"tuple to set", TupleVal({S("b"), S("a"), S("b")}), Type::Set(Type::String()),
            SetVal({S("a"), S("b")})},
           {"tuple to tuple", TupleVal({N(1)}), Type::Tuple({Type::String()}), TupleVal({S("1")})},
           {"tuple length",
            TupleVal({N(1)}),
            Type::Tuple({Type::String(), Type::String()}),
            {},
            "tuple of 2 elements required, but this one has 1"},
           {"list to set", ListVal({N(2), N(1), N(2)}), Type::Set(Type::Number()),
            SetVal({N(1), N(2)})},
           {"set to list", SetVal({N(2), N(1)}), Type::List(Type::String()),
            ListVal({S("1"), S("2")})},
           {"list element failure",
            ListVal({S("1"), S("x")}),
            Type::List(Type::Number()),
            {},
            "a number is required"},
           {"list of lists",
            ListVal({ListVal({N(1)})}),
            Type::List(Type::Number()),
            {},
            "incorrect list element type: number required"},
           {"map to map", MapVal({{"k", N(1)}}), Type::Map(Type::String()),
            MapVal({{"k", S("1")}})},
           {"object to map", ObjectVal({{"a", N(1)}, {"b", S("x")}}), Type::Map(Type::String()),
            MapVal({{"a", S("1")}, {"b", S("x")}})},
           {"object to map of any",
            ObjectVal({{"a", N(1)}, {"b", ListVal({N(1)})}}),
            Type::Map(Type::Dynamic()),
            {},
            "all map element values must have the same type"},
           {"empty object to map", EmptyObjectVal(), Type::Map(Type::Number()),
            MapValEmpty(Type::Number())},
           {"map to object", MapVal({{"a", S("x")}, {"b", S("2")}, {"c", S("z")}}), obj_ab,
            ObjectVal({{"a", S("x")}, {"b", N(2)}})},
           {"map to object missing",
            MapVal({{"a", S("x")}}),
            obj_ab,
            {},
            "map has no element for required attribute \"b\""},
           {"map to object optional", MapVal({{"a", S("x")}}), obj_opt,
            ObjectVal({{"a", S("x")}, {"b", NullVal(Type::Number())}})},
           {"object to object drops extra", ObjectVal({{"a", S("x")}, {"b", N(1)}, {"c", True()}}),
            obj_ab, ObjectVal({{"a", S("x")}, {"b", N(1)}})},
           {"object to object converts", ObjectVal({{"a", N(3)}, {"b", S("4")}}), obj_ab,
            ObjectVal({{"a", S("3")}, {"b", N(4)}})},
           {"object missing attribute",
            ObjectVal({{"c", N(1)}}),
            obj_ab,
            {},
            "attributes \"a\" and \"b\" are required"},
           {"object missing one",
            ObjectVal({{"b", N(1)}}),
            obj_ab,
            {},
            "attribute \"a\" is required"},
           {"object attribute mismatch",
            ObjectVal({{"a", ListVal({N(1)})}, {"b", N(1)}}),
            obj_ab,
            {},
            "attribute \"a\": string required"},
           {"object optional absent", ObjectVal({{"a", S("x")}}), obj_opt,
            ObjectVal({{"a", S("x")}, {"b", NullVal(Type::Number())}})},
           {"to dynamic", ListVal({N(1)}), Type::Dynamic(), ListVal({N(1)})},
           {"null converts", NullVal(Type::String()), Type::Number(), NullVal(Type::Number())},
           {"dynamic null", NullVal(Type::Dynamic()), Type::List(Type::String()),
            NullVal(Type::List(Type::String()))},
           {"dynamic unknown", DynamicVal(), Type::Number(), UnknownVal(Type::Number())},
           {"null strips optional", NullVal(Type::Map(Type::String())), obj_opt,
            NullVal(Type::Object({{"a", Type::String()}, {"b", Type::Number()}}))},
           {"null list into list of any", NullVal(Type::List(Type::String())),
            Type::List(Type::Dynamic()), NullVal(Type::List(Type::String()))},
           {"map to list",
            MapVal({{"a", N(1)}}),
            Type::List(Type::Number()),
            {},
            "list of number required"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = Convert(c.in, c.want);
    // Only the absent value means that the row must fail. A null string becoming a null number is
    // a success, so testing for null here would send such rows down the wrong branch.
    if (c.out.IsAbsent()) {
      ASSERT_FALSE(r.has_value()) << r->GoString();
      EXPECT_EQ(r.error().Message(), c.error);
      // The path error must be there even when the value at the top is itself at fault, as with
      // "abc" to number, so a caller can look up the place of a failure without first asking how
      // deep it was.
      EXPECT_NE(r.error().As<PathError>(), nullptr);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_TRUE(r->RawEquals(c.out)) << r->GoString() << " != " << c.out.GoString();
    }
  }
}

// The message is the same as for a bare string that is no number; the place is found only in the
// path. Inside the attribute xs, index 0 holds "1" and converts, while index 1 holds "x" and does
// not, hence xs[1].
TEST(Convert, ErrorPathLocatesNestedFailure) {
  Value v = ObjectVal({{"xs", ListVal({S("1"), S("x")})}});
  auto r = Convert(v, Type::Object({{"xs", Type::List(Type::Number())}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "a number is required");
  EXPECT_EQ(PathString(r.error().As<PathError>()->path), "xs[1]");
}

TEST(Convert, KeepsMarksAndRefinements) {
  // Marks stay where they were, at the top and inside.
  Value v = TupleVal({N(1).WithMark(kSensitive), N(2)}).WithMark(kEphemeral);
  auto r = Convert(v, Type::List(Type::String()));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->HasMark(kEphemeral));
  EXPECT_TRUE(r->AsValueSlice()[0].HasMark(kSensitive));
  // Unmark returns a pair whose first part is the list without its own marks. The second element
  // must be free of marks, so neither the mark on its neighbour nor the one on the whole tuple has
  // spread to it.
  EXPECT_FALSE(r->Unmark().first.AsValueSlice()[1].IsMarked());

  // An unknown string with a prefix keeps it to string, and "not null" survives to number.
  Value us = UnknownVal(Type::String()).Refine().NotNull().StringPrefix("ab").NewValue();
  auto rn = Convert(us.WithMark(kSensitive), Type::Number());
  ASSERT_TRUE(rn.has_value());
  EXPECT_FALSE(rn->IsKnown());
  EXPECT_TRUE(rn->HasMark(kSensitive));
  EXPECT_TRUE(rn->Range().DefinitelyNotNull());

  // Number bounds survive number to number (through a dynamic target element), length bounds
  // survive list to set as "not empty".
  Value ul = UnknownVal(Type::List(Type::String()))
                 .Refine()
                 .NotNull()
                 .CollectionLengthLowerBound(2)
                 .CollectionLengthUpperBound(4)
                 .NewValue();
  auto rs = Convert(ul, Type::Set(Type::String()));
  ASSERT_TRUE(rs.has_value());
  // The lower bound falls from 2 to 1 because equal elements merge in a set: "a", "a" leaves one
  // element, though never none. The upper bound stays at 4, as turning a list into a set adds
  // nothing.
  EXPECT_EQ(rs->Range().LengthLowerBound(), 1);
  EXPECT_EQ(rs->Range().LengthUpperBound(), 4);
  auto rl = Convert(ul, Type::List(Type::Number()));
  ASSERT_TRUE(rl.has_value());
  EXPECT_EQ(rl->Range().LengthLowerBound(), 2);
  EXPECT_EQ(rl->Type(), Type::List(Type::Number()));

  // An unknown tuple to a list of any type: the element type comes from unification.
  auto rt = Convert(UnknownVal(Type::Tuple({Type::Number(), Type::String()})),
                    Type::List(Type::Dynamic()));
  ASSERT_TRUE(rt.has_value());
  // Number and string unify to string. The tuple type lists two elements, so the length of the
  // list is known to be at most 2 although its contents are unknown.
  EXPECT_EQ(rt->Type(), Type::List(Type::String()));
  EXPECT_EQ(rt->Range().LengthUpperBound(), 2);
}

// In these rows GetConversion offers a conversion where the types alone promise a full result.
// GetConversionUnsafe adds those where a value may be refused or lose something: text may not be a
// number, a map may lack an attribute, a list loses its duplicates as a set. Whatever the first
// offers here, the second offers too; bool to number and tuple to map are offered by neither.
TEST(Convert, SafeAndUnsafe) {
  struct Case {
    Type from, to;
    bool safe, unsafe;
  };
  for (const Case& c : std::initializer_list<Case>{
           {Type::Number(), Type::String(), true, true},
           {Type::String(), Type::Number(), false, true},
           {Type::String(), Type::Bool(), false, true},
           {Type::Bool(), Type::Number(), false, false},
           {Type::List(Type::String()), Type::Set(Type::String()), false, true},
           {Type::Set(Type::String()), Type::List(Type::String()), true, true},
           {Type::Map(Type::String()), Type::Object({{"a", Type::String()}}), false, true},
           {Type::Object({{"a", Type::String()}}), Type::Map(Type::String()), true, true},
           {Type::Dynamic(), Type::String(), false, true},
           {Type::String(), Type::Dynamic(), true, true},
           {Type::Tuple({Type::Number()}), Type::List(Type::String()), true, true},
           {Type::Tuple({Type::Number()}), Type::Map(Type::String()), false, false},
       }) {
    SCOPED_TRACE(c.from.GoString() + " to " + c.to.GoString());
    // Both calls look at types only and return something callable that tests false when there is
    // no conversion, so it has to be tested before it is called. This loop converts no values.
    EXPECT_EQ(static_cast<bool>(GetConversion(c.from, c.to)), c.safe);
    EXPECT_EQ(static_cast<bool>(GetConversionUnsafe(c.from, c.to)), c.unsafe);
  }
  // The unsafe conversion from the dynamic type fills in the target type.
  auto conv = GetConversionUnsafe(Type::Dynamic(), Type::Number());
  auto r = conv(NullVal(Type::Dynamic()));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->RawEquals(NullVal(Type::Number())));
}

// A type found in one element is written into the same place of its siblings, also inside nested
// objects and whichever comes first. In "empty first, null last" the middle element is a list of
// lists of strings, and both the empty list before it and the null after it take their type from
// it.
TEST(ListValUnifyingUntyped, NullsAndEmptyCollectionsTakeTheirSiblingsTypes) {
  // These two count as untyped and may be given a type. Typed values are not converted to suit
  // each other here, unlike in Convert to a list of dynamic elements, where a number beside a
  // string becomes a string: the next test expects an error for that pair.
  Value dnull = NullVal(Type::Dynamic());
  Value dempty = ListValEmpty(Type::Dynamic());
  auto obj = [](std::vector<std::pair<std::string, Value>> attrs) {
    return ObjectVal(std::move(attrs));
  };
  Type zone = Type::Object({{"name", Type::String()}, {"zone", Type::String()}});
  struct Case {
    const char* name;
    std::vector<Value> in;
    Value want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"null attribute",
            {obj({{"name", S("a")}, {"zone", dnull}}), obj({{"name", S("b")}, {"zone", S("z1")}})},
            ListVal({obj({{"name", S("a")}, {"zone", NullVal(Type::String())}}),
                     obj({{"name", S("b")}, {"zone", S("z1")}})})},
           {"nested null attribute",
            {obj({{"b", obj({{"c", dnull}})}}), obj({{"b", obj({{"c", S("x")}})}})},
            ListVal({obj({{"b", obj({{"c", NullVal(Type::String())}})}}),
                     obj({{"b", obj({{"c", S("x")}})}})})},
           {"empty list attribute",
            {obj({{"a", ListVal({N(1)})}}), obj({{"a", dempty}})},
            ListVal({obj({{"a", ListVal({N(1)})}}), obj({{"a", ListValEmpty(Type::Number())}})})},
           {"empty list element",
            {ListVal({N(1)}), dempty},
            ListVal({ListVal({N(1)}), ListValEmpty(Type::Number())})},
           {"empty first, null last",
            {dempty, ListVal({ListVal({S("x")})}), dnull},
            ListVal({ListValEmpty(Type::List(Type::String())), ListVal({ListVal({S("x")})}),
                     NullVal(Type::List(Type::List(Type::String())))})},
           {"list of a null then a typed list",
            {ListVal({dnull}), ListVal({True()})},
            ListVal({ListVal({NullVal(Type::Bool())}), ListVal({True()})})},
           {"untyped everywhere",
            {dnull, dempty},
            ListVal({NullVal(Type::List(Type::Dynamic())), dempty})},
           {"none", {}, ListValEmpty(Type::Dynamic())},
       }) {
    SCOPED_TRACE(c.name);
    auto got = ListValUnifyingUntyped(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(got->RawEquals(c.want)) << got->GoString();
  }
}

// The message names the type settled so far and then the one that differs. In the row "attribute",
// element 0 sets the attribute to number, the untyped null in element 1 agrees, and the string in
// element 2 is reported at [2].a.
TEST(ListValUnifyingUntyped, NamesThePlaceAndTheTypesThatDiffer) {
  auto obj = [](std::vector<std::pair<std::string, Value>> attrs) {
    return ObjectVal(std::move(attrs));
  };
  struct Case {
    const char* name;
    std::vector<Value> in;
    std::string error;
    // It can be shorter than the place in the message. When the element types of two inner lists
    // differ, the message goes on with [*].x, meaning x of the elements in general, while the path
    // ends at [1].l, the last step that points to one value.
    std::string path;
  };
  for (
      const Case& c : std::initializer_list<Case>{
          {"primitives",
           {N(1), S("x")},
           "list elements have different types at [1]: number and string",
           "[1]"},
          {"attribute",
           {obj({{"a", N(1)}}), obj({{"a", NullVal(Type::Dynamic())}}), obj({{"a", S("x")}})},
           "list elements have different types at [2].a: number and string",
           "[2].a"},
          {"missing attribute",
           {obj({{"a", N(1)}, {"b", N(2)}}), obj({{"a", N(1)}})},
           R"(list elements have different types at [1]: object with attribute "b" and object without it)",
           "[1]"},
          {"extra attribute",
           {obj({{"a", N(1)}}), obj({{"a", N(1)}, {"b", N(2)}})},
           R"(list elements have different types at [1]: object without attribute "b" and object with it)",
           "[1]"},
          {"inside the elements of a list",
           {obj({{"l", ListVal({obj({{"x", N(1)}})})}}),
            obj({{"l", ListVal({obj({{"x", True()}})})}})},
           "list elements have different types at [1].l[*].x: number and bool",
           "[1].l"},
          {"list and object",
           {ListVal({N(1)}), obj({})},
           "list elements have different types at [1]: list of number and object",
           "[1]"},
      }) {
    SCOPED_TRACE(c.name);
    auto got = ListValUnifyingUntyped(c.in);
    ASSERT_FALSE(got.has_value()) << got->GoString();
    EXPECT_EQ(got.error().Message(), c.error);
    const PathError* pe = got.error().As<PathError>();
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(PathString(pe->path), c.path);
  }
  // The place is named from where the list itself sits.
  auto got = ListValUnifyingUntyped({N(1), True()}, {PathStep::Attr("out")});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "list elements have different types at out[1]: number and bool");
}

// Unify and UnifyUnsafe agree in these rows except for number with dynamic, where the first gives
// dynamic and the second gives number.
TEST(Unify, Cases) {
  Type obj_a_num = Type::Object({{"a", Type::Number()}});
  Type obj_a_str = Type::Object({{"a", Type::String()}});
  struct Case {
    const char* name;
    std::vector<Type> in;
    Type safe, unsafe;  // the absent type: no unification
  };
  // A third type can rescue a pair: bool and number have no common type, but with string added all
  // become strings. Objects with equal attribute names unify attribute by attribute; with
  // different names they become a map if the values share a type, so {b: number, c: string} and
  // {a: string, c: string} give a map of string. Tuples of different lengths get no such fallback,
  // and an empty input gives no type.
  for (const Case& c : std::initializer_list<Case>{
           {"same", {Type::Number(), Type::Number()}, Type::Number(), Type::Number()},
           {"number and string", {Type::Number(), Type::String()}, Type::String(), Type::String()},
           {"bool and number", {Type::Bool(), Type::Number()}, Type(), Type()},
           {"bool, number and string",
            {Type::Bool(), Type::Number(), Type::String()},
            Type::String(),
            Type::String()},
           {"with dynamic", {Type::Number(), Type::Dynamic()}, Type::Dynamic(), Type::Number()},
           {"lists",
            {Type::List(Type::Number()), Type::List(Type::String())},
            Type::List(Type::String()),
            Type::List(Type::String())},
           {"list and dynamic",
            {Type::List(Type::Number()), Type::Dynamic()},
            Type::Dynamic(),
            Type::Dynamic()},
           {"tuple and string", {Type::Tuple({Type::Number()}), Type::String()}, Type(), Type()},
           {"tuples",
            {Type::Tuple({Type::Number()}), Type::Tuple({Type::String()})},
            Type::Tuple({Type::String()}),
            Type::Tuple({Type::String()})},
           {"tuple lengths", {Type::Tuple({Type::Number()}), Type::EmptyTuple()}, Type(), Type()},
           {"tuple and list",
            {Type::Tuple({Type::Number()}), Type::List(Type::String())},
            Type::List(Type::String()),
            Type::List(Type::String())},
           {"objects same names", {obj_a_num, obj_a_str}, obj_a_str, obj_a_str},
           {"objects to map",
            {Type::Object({{"b", Type::Number()}, {"c", Type::String()}}),
             Type::Object({{"a", Type::String()}, {"c", Type::String()}})},
            Type::Map(Type::String()),
            Type::Map(Type::String())},
           {"objects no common",
            {Type::Object({{"b", Type::List(Type::Number())}}),
             Type::Object({{"a", Type::String()}})},
            Type(),
            Type()},
           {"object and tuple", {obj_a_num, Type::EmptyTuple()}, Type(), Type()},
           {"map and object",
            {Type::Map(Type::String()), obj_a_num},
            Type::Map(Type::String()),
            Type::Map(Type::String())},
           {"sets",
            {Type::Set(Type::Bool()), Type::Set(Type::String())},
            Type::Set(Type::String()),
            Type::Set(Type::String())},
           {"empty", {}, Type(), Type()},
       }) {
    SCOPED_TRACE(c.name);
    Unified s = Unify(c.in);
    Unified u = UnifyUnsafe(c.in);
    EXPECT_EQ(s.type, c.safe) << s.type.GoString();
    EXPECT_EQ(u.type, c.unsafe) << u.type.GoString();
    if (!u.type.IsNone()) {
      ASSERT_EQ(u.conversions.size(), c.in.size());
      for (std::size_t i = 0; i < c.in.size(); ++i) {
        // An input that already has the unified type gets an empty conversion, and callers must
        // keep its value as it is instead of calling it. For number and string, slot 0 converts
        // and slot 1 is empty.
        EXPECT_EQ(static_cast<bool>(u.conversions[i]), !c.in[i].Equals(u.type));
      }
    }
  }
}

TEST(Unify, ConversionsProduceTheUnifiedType) {
  Unified u = UnifyUnsafe({Type::Number(), Type::String()});
  ASSERT_TRUE(u.conversions[0]);
  auto r = u.conversions[0](N(5));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->RawEquals(S("5")));
  // Inputs of the dynamic type make every conversion give the unknown value.
  Unified d = UnifyUnsafe({Type::List(Type::Number()), Type::Dynamic()});
  auto rd = d.conversions[0](ListVal({N(1)}));
  ASSERT_TRUE(rd.has_value());
  EXPECT_TRUE(rd->RawEquals(DynamicVal()));
}

// The second type is the pattern: dynamic there matches whatever the first type has in that place,
// but dynamic in the first type does not match a string in the pattern, so the order of the
// arguments matters. Attribute names must be the same on both sides.
TEST(Conforms, DynamicAdmitsAnything) {
  EXPECT_TRUE(Conforms(Type::List(Type::String()), Type::List(Type::Dynamic())));
  EXPECT_TRUE(
      Conforms(Type::Object({{"a", Type::Bool()}}), Type::Object({{"a", Type::Dynamic()}})));
  EXPECT_FALSE(Conforms(Type::List(Type::Dynamic()), Type::List(Type::String())));
  EXPECT_FALSE(Conforms(Type::Object({{"a", Type::Bool()}}), Type::Object({{"b", Type::Bool()}})));
}

}  // namespace
}  // namespace zvk::dynval
