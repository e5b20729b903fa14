/*
 * Names token types, turns byte offsets of a source into line and column positions, and reports
 * tokens that the language does not accept. A position query first finds its line in a table of
 * line starts built on first use, then counts grapheme clusters along that line, starting from a
 * column cached on the thread or from a checkpoint when one helps. Tokens get their ranges through
 * the same path, so the checker works out a position only for a token it reports. The checker is
 * fed tokens in order and keeps a count per kind, which limits repeated messages; its final step
 * adds the summaries for what the limits held back.
 */
#include "lib/vsk/vsksyntax/token.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "lib/vsk/grapheme.h"

namespace zvk::vsk::vsksyntax {

// The map is allocated once and never destroyed, so it can still be read while other static
// objects are being torn down.
const std::map<TokenType, std::string_view>& TokenTypeMap() {
  static const auto* const kMap = new std::map<TokenType, std::string_view>{
      {TokenNil, "TokenNil"},
      {TokenNewline, "TokenNewline"},
      {TokenBang, "TokenBang"},
      {TokenPercent, "TokenPercent"},
      {TokenBitwiseAnd, "TokenBitwiseAnd"},
      {TokenApostrophe, "TokenApostrophe"},
      {TokenOParen, "TokenOParen"},
      {TokenCParen, "TokenCParen"},
      {TokenStar, "TokenStar"},
      {TokenPlus, "TokenPlus"},
      {TokenComma, "TokenComma"},
      {TokenMinus, "TokenMinus"},
      {TokenDot, "TokenDot"},
      {TokenSlash, "TokenSlash"},
      {TokenColon, "TokenColon"},
      {TokenSemicolon, "TokenSemicolon"},
      {TokenLessThan, "TokenLessThan"},
      {TokenEqual, "TokenEqual"},
      {TokenGreaterThan, "TokenGreaterThan"},
      {TokenQuestion, "TokenQuestion"},
      {TokenComment, "TokenComment"},
      {TokenOHeredoc, "TokenOHeredoc"},
      {TokenIdent, "TokenIdent"},
      {TokenNumberLit, "TokenNumberLit"},
      {TokenQuotedLit, "TokenQuotedLit"},
      {TokenStringLit, "TokenStringLit"},
      {TokenOBrack, "TokenOBrack"},
      {TokenCBrack, "TokenCBrack"},
      {TokenBitwiseXor, "TokenBitwiseXor"},
      {TokenBacktick, "TokenBacktick"},
      {TokenCHeredoc, "TokenCHeredoc"},
      {TokenOBrace, "TokenOBrace"},
      {TokenBitwiseOr, "TokenBitwiseOr"},
      {TokenCBrace, "TokenCBrace"},
      {TokenBitwiseNot, "TokenBitwiseNot"},
      {TokenOQuote, "TokenOQuote"},
      {TokenCQuote, "TokenCQuote"},
      {TokenTemplateControl, "TokenTemplateControl"},
      {TokenEllipsis, "TokenEllipsis"},
      {TokenFatArrow, "TokenFatArrow"},
      {TokenTemplateSeqEnd, "TokenTemplateSeqEnd"},
      {TokenAnd, "TokenAnd"},
      {TokenOr, "TokenOr"},
      {TokenTemplateInterp, "TokenTemplateInterp"},
      {TokenEqualOp, "TokenEqualOp"},
      {TokenNotEqual, "TokenNotEqual"},
      {TokenLessThanEq, "TokenLessThanEq"},
      {TokenGreaterThanEq, "TokenGreaterThanEq"},
      {TokenEOF, "TokenEOF"},
      {TokenTabs, "TokenTabs"},
      {TokenQuotedNewline, "TokenQuotedNewline"},
      {TokenStarStar, "TokenStarStar"},
      {TokenDoubleColon, "TokenDoubleColon"},
      {TokenInvalid, "TokenInvalid"},
      {TokenBadUTF8, "TokenBadUTF8"},
  };
  return *kMap;
}

// A type without an entry is rendered by its number, as TokenType(n), so every value gives some
// text.
std::string String(TokenType t) {
  const auto& m = TokenTypeMap();
  if (auto it = m.find(t); it != m.end()) return std::string(it->second);
  return fmt::format("TokenType({})", static_cast<int32_t>(t));
}

std::string GoString(TokenType t) { return "vsksyntax." + String(t); }

namespace {

// Lines up to this long are counted from their start; longer ones keep checkpoints this far apart.
constexpr size_t kCheckpointStep = 512;

// Each source's identity for the per-thread cache below (addresses may be reused).
std::atomic<uint64_t> next_source_id{1};

// The last columns worked out on this thread: ranges are mostly asked for in source order, so the
// next query usually continues on the same line a little further on, or steps back a token.
struct columnCache {
  // Real ids start at 1, so an entry still holding 0 here matches no source.
  uint64_t Source = 0;
  size_t Line = 0;
  size_t Offset = 0;
  int64_t Column = 0;
};
constexpr size_t kCachedColumns = 4;
thread_local columnCache last_columns[kCachedColumns];
// The slot to overwrite next; the slots are filled in turn, so the oldest entry goes first.
thread_local size_t next_cached_column = 0;

}  // namespace

tokenSource::tokenSource(std::string_view src, std::string_view filename, vsk::Pos start)
    : src_(src), filename_(filename), start_(start), id_(next_source_id++) {
  // The byte order mark takes up no column on the first line, but its three bytes still count in
  // byte offsets.
  if (src_.starts_with("\xEF\xBB\xBF")) bom_ = 3;
}

const std::vector<size_t>& tokenSource::lines() const {
  // Indexed when the first position is asked for: most parses ask for none, and the table is a
  // pass over the whole source and a word per line.
  std::call_once(linesOnce_, [this] {
    // Counting first sizes the table exactly: no regrowth copies, no spare capacity.
    lines_.reserve(static_cast<size_t>(
        std::count(src_.begin() + static_cast<std::ptrdiff_t>(bom_), src_.end(), '\n')));
    for (size_t i = src_.find('\n', bom_); i != std::string_view::npos;
         i = src_.find('\n', i + 1)) {
      lines_.push_back(i + 1);
    }
  });
  return lines_;
}

// The end of the grapheme cluster that starts at i, never looking at bytes from limit on. Requires
// i < limit, since b[i] is read at once.
size_t tokenSource::clusterEnd(size_t i, size_t limit) const {
  const auto* b = reinterpret_cast<const unsigned char*>(src_.data());
  // An ASCII byte followed by another (or by the limit) is a cluster of its own: only a
  // non-ASCII character joins onto what precedes it, and a line holds no LF.
  if (b[i] < 0x80 && (i + 1 == limit || b[i + 1] < 0x80)) return i + 1;
  // A cluster must not run across an entry of breaks_, so the first one after i shortens the text
  // that is measured. The binary search needs breaks_ in ascending order.
  const auto brk = std::upper_bound(breaks_.begin(), breaks_.end(), i);
  if (brk != breaks_.end() && *brk < limit) limit = *brk;
  return i + GraphemeLen(src_.substr(i, limit - i));
}

// Counts the clusters between line_start and offset, giving a zero-based column. Requires
// line_start <= offset, as the distances are unsigned. In "aéb" the offset of b is 3 with a
// two-byte é, and the column is 2.
int64_t tokenSource::columnAt(size_t line, size_t line_start, size_t offset) const {
  size_t from = line_start;
  int64_t column = 0;
  const columnCache* near = nullptr;
  // Picks the cached entry closest before the offset, or at it, on the same line of the same
  // source. Later entries are useless because clusters are only counted forwards.
  for (const columnCache& c : last_columns) {
    if (c.Source == id_ && c.Line == line && c.Offset <= offset &&
        (near == nullptr || c.Offset > near->Offset)) {
      near = &c;
    }
  }
  if (near != nullptr && offset - near->Offset <= kCheckpointStep) {
    from = near->Offset;
    column = near->Column;
  } else if (offset - line_start > kCheckpointStep) {
    // A long line: start from the nearest checkpoint, adding checkpoints when counting further
    // than any query has gone before.
    std::lock_guard lock(mu_);
    // Checkpoints are added by a const method that several threads may call on one source, hence
    // the lock. The first one is the line start itself, so the search below always has an entry at
    // or before offset to step back to.
    std::vector<checkpoint>& cps = checkpoints_[line];
    if (cps.empty()) cps.push_back({line_start, 0});
    auto it = std::upper_bound(cps.begin(), cps.end(), offset,
                               [](size_t off, const checkpoint& cp) { return off < cp.Offset; });
    --it;
    from = it->Offset;
    column = it->Column;
    // Only the last checkpoint can be far from offset. On an ASCII line starting at 0, a first
    // query for 1300 adds checkpoints at 512 and 1024 and leaves 276 bytes to the loop below. A
    // checkpoint falls on the end of a cluster, so it may lie slightly past the full step.
    if (it + 1 == cps.end()) {
      while (offset - from > kCheckpointStep) {
        const size_t next = from + kCheckpointStep;
        while (from < next) {
          from = clusterEnd(from, offset);
          column++;
        }
        cps.push_back({from, column});
      }
    }
  }
  while (from < offset) {
    from = clusterEnd(from, offset);
    column++;
  }
  // An exact hit is already in the cache; storing it again would push out another useful entry.
  if (near == nullptr || near->Offset != offset) {
    last_columns[next_cached_column] = {id_, line, offset, column};
    next_cached_column = (next_cached_column + 1) % kCachedColumns;
  }
  return column;
}

vsk::Pos tokenSource::PosAt(size_t offset) const {
  // Offsets past the end give the position of the end.
  offset = std::min(offset, src_.size());
  const std::vector<size_t>& starts = lines();
  const size_t line =
      static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin());
  // The minimum keeps the line start from passing an offset that lies inside the byte order mark,
  // which would make the unsigned distances wrap.
  const size_t line_start = line == 0 ? std::min(bom_, offset) : starts[line - 1];
  // Only the first line continues from the column the source starts at; later lines begin at
  // column 1.
  const int64_t base = line == 0 ? start_.Column : 1;
  return vsk::Pos{start_.Line + static_cast<int64_t>(line),
                  base + columnAt(line, line_start, offset),
                  start_.Byte + static_cast<int64_t>(offset)};
}

vsk::Range tokenSource::RangeAt(size_t from, size_t to) const {
  return vsk::Range{filename_, PosAt(from), PosAt(to)};
}

// Bytes must be a view into the source's own text, as its offset comes from pointer subtraction.
// The range also covers the Lead bytes before the view: with Bytes at offset 10, size 4 and Lead
// 2, it runs from 8 to 14. A token without a source has the zero range.
vsk::Range Token::Range() const {
  if (Src == nullptr) return {};
  const size_t end = static_cast<size_t>(Bytes.data() - Src->Src().data()) + Bytes.size();
  return Src->RangeAt(end - Bytes.size() - Lead, end);
}

// Attaching the same source again does nothing; a different one ends the program, because the list
// has a single base pointer for its tokens.
void Tokens::attach(std::shared_ptr<const tokenSource> src) {
  if (source_ == src) return;
  if (source_ != nullptr) {
    std::fputs("a token list takes tokens of one source only\n", stderr);
    std::abort();
  }
  source_ = std::move(src);
  base_ = source_->Src().data();
}

void invalidTokenChecker::add(const Token& tok, std::string summary, std::string detail) {
  diags_.Append(MakeDiagnostic(DiagError, std::move(summary), std::move(detail), tok.Range()));
}

void invalidTokenChecker::Check(const Token& tok) {
  switch (tok.Type) {
    case TokenBitwiseAnd:
    case TokenBitwiseOr:
    case TokenBitwiseXor:
    case TokenBitwiseNot:
      // The four operators share one count, so at most four such messages appear in total,
      // whichever operators they concern.
      if (told_bitwise_ < 4) {
        std::string_view suggest;
        switch (tok.Type) {
          case TokenBitwiseAnd:
            suggest = " Did you mean boolean AND (\"&&\")?";
            break;
          case TokenBitwiseOr:
            suggest = " Did you mean boolean OR (\"||\")?";
            break;
          case TokenBitwiseNot:
            suggest = " Did you mean boolean NOT (\"!\")?";
            break;
          default:
            break;
        }
        add(tok, "Unsupported operator",
            fmt::format("Bitwise operators are not supported.{}", suggest));
        told_bitwise_++;
      }
      break;
    case TokenApostrophe:
      // Quotes tend to come in pairs, so the first and third are reported, and their likely
      // closing partners, the second and fourth, are not. The count stops at 3, which silences the
      // rest.
      if (told_apostrophe_ == 0 || told_apostrophe_ == 2) {
        add(tok, "Invalid character",
            "Single quotes are not valid. Use double quotes (\") to enclose strings.");
      }
      if (told_apostrophe_ < 3) told_apostrophe_++;
      break;
    case TokenSemicolon:
      if (told_semicolon_ < 1) {
        add(tok, "Invalid character",
            "The \";\" character is not valid. Use newlines to separate arguments and blocks, "
            "and commas to separate items in collection values.");
        told_semicolon_++;
      }
      break;
    case TokenBacktick:
      if (told_backtick_ == 0 || told_backtick_ == 2) {
        add(tok, "Invalid character",
            "The \"`\" character is not valid. To create a multi-line string, use the "
            "\"heredoc\" syntax, like \"<<EOT\".");
      }
      if (told_backtick_ < 3) told_backtick_++;
      break;
    case TokenQuotedNewline:
      // The first token over the limit is kept for Finish to point at. Counting goes on past the
      // limit because Finish states how many were left out.
      if (told_newline_++ == kMaxReportedPerKind) first_untold_newline_ = tok;
      if (told_newline_ > kMaxReportedPerKind) break;
      add(tok, "Invalid multi-line string",
          "Quoted strings may not be split over multiple lines. To produce a multi-line "
          "string, either use the \\n escape to represent a newline character or use the "
          "\"heredoc\" multi-line template syntax.");
      break;
    case TokenInvalid:
      if (told_invalid_++ == kMaxReportedPerKind) first_untold_invalid_ = tok;
      if (told_invalid_ > kMaxReportedPerKind) break;
      if (tok.Bytes == "\u201c" || tok.Bytes == "\u201d") {
        add(tok, "Invalid character",
            "\"Curly quotes\" are not valid here. These can sometimes be inadvertently "
            "introduced when sharing code via documents or discussion forums. It might help "
            "to replace the character with a \"straight quote\".");
      } else {
        add(tok, "Invalid character", "This character is not used within the language.");
      }
      break;
    case TokenBadUTF8:
      if (told_bad_utf8_ < 1) {
        add(tok, "Invalid character encoding",
            "All input files must be UTF-8 encoded. Ensure that UTF-8 encoding is selected in "
            "your editor.");
        told_bad_utf8_++;
      }
      break;
    default:
      break;
  }
}

// Call after the last token. The folded messages follow the individual ones, whatever their place
// in the source.
vsk::Diagnostics invalidTokenChecker::Finish() {
  vsk::Diagnostics diags = diags_;
  // One diagnostic, at the first unreported token, for the rest of a kind.
  auto fold = [&](int told, const Token& first, std::string_view summary, std::string_view what) {
    if (told <= kMaxReportedPerKind) return;
    diags.Append(MakeDiagnostic(
        DiagError, std::string(summary),
        fmt::format("This and {} more {} are not reported one by one; only the first {} in a file "
                    "are.",
                    told - kMaxReportedPerKind - 1, what, kMaxReportedPerKind),
        first.Range()));
  };
  fold(told_invalid_, first_untold_invalid_, "Invalid character",
       "characters that the language does not use");
  fold(told_newline_, first_untold_newline_, "Invalid multi-line string",
       "line breaks in quoted strings");
  return diags;
}

// Each call starts with fresh counts, so the limits apply to one span of tokens.
vsk::Diagnostics checkInvalidTokens(std::span<const Token> tokens) {
  invalidTokenChecker check;
  for (const Token& tok : tokens) check.Check(tok);
  return check.Finish();
}

}  // namespace zvk::vsk::vsksyntax
