#include "lib/vsk/vsksyntax/lex.h"

#include <fmt/format.h>

#include "lib/vsk/vsksyntax/scan_tokens.h"

namespace zvk::vsk::vsksyntax {
namespace {

// The diagnostic for input nested too deeply, at the start of the token that holds its rest.
vsk::Diagnostic tooDeepDiag(const Token& rest) {
  vsk::Range subject = rest.Range();
  subject.End = subject.Start;
  return MakeDiagnostic(DiagError, "Too deeply nested", tooDeeplyNestedDetail(), subject);
}

std::pair<Tokens, vsk::Diagnostics> Lex(std::string_view src, std::string_view filename,
                                        vsk::Pos start, scanMode mode) {
  scanResult scan = scanAll(src, filename, start, mode);
  Tokens& tokens = scan.Tokens;
  if (!scan.Rejected) return {std::move(tokens), vsk::Diagnostics{}};
  // When the scan ended too deep, the token before TokenEOF holds the rest of the input; it gets
  // its own diagnostic instead of "Invalid character".
  const size_t checked = scan.TooDeep ? tokens.size() - 2 : tokens.size();
  invalidTokenChecker check;
  for (size_t i = 0; i < checked; ++i) check.Check(tokens[i]);
  vsk::Diagnostics diags = check.Finish();
  if (scan.TooDeep) diags.Append(tooDeepDiag(tokens[tokens.size() - 2]));
  return {std::move(tokens), std::move(diags)};
}

}  // namespace

std::string tooDeeplyNestedDetail() {
  return fmt::format("Blocks, expressions and templates may be nested at most {} levels deep.",
                     kMaxNestingLevels);
}

std::pair<Tokens, vsk::Diagnostics> LexConfig(std::string_view src, std::string_view filename,
                                              vsk::Pos start) {
  return Lex(src, filename, start, scanNormal);
}

std::pair<Tokens, vsk::Diagnostics> LexExpression(std::string_view src, std::string_view filename,
                                                  vsk::Pos start) {
  return Lex(src, filename, start, scanNormal);
}

std::pair<Tokens, vsk::Diagnostics> LexTemplate(std::string_view src, std::string_view filename,
                                                vsk::Pos start) {
  return Lex(src, filename, start, scanTemplate);
}

vsk::Diagnostics lexDiagnostics(std::string_view src, std::string_view filename, vsk::Pos start,
                                scanMode mode) {
  tokenStream stream(src, filename, start, mode);
  invalidTokenChecker check;
  // The last two tokens are held back: when the scan ends too deep, the one before TokenEOF is the
  // rest of the input.
  Tokens batch;
  std::vector<Token> held;
  while (stream.Fill(&batch, 4096)) {
    for (const Token& tok : batch) {
      held.push_back(tok);
      if (held.size() > 2) {
        check.Check(held.front());
        held.erase(held.begin());
      }
    }
    batch.clear();
  }
  if (stream.TooDeep() && held.size() == 2) {
    vsk::Diagnostics diags = check.Finish();
    diags.Append(tooDeepDiag(held.front()));
    return diags;
  }
  for (const Token& tok : held) check.Check(tok);
  return check.Finish();
}

bool ValidIdentifier(std::string_view s) {
  // The scanner drops a leading byte-order mark, which no identifier may start with.
  if (s.starts_with("\xEF\xBB\xBF")) return false;
  const Tokens tokens = scanTokens(s, "", vsk::Pos{0, 0, 0}, scanIdentOnly);
  return tokens.size() == 2 && tokens[0].Type == TokenIdent && tokens[1].Type == TokenEOF;
}

}  // namespace zvk::vsk::vsksyntax
