// Native-syntax tokens: the record passed from the scanner to the parser, the closed set of token
// kinds and the check that turns kinds the language rejects into diagnostics.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/vsk/diagnostic.h"
#include "lib/vsk/pos.h"
#include "lib/vsk/vsksyntax/index_iterator.h"

namespace zvk::vsk::vsksyntax {

// A token kind. Each value is a code point that suggests the token; single-character tokens use
// that character's code point. Values outside the list below can be represented (and print as
// "TokenType(N)").
enum TokenType : int32_t {
  TokenNil = 0,  // the zero value; no scan produces it

  TokenNewline = '\n',
  TokenBang = '!',
  TokenPercent = '%',
  TokenBitwiseAnd = '&',   // unsupported operator
  TokenApostrophe = '\'',  // invalid character
  TokenOParen = '(',
  TokenCParen = ')',
  TokenStar = '*',
  TokenPlus = '+',
  TokenComma = ',',
  TokenMinus = '-',
  TokenDot = '.',
  TokenSlash = '/',
  TokenColon = ':',
  TokenSemicolon = ';',  // invalid character
  TokenLessThan = '<',
  TokenEqual = '=',
  TokenGreaterThan = '>',
  TokenQuestion = '?',
  TokenComment = 'C',
  TokenOHeredoc = 'H',  // "<<" or "<<-", the marker and the line end
  TokenIdent = 'I',
  TokenNumberLit = 'N',
  TokenQuotedLit = 'Q',  // literal text in a quoted string, escapes not yet processed
  TokenStringLit = 'S',  // literal text of a heredoc or a bare template
  TokenOBrack = '[',
  TokenCBrack = ']',
  TokenBitwiseXor = '^',  // unsupported operator
  TokenBacktick = '`',    // invalid character
  TokenCHeredoc = 'h',    // a heredoc's closing marker line without its line end
  TokenOBrace = '{',
  TokenBitwiseOr = '|',          // unsupported operator
  TokenCBrace = '}',             // "}" closing a block, an object or a for expression
  TokenBitwiseNot = '~',         // unsupported operator
  TokenOQuote = 0xAB,            // «
  TokenCQuote = 0xBB,            // »
  TokenTemplateControl = 0x3BB,  // λ "%{" or "%{~"
  TokenEllipsis = 0x2026,        // … "..."
  TokenFatArrow = 0x21D2,        // ⇒ "=>"
  TokenTemplateSeqEnd = 0x220E,  // ∎ "}" ending a template sequence, and every "~}"
  TokenAnd = 0x2227,             // ∧ "&&"
  TokenOr = 0x2228,              // ∨ "||"
  TokenTemplateInterp = 0x222B,  // ∫ "${" or "${~"
  TokenEqualOp = 0x2254,         // ≔ "=="
  TokenNotEqual = 0x2260,        // ≠ "!="
  TokenLessThanEq = 0x2264,      // ≤ "<="
  TokenGreaterThanEq = 0x2265,   // ≥ ">="
  TokenEOF = 0x2404,             // ␄ end of input, always the last token
  TokenTabs = 0x2409,            // ␉ never produced by the scanner
  TokenQuotedNewline = 0x2424,   // ␤ line break inside a quoted string
  TokenStarStar = 0x279A,        // ➚ never produced ("**" is two TokenStar)
  TokenDoubleColon = 0x2E2C,     // ⸬ "::"
  TokenInvalid = 0xFFFD,         // a character the language does not use there
  TokenBadUTF8 = 0x1F4A9,        // a byte that does not begin a complete UTF-8 character
};

// The name of every kind ("TokenOr"); exactly the 55 kinds above. Built once, read-only after.
const std::map<TokenType, std::string_view>& TokenTypeMap();

// The kind's name, or "TokenType(N)" for a value that is not a kind.
std::string String(TokenType t);
// "vsksyntax." followed by String(t).
std::string GoString(TokenType t);

// The positions of one scanned source, computed when a range is asked for: line starts are
// indexed once, columns (grapheme clusters) are counted from the line start, or from a checkpoint
// on a long line, with an ASCII fast path. Clusters never span a token boundary, as the scanner
// counts them per token: it records the boundaries where that matters (next to non-ASCII bytes,
// and between a CR and an LF). Safe for concurrent use.
class tokenSource {
 public:
  // src is the whole scanned input (not copied), whose first byte lies at start; a leading
  // byte-order mark takes no column.
  tokenSource(std::string_view src, std::string_view filename, vsk::Pos start);
  tokenSource(const tokenSource&) = delete;
  tokenSource& operator=(const tokenSource&) = delete;

  // The position of the byte at offset (0 <= offset <= src.size()) of src.
  vsk::Pos PosAt(size_t offset) const;
  // The range from offset `from` to offset `to`.
  vsk::Range RangeAt(size_t from, size_t to) const;
  const vsk::FileName& Filename() const { return filename_; }
  std::string_view Src() const { return src_; }

  // For the scanner, in increasing offset order: a token starts or ends at offset.
  void noteBoundary(size_t offset) {
    if (offset == 0 || offset >= src_.size()) return;
    const auto prev = static_cast<unsigned char>(src_[offset - 1]);
    const auto next = static_cast<unsigned char>(src_[offset]);
    if (prev < 0x80 && next < 0x80 && !(prev == '\r' && next == '\n')) return;
    if (breaks_.empty() || breaks_.back() < offset) breaks_.push_back(offset);
  }

 private:
  struct checkpoint {
    size_t Offset;
    int64_t Column;
  };
  // The end of the cluster that starts at offset i, not beyond limit.
  size_t clusterEnd(size_t i, size_t limit) const;
  // Clusters from line_start to offset, both on the given line (counted from 0).
  int64_t columnAt(size_t line, size_t line_start, size_t offset) const;
  // The offset of each line start after the first (lines_), indexed by the first call.
  const std::vector<size_t>& lines() const;

  std::string_view src_;
  vsk::FileName filename_;
  vsk::Pos start_;
  uint64_t id_;
  size_t bom_ = 0;
  mutable std::once_flag linesOnce_;
  mutable std::vector<size_t> lines_;
  std::vector<size_t> breaks_;  // offsets where clusters must break
  mutable std::mutex mu_;
  // Column checkpoints of long lines, by line index.
  mutable std::unordered_map<size_t, std::vector<checkpoint>> checkpoints_;
};

// One token: Bytes is a view into the scanned source, which must outlive the token, and its range
// is worked out from Src (owned by the Tokens list the token came from) when asked for. A token
// may stand for a wider range than its bytes: the range also covers the Lead bytes before them.
struct Token {
  TokenType Type = TokenNil;
  uint32_t Lead = 0;
  std::string_view Bytes;
  const tokenSource* Src = nullptr;

  // The zero range for a token without a source.
  vsk::Range Range() const;
};

// A token list: the tokens of one scanned source, held as compact records (offsets and kind, half
// a Token's size) and given out as Token values whose Bytes view the source and whose Src is the
// list's source. Indexing and iteration work as on a vector of tokens, by value.
class Tokens {
 public:
  // Iterates the tokens in order; dereferencing gives a Token value.
  using const_iterator = indexIterator<Tokens, Token>;
  using iterator = const_iterator;
  using value_type = Token;

  Tokens() = default;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The token at i < size().
  Token operator[](size_t i) const {
    const entry& e = entries_[i];
    const size_t end = e.EndKind & kEndMask;
    return Token{static_cast<TokenType>(e.EndKind >> kKindShift), 0,
                 std::string_view(base_ + e.Start, end - e.Start), source_.get()};
  }
  Token back() const { return (*this)[entries_.size() - 1]; }
  // The kind of the token at i < size(), and whether its last byte is a line feed: what the
  // peeker looks at while it skips tokens, without making Token values.
  TokenType TypeAt(size_t i) const {
    return static_cast<TokenType>(entries_[i].EndKind >> kKindShift);
  }
  bool EndsWithLF(size_t i) const {
    const entry& e = entries_[i];
    const size_t end = e.EndKind & kEndMask;
    return end > e.Start && base_[end - 1] == '\n';
  }
  // The source byte offsets of the token at i < size(): its first byte and the one after its
  // last, without making a Token.
  size_t StartAt(size_t i) const { return entries_[i].Start; }
  size_t EndAt(size_t i) const { return entries_[i].EndKind & kEndMask; }
  // A token of no kind covering source bytes [from, to): for offsets StartAt and EndAt gave, one
  // whose Range (and Src) is that of the token they came from.
  Token Spanning(size_t from, size_t to) const {
    if (source_ == nullptr) return Token{};
    return Token{TokenNil, 0, std::string_view(base_ + from, to - from), source_.get()};
  }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, entries_.size()}; }

  void reserve(size_t n) { entries_.reserve(n); }
  // Removes every token; the list keeps its source.
  void clear() { entries_.clear(); }
  // Removes the first n <= size() tokens.
  void dropFront(size_t n) {
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(n));
  }

  // The source the tokens refer to (null until the scanner attached one).
  const std::shared_ptr<const tokenSource>& Source() const { return source_; }

  // For the scanner: the tokens added from now on refer to src. A list takes tokens of one source
  // only; giving it a second one stops the program.
  void attach(std::shared_ptr<const tokenSource> src);
  // For the scanner: adds a token of the given kind covering src bytes [start, end).
  void add(TokenType type, size_t start, size_t end) {
    entries_.push_back(entry{start, end | (static_cast<uint64_t>(type) << kKindShift)});
  }

 private:
  // Offsets into the source, and the kind in the bits above the end offset: a source buffer is
  // far below 2^47 bytes (the user address space), and every kind below 2^17.
  struct entry {
    uint64_t Start;
    uint64_t EndKind;
  };
  static constexpr int kKindShift = 47;
  static constexpr uint64_t kEndMask = (uint64_t{1} << kKindShift) - 1;
  static_assert(TokenBadUTF8 < (1 << (64 - kKindShift)));

  std::vector<entry> entries_;
  std::shared_ptr<const tokenSource> source_;
  const char* base_ = nullptr;  // source_->Src().data()
};

// How many invalid characters, and how many line breaks in quoted strings, a file reports one by
// one; the rest of each kind are counted in one further diagnostic.
inline constexpr int kMaxReportedPerKind = 1000;

// The check of checkInvalidTokens, fed one token at a time in source order.
class invalidTokenChecker {
 public:
  void Check(const Token& tok);
  // The diagnostics so far, with one for the unreported rest of each kind.
  vsk::Diagnostics Finish();

 private:
  void add(const Token& tok, std::string summary, std::string detail);

  vsk::Diagnostics diags_;
  int told_bitwise_ = 0, told_apostrophe_ = 0, told_semicolon_ = 0, told_backtick_ = 0,
      told_bad_utf8_ = 0, told_invalid_ = 0, told_newline_ = 0;
  Token first_untold_invalid_, first_untold_newline_;
};

// Error diagnostics for the tokens of rejected kinds (unsupported operators, invalid characters,
// line breaks in quoted strings, bad UTF-8), each with the token's range as subject. Repeats of
// some kinds are reported only a limited number of times; beyond kMaxReportedPerKind invalid
// characters (or line breaks in quoted strings) one diagnostic says how many more there are.
vsk::Diagnostics checkInvalidTokens(std::span<const Token> tokens);

}  // namespace zvk::vsk::vsksyntax

template <>
struct fmt::formatter<zvk::vsk::vsksyntax::TokenType> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(zvk::vsk::vsksyntax::TokenType t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(zvk::vsk::vsksyntax::String(t), ctx);
  }
};
