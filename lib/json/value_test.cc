/*
 * Checks the JSON reader on fixed texts: what a parsed document reports about its values, what is
 * written when it is marshalled again, and which texts are refused with which message. Most tests
 * parse through MustParse and then walk the tree from the root. Two shared tables feed several
 * tests: one of accepted texts with their written form, one of texts that must fail. One test
 * lowers a limit that outlives it and has to put it back; the last hands both tables to python3
 * through files in a temporary directory.
 */
#include "lib/json/value.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace zvk::json {
namespace {

// An empty `want` can stand for "unchanged" because no JSON value is written as empty text. The
// views point at string literals, so they never dangle.
struct RoundTrip {
  std::string_view in;
  std::string_view want = {};  // empty: the input itself
};

// Documents whose written form is known. Most are already in the writer's form and come back
// unchanged; the others show what the writer changes (white space, escapes it writes
// differently, a repeated key).
const std::vector<RoundTrip>& Corpus() {
  // A new entry joins three tests, which limits what it may hold. It must be valid UTF-8, since
  // check.py decodes strictly, and hold no lone surrogate escape, which python keeps but this
  // reader replaces. Outer white space must be blanks or newlines, because the raw-text check
  // trims only those.
  static const std::vector<RoundTrip> corpus = {
      {R"({"serial":1234567890123456789012345,"neg":-9999999999999999999999999,"price":1.50,)"
       R"("tiny":1e-400,"huge":1E+400,"zero":-0,"f":0.000001,"e":2.5e-3})"},
      {R"(["line\nnext\ttab \"q\" back\\slash","\u0000\u0008\u000c\u001f\r",)"
       R"("\u003chtml\u003e \u0026 /",""])"},
      {"{\"caf\xc3\xa9\":\"\xe2\x82\xac \xf0\x9f\x98\x80 "
       "\xe4\xb8\xad\",\"ls\":\"a\\u2028b\\u2029\"}"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":{"x":1},"b":[],"a":{"y":[2]},"a":null})", R"({"a":null,"b":[]})"},
      {R"({"format_version":"1.2","resource_changes":[{"address":"aws_instance.web[0]",)"
       R"("change":{"actions":["create"],"before":null,"after":{"ami":"ami-123","count":3,)"
       R"("tags":{},"enabled":true,"spot":false}}}],"empty":[],"nested":[[[]],{}]})"},
      {R"("just a string")"},
      {"42"},
      {"-0.0"},
      {"true"},
      {"null"},
      {" { \"a\" : [ 1 , 2 ] ,\n\t\"b\" : { } } \n", R"({"a":[1,2],"b":{}})"},
      {R"(["\u00e9\/\b\f","\ud83d\ude00","\u20AC"])",
       "[\"\xc3\xa9/\\u0008\\u000c\",\"\xf0\x9f\x98\x80\",\"\xe2\x82\xac\"]"},
  };
  return corpus;
}

// Texts that neither this reader nor python3's json module accept.
const std::vector<std::string_view>& Refused() {
  // An entry must be refused by python too, so "NaN", which its json module accepts, could not be
  // listed. The byte order mark qualifies because check.py decodes as plain utf-8, which leaves
  // the mark in the string.
  static const std::vector<std::string_view> refused = {
      "",
      " ",
      "[1,]",
      R"({"a":1,})",
      "{a:1}",
      "[01]",
      "[1.]",
      "[.5]",
      "[-]",
      "[1e]",
      "+1",
      "[1 2]",
      R"({"a" 1})",
      "'a'",
      "0x1",
      "tru",
      "nul",
      "[",
      R"({"a":)",
      "[1] 2",
      R"("\x")",
      R"("\u12")",
      "\"a\nb\"",
      "\xef\xbb\xbf[]",
      R"({"a":1 "b":2})",
      "[1,,2]",
      "{,}",
      "\"unterminated",
  };
  return refused;
}

// ADD_FAILURE is used because the fatal ASSERT macros return without a value and so compile only
// in void functions. The explicit move is needed since `*doc` is not a local variable that return
// would move by itself.
Document MustParse(std::string text) {
  auto doc = Document::Parse(std::move(text));
  if (!doc) ADD_FAILURE() << doc.error().Message();
  return std::move(*doc);
}

TEST(Document, RoundTripsThroughTheWriter) {
  for (const RoundTrip& c : Corpus()) {
    SCOPED_TRACE(c.in);
    Document doc = MustParse(std::string(c.in));
    auto out = Marshal(doc.root());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.want.empty() ? c.in : c.want);
  }
  // Without HTML escaping the writer leaves "<", ">" and "&" as they are.
  Document doc = MustParse(R"({"h":"<a>&"})");
  EXPECT_EQ(Marshal(doc.root(), false).value(), R"({"h":"<a>&"})");
}

TEST(Document, ExposesKindsTextsAndRawBytes) {
  std::string text =
      R"({"n":12345678901234567890123,"s":"plain","e":"tab\there","b":[true,false,null,1.50],)"
      R"( "o" : {"k":"v", "k2" : [1, 2]} })";
  Document doc = MustParse(text);
  Value root = doc.root();
  ASSERT_TRUE(root.IsObject());
  EXPECT_EQ(root.size(), 5u);
  EXPECT_EQ(root.Find("n")->NumberText(), "12345678901234567890123");
  EXPECT_EQ(root.Find("s")->AsString(), "plain");
  EXPECT_EQ(root.Find("e")->AsString(), "tab\there");
  // In the raw literal, backslash and "t" are two characters, as in the source text; the decoded
  // string above holds one tab.
  EXPECT_EQ(root.Find("e")->Raw(), R"("tab\there")");
  EXPECT_FALSE(root.Find("missing").has_value());
  EXPECT_FALSE(root.Find("N").has_value());  // exact names only

  std::vector<std::string> kinds;
  for (Value e : root.Find("b")->elements()) kinds.emplace_back(KindName(e.kind()));
  EXPECT_EQ(kinds, (std::vector<std::string>{"boolean", "boolean", "null", "number"}));
  auto b = root.Find("b")->elements().begin();
  EXPECT_TRUE((*b).AsBool());
  EXPECT_FALSE((*++b).AsBool());

  Value o = *root.Find("o");
  EXPECT_EQ(o.Raw(), R"({"k":"v", "k2" : [1, 2]})");
  EXPECT_EQ(o.Find("k2")->Raw(), "[1, 2]");
  EXPECT_EQ(o.Find("k2")->size(), 2u);
  std::vector<std::string_view> keys;
  // The views are read after the loop, so a key must point at storage that outlives the member
  // object it was taken from.
  for (const auto& m : root.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"n", "s", "e", "b", "o"}));
  EXPECT_EQ(root.Raw(), text);
  // Asking a string for its elements gives an empty range, not a failure.
  EXPECT_EQ(doc.root().Find("s")->elements().begin(), doc.root().Find("s")->elements().end());
}

TEST(Document, FindsTheRawBytesOfNestedContainers) {
  // A container's text ends after white space and the brackets closing its last value, which
  // may be a repeated key's hidden member or an empty container.
  struct Case {
    std::string_view in, path, raw;
  };
  // Blanks before a closing bracket belong to the container, those after it do not: the first text
  // keeps "[3 ] }" and loses its last blank. In the last row the escaped quote and the brackets
  // inside the string must not end anything.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"a":1,"b":2,"a":[3 ] } )", "", R"({"a":1,"b":2,"a":[3 ] })"},
           {R"({"a":1,"b":2,"a":[3 ] } )", "a", "[3 ]"},
           {"[ [ ] , { } ,[[ 1 ]\n ]\t] ", "", "[ [ ] , { } ,[[ 1 ]\n ]\t]"},
           {R"({"x":{"y":{"z":{ }}},"w":{"v":[[{}]] }})", "x", R"({"y":{"z":{ }}})"},
           {R"({"x":{"y":{"z":{ }}},"w":{"v":[[{}]] }})", "w", R"({"v":[[{}]] })"},
           {R"({"s":"a\"]}"})", "", R"({"s":"a\"]}"})"},
       }) {
    SCOPED_TRACE(c.in);
    Document doc = MustParse(std::string(c.in));
    // `path` is a single member name, not a chain of names; empty selects the root.
    Value v = c.path.empty() ? doc.root() : *doc.root().Find(c.path);
    EXPECT_EQ(v.Raw(), c.raw);
  }
  Document doc = MustParse("[ [ ] , { } ,[[ 1 ]\n ]\t]");
  std::vector<std::string_view> raws;
  for (Value e : doc.root().elements()) raws.push_back(e.Raw());
  EXPECT_EQ(raws, (std::vector<std::string_view>{"[ ]", "{ }", "[[ 1 ]\n ]"}));
}

TEST(Document, ContainersTooLargeForTheirSlotReadTheSame) {
  // Containers past the span a slot holds keep it in a side table; with a small limit every
  // container but the smallest does.
  const std::uint32_t before = internal::SetInlineSpanLimitForTest(2);
  for (const RoundTrip& c : Corpus()) {
    SCOPED_TRACE(c.in);
    Document doc = MustParse(std::string(c.in));
    EXPECT_EQ(Marshal(doc.root()).value(), c.want.empty() ? c.in : c.want);
    // The expected raw text is the input without its outer white space. For the entry starting " {
    // " the cut begins at offset 1 and drops the final " \n", while the blanks inside stay.
    EXPECT_EQ(doc.root().Raw(),
              c.in.substr(c.in.find_first_not_of(" \n"),
                          c.in.find_last_not_of(" \n") + 1 - c.in.find_first_not_of(" \n")));
  }
  Document doc = MustParse(R"({"a":[1,[2,3],{"b":[]}],"c":{"d":[4,5,6]}})");
  EXPECT_EQ(doc.root().Find("a")->size(), 3u);
  EXPECT_EQ(doc.root().Find("a")->Raw(), R"([1,[2,3],{"b":[]}])");
  EXPECT_EQ(doc.root().Find("c")->Find("d")->Raw(), "[4,5,6]");
  // The limit would otherwise stay small for tests run later in the same process. The checks above
  // are EXPECTs, which do not return early, so a failed one still reaches this line.
  internal::SetInlineSpanLimitForTest(before);
}

TEST(Document, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  // More members than the linear look-up handles, so the hash index is used too; escaped names
  // take part in the comparison by their decoded text.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += fmt::format(R"("k{}":{},)", i, i);
  text += R"("k\u0033":"three","k39":"last","x":1})";
  Document doc = MustParse(text);
  Value root = doc.root();
  // 40 names from the loop plus "x"; the two repeats replace values and add no members.
  EXPECT_EQ(root.size(), 41u);
  EXPECT_EQ(root.Find("k3")->AsString(), "three");
  EXPECT_EQ(root.Find("k39")->AsString(), "last");
  std::vector<std::string_view> keys;
  for (const auto& m : root.members()) keys.push_back(m.key);
  ASSERT_EQ(keys.size(), 41u);
  EXPECT_EQ(keys[3], "k3");
  EXPECT_EQ(keys[39], "k39");
  EXPECT_EQ(keys[40], "x");

  Document small = MustParse(R"({"a\u0062":1,"ab":2})");
  EXPECT_EQ(Marshal(small.root()).value(), R"({"ab":2})");
}

TEST(Document, ViewsTheCallersBufferAndSurvivesMoves) {
  std::string text = R"(["a","b\n"])";
  auto doc = Document::ParseView(text);
  ASSERT_TRUE(doc.has_value());
  // Equal addresses show that an unescaped string is not copied: "a" sits at offset 2, after the
  // bracket and the quote. The caller's buffer must therefore outlive the document.
  EXPECT_EQ(doc->root().elements().begin().operator*().AsString().data(), text.data() + 2);
  // A short owned text lives inside the string object itself; offsets keep it valid after moves.
  Document owned = MustParse("[\"x\"]");
  Document moved = std::move(owned);
  EXPECT_EQ((*moved.root().elements().begin()).AsString(), "x");
}

TEST(Document, RefusesMalformedTextNamingOnlyTheOffset) {
  struct Case {
    std::string_view in, error;
  };
  // The offset is that of the byte that could not be accepted. In "[01]" the 0 is already a whole
  // number, so the 1 at offset 2 stands where a comma or bracket is due. The unterminated token is
  // 16 bytes long, so its error is at 16, and the message repeats none of the input.
  for (const Case& c : std::initializer_list<Case>{
           {"", "json: unexpected end of input at offset 0"},
           {"[1,]", "json: expected a value at offset 3"},
           {R"({"a":1,})", "json: expected a member name at offset 7"},
           {"[01]", "json: expected ',' or ']' at offset 2"},
           {R"({"a" 1})", "json: expected ':' after a member name at offset 5"},
           {"[1] 2", "json: data after the top-level value at offset 4"},
           {R"(["\q"])", "json: invalid escape in string at offset 3"},
           {"\"a\x01\"", "json: control character in string at offset 2"},
           {"[\xff]", "json: expected a value at offset 1"},
           {R"({"token":"s3cr3t)", "json: unexpected end of input at offset 16"},
           {"-x", "json: invalid number at offset 1"},
       }) {
    SCOPED_TRACE(c.in);
    auto doc = Document::Parse(std::string(c.in));
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().Message(), c.error);
  }
  for (std::string_view in : Refused()) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(Document::Parse(std::string(in)).has_value());
  }
}

TEST(Document, LoneSurrogatesBecomeReplacementCharacters) {
  Document doc = MustParse(R"(["\ud800","\udc00x","\ud800\u0041"])");
  std::vector<std::string_view> got;
  for (Value e : doc.root().elements()) got.push_back(e.AsString());
  // The last literal is split because "A" is a hex digit and would be read as part of the \xbd
  // escape.
  EXPECT_EQ(got, (std::vector<std::string_view>{"\xef\xbf\xbd", "\xef\xbf\xbdx",
                                                "\xef\xbf\xbd"
                                                "A"}));
}

// Each byte that begins no valid UTF-8 sequence is one U+FFFD; the raw bytes stay as they were.
TEST(Document, InvalidBytesInStringsBecomeReplacementCharacters) {
  struct Case {
    std::string in, want;
  };
  // In the third row E2 announces three bytes but the closing quote comes third, so E2 is replaced
  // alone, and then 82, which cannot begin a sequence, is replaced too.
  for (const Case& c : std::initializer_list<Case>{
           {"\"\xff\"", "\xef\xbf\xbd"},
           {"\"a\xc3(b\"", "a\xef\xbf\xbd(b"},
           {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
           {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // an encoded surrogate
           {"\"\xc0\xaf\\n\"", "\xef\xbf\xbd\xef\xbf\xbd\n"},  // overlong, then an escape
           {"\"\\n\xf5\xc3\xa9\"", "\n\xef\xbf\xbd\xc3\xa9"},
       }) {
    SCOPED_TRACE(c.in);
    // Each case serves as name and value. Dropping the opening quote lets "k" go in front, so the
    // name differs from the value by that one letter.
    Document doc = MustParse("{\"k" + c.in.substr(1) + ":" + c.in + "}");
    auto m = *doc.root().members().begin();
    EXPECT_EQ(m.key, "k" + c.want);
    EXPECT_EQ(m.value.AsString(), c.want);
    EXPECT_EQ(m.value.Raw(), c.in);
  }
}

TEST(Document, BoundsNestingAndSize) {
  std::string deep(5, '[');
  deep += std::string(5, ']');
  EXPECT_TRUE(Document::Parse(deep, {.max_depth = 5}).has_value());
  // The bound is inclusive: five levels passed above, and here the sixth bracket, at offset 5, is
  // refused.
  auto r = Document::Parse("[" + deep + "]", {.max_depth = 5});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "json: nesting deeper than 5 levels at offset 5");

  // The default depth bound holds against a very deep text without exhausting the stack.
  r = Document::Parse(std::string(200000, '['));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "json: nesting deeper than 512 levels at offset 512");

  // Ten digits and two quotes make 12 bytes, one too many; the nine-digit text below is exactly 11
  // and passes.
  r = Document::Parse(R"("0123456789")", {.max_bytes = 11});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "json: input larger than 11 bytes");
  EXPECT_TRUE(Document::Parse(R"("012345678")", {.max_bytes = 11}).has_value());
}

TEST(Document, KeepsValuesLongerThanAShortNodeHolds) {
  // 17,825,792 bytes, which the default size bound must also admit. The member after it checks
  // that reading resumes at the right place.
  std::string big(17u << 20, 'a');
  Document doc = MustParse(R"({"s":")" + big + R"(","n":1})");
  EXPECT_EQ(doc.root().Find("s")->AsString(), big);
  EXPECT_EQ(doc.root().Find("s")->Raw().size(), big.size() + 2);
  EXPECT_EQ(doc.root().Find("n")->NumberText(), "1");
}

TEST(Reader, PullsTokensWithOffsets) {
  Reader r(R"( {"a": [1, "x\"y"]} )");
  struct Want {
    Token t;
    std::size_t begin, end;
    std::string_view text;
  };
  // `end` is one past the token, and offsets count source bytes: the string covers 11 to 17, six
  // bytes, though its decoded text has three. Commas, colons and blanks yield no token.
  for (const Want& w : std::initializer_list<Want>{{Token::kBeginObject, 1, 2, ""},
                                                   {Token::kKey, 2, 5, "a"},
                                                   {Token::kBeginArray, 7, 8, ""},
                                                   {Token::kNumber, 8, 9, "1"},
                                                   {Token::kString, 11, 17, "x\"y"},
                                                   {Token::kEndArray, 17, 18, ""},
                                                   {Token::kEndObject, 18, 19, ""}}) {
    ASSERT_EQ(r.Next(), w.t);
    EXPECT_EQ(r.begin(), w.begin);
    EXPECT_EQ(r.end(), w.end);
    // An empty `text` means it is not checked, as for the brackets.
    if (!w.text.empty()) {
      EXPECT_EQ(r.text(), w.text);
    }
  }
  EXPECT_EQ(r.Next(), Token::kEnd);
  EXPECT_EQ(r.Next(), Token::kEnd);
}

// python3's json module reads every document of the corpus as this reader does (same members
// in the same order, the last value of a repeated key, the same strings and numbers) and refuses
// the same malformed texts.
TEST(Document, AgreesWithPython) {
  if (std::system("python3 -c '' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  namespace fs = std::filesystem;
  // mkdtemp overwrites the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/zvk-json-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir(tmpl);
  auto write = [](const fs::path& p, std::string_view s) {
    // The temporary stream closes at the end of the statement, so the data is on file before
    // python starts.
    std::ofstream(p, std::ios::binary) << s;
  };
  int n = 0;
  for (const RoundTrip& c : Corpus()) {
    Document doc = MustParse(std::string(c.in));
    write(dir / fmt::format("{}.in", n), c.in);
    write(dir / fmt::format("{}.out", n), Marshal(doc.root(), false).value());
    ++n;
  }
  int m = 0;
  for (std::string_view in : Refused()) write(dir / fmt::format("{}.bad", m++), in);
  // dict(pairs) gives a repeated key its first place and last value, and the list of items makes
  // member order count, which comparing dicts would not. repr catches what == lets through, such
  // as 0.0 against -0.0 or 1 against 1.0. JSON and UTF-8 decoding errors are both ValueErrors.
  write(dir / "check.py", R"(import json, sys
d = sys.argv[1]
def load(path):
    text = open(path, 'rb').read().decode('utf-8')
    return json.loads(text, object_pairs_hook=lambda pairs: list(dict(pairs).items()))
for i in range(int(sys.argv[2])):
    a, b = load(f'{d}/{i}.in'), load(f'{d}/{i}.out')
    if a != b or repr(a) != repr(b):
        sys.exit(f'document {i}: {a!r} != {b!r}')
for i in range(int(sys.argv[3])):
    try:
        load(f'{d}/{i}.bad')
    except ValueError:
        continue
    sys.exit(f'python accepts refused text {i}')
)");
  std::string cmd = fmt::format("python3 {}/check.py {} {} {}", dir.string(), dir.string(), n, m);
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zvk::json
