// Scanner and recursive-descent parser of the JSON syntax, and the tree accessors.
#include <fmt/format.h>
#include <utf8proc.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "lib/base/gofmt.h"
#include "lib/vsk/grapheme.h"
#include "lib/vsk/json/tree.h"
#include "lib/vsk/suggest.h"
#include "lib/vsk/vsksyntax/parse_util.h"

namespace zvk::vsk::json {
namespace {

// Token kinds; punctuation is coded by its own character.
enum class TokenType : uint32_t {
  kInvalid = 0,
  kComma = ',',
  kColon = ':',
  // An equals sign has no place in JSON; it is a token kind so that parseObject can tell {"a"=1}
  // from other missing colons and say so.
  kEquals = '=',
  kBrackO = '[',
  kBrackC = ']',
  kBraceO = '{',
  kBraceC = '}',
  kKeyword = 'K',
  kNumber = 'N',
  kString = 'S',
  // Lies above 0xFF, so casting a source byte to TokenType cannot yield it.
  kEOF = 0x2404,
};

// One token: its bytes are src[off, off+len). Tokens never span lines, so start and end share a
// line.
struct Token {
  TokenType type = TokenType::kEOF;
  bool terminated = false;  // strings: the closing quote was found
  // Counted from the start of the scanned text, whereas start.Byte and end.Byte also include the
  // byte offset at which the parse began.
  size_t off = 0;
  size_t len = 0;
  vsk::Pos start;
  vsk::Pos end;
};

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Wider than the JSON grammar: +1 and .5 become one number token that validNumber refuses, where
// otherwise their first byte would be an invalid token and end the scan.
bool byteCanStartNumber(unsigned char c) { return isDigit(c) || c == '+' || c == '-' || c == '.'; }
bool isNumberByte(unsigned char c) { return byteCanStartNumber(c) || c == 'e' || c == 'E'; }

// Produces the tokens one at a time; after an invalid byte only the end token follows.
class scanner {
 public:
  scanner(std::string_view src, vsk::Pos start)
      : src_(src), line_(start.Line), col_(start.Column), byte0_(start.Byte) {}

  // Notes the start, lets one branch move i_ past the token, then takes len and end from where i_
  // stands. A branch must advance by at least one byte, or the caller would get the same empty
  // token over and over.
  Token Next() {
    if (!stopped_) skipWhitespace();
    Token t;
    t.off = i_;
    t.start = here();
    // The end token is empty, its start equal to its end, and further calls give it again. After
    // an invalid byte it stands right behind that byte.
    if (stopped_ || i_ >= src_.size()) {
      t.type = TokenType::kEOF;
      t.end = t.start;
      return t;
    }
    const auto c = static_cast<unsigned char>(src_[i_]);
    if (c == '"') {
      t.type = TokenType::kString;
      scanString(t);
    } else if (byteCanStartNumber(c)) {
      t.type = TokenType::kNumber;
      size_t j = i_ + 1;
      while (j < src_.size() && isNumberByte(static_cast<unsigned char>(src_[j]))) ++j;
      advance(j - i_);
    } else if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '=') {
      t.type = static_cast<TokenType>(c);
      advance(1);
    } else if (isLetter(c)) {
      t.type = TokenType::kKeyword;
      size_t j = i_ + 1;
      // Digits are left out, so null1 gives the keyword null followed by the number 1.
      while (j < src_.size() && (isLetter(static_cast<unsigned char>(src_[j])) || src_[j] == '_')) {
        ++j;
      }
      advance(j - i_);
    } else {
      // Nothing after a byte that starts no token is read.
      t.type = TokenType::kInvalid;
      advance(1);
      stopped_ = true;
    }
    t.len = i_ - t.off;
    t.end = here();
    return t;
  }

 private:
  vsk::Pos here() const { return {line_, col_, byte0_ + static_cast<int64_t>(i_)}; }
  // Adds one column per byte, which suits ASCII text; for a grapheme cluster scanString moves i_
  // and col_ separately.
  void advance(size_t n) {
    i_ += n;
    col_ += static_cast<int64_t>(n);
  }

  void skipWhitespace() {
    while (i_ < src_.size()) {
      switch (src_[i_]) {
        case ' ':
          col_ += 1;
          break;
        case '\t':
          // A tab counts as two columns and a carriage return as none, while i_ still moves one
          // byte for either, so byte offsets stay exact.
          col_ += 2;
          break;
        case '\r':
          break;
        case '\n':
          ++line_;
          col_ = 1;
          break;
        default:
          return;
      }
      ++i_;
    }
  }

  // Takes the string token at i_: to its closing quote, or up to the end of the input or the first
  // control byte. Columns count one per quote and backslash and one per grapheme cluster else.
  void scanString(Token& t) {
    // Step over the opening quote first, or the loop would take it for the closing one.
    advance(1);
    bool escaping = false;
    const size_t n = src_.size();
    while (i_ < n) {
      const auto c = static_cast<unsigned char>(src_[i_]);
      if (c == '\\') {
        advance(1);
        // Toggling pairs the backslashes up: in \\" the second one clears the flag and the quote
        // closes the string, while in \" the flag is set and the quote belongs to the text.
        escaping = !escaping;
        continue;
      }
      if (c == '"') {
        advance(1);
        if (escaping) {
          escaping = false;
          continue;
        }
        t.terminated = true;
        return;
      }
      // The control byte stays unread. A newline thus ends the token on its own line, and the
      // following Next() counts it as whitespace.
      if (c < 0x20) return;
      escaping = false;
      // An ASCII character is a cluster of its own unless a non-ASCII character follows it (which
      // may extend it).
      if (c < 0x80 && (i_ + 1 == n || static_cast<unsigned char>(src_[i_ + 1]) < 0x80)) {
        advance(1);
        continue;
      }
      // For an e followed by the combining acute accent (bytes 65 CC 81) i_ moves by three and the
      // column by one.
      i_ += GraphemeLen(src_.substr(i_));
      ++col_;
    }
  }

  // Borrowed, not copied: the text must outlive the scanner and stay unmodified while it runs.
  std::string_view src_;
  size_t i_ = 0;
  int64_t line_;
  int64_t col_;
  int64_t byte0_;
  bool stopped_ = false;
};

// The length of the well-formed UTF-8 sequence at s[i], or 0 when there is none.
size_t utf8SeqLen(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  // Bounds of the second byte only; the later ones take 80 to BF. The narrower bounds below shut
  // out overlong forms, surrogates and values past U+10FFFF: E0 80 80 fails because 80 is below
  // A0.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s counts as malformed, and the loop below cannot read past
  // it.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

void appendUTF8(std::string& out, uint32_t cp) {
  // Four bytes is the longest UTF-8 form. Callers replace lone surrogates beforehand, as those
  // have no well-formed encoding.
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

constexpr uint32_t kReplacement = 0xFFFD;

// Reads four hex digits at tok[i]; on failure *bad is the offset of the first non-digit.
bool readHex4(std::string_view tok, size_t i, uint32_t* cp, size_t* bad) {
  // Gathered in a local, so *cp is written only when all four digits are good.
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    if (i + k >= tok.size()) {
      *bad = tok.size();
      return false;
    }
    const char c = tok[i + k];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      *bad = i + k;
      return false;
    }
    v = v * 16 + d;
  }
  *cp = v;
  return true;
}

// Decodes a string token (quotes included) with the escapes of RFC 8259 into out. Malformed
// UTF-8 and lone surrogate escapes become U+FFFD. On a syntax error gives the offset, within the
// token, of the first byte at fault.
std::optional<size_t> decodeString(std::string_view tok, bool terminated, std::string& out) {
  // One past the last content byte. An unterminated token has no closing quote to leave out.
  const size_t end = terminated ? tok.size() - 1 : tok.size();
  size_t i = 1;
  while (i < end) {
    const auto c = static_cast<unsigned char>(tok[i]);
    if (c == '\\') {
      // A backslash with nothing after it: the fault lies at the byte that should have followed,
      // which may be one past the token.
      if (i + 1 >= end) return i + 1;
      const char e = tok[i + 1];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          size_t bad = 0;
          if (!readHex4(tok.substr(0, end), i + 2, &cp, &bad)) return bad;
          i += 6;
          // A high surrogate counts only together with a low one escaped right after it. i already
          // points past the first escape here.
          if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < end && tok[i] == '\\' && tok[i + 1] == 'u') {
            uint32_t lo = 0;
            size_t bad2 = 0;
            if (!readHex4(tok.substr(0, end), i + 2, &lo, &bad2)) return bad2;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600.
              appendUTF8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
              i += 6;
              continue;
            }
          }
          // If the second escape was no low surrogate, i still stands before it, so it is decoded
          // by itself on the next turn. The continue skips the i += 2 meant for two-byte escapes.
          appendUTF8(out, (cp >= 0xD800 && cp <= 0xDFFF) ? kReplacement : cp);
          continue;
        }
        default:
          return i + 1;
      }
      i += 2;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t n = utf8SeqLen(tok.substr(0, end), i);
    if (n == 0) {
      // One replacement per bad byte, then decoding resumes at the next: the bytes FF FE give two
      // U+FFFD, six bytes of output.
      appendUTF8(out, kReplacement);
      ++i;
    } else {
      out.append(tok.substr(i, n));
      i += n;
    }
  }
  // Checked last, so that a bad escape inside an unterminated string is reported at its own place
  // rather than at the end of the token.
  if (!terminated) return tok.size();
  return std::nullopt;
}

// The RFC 8259 number grammar. Sets *magnitude to an upper bound of the decimal exponent of the
// value (integer digits plus the written exponent, saturated).
bool validNumber(std::string_view s, int64_t* magnitude) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  int64_t int_digits = 0;
  // A leading zero must stand alone: for 01 the scan halts at the 1 and the final i == n test
  // refuses it.
  if (s[i] == '0') {
    ++i;
    int_digits = 1;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && isDigit(static_cast<unsigned char>(s[i]))) {
      ++i;
      ++int_digits;
    }
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !isDigit(static_cast<unsigned char>(s[i]))) return false;
    while (i < n && isDigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  int64_t exp = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i >= n || !isDigit(static_cast<unsigned char>(s[i]))) return false;
    while (i < n && isDigit(static_cast<unsigned char>(s[i]))) {
      // Digits past the cap are still consumed but no longer counted. The largest value reachable
      // is 9,999,999,999, so exp cannot overflow.
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  *magnitude = int_digits + exp;
  // Characters left over, as in 1-2, which the scanner takes as a single token, make the number
  // invalid. For 123e4 the magnitude is 3 + 4 = 7, for 1e-5 it is 1 - 5 = -4.
  return i == n;
}

}  // namespace

// The parser of one document; appends the nodes to the tree.
class parser {
 public:
  // The scanner views tree.src_, so the tree's source must not change during the parse. The first
  // token is read at once because Peek() relies on tok_ being filled.
  parser(Tree& tree, vsk::Pos start, vsk::Diagnostics& diags)
      : tree_(tree), sc_(tree.src_, start), diags_(diags) {
    tok_ = sc_.Next();
  }

  NodeId parseFileContent() {
    const NodeId root = parseValue();
    // After an error the parse may have stopped in the middle of a construct, and the leftover
    // tokens would only cause misleading follow-up errors. The list must therefore be empty when
    // the parse starts.
    if (diags_.empty() && Peek().type != TokenType::kEOF) {
      err("Extraneous data after value", "Extra characters appear after the JSON value.",
          rangeOf(Peek()));
    }
    return root;
  }

 private:
  const Token& Peek() const { return tok_; }
  // Returns the lookahead by value and scans its successor. The end token is kept, so reading on
  // at the end gives it again.
  Token Read() {
    Token t = tok_;
    if (t.type != TokenType::kEOF) tok_ = sc_.Next();
    return t;
  }

  vsk::Range rangeOf(const Token& t) const { return {tree_.filename_, t.start, t.end}; }

  void err(std::string summary, std::string detail, const vsk::Range& subject,
           std::optional<vsk::Range> context = std::nullopt) {
    diags_.Append(vsk::MakeDiagnostic(vsk::DiagError, std::move(summary), std::move(detail),
                                      subject, std::move(context)));
  }

  NodeId add(const Node& n) { return tree_.addNode(n); }
  // Lines and bytes are stored relative to the tree's base position, columns as they are. The
  // document size limit in ParseTree keeps the byte difference within 32 bits.
  CompactPos compact(const vsk::Pos& p) const {
    return {static_cast<uint32_t>(p.Line - tree_.base_.Line), static_cast<uint32_t>(p.Column),
            static_cast<uint32_t>(p.Byte - tree_.base_.Byte)};
  }
  Node makeNode(NodeKind kind, const Token& t) const {
    Node n;
    n.kind = kind;
    n.start = compact(t.start);
    n.end = compact(t.end);
    return n;
  }
  // Stands in for a value that could not be built. Its error has been reported by then, or, for
  // nesting too deep, an earlier one covers it, and the parents can still hold a node id.
  NodeId invalid(const Token& t) { return add(makeNode(NodeKind::kInvalid, t)); }

  NodeId parseValue() {
    // A copy, since the branches below read on and overwrite tok_, while t is still needed for
    // ranges and for the invalid node.
    const Token t = Peek();
    std::optional<NodeId> got;
    static constexpr const char* kStartDetail =
        "A JSON value must start with a brace, a bracket, a number, a string, or a keyword.";
    switch (t.type) {
      case TokenType::kBraceO:
      case TokenType::kBrackO:
        // tooDeep returns past the depth_ bookkeeping, so the level is not counted. The opener is
        // still unread at this point, and tooDeep depends on that.
        if (depth_ >= kMaxNestingDepth || vsksyntax::StackNearlyExhausted()) return tooDeep(t);
        ++depth_;
        got = t.type == TokenType::kBraceO ? parseObject() : parseArray();
        --depth_;
        break;
      case TokenType::kNumber:
        got = parseNumber();
        break;
      case TokenType::kString:
        got = parseString();
        break;
      case TokenType::kKeyword:
        got = parseKeyword();
        break;
      case TokenType::kBraceC:
        err("Missing JSON value", kStartDetail, rangeOf(t));
        break;
      case TokenType::kBrackC:
        err("Missing array element value", kStartDetail, rangeOf(t));
        break;
      case TokenType::kEOF:
        err("Missing value", "The JSON data ends prematurely.", rangeOf(t));
        break;
      default:
        err("Invalid start of value", kStartDetail, rangeOf(t));
        break;
    }
    // The sub-parsers give nullopt after reporting an error. The node made here covers the value's
    // first token alone, not what was skipped.
    return got ? *got : invalid(t);
  }

  // An object or array nested beyond the bound: one error per parse, and the construct is passed
  // over without building anything. When it never closes, the whole parse ends here.
  NodeId tooDeep(const Token& t) {
    // Further constructs beyond the bound are skipped without another message.
    if (!too_deep_reported_) {
      too_deep_reported_ = true;
      // Within the level bound, it was the stack reserve that stopped the descent.
      err("Too deeply nested",
          depth_ < kMaxNestingDepth
              ? std::string(vsksyntax::kParseStackDetail)
              : fmt::format("JSON objects and arrays may nest at most {} levels deep.",
                            kMaxNestingDepth),
          rangeOf(t));
    }
    // Braces and brackets are counted alike, without checking that they match. The first Read()
    // takes the opener itself, so for [[1]] the count runs 1, 2, 1, 0 and stops behind the last
    // bracket.
    int depth = 0;
    for (;;) {
      const Token x = Read();
      if (x.type == TokenType::kBraceO || x.type == TokenType::kBrackO) {
        ++depth;
      } else if (x.type == TokenType::kBraceC || x.type == TokenType::kBrackC) {
        if (--depth == 0) break;
      } else if (x.type == TokenType::kEOF) {
        // Tells the enclosing parseObject and parseArray calls to unwind at once, so they add no
        // unclosed-construct errors of their own.
        abandoned_ = true;
        break;
      }
    }
    // When the construct did close, the caller carries on behind it as after an ordinary value.
    return invalid(t);
  }

  // Passes over tokens from t (already read) to the closer that balances the construct being
  // read, or to the end.
  void recover(Token t, TokenType open, TokenType close) {
    int depth = 1;
    for (;;) {
      if (t.type == open) {
        ++depth;
      } else if (t.type == close) {
        if (--depth <= 1) return;
      } else if (t.type == TokenType::kEOF) {
        return;
      }
      t = Read();
    }
  }

  std::optional<NodeId> parseObject() {
    const Token open = Read();
    // The scratch vector is a stack shared by the nested calls: entries below base belong to
    // enclosing objects, and both exits must cut it back to base.
    const size_t base = attr_scratch_.size();
    auto fail = [&]() -> std::optional<NodeId> {
      attr_scratch_.resize(base);
      return std::nullopt;
    };
    for (;;) {
      if (Peek().type == TokenType::kBraceC) break;
      const NodeId name = parseValue();
      if (abandoned_) return fail();
      // A name may be written as any value and is judged afterwards. One that failed to parse is
      // an invalid node and is refused here too, in addition to its own error.
      if (tree_.node(name).kind != NodeKind::kString) {
        err("Invalid object property name", "A JSON object property name must be a string",
            tree_.StartRange(name));
        return fail();
      }
      const Token colon = Read();
      if (colon.type != TokenType::kColon) {
        recover(colon, TokenType::kBraceO, TokenType::kBraceC);
        if (colon.type == TokenType::kComma || colon.type == TokenType::kBraceC) {
          err("Missing object value",
              "A JSON object attribute must have a value, introduced by a colon.", rangeOf(colon));
        } else if (colon.type == TokenType::kEquals) {
          err("Missing property value colon",
              "JSON uses a colon as its name/value delimiter, not an equals sign.", rangeOf(colon));
        } else {
          err("Missing property value colon",
              "A colon must appear between an object property's name and its value.",
              rangeOf(colon));
        }
        return fail();
      }
      const NodeId value = parseValue();
      if (abandoned_) return fail();
      // Pushed after the value is finished, so a nested object has already removed its own
      // entries. Duplicate names are all kept, in source order.
      attr_scratch_.push_back({name, value});
      // A copy, because the Read() below replaces tok_ and the trailing comma error must still
      // point at the comma.
      const Token next = Peek();
      if (next.type == TokenType::kComma) {
        Read();
        if (Peek().type == TokenType::kBraceC) {
          err("Trailing comma in object",
              "JSON does not permit a trailing comma after the final property in an object.",
              rangeOf(next));
          return fail();
        }
        continue;
      }
      if (next.type == TokenType::kBraceC) break;
      if (next.type == TokenType::kEOF) {
        err("Unclosed object", "No closing brace was found for this JSON object.", rangeOf(open));
        return fail();
      }
      if (next.type == TokenType::kBrackC) {
        Read();
        err("Mismatched braces", "A JSON object must be closed with a brace, not a bracket.",
            rangeOf(Peek()));
        return fail();
      }
      recover(Read(), TokenType::kBraceO, TokenType::kBraceC);
      err("Missing attribute seperator comma",
          "A comma must appear between each property definition in an object.", rangeOf(Peek()));
      return fail();
    }
    const Token close = Read();
    Node n = makeNode(NodeKind::kObject, open);
    n.end = compact(close.end);
    // Taken before the insert, so that it is the index of this object's first entry. In
    // {"x":1,"a":{"b":1}} the inner object is copied first and gets index 0 with count 1; the
    // outer one then gets index 1 with count 2.
    n.first = static_cast<uint32_t>(tree_.attrs_.size());
    n.count = static_cast<uint32_t>(attr_scratch_.size() - base);
    tree_.attrs_.insert(tree_.attrs_.end(), attr_scratch_.begin() + static_cast<ptrdiff_t>(base),
                        attr_scratch_.end());
    attr_scratch_.resize(base);
    return add(n);
  }

  std::optional<NodeId> parseArray() {
    const Token open = Read();
    // Works as in parseObject: nested arrays stack their elements above base, and a finished array
    // moves its run to tree_.elems_ in one piece, so that first and count describe it.
    const size_t base = elem_scratch_.size();
    auto fail = [&]() -> std::optional<NodeId> {
      elem_scratch_.resize(base);
      return std::nullopt;
    };
    for (;;) {
      if (Peek().type == TokenType::kBrackC) break;
      const NodeId value = parseValue();
      if (abandoned_) return fail();
      // An element that failed to parse is kept as an invalid node, so the elements after it keep
      // their index.
      elem_scratch_.push_back(value);
      const Token next = Peek();
      if (next.type == TokenType::kComma) {
        Read();
        if (Peek().type == TokenType::kBrackC) {
          err("Trailing comma in array",
              "JSON does not permit a trailing comma after the final value in an array.",
              rangeOf(next));
          return fail();
        }
        continue;
      }
      if (next.type == TokenType::kBrackC) break;
      if (next.type == TokenType::kEOF) {
        err("Unclosed object", "No closing bracket was found for this JSON array.", rangeOf(open));
        return fail();
      }
      recover(Read(), TokenType::kBrackO, TokenType::kBrackC);
      if (next.type == TokenType::kColon) {
        err("Invalid array value", "A colon is not used to introduce values in a JSON array.",
            rangeOf(Peek()));
      } else if (next.type == TokenType::kBraceC) {
        err("Mismatched brackets", "A JSON array must be closed with a bracket, not a brace.",
            rangeOf(Peek()));
      } else {
        err("Missing attribute seperator comma",
            "A comma must appear between each value in an array.", rangeOf(Peek()));
      }
      return fail();
    }
    const Token close = Read();
    Node n = makeNode(NodeKind::kArray, open);
    n.end = compact(close.end);
    n.first = static_cast<uint32_t>(tree_.elems_.size());
    n.count = static_cast<uint32_t>(elem_scratch_.size() - base);
    tree_.elems_.insert(tree_.elems_.end(), elem_scratch_.begin() + static_cast<ptrdiff_t>(base),
                        elem_scratch_.end());
    elem_scratch_.resize(base);
    return add(n);
  }

  std::optional<NodeId> parseNumber() {
    const Token t = Read();
    const std::string_view text = std::string_view(tree_.src_).substr(t.off, t.len);
    int64_t magnitude = 0;
    if (!validNumber(text, &magnitude)) {
      err("Invalid JSON number", "There is a syntax error in the given JSON number.", rangeOf(t));
      return std::nullopt;
    }
    // Far from 1 the number library itself must say whether the value is within the range of
    // numbers: one that would become an infinity, or zero, is refused as in the native syntax.
    // Nearer (a short literal whose exponent is far within the range) it always is.
    if (t.len > 4096 || magnitude > 70000 || magnitude < -70000) {
      auto num = dynval::Number::Parse(text);
      if (!num) {
        err("Invalid JSON number", "There is a syntax error in the given JSON number.", rangeOf(t));
        return std::nullopt;
      }
      if (auto beyond = vsksyntax::numberRangeError(text, *num, rangeOf(t))) {
        diags_.Append(std::move(*beyond));
        return std::nullopt;
      }
    }
    Node n = makeNode(NodeKind::kNumber, t);
    // The number stays as text in the source, with its offset and length. Tree::Number converts it
    // on request.
    n.first = static_cast<uint32_t>(t.off);
    n.count = static_cast<uint32_t>(t.len);
    return add(n);
  }

  std::optional<NodeId> parseString() {
    const Token t = Read();
    const std::string_view tok = std::string_view(tree_.src_).substr(t.off, t.len);
    Node n = makeNode(NodeKind::kString, t);
    // Plain text (no escapes, well-formed) stays in the source; anything else is decoded into
    // the pool.
    bool plain = t.terminated;
    // The text without its quotes. A terminated token has at least two bytes and an unterminated
    // one at least its opening quote, so neither subtraction wraps.
    const std::string_view body = tok.substr(1, t.terminated ? tok.size() - 2 : tok.size() - 1);
    for (size_t i = 0; plain && i < body.size();) {
      const auto c = static_cast<unsigned char>(body[i]);
      if (c == '\\') {
        plain = false;
      } else if (c < 0x80) {
        ++i;
      } else {
        const size_t len = utf8SeqLen(body, i);
        if (len == 0) plain = false;
        i += len;
      }
    }
    if (plain) {
      // The offset skips the opening quote, so Tree::Text gives the bare text.
      n.first = static_cast<uint32_t>(t.off + 1);
      n.count = static_cast<uint32_t>(body.size());
      return add(n);
    }
    const size_t pool_start = tree_.pool_.size();
    if (auto bad = decodeString(tok, t.terminated, tree_.pool_)) {
      // Drop what was decoded before the fault, so the pool holds text of finished nodes only.
      tree_.pool_.resize(pool_start);
      const auto shift = static_cast<int64_t>(*bad);
      const vsk::Pos at{t.start.Line, t.start.Column + shift, t.start.Byte + shift};
      err("Invalid JSON string", "There is a syntax error in the given JSON string.",
          vsk::Range{tree_.filename_, at, {at.Line, at.Column + 1, at.Byte + 1}}, rangeOf(t));
      return std::nullopt;
    }
    // Marks first and count as a place in the pool instead of the source. The meaning of flag
    // depends on the kind: for a boolean it is the value, and for an object it marks the
    // placeholder root.
    n.flag = true;
    n.first = static_cast<uint32_t>(pool_start);
    n.count = static_cast<uint32_t>(tree_.pool_.size() - pool_start);
    return add(n);
  }

  std::optional<NodeId> parseKeyword() {
    const Token t = Read();
    const std::string_view text = std::string_view(tree_.src_).substr(t.off, t.len);
    // The comparison is case-sensitive: True is no keyword and ends in the error with a
    // suggestion, if one is found.
    if (text == "true" || text == "false") {
      Node n = makeNode(NodeKind::kBoolean, t);
      n.flag = text == "true";
      return add(n);
    }
    if (text == "null") return add(makeNode(NodeKind::kNull, t));
    if (text == "NaN" || text == "Infinity" || text == "undefined") {
      err("Invalid JSON keyword",
          fmt::format("The JavaScript identifier {} cannot be used in JSON.", Quote(text)),
          rangeOf(t));
      return std::nullopt;
    }
    static const std::array<std::string, 3> kKeywords{"false", "true", "null"};
    const std::string suggestion = vsk::NameSuggestion(text, kKeywords);
    err("Invalid JSON keyword",
        fmt::format("{} is not a valid JSON keyword.{}", Quote(text),
                    suggestion.empty() ? "" : fmt::format(" Did you mean {}?", Quote(suggestion))),
        rangeOf(t));
    return std::nullopt;
  }

  Tree& tree_;
  scanner sc_;
  vsk::Diagnostics& diags_;
  Token tok_;
  // Objects and arrays open at the moment; parseValue raises it before the descent and lowers it
  // afterwards.
  int depth_ = 0;
  bool too_deep_reported_ = false;
  bool abandoned_ = false;  // an unclosed construct beyond the nesting bound ended the parse
  std::vector<Attr> attr_scratch_;
  std::vector<NodeId> elem_scratch_;
};

// Copies the source into a new tree, parses it and returns the tree, the root and the diagnostics.
// Syntax errors do not prevent a result: the root is then whatever could be built, possibly an
// invalid node. With placeholder_root set, the root is an object or an array in every case.
std::tuple<std::shared_ptr<const Tree>, NodeId, vsk::Diagnostics> ParseTree(
    std::string_view src, std::string_view filename, vsk::Pos start, bool placeholder_root) {
  vsk::Diagnostics diags;
  // Offsets are held in 32 bits, and the pool of decoded strings may grow to three times the
  // source (a malformed byte becomes U+FFFD).
  if (src.size() >= kMaxDocumentSize) {
    // The tree gets an empty source, so the oversized text is not copied. The placeholder root is
    // returned here whatever placeholder_root says.
    auto tree = std::make_shared<Tree>(std::string(), vsk::FileName(filename), start);
    diags.Append(vsk::MakeDiagnostic(vsk::DiagError, "Document too large",
                                     "A JSON-based configuration must be smaller than 1 GiB.",
                                     vsk::Range{tree->filename_, start, start}));
    Node n;
    n.kind = NodeKind::kObject;
    n.flag = true;
    return {tree, tree->addNode(n), std::move(diags)};
  }
  // The tree owns its copy of the source, since string and number nodes refer to it by offset
  // after the caller's view may be gone.
  auto tree = std::make_shared<Tree>(std::string(src), vsk::FileName(filename), start);
  // Estimates that save regrowth; exceeding them costs a reallocation and nothing else, as nodes
  // refer to entries by index.
  tree->attrs_.reserve(src.size() / 32 + 1);
  tree->elems_.reserve(src.size() / 64 + 1);
  NodeId root = parser(*tree, start, diags).parseFileContent();
  const NodeKind kind = tree->node(root).kind;
  // This also catches the invalid node left by a syntax error at the root, which then has two
  // diagnostics. An array passes whatever its elements are, so [1] is accepted here.
  if (placeholder_root && kind != NodeKind::kObject && kind != NodeKind::kArray) {
    diags.Append(vsk::MakeDiagnostic(vsk::DiagError, "Root value must be object",
                                     "The root value in a JSON-based configuration must be "
                                     "either a JSON object or a JSON array of objects.",
                                     tree->StartRange(root)));
    Node n;
    n.kind = NodeKind::kObject;
    n.flag = true;
    root = tree->addNode(n);
  }
  return {std::move(tree), root, std::move(diags)};
}

// Meant for strings and numbers, whose first and count are text offsets; in objects and arrays
// they index other tables. The view points into the tree and must not outlive it.
std::string_view Tree::Text(NodeId id) const {
  const Node& n = node(id);
  const std::string_view from = (n.kind == NodeKind::kString && n.flag) ? pool_ : src_;
  return from.substr(n.first, n.count);
}

dynval::Number Tree::Number(NodeId id) const {
  auto num = dynval::Number::Parse(Text(id));
  return num ? *num : dynval::Number();  // the parser admitted only numbers that parse
}

std::span<const Attr> Tree::Attrs(NodeId id) const {
  const Node& n = node(id);
  // In other kinds first and count do not index attrs_, so they get an empty span. Callers can
  // thus ask without testing the kind.
  if (n.kind != NodeKind::kObject) return {};
  return std::span<const Attr>(attrs_).subspan(n.first, n.count);
}

std::span<const NodeId> Tree::Elements(NodeId id) const {
  const Node& n = node(id);
  if (n.kind != NodeKind::kArray) return {};
  return std::span<const NodeId>(elems_).subspan(n.first, n.count);
}

// The placeholder root (an object with the flag set) sits at the start of the file whatever the
// parse's start.
vsk::Pos Tree::StartPos(NodeId id) const {
  const Node& n = node(id);
  return n.flag && n.kind == NodeKind::kObject ? vsk::InitialPos : expand(n.start);
}

vsk::Pos Tree::EndPos(NodeId id) const {
  const Node& n = node(id);
  return n.flag && n.kind == NodeKind::kObject ? vsk::InitialPos : expand(n.end);
}

vsk::Range Tree::Range(NodeId id) const { return {filename_, StartPos(id), EndPos(id)}; }

vsk::Range Tree::OpenRange(NodeId id) const {
  const vsk::Pos s = StartPos(id);
  if (node(id).flag) return {filename_, s, s};  // the placeholder root
  return {filename_, s, {s.Line, s.Column + 1, s.Byte + 1}};
}

vsk::Range Tree::CloseRange(NodeId id) const {
  if (node(id).flag) return {};  // the placeholder root has no closing brace
  // The end position lies just behind the closer, which is one byte and one column wide, so
  // stepping back by one gives its start.
  const vsk::Pos e = EndPos(id);
  return {filename_, {e.Line, e.Column - 1, e.Byte - 1}, e};
}

vsk::Range Tree::StartRange(NodeId id) const {
  const NodeKind k = node(id).kind;
  // For an object or array just the opener is marked, so that a diagnostic does not cover the
  // whole construct.
  return (k == NodeKind::kObject || k == NodeKind::kArray) ? OpenRange(id) : Range(id);
}

// Walks down from the root, at each level entering the object or array that contains offset and
// adding its name or index. In {"a":[{"b":1}]} offset 11, the digit, gives a[0]: the array spans 5
// to 14, the inner object 6 to 13, and the number itself adds no step.
std::string navigation::ContextString(int64_t offset) const {
  const Tree& t = *tree_;
  auto holds = [&](NodeId id) {
    const NodeKind k = t.node(id).kind;
    // The end is exclusive, so the byte right behind a closer belongs to the parent. Offsets are
    // compared with full positions, which include the byte offset of the parse's start.
    return (k == NodeKind::kObject || k == NodeKind::kArray) && t.StartPos(id).Byte <= offset &&
           offset < t.EndPos(id).Byte;
  };
  std::string out;
  NodeId id = root_;
  // Goes on as long as the last turn went a level deeper. An offset on a scalar, between children
  // or outside the document ends the walk with the path found so far, which may be empty.
  for (bool found = true; found;) {
    found = false;
    if (t.node(id).kind == NodeKind::kObject) {
      for (const Attr& a : t.Attrs(id)) {
        if (!holds(a.value)) continue;
        out.append(".").append(t.Text(a.name));
        id = a.value;
        found = true;
        break;
      }
    } else {
      const auto elems = t.Elements(id);
      for (size_t i = 0; i < elems.size(); ++i) {
        if (!holds(elems[i])) continue;
        out += fmt::format("[{}]", i);
        id = elems[i];
        found = true;
        break;
      }
    }
  }
  // Names are added with a dot in front, which is surplus at the start of the path. Below a root
  // array the path starts with an index, as in [0].b, and stays as it is.
  if (!out.empty() && out[0] == '.') out.erase(0, 1);
  return out;
}

}  // namespace zvk::vsk::json
