/*
 * Cuts JSON text into tokens, one per call to Scan: blanks are skipped, the first character picks
 * the kind, and the text from the marked start up to the reading position becomes the token's
 * text. Errors go out through err without stopping the scan, so a token comes back after a failure
 * too, and a caller has to watch the error callback as well as the token types.
 */
#include "lib/vsklegacy/json/scanner/scanner.h"

#include "lib/vsklegacy/strconv/strconv.h"

namespace zvk::vsklegacy::json::scanner {

using vsklegacy::scanner::isDecimal;
using vsklegacy::scanner::isDigit;
using vsklegacy::scanner::isLetter;
using vsklegacy::scanner::isWhitespace;
using vsklegacy::scanner::kEOF;

token::Token Scanner::Scan() {
  char32_t ch = next();
  while (isWhitespace(ch)) ch = next();
  startToken();
  token::Type tok = token::ILLEGAL;
  if (isLetter(ch)) {
    std::int64_t start = tok_start_;
    ch = next();
    while (isLetter(ch) || isDigit(ch) || ch == '-') ch = next();
    // The loop stops one character past the word, so that character goes back before the offset is
    // taken as the word's end.
    if (ch != kEOF) unread();
    std::string_view lit = src_.substr(static_cast<std::size_t>(start),
                                       static_cast<std::size_t>(src_pos_.Offset - start));
    if (lit == "true" || lit == "false") {
      tok = token::BOOL;
    } else if (lit == "null") {
      tok = token::NULL_;
    } else {
      err("illegal char");
    }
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
      case '-':
        if (isDecimal(peek())) {
          // Passing on the first digit instead of the sign keeps the leading-zero check working:
          // -01 fails just as 01 does.
          tok = scanNumber(next());
        } else {
          err("illegal char");
        }
        break;
      case '.':
        tok = token::PERIOD;
        if (isDecimal(peek())) {
          tok = token::FLOAT;
          scanFraction();
        }
        break;
      case ':':
        tok = token::COLON;
        break;
      case ',':
        tok = token::COMMA;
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
      default: {
        std::string msg = "illegal char: ";
        strconv::AppendRune(msg, ch);
        err(msg);
      }
    }
  }
  token::Token t;
  t.Type = tok;
  t.Pos = tok_pos_;
  t.Text = endToken();
  return t;
}

token::Type Scanner::scanNumber(char32_t ch) {
  bool zero = ch == '0';
  int digits = 1;
  ch = next();
  while (isDecimal(ch)) {
    ++digits;
    ch = next();
  }
  // Tried before the zero check, which therefore covers whole numbers: 0 and 0.5 pass, while 01
  // counts two digits and fails.
  if (scanFloatTail(ch)) return token::FLOAT;
  if (ch != kEOF) unread();
  if (zero && digits > 1) err("numbers cannot start with 0");
  return token::NUMBER;
}

void Scanner::scanString() {
  for (;;) {
    char32_t ch = next();
    // A raw line break ends the literal with an error, yet Scan still returns it as a STRING.
    if (ch == '\n' || ch == kEOF) {
      err("literal not terminated");
      return;
    }
    if (ch == '"') return;
    if (ch == '\\') scanEscape();
  }
}

}  // namespace zvk::vsklegacy::json::scanner
