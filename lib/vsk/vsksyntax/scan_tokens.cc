#include "lib/vsk/vsksyntax/scan_tokens.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/vsk/vsksyntax/unicode_ident.h"

namespace zvk::vsk::vsksyntax {
namespace {

constexpr std::string_view kUTF8BOM = "\xEF\xBB\xBF";

// The single-character kinds below 128 that IsRejectedKind accepts, one bit per code.
constexpr uint64_t RejectedBit(TokenType t) { return uint64_t{1} << (t & 63); }
constexpr uint64_t kRejectedBelow64 =
    RejectedBit(TokenBitwiseAnd) | RejectedBit(TokenApostrophe) | RejectedBit(TokenSemicolon);
constexpr uint64_t kRejectedFrom64 = RejectedBit(TokenBitwiseXor) | RejectedBit(TokenBacktick) |
                                     RejectedBit(TokenBitwiseOr) | RejectedBit(TokenBitwiseNot);
static_assert(TokenBitwiseAnd < 64 && TokenApostrophe < 64 && TokenSemicolon < 64);
static_assert(TokenBitwiseXor >= 64 && TokenBacktick >= 64 && TokenBitwiseOr >= 64 &&
              TokenBitwiseNot >= 64 && TokenBitwiseNot < 128);

// The kinds for which checkInvalidTokens gives a diagnostic (at least for their first occurrence):
// the unsupported operators, the invalid characters, line breaks in quoted strings and bad UTF-8.
// Asked for every token, so the single-character kinds are looked up as bits.
bool IsRejectedKind(TokenType t) {
  if (t >= 0 && t < 128) return (((t < 64) ? kRejectedBelow64 : kRejectedFrom64) >> (t & 63)) & 1;
  return t == TokenQuotedNewline || t == TokenInvalid || t == TokenBadUTF8;
}

// Whether a token boundary in src can need noting (see tokenSource::noteBoundary): only next to a
// non-ASCII byte or between a CR and an LF. The tokens of a plain ASCII source without a CR, the
// common case, then skip the check.
bool MayNeedBoundaries(std::string_view src) {
  constexpr uint64_t kHighBits = 0x8080808080808080;
  constexpr size_t kBlock = 4096;  // bytes looked at between checks, so that the loop stays simple
  size_t i = 0;
  while (i + 8 <= src.size()) {
    const size_t end = i + std::min(kBlock, (src.size() - i) & ~size_t{7});
    uint64_t any = 0;
    for (; i < end; i += 8) {
      uint64_t w;
      std::memcpy(&w, src.data() + i, 8);
      any |= w;
    }
    if (any & kHighBits) return true;
  }
  for (; i < src.size(); ++i) {
    if (static_cast<unsigned char>(src[i]) >= 0x80) return true;
  }
  return src.find('\r') != std::string_view::npos;
}

// Collects the tokens the scanner emits, in source order; their ranges are worked out later from
// the shared source. With Discard set it drops them.
struct tokenAccum {
  std::shared_ptr<tokenSource> Src;
  size_t Bom = 0;  // offset in the scanned input of the bytes the scanner works on
  vsk::vsksyntax::Tokens Tokens;
  vsk::vsksyntax::Tokens* Out = nullptr;  // where tokens go, set for each run or batch
  bool Discard = false;
  bool Rejected = false;  // a token that checkInvalidTokens reports was emitted or counted

  bool NoteBoundaries = true;  // false when no boundary of the source can need noting
  size_t LastEnd = SIZE_MAX;   // the end offset of the last token kept, already noted

  void emitToken(TokenType type, size_t start, size_t end) {
    Rejected = Rejected || IsRejectedKind(type);
    if (Discard) return;
    keep(type, start, end);
  }

  // emitToken for a token that is kept (Discard unset) and whose kind is not rejected, or was
  // counted already.
  [[gnu::always_inline]] void keep(TokenType type, size_t start, size_t end) {
    start += Bom;
    end += Bom;
    if (NoteBoundaries) [[unlikely]] {
      // Most tokens start where the one before ended, whose end was noted already.
      if (start != LastEnd) Src->noteBoundary(start);
      Src->noteBoundary(end);
      LastEnd = end;
    }
    Out->add(type, start, end);
  }
};

// Lexical contexts.
enum class Ctx { kNormal, kString, kHeredoc, kTemplate, kIdentOnly };

struct heredocInProgress {
  std::string_view Marker;
  bool StartOfLine = true;  // no token yet on the current heredoc line
};

bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// What an ASCII byte starts in normal context, for the common tokens' fast path; every byte not
// listed (non-ASCII ones included) takes the general path.
enum scanByteClass : uint8_t {
  kScanByteOther = 0,
  kScanByteSpace,   // space or tab, skipped
  kScanByteDigit,   // a number
  kScanByteLetter,  // an identifier
  kScanByteSingle,  // a one-character token whose kind is the byte, never part of a longer one
  kScanByteLF,      // a line feed: a newline token
  kScanByteHash,    // "#": a line comment
  kScanByteEqual,   // "=", "==" or "=>"
  kScanByteDot,     // "." or "..."
  kScanByteOBrace,  // "{"
  kScanByteCBrace,  // "}"
  kScanByteQuote,   // '"': a quoted string
};
// Bytes that continue an identifier, and single-character tokens of a rejected kind, are flagged
// separately.
constexpr uint8_t kScanByteIdentContinue = 0x80;
constexpr uint8_t kScanByteRejected = 0x40;
constexpr uint8_t kScanByteClassMask = 0x3F;

constexpr std::array<uint8_t, 256> kScanBytes = [] {
  std::array<uint8_t, 256> t{};
  t[' '] = t['\t'] = kScanByteSpace;
  for (int c = '0'; c <= '9'; ++c) t[c] = kScanByteDigit | kScanByteIdentContinue;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kScanByteLetter | kScanByteIdentContinue;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kScanByteLetter | kScanByteIdentContinue;
  t['_'] = kScanByteLetter | kScanByteIdentContinue;
  for (char c : std::string_view("%'()*+,-;?[]^`"))
    t[static_cast<unsigned char>(c)] = kScanByteSingle;
  t['-'] |= kScanByteIdentContinue;
  for (char c : std::string_view("';^`")) t[static_cast<unsigned char>(c)] |= kScanByteRejected;
  t['\n'] = kScanByteLF;
  t['#'] = kScanByteHash;
  t['='] = kScanByteEqual;
  t['.'] = kScanByteDot;
  t['{'] = kScanByteOBrace;
  t['}'] = kScanByteCBrace;
  t['"'] = kScanByteQuote;
  return t;
}();

// Bytes at which the text of a quoted string (kStopQuoted) or of a heredoc or bare template
// (kStopLiteral) needs a closer look: line ends, introducers, the quote and backslash of quoted
// text, and every non-ASCII byte (checked as UTF-8). Other bytes are text as they stand.
constexpr uint8_t kStopQuoted = 1, kStopLiteral = 2;
constexpr std::array<uint8_t, 256> kStringStops = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0x80; c < 0x100; ++c) t[c] = kStopQuoted | kStopLiteral;
  for (char c : std::string_view("\r\n$%"))
    t[static_cast<unsigned char>(c)] = kStopQuoted | kStopLiteral;
  t['"'] = t['\\'] = kStopQuoted;
  return t;
}();

class Scanner {
 public:
  Scanner(std::string_view data, std::string_view filename, vsk::Pos start, scanMode mode)
      : d_(data), mode_(mode) {
    acc_.Src = std::make_shared<tokenSource>(data, filename, start);
    acc_.NoteBoundaries = MayNeedBoundaries(data);
    acc_.Tokens.attach(acc_.Src);
    if (d_.starts_with(kUTF8BOM)) {
      d_.remove_prefix(kUTF8BOM.size());
      acc_.Bom = kUTF8BOM.size();
    }
    switch (mode) {
      case scanNormal:
        cur_ = Ctx::kNormal;
        break;
      case scanTemplate:
        cur_ = Ctx::kTemplate;
        break;
      case scanIdentOnly:
        cur_ = Ctx::kIdentOnly;
        break;
      default:
        std::fputs("invalid scanMode\n", stderr);
        std::abort();
    }
  }

  void Reserve(size_t n) { acc_.Tokens.reserve(n); }
  bool Rejected() const { return acc_.Rejected; }
  bool TooDeep() const { return too_deep_; }

  // Scans the rest of the input without keeping its tokens.
  void Finish() {
    if (eof_emitted_) return;
    acc_.Discard = true;
    while (p_ < d_.size()) Step();
    acc_.emitToken(TokenEOF, d_.size(), d_.size());
    eof_emitted_ = true;
  }

  Tokens Run(bool* too_deep) {
    acc_.Out = &acc_.Tokens;
    while (p_ < d_.size()) {
      if (cur_ == Ctx::kNormal) {
        NormalRun(SIZE_MAX);
      } else {
        Step();
      }
    }
    acc_.emitToken(TokenEOF, d_.size(), d_.size());
    if (too_deep) *too_deep = too_deep_;
    return std::move(acc_.Tokens);
  }

  // Appends tokens to *out until it has grown by at least n or the input is done (then TokenEOF is
  // appended too). False, appending nothing, once TokenEOF has been given.
  bool Fill(Tokens* out, size_t n) {
    if (eof_emitted_) return false;
    out->attach(acc_.Src);
    acc_.Out = out;
    const size_t target = out->size() + n;
    while (p_ < d_.size() && out->size() < target) {
      if (cur_ == Ctx::kNormal) {
        NormalRun(target);
      } else {
        Step();
      }
    }
    if (p_ >= d_.size()) {
      acc_.emitToken(TokenEOF, d_.size(), d_.size());
      eof_emitted_ = true;
    }
    acc_.Out = nullptr;
    return true;
  }

 private:
  // Scans the next piece of input in the current context.
  void Step() {
    switch (cur_) {
      case Ctx::kNormal:
        Normal();
        break;
      case Ctx::kString:
        String();
        break;
      case Ctx::kHeredoc:
      case Ctx::kTemplate:
        Literal(cur_ == Ctx::kHeredoc);
        break;
      case Ctx::kIdentOnly:
        IdentOnly();
        break;
    }
  }

  int At(size_t i) const { return i < d_.size() ? static_cast<unsigned char>(d_[i]) : -1; }

  // Length of the structurally valid UTF-8 character at i (overlong forms, surrogates and values
  // beyond U+10FFFF included), or 0 for a bad byte. *cp gets its value.
  size_t CharLen(size_t i, char32_t* cp = nullptr) const {
    const int c = At(i);
    if (c < 0) return 0;
    size_t len;
    char32_t v;
    if (c < 0x80) {
      len = 1, v = static_cast<char32_t>(c);
    } else if (c >= 0xC0 && c <= 0xDF) {
      len = 2, v = static_cast<char32_t>(c & 0x1F);
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, v = static_cast<char32_t>(c & 0x0F);
    } else if (c >= 0xF0 && c <= 0xF7) {
      len = 4, v = static_cast<char32_t>(c & 0x07);
    } else {
      return 0;
    }
    for (size_t k = 1; k < len; ++k) {
      const int cc = At(i + k);
      if (cc < 0x80 || cc > 0xBF) return 0;
      v = (v << 6) | static_cast<char32_t>(cc & 0x3F);
    }
    if (cp) *cp = v;
    return len;
  }

  // A non-ASCII character in its shortest encoding, or 0.
  size_t NonASCII(size_t i, char32_t* cp) const {
    const size_t len = CharLen(i, cp);
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    return len >= 2 && *cp >= kMin[len] ? len : 0;
  }

  size_t IdentStart(size_t i) const {
    const int c = At(i);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return 1;
    char32_t cp = 0;
    const size_t len = NonASCII(i, &cp);
    return len && internal::IsIDStart(cp) ? len : 0;
  }

  size_t IdentContinue(size_t i) const {
    const int c = At(i);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      return 1;
    }
    char32_t cp = 0;
    const size_t len = NonASCII(i, &cp);
    return len && internal::IsIDContinue(cp) ? len : 0;
  }

  // End of the identifier starting at i, or i when none starts there.
  size_t Ident(size_t i) const {
    const size_t len = IdentStart(i);
    return len ? IdentRest(i + len) : i;
  }

  // End of the identifier characters from i on.
  size_t IdentRest(size_t i) const {
    for (;;) {
      while (i < d_.size() &&
             (kScanBytes[static_cast<unsigned char>(d_[i])] & kScanByteIdentContinue)) {
        i++;
      }
      if (i >= d_.size() || static_cast<unsigned char>(d_[i]) < 0x80) return i;
      const size_t len = IdentContinue(i);
      if (!len) return i;
      i += len;
    }
  }

  // Length of a line end (LF or CR LF) at i, or 0.
  size_t LineEnd(size_t i) const {
    if (At(i) == '\n') return 1;
    if (At(i) == '\r' && At(i + 1) == '\n') return 2;
    return 0;
  }

  void Emit(TokenType t, size_t start, size_t end) {
    acc_.emitToken(t, start, end);
    p_ = end;
  }

  // Enters a nested context, or ends the scan when that would nest too deep.
  // Quoted strings and heredocs count against the bound; a template sequence always lies in one
  // (or at the top of a bare template), so the stack holds at most one more of them.
  bool Push(Ctx next, size_t opener) {
    const bool text = next == Ctx::kString || next == Ctx::kHeredoc;
    if (text && texts_ >= kMaxNestingDepth) {
      too_deep_ = true;
      Emit(TokenInvalid, opener, d_.size());
      return false;
    }
    texts_ += text ? 1 : 0;
    stack_.push_back(cur_);
    cur_ = next;
    return true;
  }

  void Pop() {
    if (stack_.empty()) return;  // every closer follows its opener; kept safe regardless
    if (cur_ == Ctx::kString || cur_ == Ctx::kHeredoc) --texts_;
    cur_ = stack_.back();
    stack_.pop_back();
  }

  // The input ended (or scanning stopped) inside a token that cannot complete: the rest becomes
  // one last token.
  void Rest(size_t start) {
    const bool bare_template = mode_ == scanTemplate && stack_.empty();
    Emit(bare_template ? TokenStringLit : TokenInvalid, start, d_.size());
  }

  void CloseBrace(size_t len, bool tilde) {
    const size_t s = p_;
    if (!ret_braces_.empty() && ret_braces_.back() == braces_) {
      Emit(TokenTemplateSeqEnd, s, s + len);
      braces_--;
      ret_braces_.pop_back();
      Pop();
      return;
    }
    Emit(tilde ? TokenTemplateSeqEnd : TokenCBrace, s, s + len);
    braces_--;
  }

  // Template sequence introducers "${", "${~", "%{", "%{~"; true when one was handled.
  bool Introducer() {
    const int c = At(p_);
    if ((c != '$' && c != '%') || At(p_ + 1) != '{') return false;
    const size_t s = p_;
    const size_t len = At(p_ + 2) == '~' ? 3 : 2;
    if (!Push(Ctx::kNormal, s)) return true;
    braces_++;
    ret_braces_.push_back(braces_);
    if (!heredocs_.empty()) heredocs_.back().StartOfLine = false;
    Emit(c == '$' ? TokenTemplateInterp : TokenTemplateControl, s, s + len);
    return true;
  }

  // Length of an escaped introducer "$${", "$${~", "%%{", "%%{~" at i, or 0.
  size_t EscapedIntroducer(size_t i) const {
    const int c = At(i);
    if ((c != '$' && c != '%') || At(i + 1) != c || At(i + 2) != '{') return 0;
    return At(i + 3) == '~' ? 4 : 3;
  }

  void Normal() {
    const size_t s = p_;
    const int c = At(s);
    switch (c < 0 ? kScanByteOther : kScanBytes[static_cast<size_t>(c)] & kScanByteClassMask) {
      case kScanByteSpace:
        while (At(p_) == ' ' || At(p_) == '\t') p_++;
        // The token after the spaces is scanned at once, without a further step.
        if (p_ < d_.size()) return Normal();
        return;
      case kScanByteDigit:
        return Number();
      case kScanByteLetter:
        return Emit(TokenIdent, s, IdentRest(s + 1));
      case kScanByteSingle:
        return Emit(static_cast<TokenType>(c), s, s + 1);
      default:
        break;
    }
    const int c1 = At(s + 1);
    // ASCII letters took the fast path; other identifiers start with a non-ASCII character.
    if (c >= 0x80) {
      if (const size_t e = Ident(s); e != s) return Emit(TokenIdent, s, e);
    }
    if (c == '#' || (c == '/' && c1 == '/')) {
      const size_t lf = d_.find('\n', s);
      return Emit(TokenComment, s, lf == std::string_view::npos ? d_.size() : lf + 1);
    }
    if (c == '/' && c1 == '*') {
      if (const size_t close = FindBlockClose(s + 2); close != std::string_view::npos) {
        return Emit(TokenComment, s, close + 2);
      }
    }
    if (const size_t le = LineEnd(s)) return Emit(TokenNewline, s, s + le);
    if (c == '<' && c1 == '<' && Heredoc()) return;
    // Operators of two or three characters, else the single-character token of the byte (the
    // other single-character tokens took the fast path above).
    switch (c) {
      case '.':
        if (c1 == '.' && At(s + 2) == '.') return Emit(TokenEllipsis, s, s + 3);
        return Emit(TokenDot, s, s + 1);
      case '=':
        if (c1 == '=') return Emit(TokenEqualOp, s, s + 2);
        if (c1 == '>') return Emit(TokenFatArrow, s, s + 2);
        return Emit(TokenEqual, s, s + 1);
      case '!':
        if (c1 == '=') return Emit(TokenNotEqual, s, s + 2);
        return Emit(TokenBang, s, s + 1);
      case '>':
        if (c1 == '=') return Emit(TokenGreaterThanEq, s, s + 2);
        return Emit(TokenGreaterThan, s, s + 1);
      case '<':
        if (c1 == '=') return Emit(TokenLessThanEq, s, s + 2);
        return Emit(TokenLessThan, s, s + 1);
      case '&':
        if (c1 == '&') return Emit(TokenAnd, s, s + 2);
        return Emit(TokenBitwiseAnd, s, s + 1);
      case '|':
        if (c1 == '|') return Emit(TokenOr, s, s + 2);
        return Emit(TokenBitwiseOr, s, s + 1);
      case ':':
        if (c1 == ':') return Emit(TokenDoubleColon, s, s + 2);
        return Emit(TokenColon, s, s + 1);
      case '/':
        return Emit(TokenSlash, s, s + 1);
      case '~':
        if (c1 == '}') return CloseBrace(2, true);
        return Emit(TokenBitwiseNot, s, s + 1);
      case '{':
        braces_++;
        return Emit(TokenOBrace, s, s + 1);
      case '}':
        return CloseBrace(1, false);
      case '"':
        if (!Push(Ctx::kString, s)) return;
        return Emit(TokenOQuote, s, s + 1);
      default:
        break;
    }
    const size_t len = CharLen(s);
    if (!len) return Emit(TokenBadUTF8, s, s + 1);
    Emit(TokenInvalid, s, s + len);
  }

  // Normal for token after token while the context stays normal, until the kept tokens number
  // `target` or the input ends. The common tokens are cut here from a local position, straight
  // into the list; every other byte goes through Normal. Tokens are kept (not Discard).
  void NormalRun(size_t target) {
    const char* const d = d_.data();
    const size_t n = d_.size();
    Tokens* const out = acc_.Out;
    size_t p = p_;
    while (p < n && out->size() < target) {
      auto c = static_cast<unsigned char>(d[p]);
      uint8_t cls = kScanBytes[c];
      // Spaces between tokens are skipped here rather than dispatched on.
      if ((cls & kScanByteClassMask) == kScanByteSpace) {
        do {
          p++;
        } while (p < n && (d[p] == ' ' || d[p] == '\t'));
        if (p >= n) break;
        c = static_cast<unsigned char>(d[p]);
        cls = kScanBytes[c];
      }
      const size_t s = p;
      switch (cls & kScanByteClassMask) {
        case kScanByteLetter:
          p = IdentRest(s + 1);
          acc_.keep(TokenIdent, s, p);
          continue;
        case kScanByteDigit:
          p = NumberEnd(s);
          acc_.keep(TokenNumberLit, s, p);
          continue;
        case kScanByteSingle:
          p = s + 1;
          if (cls & kScanByteRejected) acc_.Rejected = true;
          acc_.keep(static_cast<TokenType>(c), s, p);
          continue;
        case kScanByteLF:
          p = s + 1;
          acc_.keep(TokenNewline, s, p);
          continue;
        case kScanByteHash: {
          const void* lf = std::memchr(d + s, '\n', n - s);
          p = lf == nullptr ? n : static_cast<size_t>(static_cast<const char*>(lf) - d) + 1;
          acc_.keep(TokenComment, s, p);
          continue;
        }
        case kScanByteEqual: {
          const int c1 = At(s + 1);
          const TokenType t = c1 == '=' ? TokenEqualOp : c1 == '>' ? TokenFatArrow : TokenEqual;
          p = s + (t == TokenEqual ? 1 : 2);
          acc_.keep(t, s, p);
          continue;
        }
        case kScanByteDot:
          if (At(s + 1) == '.' && At(s + 2) == '.') {
            p = s + 3;
            acc_.keep(TokenEllipsis, s, p);
          } else {
            p = s + 1;
            acc_.keep(TokenDot, s, p);
          }
          continue;
        case kScanByteOBrace:
          braces_++;
          p = s + 1;
          acc_.keep(TokenOBrace, s, p);
          continue;
        case kScanByteCBrace:
          // A brace that ends a template sequence leaves the context: Normal handles it.
          if (!ret_braces_.empty() && ret_braces_.back() == braces_) break;
          braces_--;
          p = s + 1;
          acc_.keep(TokenCBrace, s, p);
          continue;
        case kScanByteQuote: {
          // The string's plain text up to the first byte that needs a closer look, as String
          // cuts it. A string that closes there is cut whole without entering its context; else
          // the context is entered after that text, as Normal and String would leave it.
          if (texts_ >= kMaxNestingDepth) break;
          size_t i = s + 1;
          while (i < n && !(kStringStops[static_cast<unsigned char>(d[i])] & kStopQuoted)) i++;
          const int b = i < n ? static_cast<unsigned char>(d[i]) : -1;
          if (b == '"') {
            acc_.keep(TokenOQuote, s, s + 1);
            if (i > s + 1) acc_.keep(TokenQuotedLit, s + 1, i);
            p = i + 1;
            acc_.keep(TokenCQuote, i, p);
            continue;
          }
          // Escapes and non-ASCII characters continue the text: String scans it from the start.
          const bool cut = b < 0 || b == '$' || b == '%' || b == '\r' || b == '\n';
          Push(Ctx::kString, s);
          acc_.keep(TokenOQuote, s, s + 1);
          p = s + 1;
          if (cut && i > p) {
            acc_.keep(TokenQuotedLit, p, i);
            p = i;
          }
          p_ = p;
          return;
        }
        default:
          break;
      }
      // Numbers and the rest, which may change the context.
      p_ = p;
      Normal();
      p = p_;
      if (cur_ != Ctx::kNormal) return;
    }
    p_ = p;
  }

  // A digit, then digits, dots and exponents ("e" or "E", an optional sign, a required digit);
  // trailing dots are given back.
  void Number() { Emit(TokenNumberLit, p_, NumberEnd(p_)); }
  // The end of the number that starts with the digit at s.
  size_t NumberEnd(size_t s) const {
    size_t i = s + 1;
    for (;;) {
      const int c = At(i);
      if ((c >= '0' && c <= '9') || c == '.') {
        i++;
      } else if (c == 'e' || c == 'E') {
        const int n1 = At(i + 1);
        if (n1 >= '0' && n1 <= '9') {
          i += 2;
        } else if ((n1 == '+' || n1 == '-') && At(i + 2) >= '0' && At(i + 2) <= '9') {
          i += 3;
        } else {
          break;
        }
      } else {
        break;
      }
    }
    while (d_[i - 1] == '.') i--;
    return i;
  }

  // The offset of the first "*/" at or after i. Remembers the last answer so that many "/*"
  // without a close cost one search, not one each.
  size_t FindBlockClose(size_t i) {
    if (i >= block_close_from_ && (block_close_ == std::string_view::npos || i <= block_close_)) {
      return block_close_;
    }
    block_close_from_ = i;
    block_close_ = d_.find("*/", i);
    return block_close_;
  }

  // "<<", an optional "-", an identifier (the marker) and a line end; true when it opened one.
  bool Heredoc() {
    const size_t s = p_;
    size_t i = s + 2;
    if (At(i) == '-') i++;
    const size_t marker_end = Ident(i);
    if (marker_end == i) return false;
    const size_t le = LineEnd(marker_end);
    if (!le) return false;
    if (!Push(Ctx::kHeredoc, s)) return true;
    heredocs_.push_back({d_.substr(i, marker_end - i), true});
    Emit(TokenOHeredoc, s, marker_end + le);
    return true;
  }

  void String() {
    const size_t s = p_;
    if (Introducer()) return;
    const int c = At(s);
    if (c == '"') {
      Emit(TokenCQuote, s, s + 1);
      return Pop();
    }
    if (const size_t len = EscapedIntroducer(s)) return Emit(TokenQuotedLit, s, s + len);
    if (c == '$' || c == '%') {
      if (s + 1 >= d_.size()) return Rest(s);
      return Emit(TokenQuotedLit, s, s + 1);
    }
    size_t i = s;
    for (;;) {
      // Plain ASCII text runs on without further checks.
      while (i < d_.size() && !(kStringStops[static_cast<unsigned char>(d_[i])] & kStopQuoted)) i++;
      const int b = At(i);
      if (b < 0 || b == '\r' || b == '\n' || b == '$' || b == '%' || b == '"') break;
      if (b == '\\') {
        const int n1 = At(i + 1);
        const size_t len = CharLen(i + 1);
        if (n1 == '\r' || n1 == '\n' || !len) break;
        i += 1 + len;
        continue;
      }
      const size_t len = CharLen(i);
      if (!len) break;
      i += len;
    }
    if (i > s) return Emit(TokenQuotedLit, s, i);
    if (c == '\r' || c == '\n') {
      while (At(i) == '\r' || At(i) == '\n') i++;
      return Emit(TokenQuotedNewline, s, i);
    }
    if (c == '\\') {
      if (s + 1 >= d_.size()) return Rest(s);
      return Emit(TokenInvalid, s, s + 1);
    }
    Emit(TokenBadUTF8, s, s + 1);
  }

  // Heredoc and bare-template text.
  void Literal(bool heredoc) {
    const size_t s = p_;
    if (Introducer()) return;
    const int c = At(s);
    size_t e;
    bool eol = false;
    if (const size_t len = EscapedIntroducer(s)) {
      e = s + len;
      if (const size_t le = LineEnd(e)) e += le, eol = true;
    } else if (c == '$' || c == '%') {
      if (s + 1 >= d_.size()) return Rest(s);
      // "$" and the byte after it form an end-of-line piece when a line end follows that byte;
      // the line end stays for the next piece.
      if (At(s + 2) == '\r' || At(s + 2) == '\n') {
        e = s + 2, eol = true;
      } else {
        e = s + 1;
      }
    } else {
      e = s;
      for (;;) {
        // Plain ASCII text runs on without further checks.
        while (e < d_.size() && !(kStringStops[static_cast<unsigned char>(d_[e])] & kStopLiteral)) {
          e++;
        }
        const int b = At(e);
        if (b < 0 || b == '\r' || b == '\n' || b == '$' || b == '%') break;
        const size_t len = CharLen(e);
        if (!len) break;
        e += len;
      }
      if (const size_t le = LineEnd(e)) {
        e += le, eol = true;
      } else if (e == s) {
        if (!CharLen(s)) return Emit(TokenBadUTF8, s, s + 1);
        return Rest(s);  // a lone CR: scanning stops
      }
    }
    if (!heredoc || heredocs_.empty()) return Emit(TokenStringLit, s, e);
    heredocInProgress& h = heredocs_.back();
    if (!eol) {
      h.StartOfLine = false;
      return Emit(TokenStringLit, s, e);
    }
    const std::string_view piece = d_.substr(s, e - s);
    const size_t le = piece.ends_with("\r\n") ? 2 : piece.ends_with('\n') ? 1 : 0;
    if (h.StartOfLine && le && IsMarkerLine(s, e - le, h.Marker)) {
      Emit(TokenCHeredoc, s, e - le);
      Emit(TokenNewline, e - le, e);
      heredocs_.pop_back();
      return Pop();
    }
    h.StartOfLine = true;
    Emit(TokenStringLit, s, e);
  }

  // Whether d_[s, e) is the marker with only white space around it.
  bool IsMarkerLine(size_t s, size_t e, std::string_view marker) const {
    auto skip_space = [&](size_t i) {
      char32_t cp = 0;
      size_t len;
      while (i < e && (len = CharLen(i, &cp)) && IsWhiteSpace(cp)) i += len;
      return i;
    };
    size_t i = skip_space(s);
    if (d_.substr(i, e - i).substr(0, marker.size()) != marker) return false;
    return skip_space(i + marker.size()) == e;
  }

  void IdentOnly() {
    const size_t s = p_;
    if (const size_t e = Ident(s); e != s) return Emit(TokenIdent, s, e);
    const size_t len = CharLen(s);
    if (!len) return Emit(TokenBadUTF8, s, s + 1);
    Emit(TokenInvalid, s, s + len);
  }

  std::string_view d_;
  scanMode mode_;
  tokenAccum acc_;
  size_t p_ = 0;
  Ctx cur_ = Ctx::kNormal;
  std::vector<Ctx> stack_;
  size_t texts_ = 0;  // quoted strings and heredocs on stack_ and in cur_
  int64_t braces_ = 0;
  std::vector<int64_t> ret_braces_;
  std::vector<heredocInProgress> heredocs_;
  bool too_deep_ = false;
  bool eof_emitted_ = false;
  size_t block_close_from_ = std::string_view::npos;
  size_t block_close_ = std::string_view::npos;
};

}  // namespace

scanResult scanAll(std::string_view src, std::string_view filename, vsk::Pos start, scanMode mode) {
  Scanner scanner(src, filename, start, mode);
  // Sources hold about one token per four bytes or fewer; reserving a little more keeps most
  // lists from regrowing, and the part of a large reservation never written costs no memory.
  scanner.Reserve(src.size() / 3 + 16);
  scanResult r;
  r.Tokens = scanner.Run(&r.TooDeep);
  r.Rejected = scanner.Rejected();
  return r;
}

Tokens scanTokens(std::string_view src, std::string_view filename, vsk::Pos start, scanMode mode,
                  bool* too_deep) {
  scanResult r = scanAll(src, filename, start, mode);
  if (too_deep) *too_deep = r.TooDeep;
  return std::move(r.Tokens);
}

struct tokenStream::Impl {
  Impl(std::string_view src, std::string_view filename, vsk::Pos start, scanMode mode)
      : scanner(src, filename, start, mode) {}
  Scanner scanner;
};

tokenStream::tokenStream(std::string_view src, std::string_view filename, vsk::Pos start,
                         scanMode mode)
    : impl_(std::make_unique<Impl>(src, filename, start, mode)) {}

tokenStream::~tokenStream() = default;

bool tokenStream::Fill(Tokens* out, size_t n) { return impl_->scanner.Fill(out, n); }

bool tokenStream::TooDeep() const { return impl_->scanner.TooDeep(); }

bool tokenStream::ReportsNothing() {
  impl_->scanner.Finish();
  return !impl_->scanner.Rejected();
}

}  // namespace zvk::vsk::vsksyntax
