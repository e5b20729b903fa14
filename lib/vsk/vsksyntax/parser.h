// The native-syntax parser: a recursive-descent parser with one token of look-ahead that turns the
// scanner's tokens into bodies (structure.h) and expression trees (expression.h). It never stops at
// the first error: every routine gives a possibly partial result with all diagnostics found, and
// after an error it resynchronises the token stream (recover, recoverAfterBodyItem) so that later
// errors are still found.
//
// The public entry points are in public.h; this header is the package's internal surface, shared
// by the parser's source files and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "lib/vsk/diagnostic.h"
#include "lib/vsk/pos.h"
#include "lib/vsk/traversal.h"
#include "lib/vsk/vsksyntax/expression.h"
#include "lib/vsk/vsksyntax/node_arena.h"
#include "lib/vsk/vsksyntax/node_range.h"
#include "lib/vsk/vsksyntax/parse_util.h"
#include "lib/vsk/vsksyntax/peeker.h"
#include "lib/vsk/vsksyntax/structure.h"
#include "lib/vsk/vsksyntax/token.h"

namespace zvk::vsk::vsksyntax {

// How deeply the parser's recursion may nest, in levels (kMaxNestingLevels). Each construct that
// nests enters one level: a block, each term of an expression (a parenthesis, bracket, brace,
// string or heredoc within it, each unary operator), the branches of a conditional, an index
// key, the steps after a full splat, and a template directive. Deeper input gets a "Too deeply
// nested" diagnostic instead of exhausting the stack: an attribute's expression is a level below
// its block.
inline constexpr int kMaxParseNesting = kMaxNestingLevels;

// The deepest expression tree the parser builds, counted as evaluation recurses. Index steps and
// nested operands make trees deeper without recursing in the parser; beyond this depth the rest of
// the expression is rejected, so that later walks, evaluation and destruction of the tree stay
// bounded. A flat chain of binary operators ("1 + 1 + ...") counts once: evaluation goes down its
// left operands in a loop.
inline constexpr int kMaxExprDepth = 1000;

// One parsed expression, its diagnostics and the depth of its tree (a leaf is 1).
struct exprResult {
  ExprPtr Expr;
  vsk::Diagnostics Diags;
  int Depth = 1;
};

// Template tokens: the flat sequence that the template-part reader makes of a template's tokens
// and that the template parser nests.
struct templateLiteralToken {
  std::string Val;  // escapes resolved, strip markers applied
  nodeRange SrcRange;
};
struct templateInterpToken {
  ExprPtr Expr;
  int Depth = 1;
  nodeRange SrcRange;  // from the introducer to the closing brace
};
struct templateIfToken {
  ExprPtr CondExpr;
  int Depth = 1;
  nodeRange SrcRange;
};
struct templateForToken {
  std::string KeyVar;  // empty when absent
  std::string ValVar;
  ExprPtr CollExpr;
  int Depth = 1;
  nodeRange SrcRange;
};
enum templateEndCtrlType : int { templateEndIf = 0, templateElse = 1, templateEndFor = 2 };
struct templateEndCtrlToken {
  templateEndCtrlType Type = templateEndIf;
  nodeRange SrcRange;
  // "endif", "else" or "endfor".
  std::string_view Name() const;
};
struct templateEndToken {
  nodeRange SrcRange;
};
using templateToken = std::variant<templateLiteralToken, templateInterpToken, templateIfToken,
                                   templateForToken, templateEndCtrlToken, templateEndToken>;

// The template tokens of one template as they are read. Adjacent literal pieces are melded into
// one literal token as they come, so that text cut into many pieces ("$$$...", one piece per "$")
// costs memory by its bytes rather than by its pieces. For a "<<-" heredoc (TrackIndent) the pieces
// that start a line are recorded by their place in the melded text, with the indentation common to
// them, for flushHeredocTemplateParts.
class templateParts {
 public:
  explicit templateParts(bool track_indent = false) : trackIndent_(track_indent) {}

  std::vector<templateToken> Tokens;  // ends with one templateEndToken once Finish is called
  nodeRange SrcRange;

  // Appends a literal piece (escapes resolved, a left strip marker applied).
  void AddLiteral(std::string&& val, const nodeRange& rng);
  // Appends an interpolation or directive token (made in place).
  template <class T>
  void AddOther(T&& t) {
    beforeOther();
    Tokens.emplace_back(std::forward<T>(t));
  }
  // Removes the trailing white space of the last piece when it was a literal piece (a right strip
  // marker); earlier pieces melded into the same token keep theirs.
  void TrimLastPiece();
  // Appends the end token.
  void Finish(const nodeRange& end);

  // A piece that starts a line of a tracked heredoc and counts for the indentation: the literal
  // token it lies in and its byte offset there.
  struct lineStart {
    size_t Token;
    size_t Offset;
  };
  const std::vector<lineStart>& LineStarts() const { return lineStarts_; }
  // The indentation common to the lines, in grapheme clusters (0: nothing to remove).
  int CommonIndent() const { return minIndent_ == kNoIndent ? 0 : minIndent_; }

 private:
  static constexpr int kNoIndent = std::numeric_limits<int>::max();
  // Counts the last piece for the indentation when it starts a line, now that no strip marker can
  // change it any more.
  void settleLastPiece() {
    if (unsettled_) countLastPiece();
  }
  void countLastPiece();
  // What an interpolation or directive token changes before it is appended.
  void beforeOther();

  bool trackIndent_;
  bool atLineStart_ = true;  // the next piece starts a line
  // The byte offset of the last piece in the last token's text when the last token added was a
  // literal piece, else npos.
  size_t lastPiece_ = std::string::npos;
  bool unsettled_ = false;  // the last piece is still to be counted
  int minIndent_ = kNoIndent;
  std::vector<lineStart> lineStarts_;
};

// Removes, in place, the indentation common to the lines of a "<<-" heredoc (parts made with
// track_indent).
void flushHeredocTemplateParts(templateParts& parts);

// Cuts the bytes of a literal token into pieces: escape sequences (quoted only), "$", "$$",
// "$${", "%", "%%", "%%{", line breaks and runs of other bytes. The pieces are views into lit and
// cover it without gaps.
std::vector<std::string_view> scanStringLit(std::string_view lit, bool quoted);

// Decodes a TokenQuotedLit (escapes processed) or TokenStringLit token into its text; bad escape
// sequences are reported and kept as written. Any other kind stops the program.
std::pair<std::string, vsk::Diagnostics> ParseStringLiteralToken(const Token& tok);
// The text of a literal token's bytes is the bytes as they stand: no backslash, "$$" or "%%".
inline bool IsVerbatimStringLit(std::string_view bytes) {
  return bytes.find('\\') == std::string_view::npos && bytes.find("$$") == std::string_view::npos &&
         bytes.find("%%") == std::string_view::npos;
}

// The value of a number literal token; text that is not a number gives an unknown number and an
// error.
std::pair<dynval::Value, vsk::Diagnostics> numberLitValue(const Token& tok);

// The token kind that closes (or opens) the given kind, or TokenNil.
TokenType oppositeBracket(TokenType ty);

// A byte-string keyword matched against identifier tokens.
struct Keyword {
  std::string_view Bytes;
  bool TokenMatches(const Token& tok) const { return tok.Type == TokenIdent && tok.Bytes == Bytes; }
};
inline constexpr Keyword forKeyword{"for"};
inline constexpr Keyword inKeyword{"in"};
inline constexpr Keyword ifKeyword{"if"};

// The precedence level (index into binaryOps()) of a binary operator token, or -1: the parser
// asks once per operand, so this answers without a table search.
constexpr int binaryOpLevel(TokenType type) {
  switch (type) {
    case TokenOr:
      return 0;
    case TokenAnd:
      return 1;
    case TokenEqualOp:
    case TokenNotEqual:
      return 2;
    case TokenGreaterThan:
    case TokenGreaterThanEq:
    case TokenLessThan:
    case TokenLessThanEq:
      return 3;
    case TokenPlus:
    case TokenMinus:
      return 4;
    case TokenStar:
    case TokenSlash:
    case TokenPercent:
      return 5;
    default:
      return -1;
  }
}

struct bodyItem {
  std::shared_ptr<Attribute> Attr;
  std::shared_ptr<Block> Blk;
};

// One parser per parse, on one thread.
class parser {
 public:
  // A lending parser's nodes are handed out as pointers that own nothing (see nodeArenaScope):
  // what it gives is valid while it lives, and a result kept beyond it is taken with owned first.
  // Otherwise every node pointer it gives owns.
  explicit parser(vsksyntax::peeker* p, bool lends = false)
      : peeker(p), arena_(lends), stackReserveStart_(StackReserveStart()) {}
  ~parser() {
    if (origin_ != nullptr) origin_->Unref();
  }
  parser(const parser&) = delete;
  parser& operator=(const parser&) = delete;

  vsksyntax::peeker* peeker;
  bool recovery = false;

  // Bodies, attributes and blocks.
  std::pair<std::shared_ptr<Body>, vsk::Diagnostics> ParseBody(TokenType end);
  std::pair<bodyItem, vsk::Diagnostics> ParseBodyItem();
  std::pair<std::shared_ptr<Attribute>, vsk::Diagnostics> finishParsingBodyAttribute(
      const Token& ident, bool singleLine);
  std::pair<std::shared_ptr<Block>, vsk::Diagnostics> finishParsingBodyBlock(const Token& ident);
  std::pair<std::shared_ptr<Body>, vsk::Diagnostics> parseSingleAttrBody(TokenType end);

  // Expressions.
  exprResult ParseExpression() { return parseTernaryConditional(); }
  exprResult parseTernaryConditional();
  // Parses the branches after cond (start is its first token) and the "?" that comes next, and
  // makes cond the conditional; on an error cond stays as it was, with the diagnostics added.
  void finishParsingConditional(const Token& start, exprResult& cond);
  // Extends lhs, an operand parsed without an error to give up on, with the binary operators of
  // min_level (an index into binaryOps()) or tighter that follow it, and their operands.
  void parseBinaryOpsAfter(int min_level, exprResult& lhs);
  exprResult parseExpressionWithTraversals();
  // Extends from with the traversal steps, splats and index operations that follow it. The steps
  // of from.Expr (a traversal node) waiting in pendingSteps_ start at steps_base; from.Expr is
  // `scope` when that is not null (as the caller knows it).
  void parseExpressionTraversals(exprResult& from, size_t steps_base,
                                 ScopeTraversalExpr* scope = nullptr);
  exprResult parseExpressionTerm();
  exprResult finishParsingFunctionCall(const Token& name);
  exprResult parseTupleCons();
  exprResult parseObjectCons();
  exprResult finishParsingForExpr(const Token& open);

  // Strings and templates.
  std::tuple<std::string, nodeRange, vsk::Diagnostics> parseQuotedStringLiteral();
  struct templateInnerResult {
    std::vector<ExprPtr> Parts;
    bool Passthru = false;
    nodeRange SrcRange;
    vsk::Diagnostics Diags;
    int Depth = 1;  // the deepest part
  };
  templateInnerResult parseTemplateInner(TokenType end, bool flushHeredoc);
  exprResult parseTemplate(TokenType end, bool flushHeredoc);
  std::pair<templateParts, vsk::Diagnostics> parseTemplateParts(TokenType end, bool flushHeredoc);

  // A traversal on its own: a root name, attribute steps and constant index steps.
  std::pair<vsk::Traversal, vsk::Diagnostics> parseTraversal(bool allowSplats);

  // Error recovery.
  Token recover(TokenType end);
  void recoverOver(TokenType start);
  void recoverAfterBodyItem();
  void setRecovery() { recovery = true; }

  // Nesting bookkeeping. enterNesting counts one level; when the bound (or the thread's stack) is
  // exhausted it reports once, sets recovery and gives false, and the caller gives up on its
  // construct. Every enterNesting is paired with leaveNesting, also when it gave false.
  bool enterNesting(const nodeRange& where, vsk::Diagnostics& diags) {
    ++nesting_;
    if (withinNesting()) return true;
    nestedTooDeeply(where, diags);
    return false;
  }
  // The same at the range of a token, worked out only for the report.
  bool enterNesting(const Token& where, vsk::Diagnostics& diags) {
    ++nesting_;
    if (withinNesting()) return true;
    nestedTooDeeply(rangeOf(where), diags);
    return false;
  }
  void leaveNesting() { --nesting_; }
  // The levels counted so far are within the bound and the thread's stack (StackNearlyExhausted,
  // from the frame address worked out when the parser was made).
  bool withinNesting() const {
    return nesting_ <= kMaxParseNesting &&
           reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) >= stackReserveStart_;
  }
  // The report of enterNesting once it gives false.
  void nestedTooDeeply(const nodeRange& where, vsk::Diagnostics& diags);
  // The string value of a literal text; equal short texts of one parse share one value.
  dynval::Value stringValue(std::string_view text);

  // Reports a tree that would grow deeper than kMaxExprDepth (once per parse) and sets recovery.
  void tooDeep(const nodeRange& where, vsk::Diagnostics& diags);

  // Given the bytes the peeker's tokens are views into, the ranges of the nodes made from them
  // are kept as offsets into those bytes (which the nodes then keep alive); without, in full.
  void keepSource(std::shared_ptr<const std::string> bytes) { srcBytes_ = std::move(bytes); }
  // An owning copy of a node this parser gave (see ownedNode), for a result kept beyond it.
  template <class T>
  std::shared_ptr<T> owned(const std::shared_ptr<T>& p) const {
    if (p != nullptr && p.use_count() == 0 && nodeArena::Of(p.get()) == arena_.Arena().get()) {
      return std::shared_ptr<T>(arena_.Arena(), p.get());
    }
    return ownedNode(p);
  }
  // Notes the size of the source about to be parsed, so that the node arena is set up for it
  // (a large source commits its memory in large steps from the start).
  void expectSource(size_t bytes) { arena_.Arena()->expectBytes(bytes * kNodeBytesPerSourceByte); }
  // The range of a token, for a node.
  nodeRange rangeOf(const Token& tok) {
    // Nearly every token is one of the origin's source, whose bytes start at originBytes_.
    if (tok.Src == originSrc_ && tok.Src != nullptr) [[likely]] {
      const size_t to = static_cast<size_t>(tok.Bytes.data() - originBytes_) + tok.Bytes.size();
      return nodeRange(origin_, to - tok.Bytes.size() - tok.Lead, to);
    }
    return rangeOfOther(tok);
  }
  // RangeBetween(rangeOf(first), rangeOf(last)), without the two ranges in between.
  nodeRange rangeBetween(const Token& first, const Token& last);
  // The ranges of peeker->Peek() and of the token before peeker->NextIndex (peeker::NextRange
  // and peeker::PrevRange), for a node.
  nodeRange nextRange() {
    if (peekingOrigin()) [[likely]] {
      const auto [from, to] = peeker->NextOffsets();
      return nodeRange(origin_, from, to);
    }
    return rangeOf(peeker->Peek());
  }
  nodeRange prevRange();
  // The peeker's tokens are of the origin's source, so that their offsets are those of the
  // nodes' ranges.
  bool peekingOrigin() const {
    return originSrc_ != nullptr && peeker->Tokens.Source().get() == originSrc_;
  }

  // The range and steps of the traversal node that takes the steps of parseExpressionTraversals,
  // both null while the expression is no traversal node.
  struct stepTarget {
    placedRange* Range = nullptr;
    nodeTraversal* Steps = nullptr;
  };
  // A traversal step of parseExpressionTraversals, added to *expr (whose range and steps *target
  // holds while it is a traversal node); false when the tree grew too deep.
  bool addTraversalStep(ExprPtr* expr, stepTarget* target, nodeTraversal::Step::Kind kind,
                        std::string_view name, dynval::Value&& key, nodeRange&& rng, int* depth,
                        vsk::Diagnostics& diags);
  // Moves the steps waiting from base on into expr's traversal (drops them when expr is no
  // traversal node).
  void flushSteps(const ExprPtr& expr, size_t base);
  // Moves the steps waiting from base on into steps (drops them when steps is null).
  void flushSteps(nodeTraversal* steps, size_t base);

 private:
  // Bytes of nodes a byte of source takes at the least, about (a realistic configuration takes
  // some 6): only a source that surely fills several chunks has its first one committed whole.
  static constexpr size_t kNodeBytesPerSourceByte = 4;
  // The nodes of this parse are placed in one arena.
  nodeArenaScope arena_;
  int nesting_ = 0;
  // StackNearlyExhausted for the parser's thread, as a frame address.
  uintptr_t stackReserveStart_ = 0;
  bool tooDeepReported_ = false;
  // Values of the number literals read so far, by their text: literals repeat a lot, and each
  // value is large. Texts of at most 8 bytes (nearly all) are found in an open-addressing table by
  // the text packed into a number, without hashing bytes or visiting where the text first stood
  // (for "1" or "2", the long cold start of a large file); longer ones in numbers_.
  // A slot of 12 bytes: the key in two halves, so that no padding follows the index.
  struct numberSlot {
    uint32_t KeyLow = 0;  // both halves 0 for an empty slot
    uint32_t KeyHigh = 0;
    uint32_t Index = 0;  // into shortNumberValues_

    numberSlot() = default;
    numberSlot(uint64_t key, uint32_t index)
        : KeyLow(static_cast<uint32_t>(key)),
          KeyHigh(static_cast<uint32_t>(key >> 32)),
          Index(index) {}
    uint64_t Key() const { return KeyLow | uint64_t{KeyHigh} << 32; }
  };
  std::vector<numberSlot> shortNumbers_;  // a power of two in size, at most half full
  // In blocks: growing it neither copies the values nor leaves half of it unused.
  std::deque<dynval::Value> shortNumberValues_;
  std::unordered_map<std::string_view, dynval::Value> numbers_;
  // The cached value of a number literal's text, or null.
  const dynval::Value* cachedNumber(std::string_view text) const;
  // Caches the value of a text that cachedNumber does not find (up to a bound).
  void cacheNumber(std::string_view text, const dynval::Value& v);
  // Values of short string literals by their text, direct-mapped by a hash of the text: one probe
  // per literal, and a text that collides replaces the one before it. A slot holds a value whose
  // text is the literal's own (NFC left it unchanged), so the value's text is the key. The hashes
  // stand apart from the values, 4 bytes a slot: the probe reads that small table, which stays in
  // the cache while the parse streams through its source and nodes, and a value only on a match.
  std::vector<uint32_t> stringHashes_;  // 0 marks an empty slot
  std::vector<dynval::Value> stringVals_;
  // The text of each slot's value, viewing the value's own: a probe whose hash matches compares
  // it without going through the value's checked accessor.
  std::vector<std::string_view> stringTexts_;
  size_t stringsStored_ = 0;  // values stored in the table, replaced ones included
  std::shared_ptr<const std::string> srcBytes_;
  sourceRangeOrigin* origin_ = nullptr;  // the source origin of srcBytes_, made when first needed
  // The tokenSource of origin_ and the first byte of its source (null while there is no origin).
  const tokenSource* originSrc_ = nullptr;
  const char* originBytes_ = nullptr;
  // Open from when origin_ is made until the parser goes: the parse's references to origin_ are
  // counted without atomic operations.
  std::optional<vsk::localRangeRefs> localRefs_;
  // Their names view the tokens' source, which stays while the parser does.
  std::vector<nodeTraversal::PendingStep> pendingSteps_;
  // Stacks of the scratchLists of tuple items, call arguments and object items.
  std::vector<ExprPtr> scratchExprs_;
  std::vector<ObjectConsItem> scratchItems_;
  // A body's blocks while it is read, and one attribute builder per body nesting depth.
  std::vector<std::shared_ptr<const Block>> scratchBlocks_;
  std::vector<std::unique_ptr<AttributesBuilder>> attrBuilders_;
  size_t bodyDepth_ = 0;
  // A block header's labels and their ranges while they are read.
  std::vector<std::string> scratchLabels_;
  std::vector<nodeRange> scratchLabelRanges_;

  // The byte offsets of tok's range in the source of the nodes' ranges; false when its range is
  // held in full instead.
  bool offsetsOf(const Token& tok, size_t* from, size_t* to) {
    if (origin_ == nullptr || tok.Src == nullptr || origin_->Source() != tok.Src) {
      if (!makeOrigin(tok)) return false;
    }
    *to = static_cast<size_t>(tok.Bytes.data() - tok.Src->Src().data()) + tok.Bytes.size();
    *from = *to - tok.Bytes.size() - tok.Lead;
    return true;
  }
  // Makes the origin of the nodes' ranges for tok's source, when there is none yet and the
  // parser keeps that source's bytes.
  bool makeOrigin(const Token& tok);
  // rangeOf for a token of no source or of a source other than originSrc_.
  nodeRange rangeOfOther(const Token& tok);
  // The range of a token whose range is held in full.
  nodeRange fullRangeOf(const Token& tok);
};

// The unknown value of the dynamic type, standing where an expression could not be parsed.
ExprPtr errorPlaceholder(const nodeRange& rng);

}  // namespace zvk::vsk::vsksyntax
