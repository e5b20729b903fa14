/*
 * Cuts source bytes into tokens: Scan skips white space, marks the start on the next character,
 * then picks a branch or helper by that character. Identifiers, numbers and line comments end by
 * reading one character too far and putting it back, so the token text can be sliced between the
 * mark and the current offset. Positions and the size of the last read are shared state and allow
 * a single step of put-back. Errors are reported while scanning goes on.
 */
#include "lib/vsklegacy/scanner/scanner.h"

#include <cstdio>

#include "lib/vsklegacy/strconv/strconv.h"

namespace zvk::vsklegacy::scanner {

bool isLetter(char32_t ch) { return ch == '_' || strconv::IsLetter(ch); }
bool isDigit(char32_t ch) { return isDecimal(ch) || (ch >= 0x100 && strconv::IsDigit(ch)); }

// Gives 16 for a non-digit, so the one test digitVal(ch) < base ends a digit run in base 8 and in
// base 16.
int digitVal(char32_t ch) {
  int v = strconv::HexVal(ch);
  return v < 0 ? 16 : v;
}

// Moves rd_ past the decoded bytes and saves in prev_pos_ what unread restores. Callers must not
// put back kEOF: at the end of input prev_pos_ still belongs to an earlier character, and after a
// NUL rd_ has jumped to the end.
char32_t Reader::next() {
  if (rd_ >= src_.size()) {
    // Every read at the end still advances the column, for error positions.
    ++src_pos_.Column;
    last_char_len_ = 0;
    last_read_ = 0;
    return kEOF;
  }
  strconv::Rune r = strconv::DecodeRune(src_.substr(rd_));
  auto size = static_cast<std::size_t>(r.size);
  rd_ += size;
  last_read_ = size;
  // Size 1 tells a failed decode from a real U+FFFD in the source, which takes three bytes and
  // passes as an ordinary character.
  bool invalid = r.r == strconv::kRuneError && r.size == 1;
  if (!(json_ && invalid)) prev_pos_ = src_pos_;
  ++src_pos_.Column;
  last_char_len_ = r.size;
  src_pos_.Offset += r.size;
  if (invalid) {
    err("illegal UTF-8 encoding");
    return r.r;
  }
  if (r.r == '\n') {
    ++src_pos_.Line;
    // Keeps the column of the line feed itself before Column drops to 0: for "ab\n" it is 3, which
    // recentPosition needs to name a place on the line just left.
    last_line_len_ = src_pos_.Column;
    src_pos_.Column = 0;
  }
  if (r.r == 0) {
    // A NUL ends the input for good.
    rd_ = src_.size();
    if (!json_) err("unexpected null character (0x00)");
    return kEOF;
  }
  if (json_) return r.r;
  if (r.r == 0xE123) {
    err("unicode code point U+E123 reserved for internal use");
    return strconv::kRuneError;
  }
  return r.r;
}

char32_t Reader::peek() const {
  if (rd_ >= src_.size()) return kEOF;
  return strconv::DecodeRune(src_.substr(rd_)).r;
}

// last_char_len_ is not restored, so code that reports the character it has just read must call
// err before unread, or the position comes out wrong.
void Reader::unread() {
  rd_ -= last_read_;
  last_read_ = 0;
  src_pos_ = prev_pos_;
}

// Points at the character read last, not behind it. Column 0 after a finished line means that
// character was the line feed, so the position goes back to the end of that line.
token::Pos Reader::recentPosition() const {
  token::Pos pos;
  pos.Offset = src_pos_.Offset - last_char_len_;
  if (src_pos_.Column > 0) {
    pos.Line = src_pos_.Line;
    pos.Column = src_pos_.Column;
  } else if (last_line_len_ > 0) {
    pos.Line = src_pos_.Line - 1;
    pos.Column = last_line_len_;
  } else {
    pos.Line = 1;
    pos.Column = 1;
  }
  return pos;
}

void Reader::err(const std::string& msg) {
  ++ErrorCount;
  token::Pos pos = recentPosition();
  if (Error) {
    Error(pos, msg);
  } else {
    std::fprintf(stderr, "%s: %s\n", pos.String().c_str(), msg.c_str());
  }
}

void Reader::startToken() {
  tok_start_ = src_pos_.Offset - last_char_len_;
  tok_pos_ = token::Pos{};
  tok_pos_.Offset = tok_start_;
  if (src_pos_.Column > 0) {
    tok_pos_.Line = src_pos_.Line;
    tok_pos_.Column = src_pos_.Column;
  } else {
    tok_pos_.Line = src_pos_.Line - 1;
    tok_pos_.Column = last_line_len_;
  }
}

std::string Reader::endToken() {
  std::int64_t end = src_pos_.Offset;
  std::string text;
  if (tok_start_ >= 0 && end >= tok_start_) {
    text = std::string(src_.substr(static_cast<std::size_t>(tok_start_),
                                   static_cast<std::size_t>(end - tok_start_)));
  }
  tok_start_ = end;
  return text;
}

// Checks the form of an escape without building its value. In the numeric cases ch is the first
// digit when the loop starts: \101 takes three octal digits and puts back the character after
// them. A short \x4" stops at the quote with n at 1, reports the error there, and the quote can
// still close the literal.
void Reader::scanEscape() {
  char32_t ch = next();
  int base = 16, n = 0;
  switch (ch) {
    case 'a':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
    case 'v':
    case '\\':
    case '"':
      return;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
      base = 8;
      n = 3;
      break;
    case 'x':
      n = 2;
      ch = next();
      break;
    case 'u':
      n = 4;
      ch = next();
      break;
    case 'U':
      n = 8;
      ch = next();
      break;
    default:
      err("illegal char escape");
      return;
  }
  while (n > 0 && digitVal(ch) < base) {
    ch = next();
    --n;
  }
  if (n > 0) err("illegal char escape");
  // The character that ended the digits is not part of the escape.
  if (ch != kEOF) unread();
}

char32_t Reader::skipDecimals(char32_t ch) {
  while (isDecimal(ch)) ch = next();
  return ch;
}

void Reader::scanExponent() {
  char32_t ch = next();
  if (ch == '+' || ch == '-') ch = next();
  ch = skipDecimals(ch);
  if (ch != kEOF) unread();
}

void Reader::scanFraction() {
  char32_t ch = skipDecimals(next());
  if (ch == 'e' || ch == 'E') {
    scanExponent();
  } else if (ch != kEOF) {
    unread();
  }
}

bool Reader::scanFloatTail(char32_t ch) {
  if (ch == 'e' || ch == 'E') {
    scanExponent();
    return true;
  }
  if (ch == '.') {
    scanFraction();
    return true;
  }
  return false;
}

token::Token Scanner::Scan() {
  char32_t ch = next();
  while (isWhitespace(ch)) ch = next();
  startToken();
  token::Type tok = token::ILLEGAL;
  if (isLetter(ch)) {
    std::int64_t start = tok_start_;
    scanIdentifier();
    std::string_view lit = src_.substr(static_cast<std::size_t>(start),
                                       static_cast<std::size_t>(src_pos_.Offset - start));
    tok = lit == "true" || lit == "false" ? token::BOOL : token::IDENT;
  } else if (isDecimal(ch)) {
    tok = scanNumber(ch);
  } else {
    switch (ch) {
      case kEOF:
        tok = token::EOF_;
        break;
      case '"':
        tok = token::STRING;
        scanString();
        break;
      case '#':
      case '/':
        tok = token::COMMENT;
        scanComment(ch);
        break;
      case '.':
        tok = token::PERIOD;
        if (isDecimal(peek())) {
          tok = token::FLOAT;
          scanFraction();
        }
        break;
      case '<':
        tok = token::HEREDOC;
        scanHeredoc();
        break;
      case '[':
        tok = token::LBRACK;
        break;
      case ']':
        tok = token::RBRACK;
        break;
      case '{':
        tok = token::LBRACE;
        break;
      case '}':
        tok = token::RBRACE;
        break;
      case ',':
        tok = token::COMMA;
        break;
      case '=':
        tok = token::ASSIGN;
        break;
      case '+':
        tok = token::ADD;
        break;
      case '-':
        // A minus directly before a digit joins the number: -12 is one NUMBER whose start was
        // already marked on the sign, while "- 12" gives SUB and NUMBER. A plus is not joined.
        if (isDecimal(peek())) {
          tok = scanNumber(next());
        } else {
          tok = token::SUB;
        }
        break;
      default:
        // The character is already consumed, so the next Scan goes on behind it.
        err("illegal char");
    }
  }
  token::Token t;
  t.Type = tok;
  t.Pos = tok_pos_;
  t.Text = endToken();
  return t;
}

void Scanner::scanIdentifier() {
  char32_t ch = next();
  while (isLetter(ch) || isDigit(ch) || ch == '-' || ch == '.') ch = next();
  if (ch != kEOF) unread();
}

// ch is the first digit, already read. An 8 or 9 after a leading 0 is merely noted, because a
// fraction or exponent may follow: 08.5 is a valid float, 08 an illegal octal number. So
// scanFloatTail has to run before the flag is looked at.
token::Type Scanner::scanNumber(char32_t ch) {
  bool illegal_octal = false;
  if (ch == '0') {
    ch = next();
    if (ch == 'x' || ch == 'X') {
      ch = next();
      bool found = false;
      while (isHexadecimal(ch)) {
        ch = next();
        found = true;
      }
      if (!found) err("illegal hexadecimal number");
      if (ch != kEOF) unread();
      return token::NUMBER;
    }
    while (isDecimal(ch)) {
      if (ch == '8' || ch == '9') illegal_octal = true;
      ch = next();
    }
  } else {
    ch = skipDecimals(next());
  }
  if (scanFloatTail(ch)) return token::FLOAT;
  if (illegal_octal) err("illegal octal number");
  if (ch != kEOF) unread();
  return token::NUMBER;
}

// A line comment leaves its line feed unread and outside the text. For "/x" the error is raised
// before another read, so x is scanned afterwards as a token of its own.
void Scanner::scanComment(char32_t ch) {
  if (ch == '#' || (ch == '/' && peek() != '*')) {
    if (ch == '/' && peek() != '/') {
      err("expected '/' for comment");
      return;
    }
    ch = next();
    while (ch != '\n' && ch != kEOF) ch = next();
    if (ch != kEOF) unread();
    return;
  }
  next();       // the "*" of "/*"
  ch = next();  // the character after "/*"
  for (;;) {
    if (ch == kEOF) {
      err("comment not terminated");
      return;
    }
    char32_t ch0 = ch;
    ch = next();
    if (ch0 == '*' && ch == '/') return;
  }
}

namespace {

// A heredoc's closing line: optional ASCII white space, the anchor, carriage returns, nothing else.
bool IsClosingLine(std::string_view line, std::string_view anchor) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || (line[i] >= '\t' && line[i] <= '\r'))) ++i;
  line.remove_prefix(i);
  if (!line.starts_with(anchor)) return false;
  line.remove_prefix(anchor.size());
  return line.find_first_not_of('\r') == std::string_view::npos;
}

}  // namespace

// Reads the anchor line, then tests whole lines until one closes the heredoc. The token text
// includes the closing line and its line feed; an anchor cut off by the end of input does not
// close it.
void Scanner::scanHeredoc() {
  if (next() != '<') {
    err("heredoc expected second '<', didn't see it");
    return;
  }
  std::int64_t offs = src_pos_.Offset;
  char32_t ch = next();
  if (ch == '-') ch = next();
  while (isLetter(ch) || isDigit(ch)) ch = next();
  if (ch == kEOF) {
    err("heredoc not terminated");
    return;
  }
  if (ch == '\r' && peek() == '\n') ch = next();
  if (ch != '\n') {
    err("invalid characters in heredoc anchor");
    return;
  }
  // The line feed was read last, so taking off its length gives the end of the anchor: in
  // "<<EOF\n" offs is 2, the offset is 6, and 6 - 1 - 2 leaves the three bytes EOF.
  std::string_view ident =
      src_.substr(static_cast<std::size_t>(offs),
                  static_cast<std::size_t>(src_pos_.Offset - last_char_len_ - offs));
  if (ident.empty() || ident == "-") {
    err("zero-length heredoc anchor");
    return;
  }
  // A carriage return before the anchor's line feed belongs to the line end, not the anchor.
  if (ident.ends_with('\r')) ident.remove_suffix(1);
  std::string_view anchor = ident.starts_with('-') ? ident.substr(1) : ident;
  std::int64_t line_start = src_pos_.Offset;
  for (;;) {
    ch = next();
    if (ch == '\n') {
      std::int64_t line_end = src_pos_.Offset - last_char_len_;
      std::string_view line = src_.substr(static_cast<std::size_t>(line_start),
                                          static_cast<std::size_t>(line_end - line_start));
      if (line.size() >= anchor.size() && IsClosingLine(line, anchor)) return;
      line_start = src_pos_.Offset;
    }
    if (ch == kEOF) {
      err("heredoc not terminated");
      return;
    }
  }
}

// braces is the nesting depth inside ${...}; above 0, quotes and line feeds are content. In
// "a${b("c")}" the inner quotes pass at depth 1 and the last quote ends the literal at depth 0.
void Scanner::scanString() {
  int braces = 0;
  for (;;) {
    char32_t ch = next();
    if ((ch == '\n' && braces == 0) || ch == kEOF) {
      err("literal not terminated");
      return;
    }
    if (ch == '"' && braces == 0) return;
    if (braces == 0 && ch == '$' && peek() == '{') {
      braces = 1;
      // Consumes the opening brace already counted above; left unread, it would raise the depth to
      // 2 in the next round and one closing brace would not be enough.
      next();
    } else if (braces > 0 && ch == '{') {
      ++braces;
    } else if (braces > 0 && ch == '}') {
      --braces;
    }
    if (ch == '\\') scanEscape();
  }
}

}  // namespace zvk::vsklegacy::scanner
