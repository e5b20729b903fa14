#include "lib/vsk/vsksyntax/public.h"

#include <algorithm>

#include "lib/vsk/vsksyntax/parser.h"
#include "lib/vsk/vsksyntax/peeker.h"
#include "lib/vsk/vsksyntax/scan_tokens.h"

namespace zvk::vsk::vsksyntax {
namespace {

// The lexer's diagnostics followed by the parser's. The two bound nesting alike, so that input
// nested too deeply for the lexer is so for the parser too: it is reported once, by the parser
// when it reached it.
vsk::Diagnostics lexThenParse(vsk::Diagnostics lex, vsk::Diagnostics parse) {
  if (lex.empty()) return parse;
  auto tooDeep = [](const DiagnosticPtr& d) { return d->Summary == "Too deeply nested"; };
  const bool parser_deep = std::any_of(parse.begin(), parse.end(), tooDeep);
  vsk::Diagnostics out;
  for (const DiagnosticPtr& d : lex) {
    if (!(parser_deep && tooDeep(d))) out.Append(d);
  }
  out.Extend(parse);
  return out;
}

}  // namespace

std::pair<std::shared_ptr<vsk::File>, vsk::Diagnostics> ParseConfig(std::string_view src,
                                                                    std::string_view filename,
                                                                    vsk::Pos start) {
  // The tree's ranges refer to a copy of the source, which the nodes keep alive.
  return ParseConfig(std::make_shared<const std::string>(src), filename, start);
}

std::pair<std::shared_ptr<vsk::File>, vsk::Diagnostics> ParseConfig(
    std::shared_ptr<const std::string> bytes, std::string_view filename, vsk::Pos start) {
  // The tokens are scanned as the parser reads them, instead of all being held at once. The
  // lexer's diagnostics come first; when there are any (rarely), a second scan finds them, again
  // without holding every token.
  if (bytes == nullptr) bytes = std::make_shared<const std::string>();
  const std::string_view src = *bytes;
  auto stream = std::make_unique<tokenStream>(*bytes, filename, start, scanNormal);
  tokenStream* scan = stream.get();
  peeker streamed(std::move(stream), false);
  parser sp(&streamed, true);
  sp.keepSource(bytes);
  sp.expectSource(src.size());
  auto [lent, diags] = sp.ParseBody(TokenEOF);
  const std::shared_ptr<Body> body = sp.owned(lent);
  streamed.AssertEmptyIncludeNewlinesStack();
  if (!scan->ReportsNothing()) {
    diags = lexThenParse(lexDiagnostics(src, filename, start, scanNormal), std::move(diags));
  }

  auto file = std::make_shared<vsk::File>();
  file->Body = body;
  file->Bytes = vsk::SourceBytes(std::move(bytes));
  file->Nav = std::make_shared<const navigation>(body);
  return {std::move(file), std::move(diags)};
}

std::pair<ExprPtr, vsk::Diagnostics> ParseExpression(std::string_view src,
                                                     std::string_view filename, vsk::Pos start) {
  auto bytes = std::make_shared<const std::string>(src);
  auto [tokens, lex_diags] = LexExpression(*bytes, filename, start);
  peeker pk(std::move(tokens), false);
  parser p(&pk, true);
  p.keepSource(bytes);
  pk.PushIncludeNewlines(false);
  exprResult r = p.ParseExpression();
  r.Expr = p.owned(r.Expr);
  vsk::Diagnostics diags = lexThenParse(std::move(lex_diags), std::move(r.Diags));
  const Token next = pk.Peek();
  if (next.Type != TokenEOF && !p.recovery) {
    diags.Append(MakeDiagnostic(
        DiagError, "Extra characters after expression",
        "An expression was successfully parsed, but extra characters were found after it.",
        next.Range()));
  }
  pk.PopIncludeNewlines();
  pk.AssertEmptyIncludeNewlinesStack();
  return {std::move(r.Expr), std::move(diags)};
}

namespace {

// The template that pk gives, parsed with ranges into bytes.
exprResult parseTemplateFrom(peeker& pk, std::shared_ptr<const std::string> bytes) {
  parser p(&pk, true);
  p.keepSource(std::move(bytes));
  exprResult r = p.parseTemplate(TokenEOF, false);
  r.Expr = p.owned(r.Expr);
  pk.AssertEmptyIncludeNewlinesStack();
  return r;
}

}  // namespace

std::pair<ExprPtr, vsk::Diagnostics> ParseTemplate(std::string_view src, std::string_view filename,
                                                   vsk::Pos start) {
  auto bytes = std::make_shared<const std::string>(src);
  // A short template (as the JSON syntax parses for each of its strings) is scanned at once, which
  // costs less to set up; a long one is scanned as the parser reads, as in ParseConfig, so that
  // one of many small pieces ("$$$...") is not held as tokens all at once.
  constexpr size_t kStreamFrom = 4096;
  if (src.size() < kStreamFrom) {
    auto [tokens, diags] = LexTemplate(*bytes, filename, start);
    peeker pk(std::move(tokens), false);
    exprResult r = parseTemplateFrom(pk, std::move(bytes));
    return {std::move(r.Expr), lexThenParse(std::move(diags), std::move(r.Diags))};
  }
  auto stream = std::make_unique<tokenStream>(*bytes, filename, start, scanTemplate);
  tokenStream* scan = stream.get();
  peeker pk(std::move(stream), false);
  exprResult r = parseTemplateFrom(pk, std::move(bytes));
  if (scan->ReportsNothing()) return {std::move(r.Expr), std::move(r.Diags)};
  return {std::move(r.Expr),
          lexThenParse(lexDiagnostics(src, filename, start, scanTemplate), std::move(r.Diags))};
}

std::pair<vsk::Traversal, vsk::Diagnostics> ParseTraversalAbs(std::string_view src,
                                                              std::string_view filename,
                                                              vsk::Pos start) {
  auto [tokens, diags] = LexExpression(src, filename, start);
  peeker pk(std::move(tokens), false);
  parser p(&pk);
  pk.PushIncludeNewlines(false);
  auto [traversal, parse_diags] = p.parseTraversal(false);
  diags.Extend(parse_diags);
  pk.PopIncludeNewlines();
  pk.AssertEmptyIncludeNewlinesStack();
  return {std::move(traversal), std::move(diags)};
}

}  // namespace zvk::vsk::vsksyntax
