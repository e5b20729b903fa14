/*
 * Builds writer tokens, writes token lists out and computes their canonical whitespace. Formatting
 * cuts the flat list into lines and each line into cells, which are index ranges into that list,
 * then runs three passes over the same cells: indentation, spacing between neighbours, column
 * alignment. The passes communicate only through SpacesBefore, and alignment measures widths the
 * earlier two have set, so their order matters. No pass adds, removes or moves tokens, which keeps
 * the cell indices valid throughout.
 */
#include "lib/vsk/vskwrite/token.h"

#include <algorithm>
#include <utility>

#include "lib/vsk/grapheme.h"

namespace zvk::vsk::vskwrite {

using namespace vsksyntax;  // NOLINT(build/namespaces): token kinds

TokenPtr NewToken(TokenType type, std::string bytes) {
  auto t = std::make_shared<Token>();
  t->Type = type;
  t->Bytes = std::move(bytes);
  return t;
}

namespace {

// Measures the half-open range [b, e). The first token's own SpacesBefore counts, so a lead cell's
// width includes its indentation: "a" after 2 spaces and "=" after 1 give 2+1+1+1 = 5.
int64_t columnsOf(const Tokens& toks, size_t b, size_t e) {
  int64_t n = 0;
  for (size_t i = b; i < e; ++i) {
    n += toks[i]->SpacesBefore + static_cast<int64_t>(GraphemeCount(toks[i]->Bytes));
  }
  return n;
}

}  // namespace

int64_t Tokens::Columns() const { return columnsOf(*this, 0, size()); }

WriteResult Tokens::WriteTo(const ByteSink& w) const {
  static constexpr std::string_view kSpaces = "                                        ";  // 40
  WriteResult res;
  for (const TokenPtr& t : *this) {
    // Spaces go out in chunks of at most 40, so 100 of them take three calls of 40, 40 and 20. A
    // count of zero or less writes nothing.
    for (int left = t->SpacesBefore; left > 0; left -= static_cast<int>(kSpaces.size())) {
      auto n = w(kSpaces.substr(0, std::min<size_t>(static_cast<size_t>(left), kSpaces.size())));
      if (!n) {
        res.Err = n.error();
        return res;
      }
      res.N += static_cast<int64_t>(*n);
    }
    auto n = w(t->Bytes);
    if (!n) {
      res.Err = n.error();
      return res;
    }
    res.N += static_cast<int64_t>(*n);
  }
  return res;
}

std::string Tokens::Bytes() const {
  std::string out;
  auto r = WriteTo([&](std::string_view b) -> Result<size_t> {
    out.append(b);
    return b.size();
  });
  (void)r;  // writing to memory does not fail
  return out;
}

// Appends the pointers, not copies of the tokens. The target must be another list, because a
// vector cannot insert its own range into itself.
void Tokens::BuildTokens(Tokens& to) const { to.insert(to.end(), begin(), end()); }

// ---- Formatting ----

namespace {

// A contiguous run of the token list; absent and empty differ.
struct cell {
  size_t b = 0, e = 0;
  bool present = false;
  bool empty() const { return b == e; }
};

// The cells of one line, in written order and adjacent. A cell that was split off is taken from
// the end of lead, so a closing newline token sits in assign when there is one.
struct formatLine {
  cell lead, assign, comment;
};

// A comment whose bytes include the line break ends its line by itself, with no newline token
// after it.
bool isNewlineLike(const Token& t) {
  return t.Type == TokenNewline ||
         (t.Type == TokenComment && !t.Bytes.empty() && t.Bytes.back() == '\n');
}

// Template sequences count as brackets too, closed by TokenTemplateSeqEnd; quotes and heredoc
// markers do not.
int bracketChange(TokenType t) {
  switch (t) {
    case TokenOBrace:
    case TokenOBrack:
    case TokenOParen:
    case TokenTemplateControl:
    case TokenTemplateInterp:
      return 1;
    case TokenCBrace:
    case TokenCBrack:
    case TokenCParen:
    case TokenTemplateSeqEnd:
      return -1;
    default:
      return 0;
  }
}

std::vector<formatLine> linesForFormat(const Tokens& toks) {
  if (toks.empty()) return {};
  // One more line than there are line breaks, for the tokens after the last break. If the list
  // ends in a break, that last line has an empty lead.
  size_t count = 1;
  for (const TokenPtr& t : toks) count += isNewlineLike(*t) ? 1 : 0;
  std::vector<formatLine> lines(count);
  size_t li = 0, start = 0, end = toks.size();
  for (size_t i = 0; i < toks.size(); ++i) {
    if (toks[i]->Type == TokenEOF) {
      end = i;
      break;
    }
    if (isNewlineLike(*toks[i])) {
      lines[li++].lead = cell{start, i + 1, true};
      start = i + 1;
    }
  }
  if (li < lines.size()) lines[li].lead = cell{start, std::max(start, end), true};

  for (formatLine& line : lines) {
    cell& lead = line.lead;
    if (lead.empty()) continue;
    // A comment alone on its line stays in lead, so it is indented like code instead of being
    // aligned with trailing comments.
    if (lead.e - lead.b > 1 && toks[lead.e - 1]->Type == TokenComment) {
      line.comment = cell{lead.e - 1, lead.e, true};
      lead.e--;
    }
    // The search starts at the second token, as an assignment needs something before its "=", and
    // only the first "=" found is considered.
    for (size_t i = lead.b + 1; i < lead.e; ++i) {
      if (toks[i]->Type != TokenEqual) continue;
      int net = 0;
      for (size_t j = i; j < lead.e; ++j) net += bracketChange(toks[j]->Type);
      // The value is split off only if its brackets balance on this line. "a = [1]" gets an assign
      // cell, while "a = {" nets +1, stays whole in lead and so ends an alignment run.
      if (net == 0) {
        line.assign = cell{i, lead.e, true};
        lead.e = i;
      }
      break;
    }
  }
  return lines;
}

void formatIndent(const Tokens& toks, const std::vector<formatLine>& lines) {
  // Each entry is the number of brackets still open from one line. A line adds a single level
  // however many it opens: "f({" pushes one entry of 2, and a later "})" removes it.
  std::vector<int> stack;
  stack.reserve(10);
  for (const formatLine& line : lines) {
    if (line.lead.empty()) continue;
    Token& first = *toks[line.lead.b];
    // Blank lines get no indentation and leave the stack as it is.
    if (first.Type == TokenNewline) {
      first.SpacesBefore = 0;
      continue;
    }
    int net = 0;
    for (size_t i = line.lead.b; i < line.lead.e; ++i) {
      net += bracketChange(toks[i]->Type);
      if (toks[i]->Type == TokenOHeredoc) break;
    }
    if (line.assign.present) {
      for (size_t i = line.assign.b; i < line.assign.e; ++i) net += bracketChange(toks[i]->Type);
    }
    if (net > 0) {
      // Indented before the push, so the opening line stays at the outer depth and only later
      // lines move in.
      first.SpacesBefore = 2 * static_cast<int>(stack.size());
      stack.push_back(net);
      continue;
    }
    // Closers are taken off before indenting, which lines a closing bracket up with the line that
    // opened it. With stack [1, 2], closing 3 empties it, while closing 1 leaves [1, 1] and the
    // depth unchanged. Surplus closers are ignored once the stack is empty.
    for (int closed = -net; closed > 0 && !stack.empty();) {
      int& top = stack.back();
      if (closed > top) {
        closed -= top;
        stack.pop_back();
      } else if (closed < top) {
        top -= closed;
        break;
      } else {
        stack.pop_back();
        break;
      }
    }
    first.SpacesBefore = 2 * static_cast<int>(stack.size());
  }
}

bool isOneOf(TokenType t, std::initializer_list<TokenType> set) {
  return std::find(set.begin(), set.end(), t) != set.end();
}

// Whether a space goes between subject and after; before precedes subject (TokenNil when none).
bool spaceAfterToken(const Token& subject, const Token& before, const Token& after) {
  // The first rule that matches decides, so the narrow cases must stay ahead of the general ones
  // below them.
  const TokenType s = subject.Type, a = after.Type;
  if (a == TokenNewline || a == TokenNil) return false;
  if (s == TokenIdent && a == TokenOParen) return false;
  if ((s == TokenIdent && a == TokenDoubleColon) || (s == TokenDoubleColon && a == TokenIdent)) {
    return false;
  }
  if (s == TokenDot || a == TokenDot) return false;
  if (a == TokenComma || a == TokenEllipsis) return false;
  if (s == TokenComma) return true;
  if (isOneOf(s, {TokenQuotedLit, TokenStringLit, TokenOQuote, TokenOHeredoc}) ||
      isOneOf(a, {TokenQuotedLit, TokenStringLit, TokenCQuote, TokenCHeredoc})) {
    return false;
  }
  // Keeps "for x in [1]" from being spaced as an index on a name; it has to precede the bracket
  // rule.
  if (s == TokenIdent && subject.Bytes == "in" && before.Type == TokenIdent) return true;
  if (a == TokenOBrack && (s == TokenIdent || s == TokenNumberLit || bracketChange(s) < 0)) {
    return false;
  }
  if (s == TokenBang) return false;
  // After an operator, an opening bracket, a separator or nothing, the minus is a sign and hugs
  // its operand, as in "= -1". Otherwise it is a subtraction, as in "a - b".
  if (s == TokenMinus) {
    return !isOneOf(
        before.Type,
        {TokenNil,         TokenOParen,        TokenOBrace,   TokenOBrack,     TokenEqual,
         TokenColon,       TokenComma,         TokenQuestion, TokenPlus,       TokenStar,
         TokenSlash,       TokenPercent,       TokenMinus,    TokenEqualOp,    TokenNotEqual,
         TokenGreaterThan, TokenGreaterThanEq, TokenLessThan, TokenLessThanEq, TokenAnd,
         TokenOr,          TokenBang});
  }
  if (s == TokenOBrace && a == TokenCBrace) return false;
  if (s == TokenOBrace || a == TokenCBrace) return true;
  if (isOneOf(s, {TokenTemplateInterp, TokenTemplateControl}) && a == TokenOBrace) return true;
  if (s == TokenCBrace && a == TokenTemplateSeqEnd) return true;
  if (s == TokenTemplateSeqEnd && isOneOf(a, {TokenTemplateInterp, TokenTemplateControl})) {
    return false;
  }
  if (bracketChange(s) > 0) return false;
  if (bracketChange(a) < 0) return false;
  return true;
}

void formatSpaces(const Tokens& toks, const std::vector<formatLine>& lines) {
  static const Token kNil{};
  for (const formatLine& line : lines) {
    // Each cell is spaced separately and its first token is left alone, which preserves the
    // indentation set on lead.
    for (const cell* c : {&line.lead, &line.assign}) {
      if (!c->present) continue;
      for (size_t i = c->b; i + 1 < c->e; ++i) {
        const Token& before = i > c->b ? *toks[i - 1] : kNil;
        toks[i + 1]->SpacesBefore = spaceAfterToken(*toks[i], before, *toks[i + 1]) ? 1 : 0;
      }
    }
    if (line.assign.present && !line.assign.empty()) toks[line.assign.b]->SpacesBefore = 1;
  }
}

void formatCells(const Tokens& toks, const std::vector<formatLine>& lines) {
  const auto width = [&](const cell& c) { return c.present ? columnsOf(toks, c.b, c.e) : 0; };
  // Aligns the cell chosen by `target` over each maximal run of lines that have it.
  const auto alignRuns = [&](const cell formatLine::*target, auto&& lineWidth) {
    size_t i = 0;
    while (i < lines.size()) {
      if (!(lines[i].*target).present) {
        ++i;
        continue;
      }
      size_t j = i;
      int64_t max = 0;
      // A line without the cell, a blank one included, ends the run, so groups are aligned
      // independently.
      for (; j < lines.size() && (lines[j].*target).present; ++j) {
        max = std::max(max, lineWidth(lines[j]));
      }
      for (size_t k = i; k < j; ++k) {
        const cell& c = lines[k].*target;
        if (c.empty()) continue;
        // The widest line gets one space and the others make up the difference: leads of width 1
        // and 3 get 3 and 1 spaces before "=".
        toks[c.b]->SpacesBefore = static_cast<int>(max - lineWidth(lines[k]) + 1);
      }
      i = j;
    }
  };
  alignRuns(&formatLine::assign, [&](const formatLine& l) { return width(l.lead); });
  // Must follow the assign alignment, since the width of assign includes the spaces just put
  // before "=".
  alignRuns(&formatLine::comment,
            [&](const formatLine& l) { return width(l.lead) + width(l.assign); });
}

}  // namespace

void format(Tokens& tokens) {
  const std::vector<formatLine> lines = linesForFormat(tokens);
  formatIndent(tokens, lines);
  formatSpaces(tokens, lines);
  formatCells(tokens, lines);
}

}  // namespace zvk::vsk::vskwrite
