// The native-syntax scanner: cuts source bytes into the flat token list the parser reads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lib/vsk/pos.h"
#include "lib/vsk/vsksyntax/token.h"

namespace zvk::vsk::vsksyntax {

enum scanMode : int {
  scanNormal = 0,     // expressions and bodies
  scanTemplate = 1,   // a bare template
  scanIdentOnly = 2,  // a single identifier
};

// How many levels deep blocks, expressions and templates may nest. A level is a block; a
// parenthesis, bracket (tuple, index or full splat) or brace; a quoted string, heredoc or other
// term of an expression, a unary operator among them; the branches of a conditional; a template
// directive. The parser refuses input nested deeper with a "Too deeply nested" error, which keeps
// its recursion within the stack; the scanner gives the same error for the same levels of quoted
// strings and heredocs.
inline constexpr int kMaxNestingLevels = 128;

// The detail of the "Too deeply nested" error, which states kMaxNestingLevels.
std::string tooDeeplyNestedDetail();

// The deepest nesting of quoted strings and heredocs the scanner follows (with the template
// sequences between them): each is a level to the parser too. Input nested deeper ends the scan:
// the rest of it, from the opener that goes too deep, becomes one TokenInvalid (reported by the
// Lex functions as "Too deeply nested").
inline constexpr size_t kMaxNestingDepth = kMaxNestingLevels;

// Scans src (a leading UTF-8 byte-order mark is skipped but counted in byte offsets) whose first
// byte lies at `start`. Never fails: text the language does not allow becomes TokenInvalid,
// TokenBadUTF8 or TokenQuotedNewline tokens, and the list always ends with one empty TokenEOF.
// Tokens are views into src. Sets *too_deep (when given) when the nesting limit ended the scan;
// the token before TokenEOF is then the rest of the input. Any other mode value stops the program.
Tokens scanTokens(std::string_view src, std::string_view filename, vsk::Pos start, scanMode mode,
                  bool* too_deep = nullptr);

// A whole scan as scanTokens gives it, with what the scan saw on the way.
struct scanResult {
  vsksyntax::Tokens Tokens;
  bool TooDeep = false;   // the nesting limit ended the scan
  bool Rejected = false;  // some token is one that checkInvalidTokens reports
};
scanResult scanAll(std::string_view src, std::string_view filename, vsk::Pos start, scanMode mode);

// The same scan, delivered a batch at a time so that a large input's tokens need not all be held
// at once. The tokens are identical to those of scanTokens with the same arguments.
class tokenStream {
 public:
  tokenStream(std::string_view src, std::string_view filename, vsk::Pos start, scanMode mode);
  ~tokenStream();
  tokenStream(const tokenStream&) = delete;
  tokenStream& operator=(const tokenStream&) = delete;

  // Appends the next tokens to *out (empty, or holding tokens of this stream only), at least n of
  // them unless the input ends first; the last batch ends with TokenEOF. False, appending
  // nothing, after that.
  bool Fill(Tokens* out, size_t n);

  // Scans what is left of the input without keeping it (Fill appends nothing after this). True
  // when no token of the whole input is one that checkInvalidTokens reports; as these include the
  // token that too deep a nesting ends with, the Lex functions would then report nothing.
  bool ReportsNothing();

  // Whether the nesting limit ended the scan (known once the last batch was given).
  bool TooDeep() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The diagnostics that the Lex function of the mode gives for src, found by scanning it batch by
// batch instead of holding every token.
vsk::Diagnostics lexDiagnostics(std::string_view src, std::string_view filename, vsk::Pos start,
                                scanMode mode);

}  // namespace zvk::vsk::vsksyntax
