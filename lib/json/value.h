// JSON documents whose numbers and bytes must survive exactly (plans, states, secrets-server
// replies, proxied API documents).
//
// `Reader` pulls the tokens of one JSON text from an input buffer; `Document` is built from it in
// one pass into a compact form: 8 bytes per value and key (16 for escaped strings), strings viewed
// in the input unless they hold escapes, numbers kept as their decimal text, object members in
// document order (a repeated key keeps the place of its first occurrence and the value of its
// last), and every value's raw bytes available. `Write` gives the document back through the shared
// writer, so a document already in the writer's form comes back byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/rules.h"
#include "lib/json/writer.h"

namespace zvk::json {

// Bounds on the input a reader accepts. The rest of the agent's JSON rules (lib/json/rules.h)
// hold as they are; errors carry a ParseError.
struct ReadLimits {
  std::size_t max_depth = kMaxNestingDepth;  // open arrays and objects at once
  std::size_t max_bytes = 1u << 30;  // input size; never above 4 GiB - 1
};

enum class Token : std::uint8_t {
  kError,  // see Reader::error(); every later call gives kError again
  kEnd,    // after the one top-level value and trailing white space
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kKey,  // an object member's name; its text is in text()
  kString,
  kNumber,  // its decimal text is in text()
  kTrue,
  kFalse,
  kNull,
};

// A pull reader over one JSON text (RFC 8259: no NaN or infinity, no trailing commas, nothing but
// white space after the value). It is tolerant where peers are sloppy: in strings, each byte that
// begins no valid UTF-8 sequence and each \u escape of a surrogate that is not half of a pair
// reads as U+FFFD. The input must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view input, ReadLimits limits = {});

  // The next token. Errors stick: after kError every call gives kError.
  Token Next();

  // Offset of the last token's first byte and one past its last byte (quotes included).
  std::size_t begin() const { return begin_; }
  std::size_t end() const { return end_; }
  // The last key's or string's decoded text, or the last number's text. It views the input
  // unless the string held escapes or invalid bytes (escaped() is then true and the text lives in
  // the reader until the next call).
  std::string_view text() const { return text_; }
  bool escaped() const { return escaped_; }
  // Open arrays and objects.
  std::size_t depth() const { return stack_.size(); }
  // The error after kError. Its text names the offset, never the input's bytes.
  const Error& error() const { return *error_; }

 private:
  Token Fail(std::string_view what, std::size_t at);
  Token Value(char c);
  Token String(bool key);
  Token Number();
  Token Literal(std::string_view word, Token t);
  void SkipSpace();
  // After a value: whether the enclosing container expects a comma or its end next.
  void AfterValue();

  std::string_view in_;
  ReadLimits limits_;
  std::size_t pos_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string_view text_;
  bool escaped_ = false;
  std::string scratch_;
  // true for an object, false for an array.
  std::vector<bool> stack_;
  enum class State : std::uint8_t {
    kValue,
    kFirstKeyOrEnd,
    kKey,
    kFirstValueOrEnd,
    kCommaOrEnd,
    kDone
  } state_ = State::kValue;
  std::optional<Error> error_;
};

class Document;

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// The name of a kind in messages: "null", "boolean", "number", "string", "array", "object".
std::string_view KindName(Kind k);

// A value of a Document: a small handle, valid while the document lives and is not moved into.
class Value {
 public:
  class Elements;
  class Members;
  struct Member;

  Value() = default;

  Kind kind() const;
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // Accessors of the held kind; calling one for another kind is a programming error.
  bool AsBool() const;
  // A number's decimal text exactly as written ("1.50", "-0", "12345678901234567890123").
  std::string_view NumberText() const;
  // A string's decoded text.
  std::string_view AsString() const;

  // The value's bytes in the input, from its first to its last byte ("\"a\\n\"", "[1, 2]"). An
  // array's or object's end is found through its last values, a walk over their members.
  std::string_view Raw() const;

  // Array elements or object members (a repeated key counts once), counted by walking them; 0 for
  // other kinds.
  std::size_t size() const;
  // An array's elements in order.
  Elements elements() const;
  // An object's members in document order.
  Members members() const;
  // The member named exactly `key`, if any.
  std::optional<Value> Find(std::string_view key) const;

 private:
  friend class Document;
  Value(const Document* doc, std::uint32_t i) : doc_(doc), i_(i) {}

  const Document* doc_ = nullptr;
  std::uint32_t i_ = 0;
};

struct Value::Member {
  std::string_view key;
  Value value;
};

class Value::Elements {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    Value operator*() const { return Value(doc_, i_); }
    iterator& operator++();
    iterator operator++(int) {
      iterator t = *this;
      ++*this;
      return t;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    friend class Elements;
    iterator(const Document* doc, std::uint32_t i) : doc_(doc), i_(i) {}
    const Document* doc_ = nullptr;
    std::uint32_t i_ = 0;
  };
  iterator begin() const { return {doc_, first_}; }
  iterator end() const { return {doc_, last_}; }

 private:
  friend class Value;
  Elements(const Document* doc, std::uint32_t first, std::uint32_t last)
      : doc_(doc), first_(first), last_(last) {}
  const Document* doc_;
  std::uint32_t first_, last_;
};

class Value::Members {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    Member operator*() const;
    iterator& operator++();
    iterator operator++(int) {
      iterator t = *this;
      ++*this;
      return t;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    friend class Members;
    iterator(const Document* doc, std::uint32_t i, std::uint32_t last);
    void SkipHidden();
    const Document* doc_ = nullptr;
    std::uint32_t i_ = 0;  // index of the member's key node
    std::uint32_t last_ = 0;
  };
  iterator begin() const { return {doc_, first_, last_}; }
  iterator end() const { return {doc_, last_, last_}; }

 private:
  friend class Value;
  Members(const Document* doc, std::uint32_t first, std::uint32_t last)
      : doc_(doc), first_(first), last_(last) {}
  const Document* doc_;
  std::uint32_t first_, last_;
};

// One parsed JSON text. A document made by Parse owns its text; one made by ParseView reads the
// caller's buffer, which must then outlive it.
class Document {
 public:
  static Result<Document> Parse(std::string text, ReadLimits limits = {});
  static Result<Document> ParseView(std::string_view text, ReadLimits limits = {});

  Document(Document&& o) noexcept { *this = std::move(o); }
  Document& operator=(Document&& o) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  Value root() const { return Value(this, 0); }
  // The whole input.
  std::string_view text() const { return owns_ ? std::string_view(owned_) : view_; }

 private:
  friend class Value;
  friend class DocumentBuilder;
  Document() = default;

  // The nodes: one per value and key, in document order, containers before their contents (an
  // object's as key, value, key, value...). A node is one 8-byte slot, or two when it needs more
  // room: strings and keys holding escapes (where their decoded text is) and very long scalars.
  // A container's slot holds where its contents end; where its text ends is found when asked.
  struct Slot {
    std::uint32_t a;  // first slot: the value's first byte in the input; second: its length
    std::uint32_t b;  // first slot: kind, flags and a short length or a container's span in
                      // slots; second: see above
  };
  static constexpr std::uint32_t kBlockBits = 14;

  const Slot& At(std::uint32_t i) const {
    return blocks_[i >> kBlockBits][i & ((1u << kBlockBits) - 1)];
  }
  std::uint32_t Width(std::uint32_t i) const;
  std::uint32_t Length(std::uint32_t i) const;
  std::uint32_t NextSibling(std::uint32_t i) const;
  // One past the last input byte of node `i`.
  std::size_t RawEnd(std::uint32_t i) const;
  std::string_view StringAt(std::uint32_t i) const;
  // The value of the member whose key is node `key`.
  std::uint32_t MemberValue(std::uint32_t key) const;
  bool Hidden(std::uint32_t key) const;

  bool owns_ = false;
  std::string owned_;
  std::string_view view_;
  // Slots in blocks of a fixed size, so growing never copies or holds two copies at once.
  std::vector<std::unique_ptr<Slot[]>> blocks_;
  std::uint32_t slots_ = 0;
  // Decoded texts of escaped strings, each after its 4-byte length.
  std::string arena_;
  // (first key of a repeated name, node of its last value), ordered by key.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> redirects_;
  // (container node, node after its contents) for containers spanning too many slots to say so in
  // their own slot, ordered by node.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bigSpans_;

  friend class Value::Elements::iterator;
  friend class Value::Members::iterator;
};

namespace internal {
// Tests only: containers spanning more than `slots` index slots keep their span in a side table
// instead of their own slot (normally only past 2^28 - 1). Gives the limit it replaces.
std::uint32_t SetInlineSpanLimitForTest(std::uint32_t slots);
}  // namespace internal

// Writes `v` as the next value of `w`: members in document order, numbers as their text,
// strings through the writer's escaping.
[[nodiscard]] Result<void> Write(Writer& w, Value v);
// The whole encoding of `v`, without a trailing newline.
[[nodiscard]] Result<std::string> Marshal(Value v, bool escape_html = true);

}  // namespace zvk::json
