/*
 * Feeds JSON:API texts to the decoder and compares the filled records, or the exact error
 * messages, with what is expected; error documents and the text form of values are checked the
 * same way. The records near the top describe themselves through Fields(), and the tags there
 * steer which part of a document lands in which field. Small helpers build documents around a
 * fragment and turn a result into text, so that many tests are tables of fragments and outcomes.
 * Several expected messages spell out a record's qualified name, so renaming a record or moving it
 * to another namespace changes them.
 */
#include "lib/jsonapi/jsonapi.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zvk::jsonapi {
namespace {

// Has no primary field, so it stands for a plain JSON object inside an attribute, not for a
// resource. Post holds it by value, by reference and in a list, and a bad value is reported
// differently for the first two.
struct Address {
  std::string city;
  std::int64_t zip = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("city", &Address::city, R"(jsonapi:"attr,city")"),
                           Field("zip", &Address::zip, R"(jsonapi:"attr,zip")"));
  }
};

// The text id keeps whatever the document gives, in contrast to Comment and Post, whose numeric
// ids are converted from the JSON text.
struct Author {
  std::string id;
  std::string name;
  static constexpr auto Fields() {
    return std::make_tuple(Field("id", &Author::id, R"(jsonapi:"primary,people")"),
                           Field("name", &Author::name, R"(jsonapi:"attr,name")"));
  }
};

struct Comment {
  std::uint16_t id = 0;
  std::string body;
  static constexpr auto Fields() {
    return std::make_tuple(Field("id", &Comment::id, R"(jsonapi:"primary,comments")"),
                           Field("body", &Comment::body, R"(jsonapi:"attr,body")"));
  }
};

// Gathers the kinds of field the decoder tells apart: plain values, references, free-form JSON,
// nested records, nullable wrappers, relationships and links. The unique_ptr members make it
// move-only, so the tables below build a fresh Post for each case instead of copying a template.
struct Post {
  std::int64_t id = 0;
  std::string client_id;
  std::string title;
  std::int32_t views = 0;
  double score = 0;
  bool draft = false;
  std::vector<std::string> tags;
  std::optional<std::string> subtitle;
  std::optional<std::int8_t> rank;
  Value extra;
  std::map<std::string, Value> settings;
  Value::Array list;
  Address address;
  std::unique_ptr<Address> home;
  std::vector<Address> addresses;
  // Three states are possible: an empty map for absent, an entry under false for null, and an
  // entry under true for a given value.
  NullableAttr<std::string> note;
  std::unique_ptr<Author> author;
  NullableRelationship<std::unique_ptr<Author>> editor;
  std::vector<std::unique_ptr<Comment>> comments;
  std::optional<Links> links;
  // Starts non-empty so that an unwanted write would show. Its tag has a json key but no jsonapi
  // key, which to the decoder is the same as having no tag.
  std::string untagged = "keep";
  static constexpr auto Fields() {
    return std::make_tuple(Field("id", &Post::id, R"(jsonapi:"primary,posts")"),
                           Field("client_id", &Post::client_id, R"(jsonapi:"client-id")"),
                           Field("title", &Post::title, R"(jsonapi:"attr,title,omitempty")"),
                           Field("views", &Post::views, R"(jsonapi:"attr,views")"),
                           Field("score", &Post::score, R"(jsonapi:"attr,score")"),
                           Field("draft", &Post::draft, R"(jsonapi:"attr,draft")"),
                           Field("tags", &Post::tags, R"(jsonapi:"attr,tags")"),
                           Field("subtitle", &Post::subtitle, R"(jsonapi:"attr,subtitle")"),
                           Field("rank", &Post::rank, R"(jsonapi:"attr,rank")"),
                           Field("extra", &Post::extra, R"(jsonapi:"attr,extra")"),
                           Field("settings", &Post::settings, R"(jsonapi:"attr,settings")"),
                           Field("list", &Post::list, R"(jsonapi:"attr,list")"),
                           Field("address", &Post::address, R"(jsonapi:"attr,address")"),
                           Field("home", &Post::home, R"(jsonapi:"attr,home")"),
                           Field("addresses", &Post::addresses, R"(jsonapi:"attr,addresses")"),
                           Field("note", &Post::note, R"(jsonapi:"attr,note")"),
                           Field("author", &Post::author, R"(jsonapi:"relation,author")"),
                           Field("editor", &Post::editor, R"(jsonapi:"relation,editor")"),
                           Field("comments", &Post::comments, R"(jsonapi:"relation,comments")"),
                           Field("links", &Post::links, R"(jsonapi:"links,omitempty")"),
                           Field("untagged", &Post::untagged, R"(json:"untagged")"));
  }
};

// A document of one post with `attrs` as its attributes and `rest` appended inside "data".
std::string PostDoc(std::string_view attrs, std::string_view rest = "") {
  // Doubled braces are literal ones in fmt, so the triple group puts `attrs` between a literal
  // pair. `rest` lands directly after the attributes object and must therefore begin with a comma.
  // With attrs `"views": 1` and no rest the text is
  // {"data":{"type":"posts","id":"1","attributes":{"views": 1}}}.
  return fmt::format(R"({{"data":{{"type":"posts","id":"1","attributes":{{{}}}{}}}}})", attrs,
                     rest);
}

// Maps success to a fixed text, so one string comparison covers both outcomes and a mismatch
// prints the actual message.
std::string Message(const Result<void>& r) { return r ? "<ok>" : r.error().Message(); }

TEST(UnmarshalPayload, FillsTaggedFields) {
  // One document that reaches every tagged field of Post. It also carries things that must not
  // fail the decode: an unknown attribute, a non-object among the addresses, a null among the
  // included resources, a link whose href is a number, and text after the first JSON value.
  const std::string doc = R"({
    "data": {
      "type": "posts", "id": "12", "client-id": "c-1",
      "attributes": {
        "title": "Hello", "views": 1234.9, "score": 2.5, "draft": true,
        "tags": ["a", "b"], "subtitle": "sub", "rank": -3, "extra": {"k": [1, "x"]},
        "settings": {"s": true}, "list": [1, null], "address": {"city": "Oslo", "zip": 150},
        "home": {"city": "Bergen"},
        "addresses": [{"city": "A"}, "not an object", {"city": "B"}], "note": "n",
        "unknown": 1
      },
      "relationships": {
        "author": {"data": {"type": "people", "id": "9"}},
        "editor": {"data": {"type": "people", "id": "10", "attributes": {"name": "inline"}}},
        "comments": {"data": [{"type": "comments", "id": "1"}, {"type": "comments", "id": "2"}]}
      },
      "links": {"self": {"href": "/posts/12", "meta": {"m": 1}}, "raw": "/x", "bad": {"href": 5}}
    },
    "included": [
      {"type": "people", "id": "9", "attributes": {"name": "old"}},
      {"type": "people", "id": "9", "attributes": {"name": "Ann"}},
      {"type": "comments", "id": "2", "attributes": {"body": "second"}},
      null
    ]
  } trailing text is not read)";
  Post p;
  // The streamed part is evaluated only when the assertion fails, so a passing run decodes once.
  // On failure it decodes again just to obtain the message.
  ASSERT_TRUE(UnmarshalPayload(doc, p)) << Message(UnmarshalPayload(doc, p));
  EXPECT_EQ(p.id, 12);
  EXPECT_EQ(p.client_id, "c-1");
  EXPECT_EQ(p.title, "Hello");
  // Fractions are cut off, not rounded: 1234.9 becomes 1234.
  EXPECT_EQ(p.views, 1234);
  EXPECT_EQ(p.score, 2.5);
  EXPECT_TRUE(p.draft);
  EXPECT_EQ(p.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.subtitle, "sub");
  EXPECT_EQ(p.rank, std::int8_t{-3});
  EXPECT_EQ(p.extra, Value(Value::Object{{"k", Value(Value::Array{1, "x"})}}));
  EXPECT_EQ(p.settings, (std::map<std::string, Value>{{"s", true}}));
  EXPECT_EQ(p.list, (Value::Array{1, nullptr}));
  EXPECT_EQ(p.address.city, "Oslo");
  EXPECT_EQ(p.address.zip, 150);
  ASSERT_TRUE(p.home);
  EXPECT_EQ(p.home->city, "Bergen");
  ASSERT_EQ(p.addresses.size(), 2u);  // the member that is not an object is left out
  EXPECT_EQ(p.addresses[1].city, "B");
  EXPECT_EQ(p.note, (NullableAttr<std::string>{{true, "n"}}));
  // The included resource (the later duplicate) stands in for the member.
  ASSERT_TRUE(p.author);
  EXPECT_EQ(p.author->id, "9");
  EXPECT_EQ(p.author->name, "Ann");
  // The count is asserted before the lookup because operator[] on a map inserts a missing key, and
  // the null reference it would create is then dereferenced.
  ASSERT_EQ(p.editor.count(true), 1u);
  // No included resource matches people/10, so the attributes written inside the relationship
  // member itself are used.
  EXPECT_EQ(p.editor[true]->name, "inline");
  ASSERT_EQ(p.comments.size(), 2u);
  EXPECT_EQ(p.comments[0]->id, 1);
  // comments/1 is not among the included resources: its id is set from the bare member and the
  // body keeps its default.
  EXPECT_EQ(p.comments[0]->body, "");
  EXPECT_EQ(p.comments[1]->body, "second");
  ASSERT_TRUE(p.links);
  EXPECT_EQ(p.links->at("self"), LinkValue(Link{"/posts/12", Meta{{"m", 1}}}));
  EXPECT_EQ(p.links->at("raw"), LinkValue(Value("/x")));
  // An object is read as a Link even when its href is not text; the number 5 leaves href empty
  // instead of failing the document or being kept as a raw Value.
  EXPECT_EQ(p.links->at("bad"), LinkValue(Link{}));
  EXPECT_EQ(p.untagged, "keep");
}

TEST(UnmarshalPayload, PrimaryIdentifiers) {
  struct Case {
    std::string_view id;
    // Holds either the expected id or an error, so one table serves both outcomes.
    Result<std::int64_t> want;
  };
  // The id text is read as a decimal number and then cut toward zero: "4.9" gives 4, "-7.5" gives
  // -7, and "1e3" gives 1000. Text that is no decimal number, such as "0x10", is refused, and so
  // is "1e999", which lies beyond the range of a double.
  for (const Case& c : std::initializer_list<Case>{
           {R"("42")", 42},
           {R"("4.9")", 4},
           {R"("-7.5")", -7},
           {R"("1e3")", 1000},
           {R"("1e999")", Fail(kErrBadJSONAPIID)},
           {R"("abc")", Fail(kErrBadJSONAPIID)},
           {R"("0x10")", Fail(kErrBadJSONAPIID)},
           {R"("")", 77},  // untouched
           {"null", 77},
       }) {
    SCOPED_TRACE(c.id);
    Post p;
    // A value that no converted id in the table yields and that differs from the default 0, so an
    // untouched field can be told from one that was reset.
    p.id = 77;
    // The id is spliced in as raw JSON. That is why the table entries carry their own quotes and
    // why null can be passed as a real JSON null.
    auto r = UnmarshalPayload(fmt::format(R"({{"data":{{"type":"posts","id":{}}}}})", c.id), p);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(p.id, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(kErrBadJSONAPIID));
    }
  }
  // A text primary field takes the id unchanged; a boolean one cannot hold it.
  Author a;
  ASSERT_TRUE(UnmarshalPayload(R"({"data":{"type":"people","id":"007"}})", a));
  EXPECT_EQ(a.id, "007");
  struct Flag {
    bool id = false;
    static constexpr auto Fields() {
      return std::make_tuple(Field("id", &Flag::id, R"(jsonapi:"primary,flags")"));
    }
  } f;
  EXPECT_TRUE(
      UnmarshalPayload(R"({"data":{"type":"flags","id":"1"}})", f).error().Is(kErrBadJSONAPIID));
}

TEST(UnmarshalPayload, TypeMismatchNamesBothTypes) {
  Post p;
  // The quote inside the received type shows that the message prints type names in quoted, escaped
  // form.
  auto r = UnmarshalPayload(R"({"data":{"type":"pages\"x","id":"1"}})", p);
  EXPECT_EQ(Message(r),
            R"(Trying to Unmarshal an object of type "pages\"x", but "posts" does not match)");
}

TEST(UnmarshalPayload, AttributeConversions) {
  struct Case {
    std::string_view attrs, error;
  };
  // The message names the record as a pointer with its full namespace path, the anonymous
  // namespace included.
  const std::string shape =
      "data is not a jsonapi representation of '*zvk::jsonapi::(anonymous "
      "namespace)::Post'";
  // The wording depends on the field as well as on the value. A number for a text field gives the
  // number-type error, even through the reference `subtitle`, while a boolean gives "Invalid type
  // provided" for `title` and the reference error for `subtitle`. A bad zip inside `address`
  // surfaces as the inner error, but inside `home` the whole object is reported as not fitting the
  // reference. Map keys print in sorted order, so b before a in the document becomes a before b in
  // the message.
  for (const Case& c : std::initializer_list<Case>{
           {R"("title": 5)", "The struct field was not of a known number type"},
           {R"("views": "12")", "Invalid type provided"},
           {R"("draft": "true")", "Invalid type provided"},
           {R"("title": true)", "Invalid type provided"},
           {R"("settings": [1])", "Invalid type provided"},
           {R"("tags": [1])", shape},
           {R"("tags": "a")", shape},
           {R"("list": {"a": 1})", "Invalid type provided"},
           {R"("address": "Oslo")", "json: cannot unmarshal string into attributes of type object"},
           {R"("address": {"zip": "x"})", "Invalid type provided"},
           {R"("subtitle": 5)", "The struct field was not of a known number type"},
           {R"("subtitle": true)",
            "jsonapi: Can't unmarshal true (bool) to struct field `subtitle`, which is a pointer "
            "to `string`"},
           {R"("rank": "x")",
            "jsonapi: Can't unmarshal x (string) to struct field `rank`, which is a pointer to "
            "`int8`"},
           {R"("home": [1.5, 2e+06, "a"])",
            "jsonapi: Can't unmarshal [1.5 2e+06 a] (slice) to struct field `home`, which is a "
            "pointer to `zvk::jsonapi::(anonymous namespace)::Address (struct)`"},
           {R"("home": {"zip": {"b": 1, "a": [true]}})",
            "jsonapi: Can't unmarshal map[zip:map[a:[true] b:1]] (map) to struct field `home`, "
            "which is a pointer to `zvk::jsonapi::(anonymous namespace)::Address (struct)`"},
       }) {
    SCOPED_TRACE(c.attrs);
    Post p;
    EXPECT_EQ(Message(UnmarshalPayload(PostDoc(c.attrs), p)), c.error);
  }
  // The unsupported-reference error carries its parts.
  Post p;
  auto r = UnmarshalPayload(PostDoc(R"("subtitle": false)"), p);
  ASSERT_FALSE(r);
  // As gives a null pointer when the error carries another payload, hence the assertion before the
  // members are read.
  const auto* e = r.error().As<ErrUnsupportedPtrType>();
  ASSERT_NE(e, nullptr);
  // The payload keeps the JSON value itself, so a caller can inspect it without parsing the
  // message.
  EXPECT_EQ(e->rf, Value(false));
  EXPECT_EQ(e->field, "subtitle");
}

TEST(UnmarshalPayload, NullAndAbsentLeaveFieldsAlone) {
  Post p;
  p.title = "before";
  p.views = 3;
  // Seeds the explicit-null state, which is also the state a null "note" stands for.
  p.note.emplace(false, "");
  // "title" is given as null and "views" is missing altogether; both keep the values set above.
  ASSERT_TRUE(UnmarshalPayload(PostDoc(R"("title": null, "note": null)"), p));
  EXPECT_EQ(p.title, "before");
  EXPECT_EQ(p.views, 3);
  EXPECT_EQ(p.note.count(false), 1u);
  // The text "null" gives a nullable attribute no value.
  ASSERT_TRUE(UnmarshalPayload(PostDoc(R"("note": "null")"), p));
  // The record is reused, so an empty map here means that the entry under false from the step
  // before has been removed, not merely that nothing was added.
  EXPECT_TRUE(p.note.empty());
}

TEST(UnmarshalPayload, NumbersConvertToTheFieldType) {
  // There is no primary field, so the document's type "n" is not compared with anything and the
  // missing id does no harm.
  struct Nums {
    std::uint8_t u8 = 0;
    std::int16_t i16 = 0;
    std::uint64_t u64 = 0;
    float f32 = 0;
    std::shared_ptr<std::int32_t> ptr;
    static constexpr auto Fields() {
      return std::make_tuple(Field("u8", &Nums::u8, R"(jsonapi:"attr,u8")"),
                             Field("i16", &Nums::i16, R"(jsonapi:"attr,i16")"),
                             Field("u64", &Nums::u64, R"(jsonapi:"attr,u64")"),
                             Field("f32", &Nums::f32, R"(jsonapi:"attr,f32")"),
                             Field("ptr", &Nums::ptr, R"(jsonapi:"attr,ptr")"));
    }
  } n;
  // Conversion truncates and then saturates at the ends of the field's range. 300 becomes 255 in a
  // uint8, -1 becomes 0 in a uint64, and -12.99 becomes -12. The empty shared_ptr is given a new
  // int32 holding -2, cut from -2.5.
  ASSERT_TRUE(UnmarshalPayload(
      R"({"data":{"type":"n","attributes":{"u8":300,"i16":-12.99,"u64":-1,"f32":0.5,"ptr":-2.5}}})",
      n));
  EXPECT_EQ(n.u8, 255);  // out of range: the nearest end
  EXPECT_EQ(n.i16, -12);
  EXPECT_EQ(n.u64, 0u);
  // Comparing exactly is sound here because 0.5 has an exact binary form in both float and double.
  EXPECT_EQ(n.f32, 0.5f);
  ASSERT_TRUE(n.ptr);
  EXPECT_EQ(*n.ptr, -2);
}

// Covers the three text forms of a time: a Unix number when the tag names no format, and the two
// string formats. In the tag of `rfc` the format comes after another option, so its place among
// the options does not matter.
struct Event {
  Time at;
  std::unique_ptr<Time> iso;
  Time rfc;
  static constexpr auto Fields() {
    return std::make_tuple(Field("at", &Event::at, R"(jsonapi:"attr,at")"),
                           Field("iso", &Event::iso, R"(jsonapi:"attr,iso,iso8601")"),
                           Field("rfc", &Event::rfc, R"(jsonapi:"attr,rfc,omitempty,rfc3339")"));
  }
};

TEST(UnmarshalPayload, Times) {
  using std::chrono::seconds;
  using std::chrono::sys_seconds;
  // Decodes into the caller's Event without clearing it, so fields missing from `attrs` keep what
  // an earlier call stored.
  auto decode = [](std::string_view attrs, Event& e) {
    return UnmarshalPayload(fmt::format(R"({{"data":{{"type":"e","attributes":{{{}}}}}}})", attrs),
                            e);
  };
  Event e;
  // The fraction is dropped, as the expected 1700000000 shows, and a time given as a number is
  // marked as belonging to the machine's local zone.
  ASSERT_TRUE(decode(R"("at": 1700000000.9)", e));
  EXPECT_EQ(e.at.seconds, sys_seconds(seconds(1700000000)));
  EXPECT_TRUE(e.at.local);

  ASSERT_TRUE(decode(R"("iso": "2023-11-14T22:13:20.5Z", "rfc": "2023-11-14T23:13:20+01:00")", e));
  ASSERT_TRUE(e.iso);
  // Equality covers the offset and the local flag too, so this also checks that a time ending in Z
  // is stored with offset 0 and not marked local.
  EXPECT_EQ(*e.iso, (Time{sys_seconds(seconds(1700000000)), std::chrono::milliseconds(500)}));
  // 23:13:20 at one hour east of UTC is the same instant as 22:13:20Z. The seconds are therefore
  // equal to those above and the hour is kept apart, in the offset.
  EXPECT_EQ(e.rfc, (Time{sys_seconds(seconds(1700000000)), {}, std::chrono::hours(1)}));

  ASSERT_TRUE(decode(R"("iso": "0001-01-01T00:00:00Z", "rfc": "2023-11-14T22:13:20Z")", e));
  // Year 1 lies before the epoch, so the count of seconds is negative and needs a 64-bit value.
  EXPECT_EQ(e.iso->seconds, sys_seconds(seconds(-62135596800)));
  EXPECT_EQ(e.rfc.seconds, sys_seconds(seconds(1700000000)));
  // The previous decode left an offset of one hour in this field; a new value replaces the whole
  // Time, not just its seconds.
  EXPECT_EQ(e.rfc.offset, seconds(0));

  struct Case {
    std::string_view attrs;
    Error want;
  };
  // Each entry breaks one rule. The iso8601 form takes UTC alone, so +01:00 fails there although
  // rfc3339 accepts it. The calendar is checked (2023 has no 29 February), as are the hour, which
  // ends at 23, and the fraction, which needs a digit after the point. For rfc3339 the separator
  // must be T, the offset needs its colon, and nothing may follow the zone.
  for (const Case& c : std::initializer_list<Case>{
           {R"("at": "2023-11-14T22:13:20Z")", kErrInvalidTime},
           {R"("iso": "2023-11-14T23:13:20+01:00")", kErrInvalidISO8601},
           {R"("iso": 1700000000)", kErrInvalidISO8601},
           {R"("iso": "2023-02-29T00:00:00Z")", kErrInvalidISO8601},
           {R"("iso": "2023-11-14T24:00:00Z")", kErrInvalidISO8601},
           {R"("iso": "2023-11-14T22:13:20.Z")", kErrInvalidISO8601},
           {R"("rfc": "2023-11-14 22:13:20Z")", kErrInvalidRFC3339},
           {R"("rfc": "2023-11-14T22:13:20+0100")", kErrInvalidRFC3339},
           {R"("rfc": "2023-11-14T22:13:20Zjunk")", kErrInvalidRFC3339},
       }) {
    SCOPED_TRACE(c.attrs);
    auto r = decode(c.attrs, e);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().Message();
  }
}

TEST(UnmarshalPayload, ToOneRelationships) {
  // `author` says whether the seeded author must survive, and `editor_null` whether the nullable
  // relationship must end up explicitly null. An empty `error` stands for success.
  struct Case {
    std::string_view rel;
    bool author, editor_null;
    std::string_view error;
  };
  // A null "data" and a relationship object without "data" act alike: the plain reference is left
  // alone and the nullable one becomes explicitly null. A relationship that is itself null counts
  // as absent, so the nullable one gets no entry at all.
  for (const Case& c : std::initializer_list<Case>{
           {R"("author": {"data": null}, "editor": {"data": null})", true, true, ""},
           {R"("author": {}, "editor": {"links": {}})", true, true, ""},
           {R"("author": null, "editor": null)", true, false, ""},
           {R"("author": "people/9")", true, false,
            "Could not unmarshal json: json: cannot unmarshal string into relationship of type "
            "RelationshipOneNode"},
           {R"("author": {"data": {"type": "robots", "id": "9"}})", true, false,
            R"(Trying to Unmarshal an object of type "robots", but "people" does not match)"},
       }) {
    SCOPED_TRACE(c.rel);
    Post p;
    // Seeded so that a reset or a replacement of the reference would be noticed.
    p.author = std::make_unique<Author>();
    p.author->name = "prior";
    auto r = UnmarshalPayload(
        PostDoc(R"("title": "t")", fmt::format(R"(,"relationships":{{{}}})", c.rel)), p);
    EXPECT_EQ(Message(r), c.error.empty() ? "<ok>" : c.error);
    EXPECT_EQ(p.author != nullptr && p.author->name == "prior", c.author);
    // The size and count checks come first so that operator[] reads an existing entry and does not
    // insert one.
    EXPECT_EQ(p.editor.size() == 1 && p.editor.count(false) == 1 && !p.editor[false],
              c.editor_null);
    // Attributes are filled even in the cases where a relationship fails.
    EXPECT_EQ(p.title, "t");
  }
}

TEST(UnmarshalPayload, ToManyStopsAtAFailingMemberAndGoesOn) {
  Post p;
  // The second of three members has the wrong type. The list keeps member 1, never reaches member
  // 3, and the error is returned once the remaining fields have been handled.
  auto r = UnmarshalPayload(
      PostDoc("", R"(,"relationships":{"comments":{"data":[{"type":"comments","id":"1"},
          {"type":"people","id":"2"},{"type":"comments","id":"3"}]},
          "author":{"data":{"type":"people","id":"5"}}})"),
      p);
  EXPECT_EQ(Message(r),
            R"(Trying to Unmarshal an object of type "people", but "comments" does not match)");
  ASSERT_EQ(p.comments.size(), 1u);
  EXPECT_EQ(p.comments[0]->id, 1);
  ASSERT_TRUE(p.author);  // a later field is still filled
  EXPECT_EQ(p.author->id, "5");

  // A "data" of the wrong shape counts as no members.
  Post q;
  // Seeded with one comment so that the empty list expected below proves the old content was
  // replaced.
  q.comments.push_back(std::make_unique<Comment>());
  ASSERT_TRUE(UnmarshalPayload(
      PostDoc("", R"(,"relationships":{"comments":{"data":{"type":"comments","id":"1"}}})"), q));
  EXPECT_TRUE(q.comments.empty());
}

// Video and Image differ in their primary type, and that is what lets a choice record decide
// between them.
struct Video {
  std::string id;
  std::string url;
  static constexpr auto Fields() {
    return std::make_tuple(Field("id", &Video::id, R"(jsonapi:"primary,videos")"),
                           Field("url", &Video::url, R"(jsonapi:"attr,url")"));
  }
};
struct Image {
  std::string id;
  std::string src;
  static constexpr auto Fields() {
    return std::make_tuple(Field("id", &Image::id, R"(jsonapi:"primary,images")"),
                           Field("src", &Image::src, R"(jsonapi:"attr,src")"));
  }
};
struct Untyped {
  std::string name;
  static constexpr auto Fields() {
    return std::make_tuple(Field("name", &Untyped::name, R"(jsonapi:"attr,name")"));
  }
};
// A choice record: its fields need no tags, because the primary type of the record that a field
// refers to decides which one is filled.
struct Media {
  std::unique_ptr<Video> video;
  std::unique_ptr<Image> image;
  std::unique_ptr<Untyped> other;  // no primary annotation: never chosen
  std::string ignored;
  static constexpr auto Fields() {
    return std::make_tuple(Field("video", &Media::video), Field("image", &Media::image),
                           Field("other", &Media::other), Field("ignored", &Media::ignored));
  }
};
// `cover` and `cover_image` name the same relationship, one as a polyrelation and one as a plain
// relation, to show which of them takes it.
struct Album {
  std::string id;
  std::vector<std::unique_ptr<Media>> items;
  std::unique_ptr<Media> cover;
  std::unique_ptr<Image> cover_image;  // the same relationship as a plain relation
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("id", &Album::id, R"(jsonapi:"primary,albums")"),
        Field("items", &Album::items, R"(jsonapi:"polyrelation,items")"),
        Field("cover", &Album::cover, R"(jsonapi:"polyrelation,cover")"),
        Field("cover_image", &Album::cover_image, R"(jsonapi:"relation,cover")"));
  }
};

TEST(UnmarshalPayload, PolyRelations) {
  Album a;
  ASSERT_TRUE(UnmarshalPayload(R"({"data":{"type":"albums","id":"1","relationships":{
      "items":{"data":[{"type":"videos","id":"v"},{"type":"sounds","id":"s"},
                       {"type":"images","id":"i"}]},
      "cover":{"data":{"type":"images","id":"i"}}}},
      "included":[{"type":"images","id":"i","attributes":{"src":"/i.png"}},
                  {"type":"videos","id":"v","attributes":{"url":"/v.mp4"}}]})",
                               a));
  // A member of an unknown type still takes up its place, so positions in the list match positions
  // in "data".
  ASSERT_EQ(a.items.size(), 3u);
  ASSERT_TRUE(a.items[0]->video);
  EXPECT_EQ(a.items[0]->video->url, "/v.mp4");
  EXPECT_FALSE(a.items[0]->image);
  // A type no choice field stands for: an empty choice record, no error.
  EXPECT_FALSE(a.items[1]->video || a.items[1]->image || a.items[1]->other);
  ASSERT_TRUE(a.items[2]->image);
  EXPECT_EQ(a.items[2]->image->src, "/i.png");
  ASSERT_TRUE(a.cover && a.cover->image);
  EXPECT_EQ(a.cover->image->id, "i");
  // The plain relation of the same name is left to the polyrelation field.
  EXPECT_FALSE(a.cover_image);
}

// The service's text is read tolerantly: a lone surrogate escape and a byte that is not UTF-8
// read as U+FFFD.
TEST(UnmarshalPayload, ReadsLoneSurrogatesAndInvalidBytesAsReplacementCharacters) {
  Post p;
  const std::string doc =
      "{\"data\":{\"type\":\"posts\",\"id\":\"1\",\"attributes\":{\"title\":\"a\\udc80b\xff\"}}}";
  ASSERT_TRUE(UnmarshalPayload(doc, p)) << Message(UnmarshalPayload(doc, p));
  // U+FFFD is EF BF BD in UTF-8. The literal is split before b because a C++ \x escape swallows
  // all hex digits that follow, and b is one.
  EXPECT_EQ(p.title,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST(UnmarshalPayload, ShapeErrors) {
  const std::string post =
      "data is not a jsonapi representation of "
      "'*zvk::jsonapi::(anonymous namespace)::Post'";
  struct Case {
    std::string_view doc, error;
  };
  // A missing "data", a null one and a null document are reported alike, and a null member of a
  // to-many list names the record that owns the list. Offset 46 is the zero-based position of the
  // number's first character; such a tiny number is refused rather than rounded to zero. A leading
  // byte order mark is an invalid character, and input that stops inside a UTF-8 sequence counts
  // as ended early.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"data":null})", post},
           {R"({})", post},
           {"null", post},
           {R"({"data":{"type":"posts","relationships":{"comments":{"data":[null]}}}})", post},
           {R"({"data":[]})",
            "json: cannot unmarshal array into OnePayload.data of type resource object"},
           {R"({"data":{"type":1}})",
            "json: cannot unmarshal number into OnePayload.data.type of type string"},
           {R"({"data":{"type":"posts"},"included":{}})",
            "json: cannot unmarshal object into OnePayload.included of type array of resource "
            "objects"},
           {R"(["a")", "unexpected end of JSON input"},
           {R"({"data":{"type":"posts","attributes":{"title":1e-400}}})",
            "number out of range in JSON at offset 46: 1e-400 is too close to zero: numbers other "
            "than zero are at least about 4.9e-324 in size"},
           {"\xEF\xBB\xBF{}", "invalid character in JSON at offset 0"},
           {"{\"data\":\"\xC3", "unexpected end of JSON input"},
       }) {
    SCOPED_TRACE(c.doc);
    Post p;
    EXPECT_EQ(Message(UnmarshalPayload(c.doc, p)), c.error);
  }
  // A record without tagged fields takes a null "data" without complaint.
  struct Bare {
    int x = 0;
    static constexpr auto Fields() { return std::make_tuple(Field("x", &Bare::x)); }
  } bare;
  EXPECT_TRUE(UnmarshalPayload(R"({"data":null})", bare));
}

TEST(UnmarshalPayload, MalformedAndUnknownTags) {
  // client-id takes no further elements, so the extra ",x" makes the tag malformed.
  struct ClientID {
    std::string c;
    static constexpr auto Fields() {
      return std::make_tuple(Field("c", &ClientID::c, R"(jsonapi:"client-id,x")"));
    }
  } c;
  EXPECT_TRUE(UnmarshalPayload(R"({"data":{"type":"t"}})", c).error().Is(kErrBadJSONAPIStructTag));
  struct NoName {
    std::string before, a;
    static constexpr auto Fields() {
      return std::make_tuple(Field("before", &NoName::before, R"(jsonapi:"attr,b")"),
                             Field("a", &NoName::a, R"(jsonapi:"attr")"));
    }
  } n;
  auto r = UnmarshalPayload(R"({"data":{"type":"t","attributes":{"b":"x"}}})", n);
  EXPECT_EQ(Message(r), "Bad jsonapi struct tag format");
  EXPECT_EQ(n.before, "x");  // fields before it are filled
  // An unknown annotation yields an error but does not stop the decode, so the field after it is
  // still filled.
  struct Odd {
    std::string a, b;
    static constexpr auto Fields() {
      return std::make_tuple(Field("a", &Odd::a, R"(jsonapi:"weird,a")"),
                             Field("b", &Odd::b, R"(jsonapi:"attr, b")"));
    }
  } o;
  // Holds both " b" and "b", so a decoder that trimmed the tag would pick up "no".
  r = UnmarshalPayload(R"({"data":{"type":"t","attributes":{" b":"spaced","b":"no"}}})", o);
  EXPECT_EQ(Message(r), "Unsupported jsonapi tag annotation, weird");
  EXPECT_EQ(o.b, "spaced");  // the name is used verbatim, and decoding went on
}

// Refers to its own type, which works through unique_ptr because the type is still incomplete at
// that point. `name` shows whether an included resource was used, as the bare members in the test
// below carry none.
struct Node2 {
  std::string id;
  std::string name;
  std::unique_ptr<Node2> next;
  std::vector<std::unique_ptr<Node2>> children;
  static constexpr auto Fields() {
    return std::make_tuple(Field("id", &Node2::id, R"(jsonapi:"primary,n")"),
                           Field("name", &Node2::name, R"(jsonapi:"attr,name")"),
                           Field("next", &Node2::next, R"(jsonapi:"relation,next")"),
                           Field("children", &Node2::children, R"(jsonapi:"relation,children")"));
  }
};

TEST(UnmarshalPayload, IncludedCyclesAndBounds) {
  // a -> b -> a: the second visit of a uses its bare member.
  Node2 n;
  // The top resource comes from "data", not from "included", so the included a is still expanded
  // beneath b. The walk is a from data, b included, a included, and then b again, which is still
  // being decoded further up.
  ASSERT_TRUE(UnmarshalPayload(R"({"data":{"type":"n","id":"a","attributes":{"name":"A"},
      "relationships":{"next":{"data":{"type":"n","id":"b"}}}},
      "included":[{"type":"n","id":"a","attributes":{"name":"A"},
                   "relationships":{"next":{"data":{"type":"n","id":"b"}}}},
                  {"type":"n","id":"b","attributes":{"name":"B"},
                   "relationships":{"next":{"data":{"type":"n","id":"a"}}}}]})",
                               n));
  ASSERT_TRUE(n.next);
  EXPECT_EQ(n.next->name, "B");
  ASSERT_TRUE(n.next->next);
  EXPECT_EQ(n.next->next->name, "A");
  ASSERT_TRUE(n.next->next->next);
  // b is being decoded further up: its bare member (type and id only) stands in.
  EXPECT_EQ(n.next->next->next->id, "b");
  EXPECT_EQ(n.next->next->next->name, "");
  // The bare member has no relationships, and that is what ends the cycle.
  EXPECT_FALSE(n.next->next->next->next);

  // A chain of included resources longer than the bound.
  std::string inc;
  // The inclusive bound makes 65 resources, 0 to 64, each pointing to the next. With the link from
  // "s" to 0 the chain is longer than the 64 levels allowed.
  for (std::size_t i = 0; i <= kMaxRelationshipDepth; ++i) {
    inc += fmt::format(
        R"({}{{"type":"n","id":"{}","relationships":{{"next":{{"data":{{"type":"n","id":"{}"}}}}}}}})",
        i ? "," : "", i, i + 1);
  }
  Node2 chain;
  auto r = UnmarshalPayload(
      R"({"data":{"type":"n","id":"s","relationships":{"next":{"data":{"type":"n","id":"0"}}}},"included":[)" +
          inc + "]}",
      chain);
  EXPECT_EQ(Message(r), "jsonapi: relationships nested deeper than 64 levels");

  // Shared members expand once per reference; the count of decoded resources is bounded.
  inc.clear();
  // Each of the 20 resources lists the next one twice, so the number of expansions doubles per
  // level: 1, 2, 4 and so on, which passes 65536 well before the end. The chain is about 21 links
  // deep, far below 64, so the count is the limit that is met and not the depth.
  for (int i = 0; i < 20; ++i) {
    inc += fmt::format(
        R"({}{{"type":"n","id":"{}","relationships":{{"children":{{"data":[{{"type":"n","id":"{}"}},{{"type":"n","id":"{}"}}]}}}}}})",
        i ? "," : "", i, i + 1, i + 1);
  }
  Node2 wide;
  r = UnmarshalPayload(
      R"({"data":{"type":"n","id":"s","relationships":{"next":{"data":{"type":"n","id":"0"}}}},"included":[)" +
          inc + "]}",
      wide);
  EXPECT_EQ(Message(r), "jsonapi: document expands to more than 65536 resources");

  // Deep JSON nesting and oversized documents are refused before decoding.
  Post p;
  // 600 nested arrays exceed the limit of 512 whatever the field would accept, since nesting is
  // checked while the JSON is read.
  std::string deep = PostDoc(R"("extra": )" + std::string(600, '[') + std::string(600, ']'));
  EXPECT_EQ(Message(UnmarshalPayload(deep, p)), "JSON nested deeper than 512 levels");
  // One byte over the limit and nothing but spaces: the size is checked before parsing, otherwise
  // the error would be about missing JSON.
  std::string big(kMaxDocumentSize + 1, ' ');
  EXPECT_EQ(Message(UnmarshalPayload(big, p)), "jsonapi: document larger than 33554432 bytes");
}

struct ComponentVersion {
  std::uint32_t id = 0;
  std::string version;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("id", &ComponentVersion::id, R"(jsonapi:"primary,component-versions")"),
        Field("version", &ComponentVersion::version, R"(jsonapi:"attr,version")"));
  }
};

TEST(UnmarshalManyPayload, DecodesEachMemberInOrder) {
  // The ids run 3 then 1, so sorting by id would be noticed. The document's own links and meta are
  // accepted without affecting the list.
  auto list = UnmarshalManyPayload<ComponentVersion>(
      R"({"data":[{"type":"component-versions","id":"3","attributes":{"version":"1.0.0"}},
                  {"type":"component-versions","id":"1","attributes":{"version":"0.9.1"}}],
          "links":{"next":null},"meta":{"pagination":{"total":2}}})");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, 3u);
  EXPECT_EQ((*list)[0].version, "1.0.0");
  EXPECT_EQ((*list)[1].id, 1u);

  auto empty = UnmarshalManyPayload<ComponentVersion>(R"({"data":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  struct Case {
    std::string_view doc, error;
  };
  // In the first case the leading member is valid, yet the call yields an error and no partial
  // list. The third case shows that a single object is not taken as a list of one.
  for (
      const Case& c : std::initializer_list<Case>{
          {R"({"data":[{"type":"component-versions","id":"1"},{"type":"x","id":"2"}]})",
           R"(Trying to Unmarshal an object of type "x", but "component-versions" does not match)"},
          {R"({"data":[null]})",
           "data is not a jsonapi representation of "
           "'*zvk::jsonapi::(anonymous namespace)::ComponentVersion'"},
          {R"({"data":{"type":"component-versions"}})",
           "json: cannot unmarshal object into ManyPayload.data of type array of resource "
           "objects"},
      }) {
    SCOPED_TRACE(c.doc);
    auto r = UnmarshalManyPayload<ComponentVersion>(c.doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// Hands out its text a few bytes at a time.
class ChunkReader {
 public:
  explicit ChunkReader(std::string s) : s_(std::move(s)) {}
  // Returns 0 once the text is used up, which tells the reading side that the input has ended.
  Result<std::size_t> Read(std::span<char> buf) {
    // The cap of three bytes splits names and values across reads, so the reader overload has to
    // join the pieces before parsing. The subtraction cannot wrap around, because pos_ grows by no
    // more than what is left.
    std::size_t n = std::min({buf.size(), s_.size() - pos_, std::size_t{3}});
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

class FailingWriter {
 public:
  // Meets ByteWriter because the result has has_value(); what a successful write would return
  // plays no part in the concept.
  Result<std::size_t> Write(std::string_view) { return Fail("disk full"); }
};

TEST(MarshalErrors, WritesAnErrorDocument) {
  std::string out;
  ErrorObject titled;
  titled.title = "a <b> & c";
  titled.meta = Meta{};
  // The span views a temporary vector, which lives until the end of the full expression and so
  // outlasts the call.
  ASSERT_TRUE(MarshalErrors(out, std::vector<ErrorObject>{titled}));
  EXPECT_EQ(out, "{\"errors\":[{\"title\":\"a \\u003cb\\u003e \\u0026 c\",\"meta\":{}}]}\n");

  // MarshalErrors appends, so the text of the previous step has to be cleared before an exact
  // comparison.
  out.clear();
  // Positional initialisation follows the order in which ErrorObject declares its members;
  // reordering them there would silently swap texts here.
  ErrorObject full{"1",
                   "T",
                   "D",
                   "404",
                   "not_found",
                   ErrorSource{"/data", "", "X-H"},
                   Meta{{"z", 1.5}, {"a", Value(Value::Array{true, nullptr})}}};
  ErrorObject bare;
  // A source that is present but empty is written as {}, unlike the empty texts beside it, which
  // are left out.
  bare.source = ErrorSource{};
  ASSERT_TRUE(MarshalErrors(out, std::vector<ErrorObject>{full, bare}));
  // The meta keys come out sorted, a before z although z was given first, and the empty
  // `parameter` is missing from the source.
  EXPECT_EQ(out,
            R"({"errors":[{"id":"1","title":"T","detail":"D","status":"404","code":"not_found",)"
            R"("source":{"pointer":"/data","header":"X-H"},"meta":{"a":[true,null],"z":1.5}},)"
            R"({"source":{}}]})"
            "\n");

  out.clear();
  // With no errors the member is still written, as an empty array.
  ASSERT_TRUE(MarshalErrors(out, {}));
  EXPECT_EQ(out, "{\"errors\":[]}\n");

  FailingWriter w;
  // The writer's own error reaches the caller with its message unchanged.
  EXPECT_EQ(Message(MarshalErrors(w, std::vector<ErrorObject>{{}})), "disk full");
  EXPECT_EQ(full.Error(), "Error: T D\n");
}

TEST(UnmarshalPayload, ReadsFromAReader) {
  // The document is 63 bytes long, so at three bytes a time it takes at least 21 reads.
  ChunkReader r(R"({"data":{"type":"people","id":"9","attributes":{"name":"Ann"}}})");
  Author a;
  ASSERT_TRUE(UnmarshalPayload(r, a));
  EXPECT_EQ(a.name, "Ann");
  ChunkReader many(R"({"data":[{"type":"component-versions","id":"5"}]})");
  auto list = UnmarshalManyPayload<ComponentVersion>(many);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(0).id, 5u);
}

TEST(Value, DefaultTextForm) {
  struct Case {
    Value v;
    std::string_view want;
  };
  // Numbers print with the digits they need, and switch to an exponent of at least two digits when
  // large or small: 123456 stays plain but 1e6 gives 1e+06, and 0.0001 stays plain but 0.00001
  // gives 1e-05. Texts are printed without quotes, so "x y" cannot be told from two items; the
  // form suits messages and cannot be parsed back reliably.
  for (const Case& c : std::initializer_list<Case>{
           {1e6, "1e+06"},
           {123456, "123456"},
           {1234567.5, "1.2345675e+06"},
           {0.0001, "0.0001"},
           {0.00001, "1e-05"},
           {-2.5, "-2.5"},
           {1e21, "1e+21"},
           {Value(), "<nil>"},
           {Value(Value::Object{{"b", "x y"}, {"a", Value(Value::Array{})}}), "map[a:[] b:x y]"},
       }) {
    EXPECT_EQ(FormatValue(c.v), c.want);
  }
}

}  // namespace
}  // namespace zvk::jsonapi
