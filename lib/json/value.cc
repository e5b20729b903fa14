/*
 * Turns one JSON text into a flat run of 8-byte slots and answers queries from it without a tree
 * of objects. A Reader checks the grammar and hands out one token per call; DocumentBuilder pulls
 * tokens until kEnd, appends a node for each value and key, and fills in a container's span when
 * it closes. Nodes hold offsets into the input, so the text must stay unchanged while the document
 * is in use. A Value is a document pointer plus a node index, and its iterators move along the
 * slots with NextSibling. Writing walks the same handles and feeds a Writer.
 */
#include "lib/json/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <unordered_map>

#include "lib/json/hex.h"

namespace zvk::json {
namespace {

// Bytes that end the plain run of a string: the quote, the backslash, control characters and
// the first byte of every multi-byte sequence.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

using internal::AppendUTF8;

// Node kinds and flags, in the low byte of a node's first slot's `b`; the length of a one-slot
// node fills the rest.
enum : std::uint32_t {
  kNodeNull = 0,
  kNodeFalse,
  kNodeTrue,
  kNodeNumber,
  kNodeString,
  kNodeArray,
  kNodeObject,
  kNodeKey,
  kKindMask = 0x7,
  kWide = 1u << 3,        // a second slot holds the length and `aux`
  kEscaped = 1u << 4,     // decoded text is in the arena (`aux` is its offset)
  kHidden = 1u << 5,      // a key repeated later in the object: the member is skipped
  kRedirected = 1u << 6,  // a key whose name repeats later: its value is the last one
  kShortLengthShift = 8,
  kShortLengthMax = (1u << 24) - 1,
  // A container is always one slot: its kind, then either the number of slots it spans with its
  // contents or, for the rare container too large for that, kBigSpan and an entry in bigSpans_.
  kBigSpan = 1u << 3,
  // A container's span starts at bit 4, over the bits that keys and strings use for kEscaped,
  // kHidden and kRedirected. Test those flags only on nodes known not to be containers.
  kSpanShift = 4,
  kSpanMax = (1u << 28) - 1,
};

// Each builder reads this once when it is made, so a change reaches only documents whose build
// starts later.
std::atomic<std::uint32_t> inlineSpanLimit{kSpanMax};

bool IsContainerNode(std::uint32_t b) {
  std::uint32_t k = b & kKindMask;
  return k == kNodeArray || k == kNodeObject;
}

}  // namespace

// ---- Reader ----

Reader::Reader(std::string_view input, ReadLimits limits) : in_(input), limits_(limits) {
  // The cap is 4,294,967,294 bytes whatever max_bytes asks for, so offsets and lengths fit the
  // 32-bit fields of a slot.
  std::size_t max =
      std::min<std::size_t>(limits_.max_bytes, std::numeric_limits<std::uint32_t>::max() - 1);
  if (in_.size() > max) {
    // A constructor cannot return the error, so it is kept here and the first Next() gives kError
    // before reading a byte.
    error_ = Error::Typed(ParseError{ParseError::Kind::kTooLarge, max},
                          fmt::format("json: input larger than {} bytes", max));
  }
}

Token Reader::Fail(std::string_view what, std::size_t at) {
  // The first fault wins: its message and offset are never replaced by a later one.
  if (error_) return Token::kError;
  // The rules' kind of fault: the text ended early, nested too deeply, or is wrong at `at`.
  ParseError::Kind kind = ParseError::Kind::kSyntax;
  // The offset counts as much as the message: `nul` fails at offset 3, which equals the input's
  // size, so it is reported as ended early and not as an invalid literal.
  if (what == "unexpected end of input" || at >= in_.size()) {
    // A fault past the last byte: the text ended inside a token.
    what = "unexpected end of input";
    at = in_.size();
    kind = ParseError::Kind::kEndOfInput;
  } else if (what.starts_with("nesting deeper")) {
    kind = ParseError::Kind::kTooDeep;
  }
  error_ = Error::Typed(ParseError{kind, at}, fmt::format("json: {} at offset {}", what, at));
  return Token::kError;
}

void Reader::SkipSpace() {
  while (pos_ < in_.size()) {
    char c = in_[pos_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
    ++pos_;
  }
}

// Finished scalars and closed containers both come through here. A closer must pop stack_ first,
// since the empty stack is what marks the top-level value as complete.
void Reader::AfterValue() { state_ = stack_.empty() ? State::kDone : State::kCommaOrEnd; }

Token Reader::Next() {
  if (error_) return Token::kError;
  SkipSpace();
  // Set after the white space, and set again past a comma, so that it marks the token and not its
  // separator.
  begin_ = pos_;
  if (state_ == State::kDone) {
    if (pos_ == in_.size()) return Token::kEnd;
    return Fail("data after the top-level value", pos_);
  }
  if (pos_ == in_.size()) return Fail("unexpected end of input", pos_);
  char c = in_[pos_];
  switch (state_) {
    case State::kCommaOrEnd: {
      // back() has an element here, because AfterValue enters this state only while a container is
      // open.
      bool object = stack_.back();
      if (c == ',') {
        ++pos_;
        SkipSpace();
        begin_ = pos_;
        if (pos_ == in_.size()) return Fail("unexpected end of input", pos_);
        c = in_[pos_];
        // The byte after a comma must begin a value or a name and is not tested as a closer, so
        // `[1,]` and `{"a":1,}` both fail at the closing bracket.
        if (!object) return Value(c);
        if (c != '"') return Fail("expected a member name", pos_);
        return String(true);
      }
      if (c == (object ? '}' : ']')) {
        end_ = ++pos_;
        stack_.pop_back();
        AfterValue();
        return object ? Token::kEndObject : Token::kEndArray;
      }
      return Fail(object ? "expected ',' or '}'" : "expected ',' or ']'", pos_);
    }
    case State::kFirstKeyOrEnd:
      if (c == '}') {
        end_ = ++pos_;
        stack_.pop_back();
        AfterValue();
        return Token::kEndObject;
      }
      [[fallthrough]];
    case State::kKey:
      if (c != '"') return Fail("expected a member name", pos_);
      return String(true);
    case State::kFirstValueOrEnd:
      if (c == ']') {
        end_ = ++pos_;
        stack_.pop_back();
        AfterValue();
        return Token::kEndArray;
      }
      return Value(c);
    case State::kValue:
      return Value(c);
    case State::kDone:
      break;
  }
  return Fail("unexpected state", pos_);
}

Token Reader::Value(char c) {
  switch (c) {
    case '{':
    case '[':
      // Checked before the push, so exactly max_depth containers may be open at once: with a limit
      // of 2, `[[` is accepted and a third `[` fails.
      if (stack_.size() >= limits_.max_depth) {
        return Fail(fmt::format("nesting deeper than {} levels", limits_.max_depth), pos_);
      }
      stack_.push_back(c == '{');
      end_ = ++pos_;
      state_ = c == '{' ? State::kFirstKeyOrEnd : State::kFirstValueOrEnd;
      return c == '{' ? Token::kBeginObject : Token::kBeginArray;
    case '"':
      return String(false);
    case 't':
      return Literal("true", Token::kTrue);
    case 'f':
      return Literal("false", Token::kFalse);
    case 'n':
      return Literal("null", Token::kNull);
    default:
      if (c == '-' || IsDigit(c)) return Number();
      return Fail("expected a value", pos_);
  }
}

// Starts comparing at index 1 because Value has already matched the first letter. What follows the
// word is not looked at here: `truex` gives kTrue, and the next call to Next() fails at the `x`.
Token Reader::Literal(std::string_view word, Token t) {
  // Wrong at the first byte that differs from the word.
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (pos_ + i >= in_.size() || in_[pos_ + i] != word[i])
      return Fail("invalid literal", pos_ + i);
  }
  pos_ += word.size();
  end_ = pos_;
  AfterValue();
  return t;
}

// Checks the grammar and finds the end without converting anything, so no digit is lost and no
// magnitude can overflow.
Token Reader::Number() {
  std::size_t p = pos_;
  const std::size_t n = in_.size();
  if (in_[p] == '-') ++p;
  if (p == n || !IsDigit(in_[p])) return Fail("invalid number", p);
  // A leading zero ends the integer part: `01` gives the number 0, and the next call fails at the
  // 1.
  if (in_[p] == '0') {
    ++p;
  } else {
    while (p < n && IsDigit(in_[p])) ++p;
  }
  if (p < n && in_[p] == '.') {
    ++p;
    if (p == n || !IsDigit(in_[p])) return Fail("invalid number", p);
    while (p < n && IsDigit(in_[p])) ++p;
  }
  if (p < n && (in_[p] == 'e' || in_[p] == 'E')) {
    ++p;
    if (p < n && (in_[p] == '+' || in_[p] == '-')) ++p;
    if (p == n || !IsDigit(in_[p])) return Fail("invalid number", p);
    while (p < n && IsDigit(in_[p])) ++p;
  }
  text_ = in_.substr(pos_, p - pos_);
  // The text views the input, so a flag left over from an earlier string must be cleared.
  escaped_ = false;
  pos_ = end_ = p;
  AfterValue();
  return Token::kNumber;
}

// Works in two phases. The first only scans, and a string that ends there is viewed in place. An
// escape or an invalid byte starts the second, which builds the decoded text in scratch_.
Token Reader::String(bool key) {
  const std::size_t n = in_.size();
  std::size_t p = pos_ + 1;
  const std::size_t start = p;
  escaped_ = false;
  // The plain run: no escapes, so the text views the input.
  while (true) {
    while (p < n && !kStringStop[static_cast<unsigned char>(in_[p])]) ++p;
    if (p == n) return Fail("unexpected end of input", n);
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass
    // for control characters.
    unsigned char c = static_cast<unsigned char>(in_[p]);
    if (c == '"' || c == '\\') break;
    if (c < 0x20) return Fail("control character in string", p);
    std::size_t len = ValidUTF8Sequence(in_, p);
    if (len == 0) break;  // decoded below, as U+FFFD
    p += len;
  }
  if (in_[p] == '"') {
    text_ = in_.substr(start, p - start);
  } else {
    escaped_ = true;
    // Takes over the plain bytes already scanned. p stays on the byte that stopped the scan, so
    // the loop below handles that byte first.
    scratch_.assign(in_.data() + start, p - start);
    while (true) {
      if (p == n) return Fail("unexpected end of input", n);
      unsigned char c = static_cast<unsigned char>(in_[p]);
      if (c == '"') break;
      if (c < 0x20) return Fail("control character in string", p);
      if (c >= 0x80) {
        // A byte that begins no valid sequence reads as U+FFFD, as the shared writer writes it.
        std::size_t len = ValidUTF8Sequence(in_, p);
        if (len == 0) {
          AppendUTF8(scratch_, 0xFFFD);
          // Moves one byte only, so each bad byte gets its own U+FFFD and a valid sequence right
          // after it is still recognised.
          ++p;
          continue;
        }
        scratch_.append(in_.data() + p, len);
        p += len;
        continue;
      }
      if (c != '\\') {
        scratch_.push_back(static_cast<char>(c));
        ++p;
        continue;
      }
      if (p + 1 == n) return Fail("unexpected end of input", n);
      char e = in_[p + 1];
      p += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          scratch_.push_back(e);
          continue;
        case 'b':
          scratch_.push_back('\b');
          continue;
        case 'f':
          scratch_.push_back('\f');
          continue;
        case 'n':
          scratch_.push_back('\n');
          continue;
        case 'r':
          scratch_.push_back('\r');
          continue;
        case 't':
          scratch_.push_back('\t');
          continue;
        case 'u':
          break;
        default:
          return Fail("invalid escape in string", p - 1);
      }
      auto hex4 = [&](std::size_t at) { return internal::Hex4(in_, at); };
      int u = hex4(p);
      if (u < 0) {
        // Wrong at the first byte that is no hexadecimal digit.
        std::size_t bad = p;
        while (bad < n && bad < p + 4 && std::isxdigit(static_cast<unsigned char>(in_[bad]))) ++bad;
        return Fail("invalid escape in string", bad);
      }
      p += 4;
      std::uint32_t cp = static_cast<std::uint32_t>(u);
      if (cp >= 0xD800 && cp < 0xDC00) {
        // A high surrogate pairs with an escaped low surrogate that follows at once.
        int lo = p + 6 <= n && in_[p] == '\\' && in_[p + 1] == 'u' ? hex4(p + 2) : -1;
        if (lo >= 0xDC00 && lo < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
          p += 6;
        } else {
          // p is not moved, so whatever follows the unpaired surrogate, another escape included,
          // is decoded on its own in the next round.
          cp = 0xFFFD;
        }
      } else if (cp >= 0xDC00 && cp < 0xE000) {
        cp = 0xFFFD;  // a lone low surrogate has no character
      }
      AppendUTF8(scratch_, cp);
    }
    text_ = scratch_;
  }
  // For a key, pos_ goes on past the colon while end_ stays behind the closing quote, so the colon
  // is never part of the key's bytes.
  end_ = pos_ = p + 1;
  if (key) {
    SkipSpace();
    if (pos_ == n || in_[pos_] != ':') return Fail("expected ':' after a member name", pos_);
    ++pos_;
    state_ = State::kValue;
    return Token::kKey;
  }
  AfterValue();
  return Token::kString;
}

// ---- Document ----

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  // Reached only by a value outside the enum.
  return "?";
}

// Nodes and side tables hold indexes and offsets, not pointers, so they stay right even when a
// short text changes address with its string object. A Value does point at its Document, so
// handles taken from the source do not follow the move; take root() again from the target.
Document& Document::operator=(Document&& o) noexcept {
  owns_ = o.owns_;
  owned_ = std::move(o.owned_);
  view_ = o.view_;
  blocks_ = std::move(o.blocks_);
  slots_ = o.slots_;
  arena_ = std::move(o.arena_);
  redirects_ = std::move(o.redirects_);
  bigSpans_ = std::move(o.bigSpans_);
  return *this;
}

// Bit 3 is kWide on a scalar or key but kBigSpan on a container, hence the second test.
std::uint32_t Document::Width(std::uint32_t i) const {
  std::uint32_t b = At(i).b;
  return (b & kWide) && !IsContainerNode(b) ? 2 : 1;
}

// A container stores no text length, so its end is searched for by RawEnd. RawEnd calls back here
// only for scalars, which keeps the two from recursing without end.
std::uint32_t Document::Length(std::uint32_t i) const {
  const Slot& s = At(i);
  if (IsContainerNode(s.b)) return static_cast<std::uint32_t>(RawEnd(i) - s.a);
  return s.b & kWide ? At(i + 1).a : s.b >> kShortLengthShift;
}

std::uint32_t Document::NextSibling(std::uint32_t i) const {
  std::uint32_t b = At(i).b;
  if (!IsContainerNode(b)) return i + (b & kWide ? 2 : 1);
  if (!(b & kBigSpan)) return i + (b >> kSpanShift);
  // The pair (i, 0) sorts no later than the entry for i, so the search lands on that entry. It
  // exists because the builder adds one whenever it sets kBigSpan, but the table is in order only
  // once the build has reached kEnd.
  auto it = std::lower_bound(bigSpans_.begin(), bigSpans_.end(),
                             std::pair<std::uint32_t, std::uint32_t>(i, 0));
  return it->second;
}

// For `[1, [2] ]` the walk goes from node 0 to node 2 to node 3, the 2 at offset 5, and counts two
// closers. From offset 6 it passes `]`, then a space and `]`, and gives 9.
std::size_t Document::RawEnd(std::uint32_t i) const {
  // Down the last values to the innermost one: after it the text holds only white space and the
  // closing brackets of the containers on the way.
  std::size_t closes = 0;
  while (IsContainerNode(At(i).b)) {
    ++closes;
    const std::uint32_t end = NextSibling(i);
    const bool object = (At(i).b & kKindMask) == kNodeObject;
    std::uint32_t c = i + 1, last = i;
    while (c < end) {
      last = object ? c + Width(c) : c;  // an object's last value in the text, hidden or not
      c = NextSibling(last);
    }
    if (last == i) break;  // empty: its closing bracket comes next
    i = last;
  }
  const std::string_view in = text();
  // An empty container has only its opening bracket to step over; a scalar is passed by its
  // length.
  std::size_t p = IsContainerNode(At(i).b) ? At(i).a + 1 : At(i).a + Length(i);
  // No end test is needed, since the reader has matched each opening bracket with its closer.
  for (; closes > 0; --closes) {
    while (in[p] == ' ' || in[p] == '\n' || in[p] == '\r' || in[p] == '\t') ++p;
    ++p;
  }
  return p;
}

std::string_view Document::StringAt(std::uint32_t i) const {
  const Slot& s = At(i);
  if (s.b & kEscaped) {
    std::uint32_t at = At(i + 1).b;
    std::uint32_t len;
    // Copied out byte by byte because lengths lie between texts of varying size and may be
    // unaligned.
    std::memcpy(&len, arena_.data() + at, sizeof len);
    return std::string_view(arena_).substr(at + sizeof len, len);
  }
  // The stored length counts both quotes: `"abc"` at offset 10 has length 5 and gives the 3 bytes
  // from offset 11.
  return text().substr(s.a + 1, Length(i) - 2);
}

// A value normally stands right after its key's one or two slots. A redirected key takes the node
// of the name's last value from the sorted table instead.
std::uint32_t Document::MemberValue(std::uint32_t key) const {
  if (!(At(key).b & kRedirected)) return key + Width(key);
  auto it = std::lower_bound(redirects_.begin(), redirects_.end(),
                             std::pair<std::uint32_t, std::uint32_t>(key, 0));
  return it->second;
}

bool Document::Hidden(std::uint32_t key) const { return At(key).b & kHidden; }

// Builds a document from its reader's tokens.
class DocumentBuilder {
 public:
  // The document is taken by value, so its text has settled before the reader views it. It must
  // not be moved during Run, because the reader and the name indexes hold views into that text.
  static Result<Document> Build(Document doc, ReadLimits limits) {
    DocumentBuilder b(doc);
    Reader r(doc.text(), limits);
    if (auto res = b.Run(r); !res) return zvk::Fail(res.error());
    return doc;
  }

 private:
  using Slot = Document::Slot;
  static constexpr std::uint32_t kBlockSize = 1u << Document::kBlockBits;
  // Past this many members an object's names are looked up through a hash index.
  static constexpr std::size_t kIndexFrom = 16;

  // A container still being built. `index` stays null until an object reaches kIndexFrom distinct
  // names; from then on it replaces the object's part of keys_.
  struct Open {
    std::uint32_t node;
    std::size_t keys_begin = 0;  // its members' key nodes in keys_
    std::unique_ptr<std::unordered_map<std::string_view, std::uint32_t>> index;
  };

  explicit DocumentBuilder(Document& doc) : doc_(doc) {}

  Slot& At(std::uint32_t i) {
    return doc_.blocks_[i >> Document::kBlockBits][i & (kBlockSize - 1)];
  }

  // A new block is added whenever slots_ is a multiple of 16,384, and its slots are uninitialised
  // until pushed. A two-slot node can straddle two blocks, so reach its second slot through At(i +
  // 1) and not by stepping a pointer.
  std::uint32_t PushSlot(Slot s) {
    if ((doc_.slots_ & (kBlockSize - 1)) == 0) {
      doc_.blocks_.push_back(std::make_unique_for_overwrite<Slot[]>(kBlockSize));
    }
    At(doc_.slots_) = s;
    return doc_.slots_++;
  }

  // A node of `len` input bytes from `off`; a second slot when `wide` or the length needs it.
  std::uint32_t Push(std::size_t off, std::size_t len, std::uint32_t meta, bool wide = false,
                     std::uint32_t aux = 0) {
    auto l = static_cast<std::uint32_t>(len);
    // The length has 24 bits beside the flags: 16,777,215 bytes still fit in one slot, and one
    // byte more takes a second.
    if (wide || l > kShortLengthMax) {
      std::uint32_t i = PushSlot({static_cast<std::uint32_t>(off), meta | kWide});
      PushSlot({l, aux});
      return i;
    }
    return PushSlot({static_cast<std::uint32_t>(off), meta | (l << kShortLengthShift)});
  }

  // The node keeps the raw range for Raw() even when the decoded text goes to the arena. An
  // escaped node must be wide, since StringAt reads the arena offset from its second slot.
  std::uint32_t PushText(const Reader& r, std::uint32_t kind) {
    if (!r.escaped()) return Push(r.begin(), r.end() - r.begin(), kind);
    auto at = static_cast<std::uint32_t>(doc_.arena_.size());
    auto len = static_cast<std::uint32_t>(r.text().size());
    doc_.arena_.append(reinterpret_cast<const char*>(&len), sizeof len);
    doc_.arena_.append(r.text());
    return Push(r.begin(), r.end() - r.begin(), kind | kEscaped, true, at);
  }

  // The earlier key node of the open object with the same name as `text`, if any; records the
  // name otherwise.
  std::optional<std::uint32_t> SeenKey(std::string_view text, std::uint32_t key, bool escaped) {
    Open& o = open_.back();
    if (o.index) {
      // Escaped names are copied: the arena moves as it grows.
      std::string_view stable = escaped ? std::string_view(copies_.emplace_back(text)) : text;
      auto [it, inserted] = o.index->try_emplace(stable, key);
      if (inserted) return std::nullopt;
      // The name was already present, so the map kept its own key and nothing views the copy just
      // made.
      if (escaped) copies_.pop_back();
      return it->second;
    }
    // From keys_begin on, keys_ holds this object's names alone, because inner containers cut
    // theirs off when they close.
    for (std::size_t k = o.keys_begin; k < keys_.size(); ++k) {
      if (doc_.StringAt(keys_[k]) == text) return keys_[k];
    }
    keys_.push_back(key);
    if (keys_.size() - o.keys_begin >= kIndexFrom) {
      o.index = std::make_unique<std::unordered_map<std::string_view, std::uint32_t>>();
      // On the 16th distinct name, all names so far move into the index, the new one included.
      for (std::size_t k = o.keys_begin; k < keys_.size(); ++k) {
        std::string_view name = doc_.StringAt(keys_[k]);
        if (At(keys_[k]).b & kEscaped) name = copies_.emplace_back(name);
        o.index->emplace(name, keys_[k]);
      }
      keys_.resize(o.keys_begin);
    }
    return std::nullopt;
  }

  Result<void> Run(Reader& r) {
    // Keyed by a name's first node, so a third occurrence overwrites what the second one recorded.
    std::unordered_map<std::uint32_t, std::uint32_t> redirects;
    while (true) {
      Token t = r.Next();
      switch (t) {
        case Token::kError:
          return zvk::Fail(r.error());
        case Token::kEnd:
          doc_.redirects_.assign(redirects.begin(), redirects.end());
          // Both tables are binary searched later. The hash map yields no useful order, and
          // containers are recorded as they close, inner before outer.
          std::sort(doc_.redirects_.begin(), doc_.redirects_.end());
          std::sort(doc_.bigSpans_.begin(), doc_.bigSpans_.end());
          return {};
        case Token::kBeginObject:
        case Token::kBeginArray: {
          // Pushed before its contents with a span of 0; the closing token fills the span in.
          std::uint32_t i = PushSlot({static_cast<std::uint32_t>(r.begin()),
                                      t == Token::kBeginObject ? kNodeObject : kNodeArray});
          open_.push_back(Open{i, keys_.size(), nullptr});
          break;
        }
        case Token::kEndObject:
        case Token::kEndArray: {
          Open& o = open_.back();
          // The span counts the container's own slot: `[1,2]` takes nodes 0 to 2, so the span is
          // 3, the slot's `b` becomes 5 | 3 << 4 = 53, and NextSibling(0) gives 3.
          const std::uint32_t span = doc_.slots_ - o.node;
          if (span <= spanLimit_) {
            At(o.node).b |= span << kSpanShift;
          } else {
            At(o.node).b |= kBigSpan;
            doc_.bigSpans_.emplace_back(o.node, doc_.slots_);
          }
          keys_.resize(o.keys_begin);
          open_.pop_back();
          break;
        }
        case Token::kKey: {
          std::uint32_t key = PushText(r, kNodeKey);
          // In `{"a":1,"b":2,"a":3}` the second "a" is node 5: it becomes hidden, node 1 becomes
          // redirected, and redirects maps 1 to 6, the node of the 3. Reading then gives a=3, b=2.
          if (auto earlier = SeenKey(r.text(), key, r.escaped())) {
            At(key).b |= kHidden;
            At(*earlier).b |= kRedirected;
            redirects[*earlier] = doc_.slots_;  // the value comes next
          }
          break;
        }
        case Token::kString:
          PushText(r, kNodeString);
          break;
        case Token::kNumber:
          Push(r.begin(), r.end() - r.begin(), kNodeNumber);
          break;
        case Token::kTrue:
        case Token::kFalse:
        case Token::kNull:
          Push(r.begin(), r.end() - r.begin(),
               t == Token::kTrue    ? kNodeTrue
               : t == Token::kFalse ? kNodeFalse
                                    : kNodeNull);
          break;
      }
    }
  }

  Document& doc_;
  const std::uint32_t spanLimit_ = inlineSpanLimit.load(std::memory_order_relaxed);
  std::vector<Open> open_;
  std::vector<std::uint32_t> keys_;
  // The index keys view these strings. A deque leaves its elements in place as it grows at the
  // end; a vector would move them, and with them the bytes of short names.
  std::deque<std::string> copies_;
};

// Clamped because a span above 2^28 - 1 would lose its top bits when shifted into the slot.
std::uint32_t internal::SetInlineSpanLimitForTest(std::uint32_t slots) {
  return inlineSpanLimit.exchange(std::min<std::uint32_t>(slots, kSpanMax));
}

Result<Document> Document::Parse(std::string text, ReadLimits limits) {
  Document doc;
  doc.owns_ = true;
  doc.owned_ = std::move(text);
  return DocumentBuilder::Build(std::move(doc), limits);
}

Result<Document> Document::ParseView(std::string_view text, ReadLimits limits) {
  Document doc;
  // owns_ stays false, which makes text() read this view and not owned_.
  doc.view_ = text;
  return DocumentBuilder::Build(std::move(doc), limits);
}

// ---- Value ----

Kind Value::kind() const {
  switch (doc_->At(i_).b & kKindMask) {
    case kNodeFalse:
    case kNodeTrue:
      return Kind::kBool;
    case kNodeNumber:
      return Kind::kNumber;
    case kNodeString:
      return Kind::kString;
    case kNodeArray:
      return Kind::kArray;
    case kNodeObject:
      return Kind::kObject;
    // Null nodes. A key node would land here too, but handles are made only for values.
    default:
      return Kind::kNull;
  }
}

bool Value::AsBool() const { return (doc_->At(i_).b & kKindMask) == kNodeTrue; }

std::string_view Value::NumberText() const { return Raw(); }

std::string_view Value::AsString() const { return doc_->StringAt(i_); }

std::string_view Value::Raw() const {
  return doc_->text().substr(doc_->At(i_).a, doc_->Length(i_));
}

std::size_t Value::size() const {
  std::size_t n = 0;
  if (IsArray()) {
    for (auto it = elements().begin(); it != elements().end(); ++it) ++n;
  } else if (IsObject()) {
    for (auto it = members().begin(); it != members().end(); ++it) ++n;
  }
  return n;
}

Value::Elements Value::elements() const {
  // Equal bounds make an empty range, so a loop over another kind of value simply does nothing.
  if (!IsArray()) return Elements(doc_, 0, 0);
  return Elements(doc_, i_ + 1, doc_->NextSibling(i_));
}

Value::Members Value::members() const {
  if (!IsObject()) return Members(doc_, 0, 0);
  return Members(doc_, i_ + 1, doc_->NextSibling(i_));
}

// A linear scan on each call. Hidden repeats are skipped by the iterator, so the first match is
// the only one, and it already carries the name's last value.
std::optional<Value> Value::Find(std::string_view key) const {
  for (const Member& m : members()) {
    if (m.key == key) return m.value;
  }
  return std::nullopt;
}

Value::Elements::iterator& Value::Elements::iterator::operator++() {
  // Jumps over nested contents: in `[[1,2],3]` the step from node 1 goes to node 4.
  i_ = doc_->NextSibling(i_);
  return *this;
}

Value::Members::iterator::iterator(const Document* doc, std::uint32_t i, std::uint32_t last)
    : doc_(doc), i_(i), last_(last) {
  SkipHidden();
}

// The bound is tested before the slot is read, since the end index may lie past the last slot
// written. It loops because hidden members can stand side by side.
void Value::Members::iterator::SkipHidden() {
  while (i_ < last_ && doc_->Hidden(i_)) i_ = doc_->NextSibling(i_ + doc_->Width(i_));
}

Value::Member Value::Members::iterator::operator*() const {
  return Member{doc_->StringAt(i_), Value(doc_, doc_->MemberValue(i_))};
}

Value::Members::iterator& Value::Members::iterator::operator++() {
  // Steps over the value standing next to the key, not the one MemberValue gives: following a
  // redirect here would jump ahead and lose the members in between.
  i_ = doc_->NextSibling(i_ + doc_->Width(i_));
  SkipHidden();
  return *this;
}

// ---- Writing ----

namespace {

// Recurses once per nesting level, so the stack it needs is bounded by the max_depth the document
// was read with.
void WriteOne(Writer& w, Value v) {
  switch (v.kind()) {
    case Kind::kNull:
      w.Null();
      return;
    case Kind::kBool:
      w.Bool(v.AsBool());
      return;
    case Kind::kNumber:
      // The number goes out as its original text, so `1.50` stays `1.50`.
      w.Raw(v.NumberText());
      return;
    case Kind::kString:
      w.String(v.AsString());
      return;
    case Kind::kArray:
      w.BeginArray();
      for (Value e : v.elements()) WriteOne(w, e);
      w.EndArray();
      return;
    case Kind::kObject:
      w.BeginObject();
      for (const Value::Member& m : v.members()) {
        w.Key(m.key);
        WriteOne(w, m.value);
      }
      w.EndObject();
      return;
  }
}

}  // namespace

// WriteOne checks nothing on the way; the writer's status, read once at the end, tells whether the
// output is good.
Result<void> Write(Writer& w, Value v) {
  WriteOne(w, v);
  return w.status();
}

Result<std::string> Marshal(Value v, bool escape_html) {
  std::string out;
  // The length in the input is only a first guess at the size; the string still grows if escaping
  // makes the output longer.
  out.reserve(v.Raw().size());
  Writer w(out, escape_html);
  if (auto r = Write(w, v); !r) return zvk::Fail(r.error());
  return out;
}

}  // namespace zvk::json
