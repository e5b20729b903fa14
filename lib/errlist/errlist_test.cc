/*
 * Checks that appending keeps a list flat and in order, and that what is made from it still leads
 * to its members. The Append tests build lists from errors, optionals, Lists and list Errors and
 * compare the members. The List tests then follow the two ways out: ErrorOrNil, one Error over all
 * members, and Unwrap, a chain of links.
 */
#include "lib/errlist/errlist.h"

#include <gtest/gtest.h>

namespace zvk::errlist {
namespace {

// A payload for As to look up; the number tells which member was found.
struct CodeError {
  int code;
};

TEST(ListFormatFunc, PrintsCountAndOneLinePerError) {
  Error a("A"), b("B");
  EXPECT_EQ(ListFormatFunc(std::vector<Error>{a}), "1 error occurred:\n\t* A\n\n");
  EXPECT_EQ(ListFormatFunc(std::vector<Error>{a, b}), "2 errors occurred:\n\t* A\n\t* B\n\n");
  // With no members the joined points are empty, so the tab is followed directly by the closing
  // newlines.
  EXPECT_EQ(ListFormatFunc({}), "0 errors occurred:\n\t\n\n");
}

TEST(Append, OfNothingGivesAnEmptyList) {
  // nullopt becomes an absent optional, so the overload that starts from an empty List runs.
  List l = Append(std::nullopt);
  EXPECT_TRUE(l.Errors.empty());
  EXPECT_EQ(l.ErrorOrNil(), std::nullopt);
  EXPECT_EQ(l.Message(), "0 errors occurred:\n\t\n\n");
  EXPECT_EQ(l.Unwrap(), std::nullopt);
  EXPECT_TRUE(l.WrappedErrors().empty());
}

TEST(Append, BuildsFlatListsInOrder) {
  Error a("A"), b("B"), c("C"), d("D");

  List ab = Append(a, b);
  ASSERT_EQ(ab.Errors.size(), 2u);
  EXPECT_TRUE(ab.Errors[0].SameAs(a));
  EXPECT_TRUE(ab.Errors[1].SameAs(b));

  // Appending to a List changes it in place and returns it.
  List l = Append(std::optional<Error>(a));
  List& same = Append(l, b);
  EXPECT_EQ(&same, &l);
  ASSERT_EQ(l.Errors.size(), 2u);

  // A list among the further errors contributes its members, whether given as the List or as the
  // Error it became.
  List cd = Append(c, d);
  // l holds A and B; the Error adds C and D through AsList, then the List adds them again, since
  // duplicates are kept.
  Append(l, *cd.ErrorOrNil(), cd);
  std::vector<std::string> texts;
  for (const Error& e : l.Errors) texts.push_back(e.Message());
  EXPECT_EQ(texts, (std::vector<std::string>{"A", "B", "C", "D", "C", "D"}));

  // A list Error as the first argument is extended, not nested.
  List extended = Append(*ab.ErrorOrNil(), c);
  ASSERT_EQ(extended.Errors.size(), 3u);
  EXPECT_TRUE(extended.Errors[0].SameAs(a));
  EXPECT_TRUE(extended.Errors[2].SameAs(c));

  // An error that merely wraps a list is an ordinary member.
  Error wrapped = Errorf("ctx: {}", *ab.ErrorOrNil());
  // As finds the List inside the wrapper, but the wrapper's causes are not that list's two
  // members, so the result is null.
  EXPECT_EQ(AsList(wrapped), nullptr);
  List outer = Append(wrapped, c);
  ASSERT_EQ(outer.Errors.size(), 2u);
  EXPECT_TRUE(outer.Errors[0].SameAs(wrapped));

  // Appending a list to itself doubles it.
  List twice = Append(a, b);
  // Add copies the members first, because inserting a vector's own range into itself is not
  // allowed.
  twice.Append(twice);
  EXPECT_EQ(twice.Errors.size(), 4u);
}

TEST(Append, SkipsAbsentErrorsButKeepsEmptyOnes) {
  Error a("A"), empty("");
  // Five arguments give three members: the absent optional and the empty List add nothing, while
  // an error with empty text counts each time.
  List l = Append(a, std::optional<Error>(), empty, List(), std::optional<Error>(empty));
  ASSERT_EQ(l.Errors.size(), 3u);
  EXPECT_TRUE(l.Errors[1].SameAs(empty));
  EXPECT_EQ(l.Message(), "3 errors occurred:\n\t* A\n\t* \n\t* \n\n");
}

TEST(List, ErrorOrNilIsAnErrorOverEveryMember) {
  Error a("A");
  Error inner("inner");
  Error b = Errorf("B: {}", inner);
  Error c("C");
  Error typed = Error::Typed(CodeError{7}, "coded");
  std::optional<Error> err = Append(a, b, typed).ErrorOrNil();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "3 errors occurred:\n\t* A\n\t* B: inner\n\t* coded\n\n");
  EXPECT_TRUE(err->Is(a));
  EXPECT_TRUE(err->Is(b));
  EXPECT_TRUE(err->Is(inner));
  EXPECT_FALSE(err->Is(c));
  ASSERT_NE(err->As<CodeError>(), nullptr);
  EXPECT_EQ(err->As<CodeError>()->code, 7);
  ASSERT_NE(AsList(*err), nullptr);
  EXPECT_EQ(AsList(*err)->Errors.size(), 3u);
  EXPECT_EQ(AsList(a), nullptr);

  // The first member with a matching payload wins.
  Error typed2 = Error::Typed(CodeError{9}, "coded 9");
  // typed2 stands before typed, so the search stops at 9 and never reaches 7.
  EXPECT_EQ(Append(a, typed2, typed).ErrorOrNil()->As<CodeError>()->code, 9);

  // A wrapped list is still searched.
  EXPECT_TRUE(Errorf("steps failed: {}", *err).Is(inner));
}

TEST(List, UnwrapGivesTheOnlyMemberOrAChain) {
  Error a("A"), b("B"), c("C");
  std::optional<Error> one = Append(a).Unwrap();
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->SameAs(a));

  std::optional<Error> chain = Append(a, b, c).Unwrap();
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->Message(), "A");
  EXPECT_TRUE(chain->Is(a));
  EXPECT_TRUE(chain->Is(b));
  EXPECT_TRUE(chain->Is(c));
  // Each link wraps its member and then the link for the rest: A holds a and link B, B holds b and
  // link C.
  ASSERT_EQ(chain->Causes().size(), 2u);
  EXPECT_TRUE(chain->Causes()[0].SameAs(a));
  const Error& rest = chain->Causes()[1];
  EXPECT_EQ(rest.Message(), "B");
  ASSERT_EQ(rest.Causes().size(), 2u);
  EXPECT_EQ(rest.Causes()[1].Message(), "C");
  // The last link has no rest to wrap, so c is its only cause.
  EXPECT_EQ(rest.Causes()[1].Causes().size(), 1u);
}

TEST(List, CustomFormatIsUsedAndKept) {
  List l;
  l.ErrorFormat = [](std::span<const Error> errs) {
    std::string out;
    for (const Error& e : errs) out += "[" + e.Message() + "]";
    return out;
  };
  l.Append(Error("A"), Error("B"));
  EXPECT_EQ(l.Message(), "[A][B]");
  std::optional<Error> err = l.ErrorOrNil();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "[A][B]");
  // Append copies the whole List out of the Error, format included, before adding C.
  EXPECT_EQ(Append(*err, Error("C")).Message(), "[A][B][C]");
  EXPECT_EQ(l.GoString(), R"(*errlist.List{Errors:[]zvk.Error{zvk.Error{"A"}, zvk.Error{"B"}}, )"
                          R"(ErrorFormat:(errlist.ErrorFormatFunc)(set)})");
}

TEST(List, SortsByText) {
  List l = Append(Error("b"), Error("a"));
  EXPECT_EQ(l.Len(), 2u);
  // Less takes positions, not texts: "a" at 1 sorts before "b" at 0.
  EXPECT_TRUE(l.Less(1, 0));
  l.Swap(0, 1);
  EXPECT_EQ(l.Errors[0].Message(), "a");
}

}  // namespace
}  // namespace zvk::errlist
