// Literal decoding, quoted strings without interpolation, template parts (interpolations,
// directives, strip markers, heredoc indentation) and the template parser that nests directives.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "lib/base/gofmt.h"
#include "lib/vsk/grapheme.h"
#include "lib/vsk/suggest.h"
#include "lib/vsk/vsksyntax/parse_util.h"
#include "lib/vsk/vsksyntax/parser.h"

namespace zvk::vsk::vsksyntax {
namespace {

using vsk::RangeBetween;

// The code point at the start of s and its length; an invalid or incomplete sequence gives
// length 0.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  // Length 0 is the stop signal for callers: the trimming loops and the indentation count end on
  // it, so empty or malformed input can't make them spin.
  if (s.empty()) return {0, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte fixes the length and leaves its payload bits in cp. The bytes E2 82 AC start
  // with 2, then give 2 << 6 | 2 = 0x82, then 0x82 << 6 | 0x2C = 0x20AC. A continuation byte or a
  // byte from 0xF8 up can't start a sequence.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < len) return {0, 0};
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  // A well-formed bit pattern is not enough. C0 80 decodes to 0, which is below min 0x80 for two
  // bytes, so the overlong form is refused, as are surrogates and values past the Unicode range.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// The Unicode White_Space property.
bool IsSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The result is a view into the caller's text, so it lasts only as long as that text. Trimming
// stops at the first malformed byte, which is kept.
std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    auto [cp, len] = DecodeRune(s);
    if (len == 0 || !IsSpace(cp)) break;
    s.remove_prefix(len);
  }
  return s;
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty()) {
    // Step back to the start of the last sequence.
    size_t start = s.size() - 1;
    // A sequence has at most four bytes, so start goes back no further than the fourth byte from
    // the end, however many continuation bytes come before it.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [cp, len] = DecodeRune(s.substr(start));
    // The decoded sequence must reach exactly to the end. For the bytes 20 80, start lands on the
    // space with length 1 while two bytes remain, so the space is not at the end and nothing is
    // trimmed.
    if (len == 0 || start + len != s.size() || !IsSpace(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must already have ruled out surrogates and values above 0x10FFFF, since nothing is
// checked here. U+00E9 becomes 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Gives null for any other kind of token. The pointer goes stale once the token vector grows.
templateLiteralToken* AsLiteral(templateToken& t) { return std::get_if<templateLiteralToken>(&t); }

// Works for any token kind because each alternative has a SrcRange member; a new kind needs one
// too. The reference points into the token itself.
const nodeRange& TokenRange(const templateToken& t) {
  return std::visit([](const auto& x) -> const nodeRange& { return x.SrcRange; }, t);
}

// Nests the flat template token sequence into template expressions.
class templateParser {
 public:
  // Keeps a reference to the token vector, which must outlive the parser, stay unchanged during
  // parsing and finish with a templateEndToken. Finish in templateParts appends that token.
  templateParser(parser* p, std::vector<templateToken>* tokens) : p_(p), Tokens(*tokens) {}

  std::pair<std::vector<ExprPtr>, vsk::Diagnostics> parseRoot(int* depth) {
    // The end token yields no expression, hence the 1 taken off. The vector must hold at least
    // that token or the subtraction would wrap round.
    std::vector<ExprPtr> exprs;
    // Each expression takes at least one token: room for all at once.
    exprs.reserve(Tokens.size() - pos - 1);
    vsk::Diagnostics diags;
    *depth = 1;
    // One call of parseExpr may use up many tokens, because an if or for block comes back as a
    // single expression. The depth reported is that of the deepest one, and at least 1.
    while (!std::holds_alternative<templateEndToken>(peek())) {
      exprResult r = parseExpr();
      diags.Extend(r.Diags);
      exprs.push_back(std::move(r.Expr));
      *depth = std::max(*depth, r.Depth);
    }
    return {std::move(exprs), std::move(diags)};
  }

 private:
  const templateToken& peek() const { return Tokens[pos]; }
  const templateToken& read() {
    const templateToken& t = Tokens[pos];
    // The end token is never passed, so peek stays within the vector however often read is called
    // at the end.
    if (!std::holds_alternative<templateEndToken>(t)) ++pos;
    return t;
  }

  exprResult parseExpr() {
    // This reference stays good after read, which moves only the position and leaves the vector
    // alone.
    const templateToken& next = peek();
    if (const auto* lit = std::get_if<templateLiteralToken>(&next)) {
      read();
      return {newNode<LiteralValueExpr>(p_->stringValue(lit->Val), lit->SrcRange), {}, 1};
    }
    if (const auto* interp = std::get_if<templateInterpToken>(&next)) {
      read();
      return {interp->Expr, {}, interp->Depth};
    }
    if (std::holds_alternative<templateIfToken>(next)) return parseNested(true);
    if (std::holds_alternative<templateForToken>(next)) return parseNested(false);
    // parseIf and parseFor handle these tokens in their own loops before they call parseExpr, so
    // one that arrives here stands at the top level with no open block. It is read and replaced by
    // a placeholder, and parsing goes on after it.
    if (const auto* ctrl = std::get_if<templateEndCtrlToken>(&next)) {
      read();
      vsk::Diagnostics diags;
      diags.Append(Err(fmt::format("Unexpected {} directive", ctrl->Name()),
                       "The control directives within this template are unbalanced.",
                       ctrl->SrcRange));
      return {errorPlaceholder(ctrl->SrcRange), std::move(diags), 1};
    }
    // The end token has no branch above: each caller tests for it before calling.
    Panic("unhandled template token type");
  }

  // An if or for block, within the parser's nesting bound.
  exprResult parseNested(bool isIf) {
    vsk::Diagnostics diags;
    const nodeRange where = TokenRange(peek());
    // leaveNesting is called on the refused path as well as the normal one, so each enterNesting
    // is matched by one leaveNesting.
    if (!p_->enterNesting(where, diags)) {
      // Past the bound the directive, up to its matching end, stands for an error (reported once
      // per parse).
      p_->leaveNesting();
      skipBlock();
      return {errorPlaceholder(where), std::move(diags), 1};
    }
    // Both functions call parseExpr for their content, which may come back here, so the recursion
    // is bounded by the check above.
    exprResult r = isIf ? parseIf() : parseFor();
    p_->leaveNesting();
    return r;
  }

  // Reads an if or for directive with everything up to its matching endif or endfor (or the end
  // of the template).
  void skipBlock() {
    // The first token read is the opening directive itself, so the count is 1 before the loop
    // condition is first tested. The run if, for, endfor, else, endif gives 1, 2, 1, 1, 0 and
    // stops there.
    int open = 0;
    do {
      const templateToken& t = read();
      if (std::holds_alternative<templateIfToken>(t) ||
          std::holds_alternative<templateForToken>(t)) {
        ++open;
      } else if (const auto* ctrl = std::get_if<templateEndCtrlToken>(&t)) {
        // An else belongs to a block that is still open, so it leaves the count as it is. endif
        // and endfor count alike here.
        if (ctrl->Type != templateElse) --open;
      } else if (std::holds_alternative<templateEndToken>(t)) {
        return;
      }
    } while (open > 0);
  }

  // The parts must not be empty, since the range is taken from the first and the last. Both block
  // parsers put in an empty literal first when there is no content. The range has to be read
  // before the vector is moved away.
  static ExprPtr Join(std::vector<ExprPtr> parts) {
    auto t = newNode<TemplateExpr>();
    t->SrcRange = RangeBetween(parts.front()->Span(), parts.back()->Span());
    t->Parts = std::move(parts);
    return t;
  }

  exprResult parseIf() {
    const templateIfToken open = std::get<templateIfToken>(read());
    std::vector<ExprPtr> trueExprs;
    std::vector<ExprPtr> falseExprs;
    vsk::Diagnostics diags;
    // The condition counts towards the depth as well as the content of both branches, so the
    // running maximum starts from it.
    int depth = open.Depth;
    bool inElse = false;
    nodeRange closeRange;
    for (;;) {
      const templateToken& next = peek();
      // The end token is only peeked at, so enclosing blocks meet it too. Two nested unclosed if
      // directives give two errors, the inner one first.
      if (const auto* end = std::get_if<templateEndToken>(&next)) {
        diags.Append(Err("Unexpected end of template",
                         fmt::format("The if directive at {} is missing its corresponding endif "
                                     "directive.",
                                     open.SrcRange.String()),
                         end->SrcRange));
        return {errorPlaceholder(end->SrcRange), std::move(diags), 1};
      }
      if (const auto* ctrl = std::get_if<templateEndCtrlToken>(&next)) {
        const templateEndCtrlToken c = *ctrl;
        read();
        if (c.Type == templateElse) {
          // The first else only switches the list that later expressions go to.
          if (!inElse) {
            inElse = true;
            continue;
          }
          diags.Append(Err("Unexpected else directive",
                           fmt::format("Already in the else clause for the if started at {}.",
                                       open.SrcRange.String()),
                           c.SrcRange));
          // On a second else the block is given up at once. The tokens after it are left for
          // whichever loop called parseExpr.
          return {errorPlaceholder(c.SrcRange), std::move(diags), 1};
        }
        if (c.Type == templateEndFor) {
          diags.Append(Err(fmt::format("Unexpected {} directive", c.Name()),
                           fmt::format("Expecting an endif directive for the if started at {}.",
                                       open.SrcRange.String()),
                           c.SrcRange));
          return {errorPlaceholder(c.SrcRange), std::move(diags), 1};
        }
        // With else and endfor dealt with above, endif is the one kind left. Its range is kept
        // because it closes the range of the whole conditional.
        if (c.Type != templateEndIf) Panic("invalid templateEndCtrlType");
        closeRange = c.SrcRange;
        break;
      }
      exprResult r = parseExpr();
      diags.Extend(r.Diags);
      depth = std::max(depth, r.Depth);
      (inElse ? falseExprs : trueExprs).push_back(std::move(r.Expr));
    }
    // An empty branch still has a value, the empty string, and Join needs at least one part. A
    // directive with no else takes this route for its false side too.
    if (trueExprs.empty()) {
      trueExprs.push_back(
          newNode<LiteralValueExpr>(dynval::StringVal(""), EmptyAt(open.SrcRange, true)));
    }
    if (falseExprs.empty()) {
      falseExprs.push_back(
          newNode<LiteralValueExpr>(dynval::StringVal(""), EmptyAt(closeRange, false)));
    }
    auto c = newNode<ConditionalExpr>();
    c->Condition = open.CondExpr;
    c->TrueResult = Join(std::move(trueExprs));
    c->FalseResult = Join(std::move(falseExprs));
    c->SrcRange = RangeBetween(open.SrcRange, closeRange);
    // Two node levels are added above the content: the conditional and the joined template under
    // it. A block holding only literals, each of depth 1, therefore reports 3.
    return {std::move(c), std::move(diags), depth + 2};
  }

  exprResult parseFor() {
    const templateForToken open = std::get<templateForToken>(read());
    std::vector<ExprPtr> content;
    vsk::Diagnostics diags;
    // The collection expression counts towards the depth in the same way as the content.
    int depth = open.Depth;
    nodeRange closeRange;
    for (;;) {
      const templateToken& next = peek();
      if (const auto* end = std::get_if<templateEndToken>(&next)) {
        diags.Append(Err("Unexpected end of template",
                         fmt::format("The for directive at {} is missing its corresponding endfor "
                                     "directive.",
                                     open.SrcRange.String()),
                         end->SrcRange));
        return {errorPlaceholder(end->SrcRange), std::move(diags), 1};
      }
      if (const auto* ctrl = std::get_if<templateEndCtrlToken>(&next)) {
        const templateEndCtrlToken c = *ctrl;
        read();
        // A for block has no second branch, so an else is an error wherever it comes, and the
        // block is replaced by a placeholder.
        if (c.Type == templateElse) {
          diags.Append(Err("Unexpected else directive",
                           "An else clause is not expected for a for directive.", c.SrcRange));
          return {errorPlaceholder(c.SrcRange), std::move(diags), 1};
        }
        if (c.Type == templateEndIf) {
          diags.Append(Err(fmt::format("Unexpected {} directive", c.Name()),
                           fmt::format("Expecting an endfor directive corresponding to the for "
                                       "directive at {}.",
                                       open.SrcRange.String()),
                           c.SrcRange));
          return {errorPlaceholder(c.SrcRange), std::move(diags), 1};
        }
        if (c.Type != templateEndFor) Panic("invalid templateEndCtrlType");
        closeRange = c.SrcRange;
        break;
      }
      exprResult r = parseExpr();
      diags.Extend(r.Diags);
      depth = std::max(depth, r.Depth);
      content.push_back(std::move(r.Expr));
    }
    // A loop with no content still needs a value for each turn, and Join needs a part to take its
    // range from.
    if (content.empty()) {
      content.push_back(
          newNode<LiteralValueExpr>(dynval::StringVal(""), EmptyAt(open.SrcRange, true)));
    }
    auto f = newNode<ForExpr>();
    // KeyVar is the empty string when the directive named just one variable.
    f->KeyVar = open.KeyVar;
    f->ValVar = open.ValVar;
    f->CollExpr = open.CollExpr;
    f->ValExpr = Join(std::move(content));
    f->SrcRange = RangeBetween(open.SrcRange, closeRange);
    f->OpenRange = open.SrcRange;
    f->CloseRange = closeRange;
    // Three node levels are added: the join, the for expression and the joined template that is
    // its value. With only literals inside and a collection of depth 1 the result is 4.
    return {newNode<TemplateJoinExpr>(std::move(f)), std::move(diags), depth + 3};
  }

  parser* p_;
  std::vector<templateToken>& Tokens;
  size_t pos = 0;
};

}  // namespace

// The views point at string literals, so they stay valid without the token. The words match the
// keywords that parseTemplateParts accepts.
std::string_view templateEndCtrlToken::Name() const {
  switch (Type) {
    case templateEndIf:
      return "endif";
    case templateElse:
      return "else";
    case templateEndFor:
      return "endfor";
  }
  Panic("invalid templateEndCtrlType");
}

// --- Literal pieces and decoding ---

std::vector<std::string_view> scanStringLit(std::string_view lit, bool quoted) {
  // The pieces are views into lit, in order and without gaps, so joining them gives lit again.
  // Callers must keep the text alive, and can use the pieces to work out source positions. Quoted
  // text a\n$${ splits into a, \n and $${.
  std::vector<std::string_view> out;
  // Start of the current stretch of plain text, or npos when none is open.
  size_t run = std::string_view::npos;
  auto flush = [&](size_t at) {
    if (run != std::string_view::npos) {
      out.push_back(lit.substr(run, at - run));
      run = std::string_view::npos;
    }
  };
  const size_t n = lit.size();
  size_t i = 0;
  while (i < n) {
    const char c = lit[i];
    size_t len = 0;
    // Outside quoted text a backslash is an ordinary character and stays in the plain run.
    if (quoted && c == '\\') {
      if (i + 1 >= n) {
        // A backslash at the very end becomes a piece of one byte, which ParseStringLiteralToken
        // takes as the sign of a missing selector.
        len = 1;
      } else if (lit[i + 1] == 'u' || lit[i + 1] == 'U') {
        const size_t max = lit[i + 1] == 'u' ? 6 : 10;
        len = 2;
        while (len < max && i + len < n && IsHex(lit[i + len])) ++len;
      } else {
        // The whole code point after the backslash is taken, so a multibyte selector is not cut in
        // half and can be shown in the message. If it can't be decoded, the backslash stands
        // alone.
        const size_t cl = DecodeRune(lit.substr(i + 1)).second;
        len = cl == 0 ? 1 : 1 + cl;
      }
    } else if (c == '$' || c == '%') {
      // The longest form is tried first. Only the form with the brace is an escape; a doubled sign
      // without it is a piece of its own that the decoder copies unchanged.
      if (i + 2 < n && lit[i + 1] == c && lit[i + 2] == '{') {
        len = 3;
      } else if (i + 1 < n && lit[i + 1] == c) {
        len = 2;
      } else {
        len = 1;
      }
    } else if (c == '\r') {
      // A CR LF pair stays in one piece, so it is measured as one line break and not two.
      len = (i + 1 < n && lit[i + 1] == '\n') ? 2 : 1;
    } else if (c == '\n') {
      len = 1;
    }
    // Length 0 marks a plain byte. Going byte by byte is sound in UTF-8 because the special
    // characters are ASCII and can't occur inside a longer sequence.
    if (len == 0) {
      if (run == std::string_view::npos) run = i;
      ++i;
      continue;
    }
    flush(i);
    out.push_back(lit.substr(i, len));
    i += len;
  }
  // Text that runs up to the end has no special piece after it to flush it.
  flush(n);
  return out;
}

std::pair<std::string, vsk::Diagnostics> ParseStringLiteralToken(const Token& tok) {
  // Only quoted tokens have backslash escapes. The $${ and %%{ escapes are decoded for both token
  // types.
  bool quoted = false;
  if (tok.Type == TokenQuotedLit) {
    quoted = true;
  } else if (tok.Type != TokenStringLit) {
    Panic("ParseStringLiteralToken can only be used with TokenStringLit and TokenQuotedLit tokens");
  }
  if (IsVerbatimStringLit(tok.Bytes)) {
    // Both members given as values, so that the pair moves the text in rather than copying it.
    return {std::string(tok.Bytes), vsk::Diagnostics()};
  }
  std::string ret;
  ret.reserve(tok.Bytes.size());
  vsk::Diagnostics diags;
  const std::vector<std::string_view> pieces = scanStringLit(tok.Bytes, quoted);
  // The range of a piece is worked out only for a diagnostic: positions advance cluster by
  // cluster from the token's start over the pieces before it, continuing where the last
  // diagnostic left off.
  vsk::Range rng;
  size_t walked = 0;  // pieces that rng.End lies after
  size_t at = 0;      // the current piece
  // A column is one grapheme cluster, not one byte or code point. A line break moves to column 1
  // of the next line.
  auto step_over = [](std::string_view piece, vsk::Pos& pos) {
    ForEachGrapheme(piece, [&](std::string_view cluster) {
      pos.Byte += static_cast<int64_t>(cluster.size());
      if (cluster[0] == '\r' || cluster[0] == '\n') {
        ++pos.Line;
        pos.Column = 1;
      } else {
        ++pos.Column;
      }
    });
  };
  auto bad = [&](std::string detail) {
    // After any diagnostic walked is at least 1, so 0 means that the range has not been set up
    // yet.
    if (walked == 0) {
      const vsk::Range tok_range = tok.Range();
      rng = vsk::Range{tok_range.Filename, tok_range.Start, tok_range.Start};
    }
    // With the first error in piece 2, pieces 0 and 1 are stepped over, the start is set there,
    // and piece 2 gives the end; walked is then 3. Errors must come in piece order, since the
    // position only moves forward.
    for (; walked < at; ++walked) step_over(pieces[walked], rng.End);
    rng.Start = rng.End;
    step_over(pieces[at], rng.End);
    walked = at + 1;
    diags.Append(Err("Invalid escape sequence", std::move(detail), rng));
  };

  for (; at < pieces.size(); ++at) {
    const std::string_view piece = pieces[at];

    if (quoted && piece[0] == '\\') {
      // The backslash is kept in the result, so the value is still usable after the error.
      if (piece.size() == 1) {
        ret += '\\';
        bad("Backslash must be followed by an escape sequence selector character.");
        continue;
      }
      const char sel = piece[1];
      // Each continue in this switch goes on to the next piece and so skips the plain copy at the
      // bottom of the loop.
      switch (sel) {
        case 'n':
          ret += '\n';
          continue;
        case 'r':
          ret += '\r';
          continue;
        case 't':
          ret += '\t';
          continue;
        case '"':
          ret += '"';
          continue;
        case '\\':
          ret += '\\';
          continue;
        case 'u':
        case 'U': {
          const size_t want = sel == 'u' ? 4 : 8;
          const std::string_view hex = piece.substr(2);
          // The scanner stops at the first character that isn't a hex digit, so a wrong length can
          // only mean too few digits. The sequence is kept as written.
          if (hex.size() != want) {
            ret += piece;
            bad(sel == 'u'
                    ? "The \\u escape sequence must be followed by four hexadecimal digits."
                    : "The \\U escape sequence must be followed by eight hexadecimal digits.");
            continue;
          }
          // Eight hex digits need 32 bits, so this can't overflow.
          uint64_t cp = 0;
          for (char h : hex) {
            // The scanner let only hex digits through, so anything above '9' is a letter, and |
            // 0x20 turns it into lower case. For 1F the value goes 1, then 1 * 16 + 15 = 31.
            cp = cp * 16 + static_cast<uint64_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
          }
          // Each escape is judged alone, so two surrogate escapes in a row are not combined into
          // one character; both are reported.
          if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            ret += piece;
            bad(fmt::format("Cannot encode character U+{:04x} in UTF-8.", cp));
            continue;
          }
          AppendUTF8(ret, static_cast<char32_t>(cp));
          continue;
        }
        default: {
          // An unknown selector loses its backslash and keeps the symbol: \q gives q along with
          // the error.
          const std::string_view ch = piece.substr(1);
          ret += ch;
          bad(fmt::format("The symbol {} is not a valid escape sequence selector.",
                          zvk::Quote(ch)));
          continue;
        }
      }
    }
    // Only the doubled sign is reduced; the brace stays, so the result holds the literal text of a
    // template opener.
    if (piece == "$${") {
      ret += "${";
    } else if (piece == "%%{") {
      ret += "%{";
    } else {
      ret += piece;
    }
  }
  return {std::move(ret), std::move(diags)};
}

// --- Quoted strings without templates ---

std::tuple<std::string, nodeRange, vsk::Diagnostics> parser::parseQuotedStringLiteral() {
  // A string and a range come back even after errors, so the caller has to look at the diagnostics
  // to know whether the text can be relied on.
  vsk::Diagnostics diags;
  const Token open = peeker->Read();
  // The token has already been read at this point, even when it isn't an opening quote.
  if (open.Type != TokenOQuote) {
    diags.Append(Err("Invalid string literal", "A quoted string is required here.", rangeOf(open)));
    return {"", rangeOf(open), std::move(diags)};
  }
  std::string buf;
  nodeRange endRange;
  for (bool done = false; !done;) {
    const Token tok = peeker->Read();
    switch (tok.Type) {
      case TokenCQuote:
        endRange = rangeOf(tok);
        done = true;
        break;
      case TokenQuotedLit: {
        auto [s, d] = ParseStringLiteralToken(tok);
        diags.Extend(d);
        buf += s;
        break;
      }
      case TokenBadUTF8:
        buf += tok.Bytes;  // reported with the other invalid tokens
        break;
      case TokenTemplateInterp:
      case TokenTemplateControl: {
        const char* which = tok.Type == TokenTemplateInterp ? "$" : "%";
        diags.Append(Err("Invalid string literal",
                         fmt::format("Template sequences are not allowed in this string. To "
                                     "include a literal {}, double it (as \"{}{}\") to escape it.",
                                     zvk::Quote(which), which, which),
                         rangeOf(tok), rangeBetween(open, tok)));
        buf += which;
        buf += "{ ... }";
        recover(TokenTemplateSeqEnd);
        break;
      }
      // The end of the file has to end the loop itself, because no closing quote will come.
      case TokenEOF:
        diags.Append(Err("Unterminated string literal",
                         "Unable to find the closing quote mark before the end of the file.",
                         rangeOf(tok), rangeBetween(open, tok)));
        endRange = rangeOf(tok);
        done = true;
        break;
      default:
        diags.Append(Err("Invalid string literal", "This item is not valid in a string literal.",
                         rangeOf(tok), rangeBetween(open, tok)));
        recover(TokenCQuote);
        // The range ends at the token that did not fit, not at the place where recovery stopped.
        endRange = rangeOf(tok);
        done = true;
        break;
    }
  }
  return {std::move(buf), RangeBetween(rangeOf(open), endRange), std::move(diags)};
}

// --- Template parts ---

std::pair<templateParts, vsk::Diagnostics> parser::parseTemplateParts(TokenType end,
                                                                      bool flushHeredoc) {
  vsk::Diagnostics diags;
  templateParts parts(flushHeredoc);
  parts.Tokens.reserve(4);
  // The caller has already read the opening token, so this is the first token of the content, or
  // the end token when the template is empty.
  const nodeRange startRange = nextRange();
  // These two flags tie a strip marker to its neighbour. ltrimNext is set by a closer such as ~}
  // and trims the literal that follows; nextCanTrimPrev says that the token just read was text,
  // which an opener such as ${~ may trim.
  bool ltrimNext = false;
  bool nextCanTrimPrev = false;
  nodeRange endRange;

  auto trimPrev = [&](const Token& opener, bool canTrimPrev) {
    if (opener.Bytes.size() == 3 && opener.Bytes[2] == '~' && canTrimPrev) parts.TrimLastPiece();
  };
  // Reads the closer of a sequence; reports and skips when something else comes first.
  auto readCloser = [&](auto&& report) {
    const Token close = peeker->Peek();
    // The closer is only peeked at until its type is known, so an unexpected token is still there
    // for recover.
    if (close.Type == TokenTemplateSeqEnd) {
      peeker->Skip();
      if (close.Bytes.size() == 2 && close.Bytes[0] == '~') ltrimNext = true;
      return close;
    }
    // While the parser is already recovering, an error has been reported, and another for the same
    // spot is held back. The token is returned either way, so the caller can still end its range
    // there.
    if (!recovery) report(close);
    recover(TokenTemplateSeqEnd);
    return close;
  };

  for (bool done = false; !done;) {
    const Token next = peeker->Read();
    if (next.Type == end) {
      endRange = rangeOf(next);
      break;
    }
    // The flags are copied and cleared for each token, so a marker affects only the token right
    // beside it.
    const bool ltrim = ltrimNext;
    const bool canTrimPrev = nextCanTrimPrev;
    ltrimNext = false;
    nextCanTrimPrev = false;

    switch (next.Type) {
      case TokenBadUTF8:
        // An invalid byte is reported with the other invalid tokens ("Invalid character
        // encoding"); the string goes on after it.
        parts.AddLiteral(std::string(next.Bytes), rangeOf(next));
        nextCanTrimPrev = true;
        break;
      case TokenQuotedLit:
      case TokenStringLit: {
        auto [val, d] = ParseStringLiteralToken(next);
        diags.Extend(d);
        // Escapes are decoded before the trimming, so white space written as \n or \t right after
        // ~} goes too. The view points into val, but a new string is built from it before val is
        // overwritten.
        if (ltrim) val = std::string(TrimLeftSpace(val));
        parts.AddLiteral(std::move(val), rangeOf(next));
        nextCanTrimPrev = true;
        break;
      }
      case TokenTemplateInterp: {
        // This has to happen before the new part is added: TrimLastPiece needs lastPiece_, and
        // beforeOther clears it.
        trimPrev(next, canTrimPrev);
        // The scope object lives to the end of this case, so it covers the closer as well as the
        // expression.
        NewlineScope nl(peeker, false);
        exprResult expr = parseTernaryConditional();
        diags.Extend(expr.Diags);
        const Token close = readCloser([&](const Token& close) {
          if (close.Type == TokenEOF) {
            diags.Append(Err("Unclosed template interpolation sequence",
                             "There is no closing brace for this interpolation sequence before "
                             "the end of the file. This might be caused by incorrect nesting "
                             "inside the given expression.",
                             startRange));
          } else if (close.Type == TokenColon) {
            diags.Append(Err(
                "Extra characters after interpolation expression",
                "Template interpolation doesn't expect a colon at this location. Did you intend "
                "this to be a literal sequence to be processed as part of another language? If "
                "so, you can escape it by starting with \"$${\" instead of just \"${\".",
                rangeOf(close), RangeBetween(startRange, rangeOf(close))));
          } else if ((close.Type == TokenOQuote || close.Type == TokenCQuote) &&
                     end == TokenCQuote) {
            // A quote mark here suggests a missing brace only when the template itself is quoted.
            // In a heredoc it gets the general message below.
            diags.Append(Err("Unclosed template interpolation sequence",
                             "There is no closing brace for this interpolation sequence before "
                             "the end of the quoted template. This might be caused by incorrect "
                             "nesting inside the given expression.",
                             startRange));
          } else {
            diags.Append(
                Err("Extra characters after interpolation expression",
                    "Expected a closing brace to end the interpolation expression, but found extra "
                    "characters.\n\nThis can happen when you include interpolation syntax for "
                    "another language, such as shell scripting, but forget to escape the "
                    "interpolation start token. If this is an embedded sequence for another "
                    "language, escape it by starting with \"$${\" instead of just \"${\".",
                    rangeOf(close), RangeBetween(startRange, rangeOf(close))));
          }
        });
        // The part is added even after an error, so the text on either side stays separate and the
        // expression keeps its place.
        parts.AddOther(
            templateInterpToken{std::move(expr.Expr), expr.Depth, rangeBetween(next, close)});
        break;
      }
      case TokenTemplateControl: {
        trimPrev(next, canTrimPrev);
        NewlineScope nl(peeker, false);
        // The keyword is only peeked at, so recovery starts from it if it isn't an identifier.
        const Token kw = peeker->Peek();
        if (kw.Type != TokenIdent) {
          if (!recovery) {
            diags.Append(Err("Invalid template directive",
                             "A template directive keyword (\"if\", \"for\", etc) is expected at "
                             "the beginning of a %{ sequence.",
                             rangeOf(kw), rangeBetween(next, kw)));
          }
          recover(TokenTemplateSeqEnd);
          break;
        }
        peeker->Skip();
        const std::string_view word = kw.Bytes;
        // Stays empty until a directive has been read in full. Each failing path leaves the switch
        // before the value is used, so a malformed directive adds no token.
        std::optional<templateToken> part;
        if (word == "if") {
          exprResult cond = parseTernaryConditional();
          diags.Extend(cond.Diags);
          // The range runs up to the token after the condition, normally the closer, and so must
          // be taken before readCloser uses that token up.
          part = templateIfToken{cond.Expr, cond.Depth, RangeBetween(rangeOf(next), nextRange())};
        } else if (word == "else" || word == "endif" || word == "endfor") {
          const templateEndCtrlType ty = word == "else"    ? templateElse
                                         : word == "endif" ? templateEndIf
                                                           : templateEndFor;
          part = templateEndCtrlToken{ty, RangeBetween(rangeOf(next), nextRange())};
        } else if (word == "for") {
          // The caller must follow this with break; the lambda reports and recovers but can't
          // leave the switch itself.
          auto fail = [&](const Token& at, const char* detail) {
            if (!recovery) diags.Append(Err("Invalid 'for' directive", detail, rangeOf(at)));
            recover(TokenTemplateSeqEnd);
          };
          const Token first = peeker->Peek();
          if (first.Type != TokenIdent) {
            fail(first, "For directive requires variable name after 'for'.");
            break;
          }
          peeker->Skip();
          std::string keyVar;
          // The first name is taken as the value variable until a comma shows otherwise. In "for
          // k, v in m" k starts as valVar, then moves to keyVar when v is read; in "for v in m"
          // keyVar stays empty.
          std::string valVar(first.Bytes);
          if (peeker->PeekType() == TokenComma) {
            peeker->Skip();
            const Token second = peeker->Peek();
            if (second.Type != TokenIdent) {
              fail(second, "For directive requires value variable name after comma.");
              break;
            }
            peeker->Skip();
            keyVar = std::move(valVar);
            valVar = std::string(second.Bytes);
          }
          const Token in = peeker->Peek();
          if (!inKeyword.TokenMatches(in)) {
            fail(in, "For directive requires 'in' keyword after names.");
            break;
          }
          peeker->Skip();
          exprResult coll = parseTernaryConditional();
          diags.Extend(coll.Diags);
          part = templateForToken{std::move(keyVar), std::move(valVar), coll.Expr, coll.Depth,
                                  RangeBetween(rangeOf(next), nextRange())};
        } else {
          if (!recovery) {
            static const std::vector<std::string> kKeywords{"if", "for", "else", "endif", "endfor"};
            const std::string suggestion = vsk::NameSuggestion(word, kKeywords);
            std::string hint;
            if (!suggestion.empty())
              hint = fmt::format(" Did you mean {}?", zvk::Quote(suggestion));
            diags.Append(Err("Invalid template control keyword",
                             fmt::format("{} is not a valid template control keyword.{}",
                                         zvk::Quote(word), hint),
                             rangeOf(kw), rangeBetween(next, kw)));
          }
          recover(TokenTemplateSeqEnd);
          break;
        }
        // The returned token isn't needed, because the directive already has its range. The call
        // still matters for reading the closer and noting a ~ in it.
        readCloser([&](const Token& close) {
          diags.Append(Err(fmt::format("Extra characters in {} marker", word),
                           "Expected a closing brace to end the sequence, but found extra "
                           "characters.",
                           rangeOf(close), RangeBetween(startRange, rangeOf(close))));
        });
        parts.AddOther(std::move(*part));
        break;
      }
      default: {
        if (!recovery) {
          diags.Append(Err("Unterminated template string",
                           "No closing marker was found for the string.", rangeOf(next),
                           RangeBetween(startRange, rangeOf(next))));
        }
        // Any token that can't be part of a template ends it here, the end of the file included.
        // The range then closes at the token where recovery stopped.
        const Token stop = recover(end);
        endRange = rangeOf(stop);
        done = true;
        break;
      }
    }
  }

  // Gives an empty template one part, so parseRoot returns at least one expression. It must come
  // before Finish, which adds the end token and makes the list non-empty.
  if (parts.Tokens.empty()) parts.AddLiteral("", EmptyAt(startRange, true));
  parts.Finish(endRange);
  parts.SrcRange = RangeBetween(startRange, endRange);
  return {std::move(parts), std::move(diags)};
}

void templateParts::AddLiteral(std::string&& val, const nodeRange& rng) {
  // The previous piece must be settled first, since counting it needs the old lastPiece_.
  settleLastPiece();
  templateLiteralToken* prev = Tokens.empty() ? nullptr : AsLiteral(Tokens.back());
  if (prev != nullptr) {
    // Neighbouring literals are merged into one token, and lastPiece_ remembers where the newest
    // begins. After "ab" and "cd" the value is "abcd" and lastPiece_ is 2, so a strip marker can
    // reach only "cd".
    lastPiece_ = prev->Val.size();
    prev->Val += val;
    prev->SrcRange.ExtendTo(rng);
  } else {
    lastPiece_ = 0;
    Tokens.emplace_back(templateLiteralToken{std::move(val), rng});
  }
  // Counting the indentation waits until the next part arrives, because TrimLastPiece may still
  // shorten this piece.
  unsettled_ = trackIndent_;
}

void templateParts::beforeOther() {
  settleLastPiece();
  // A line that starts with an interpolation or directive has no indentation to remove.
  if (trackIndent_ && atLineStart_) minIndent_ = 0;
  atLineStart_ = false;
  // Here npos means that no literal piece is open for trimming.
  lastPiece_ = std::string::npos;
}

void templateParts::TrimLastPiece() {
  if (lastPiece_ == std::string::npos) return;
  std::string& v = std::get<templateLiteralToken>(Tokens.back()).Val;
  // Only the newest piece is trimmed. With "ab  " and lastPiece_ 1, the piece "b  " shrinks to 1
  // byte and the value to 1 + 1 = 2 bytes, "ab". Blanks at the end of an earlier piece stay even
  // if this one becomes empty.
  v.resize(lastPiece_ + TrimRightSpace(std::string_view(v).substr(lastPiece_)).size());
}

void templateParts::Finish(const nodeRange& end) {
  // Settling comes before the end token is added, because countLastPiece expects the literal to be
  // the last token.
  settleLastPiece();
  lastPiece_ = std::string::npos;
  Tokens.emplace_back(templateEndToken{end});
}

void templateParts::countLastPiece() {
  unsettled_ = false;
  const std::string_view piece =
      std::string_view(std::get<templateLiteralToken>(Tokens.back()).Val).substr(lastPiece_);
  // Only the start of a piece is looked at as a line start, and only its last byte as a line end.
  // A line break in the middle of a piece starts no new line for this count.
  const bool ends_line = !piece.empty() && piece.back() == '\n';
  // A line of white space only keeps its spaces and counts for nothing.
  if (atLineStart_ && !(ends_line && TrimLeftSpace(piece).empty())) {
    // Indentation is counted in grapheme clusters, the unit that flushHeredocTemplateParts
    // removes. A tab counts as one, like a space.
    int count = 0;
    std::string_view rest = piece;
    while (!rest.empty()) {
      auto [cp, len] = DecodeRune(rest);
      if (len == 0 || !IsSpace(cp)) break;
      rest.remove_prefix(GraphemeLen(rest));
      ++count;
    }
    // Pieces are only ever appended, so these entries are in order of token and offset, which the
    // removal loop depends on.
    lineStarts_.push_back({Tokens.size() - 1, lastPiece_});
    // The least indented line decides. Lines indented by 4 and 2 give 2, and the first keeps two
    // spaces.
    minIndent_ = std::min(minIndent_, count);
  }
  // Decides whether the next piece begins a line. A piece that stops without a line break leaves
  // what follows on the same line.
  atLineStart_ = ends_line;
}

void flushHeredocTemplateParts(templateParts& parts) {
  // With no common indentation the literals and their ranges stay exactly as they were.
  const int indent = parts.CommonIndent();
  if (indent == 0) return;
  const std::vector<templateParts::lineStart>& starts = parts.LineStarts();
  // Each literal token is copied once, without the indentation of the lines that start in it.
  for (size_t i = 0; i < starts.size();) {
    // The inner loop moves i on past all lines of this token, which is why the outer loop has no
    // step of its own. It runs at least once, as the first entry matches by definition.
    const size_t tok = starts[i].Token;
    templateLiteralToken& lit = std::get<templateLiteralToken>(parts.Tokens[tok]);
    // This view points into lit.Val, so the literal may be replaced only after the last append
    // from it.
    const std::string_view val = lit.Val;
    std::string out;
    out.reserve(val.size());
    size_t copied = 0;
    for (; i < starts.size() && starts[i].Token == tok; ++i) {
      const size_t off = starts[i].Offset;
      // Copies what lies between the previous cut and this line start, so only the indentation is
      // left out.
      out.append(val.substr(copied, off - copied));
      size_t removed = 0;
      std::string_view rest = val.substr(off);
      for (int k = 0; k < indent && !rest.empty(); ++k) {
        // The unit is a cluster, so the number of bytes can be larger than indent: two U+3000
        // spaces take six bytes.
        const size_t n = GraphemeLen(rest);
        rest.remove_prefix(n);
        removed += n;
      }
      copied = off + removed;
      // Only a line at the very start of the token moves the token's range; cuts further in leave
      // its start where it is.
      if (off != 0) continue;
      // The token's range starts at this line. Spaces and tabs followed by an ASCII byte are one
      // column each in the source too: the range keeps its offsets.
      const std::string_view cut = val.substr(0, removed);
      const bool plain = cut.find_first_not_of(" \t") == std::string_view::npos &&
                         (removed == val.size() || static_cast<unsigned char>(val[removed]) < 0x80);
      if (plain && lit.SrcRange.MoveStart(removed)) continue;
      // The general case sets column and byte apart from each other. For an indent of 2 made of
      // U+3000 spaces the column goes up by 2 and the byte offset by 6.
      vsk::Range r = lit.SrcRange;
      r.Start.Column += indent;
      r.Start.Byte += static_cast<int64_t>(removed);
      lit.SrcRange = r;
    }
    out.append(val.substr(copied));
    lit.Val = std::move(out);
  }
}

parser::templateInnerResult parser::parseTemplateInner(TokenType end, bool flushHeredoc) {
  auto [parts, diags] = parseTemplateParts(end, flushHeredoc);
  // The indentation must go before the tree is built, because the expression nodes take their text
  // from these tokens.
  if (flushHeredoc) flushHeredocTemplateParts(parts);
  templateInnerResult out;
  templateParser tp(this, &parts.Tokens);
  auto [exprs, tdiags] = tp.parseRoot(&out.Depth);
  // Errors from reading the parts come first, then those about unbalanced directives.
  diags.Extend(tdiags);
  // Two tokens with an interpolation in front means that the template is one interpolation and the
  // end token, as in "${a}". Any text beside it, even one space, makes a third token.
  out.Passthru =
      parts.Tokens.size() == 2 && std::holds_alternative<templateInterpToken>(parts.Tokens.front());
  out.Parts = std::move(exprs);
  out.SrcRange = parts.SrcRange;
  out.Diags = std::move(diags);
  return out;
}

exprResult parser::parseTemplate(TokenType end, bool flushHeredoc) {
  templateInnerResult r = parseTemplateInner(end, flushHeredoc);
  if (r.Passthru) {
    // One interpolation token yields one expression, so any other number means that the two passes
    // disagree.
    if (r.Parts.size() != 1) Panic("passthru set with len(exprs) != 1");
    // The wrapping node keeps a lone interpolation apart from an ordinary template. It adds one
    // level to the depth, as the TemplateExpr below does.
    return {newNode<TemplateWrapExpr>(r.Parts[0], r.SrcRange), std::move(r.Diags), r.Depth + 1};
  }
  auto t = newNode<TemplateExpr>();
  t->Parts = std::move(r.Parts);
  t->SrcRange = r.SrcRange;
  return {std::move(t), std::move(r.Diags), r.Depth + 1};
}

// --- Absolute traversals ---

std::pair<vsk::Traversal, vsk::Diagnostics> parser::parseTraversal(bool allowSplats) {
  // On an error the steps read so far are returned with the diagnostics, so a non-empty traversal
  // alone does not mean success.
  vsk::Diagnostics diags;
  vsk::Traversal ret;
  const Token root = peeker->Read();
  if (root.Type != TokenIdent) {
    diags.Append(Err("Variable name required", "Must begin with a variable name.", rangeOf(root)));
    return {std::move(ret), std::move(diags)};
  }
  ret.push_back(vsk::TraverseRoot{std::string(root.Bytes), rangeOf(root)});

  // Each turn adds one step: a.b[0] gives a root, then an attribute, then an index.
  for (;;) {
    const Token next = peeker->Peek();
    switch (next.Type) {
      // The end of the input is the one way out without an error from this loop, so the tokens
      // must hold the traversal and nothing after it.
      case TokenEOF:
        return {std::move(ret), std::move(diags)};
      case TokenDot: {
        const Token dot = peeker->Read();
        const Token name = peeker->Read();
        if (name.Type != TokenIdent) {
          diags.Append(Err("Attribute name required",
                           name.Type == TokenStar ? "Splat expressions (.*) may not be used here."
                                                  : "Dot must be followed by attribute name.",
                           rangeOf(name), rangeBetween(root, name)));
          return {std::move(ret), std::move(diags)};
        }
        ret.push_back(vsk::TraverseAttr{std::string(name.Bytes), rangeBetween(dot, name)});
        continue;
      }
      case TokenOBrack: {
        const Token open = peeker->Read();
        const Token key = peeker->Peek();
        // Only literal keys are taken, because the step stores a finished value and nothing is
        // evaluated here.
        if (key.Type == TokenNumberLit || key.Type == TokenOQuote) {
          dynval::Value keyVal;
          if (key.Type == TokenNumberLit) {
            peeker->Skip();
            auto [v, d] = numberLitValue(key);
            diags.Extend(d);
            keyVal = std::move(v);
          } else {
            auto [s, rng, d] = parseQuotedStringLiteral();
            diags.Extend(d);
            keyVal = dynval::StringVal(s);
          }
          const Token close = peeker->Read();
          if (close.Type != TokenCBrack) {
            diags.Append(Err("Unclosed index brackets",
                             "Index key must be followed by a closing bracket.", rangeOf(close),
                             rangeBetween(open, close)));
          }
          // The step is added even if the bracket is missing or the key was faulty; the check
          // after it then stops the loop.
          ret.push_back(vsk::TraverseIndex{std::move(keyVal), rangeBetween(open, close)});
          if (diags.HasErrors()) return {std::move(ret), std::move(diags)};
          continue;
        }
        if (key.Type == TokenStar) {
          if (allowSplats) {
            peeker->Skip();
            const Token close = peeker->Read();
            if (close.Type != TokenCBrack) {
              diags.Append(Err("Unclosed index brackets",
                               "Index key must be followed by a closing bracket.", rangeOf(close),
                               rangeBetween(open, close)));
            }
            // The splat holds an empty traversal. Steps written after [*] are added to the outer
            // list, not to this one.
            ret.push_back(
                vsk::TraverseSplat{std::make_shared<vsk::Traversal>(), rangeBetween(open, close)});
            if (diags.HasErrors()) return {std::move(ret), std::move(diags)};
            continue;
          }
          diags.Append(Err("Attribute name required",
                           "Splat expressions ([*]) may not be used here.", rangeOf(key),
                           rangeBetween(root, key)));
          return {std::move(ret), std::move(diags)};
        }
        // Any other key, such as a variable name or a closing bracket straight away, ends the
        // traversal here.
        diags.Append(Err("Index value required",
                         "Index brackets must contain either a literal number or a literal "
                         "string.",
                         rangeOf(key), rangeBetween(root, key)));
        return {std::move(ret), std::move(diags)};
      }
      default:
        diags.Append(Err("Invalid character", "Expected an attribute access or an index operator.",
                         rangeOf(next), rangeBetween(root, next)));
        return {std::move(ret), std::move(diags)};
    }
  }
}

}  // namespace zvk::vsk::vsksyntax
