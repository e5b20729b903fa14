// The parser's record, error recovery, bodies, and the expression grammar (conditionals, binary
// operators, traversals, terms, constructors and for expressions).
#include "lib/vsk/vsksyntax/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>
#include <typeinfo>

#include "lib/base/gofmt.h"
#include "lib/dynval/number.h"
#include "lib/vsk/vsksyntax/parse_util.h"

namespace zvk::vsk::vsksyntax {
namespace {

using vsk::RangeBetween;

// One level of parser nesting, left again on every way out.
class Nest {
 public:
  Nest(parser* p, const Token& where, vsk::Diagnostics& diags)
      : p_(p), ok_(p->enterNesting(where, diags)) {}
  ~Nest() { p_->leaveNesting(); }
  Nest(const Nest&) = delete;
  Nest& operator=(const Nest&) = delete;
  bool ok() const { return ok_; }

 private:
  parser* p_;
  bool ok_;
};

// How many distinct number literals, and string literals of at most kCachedStringLen bytes, one
// parse keeps the values of.
constexpr size_t kCachedNumbers = size_t{1} << 20;
constexpr size_t kCachedStrings = 4096;  // powers of two
constexpr size_t kFirstCachedStrings = 16;
static_assert((kCachedStrings & (kCachedStrings - 1)) == 0 &&
              (kFirstCachedStrings & (kFirstCachedStrings - 1)) == 0);
constexpr size_t kCachedStringLen = 128;

// The node e points to as a T the parser may still change, or null; no reference is taken. T is
// a final class, so comparing the exact type answers what a dynamic_cast would, for less.
template <class T>
T* Mutable(const ExprPtr& e) {
  static_assert(std::is_final_v<T>);
  const Expression* p = e.get();
  if (p == nullptr || typeid(*p) != typeid(T)) return nullptr;
  return const_cast<T*>(static_cast<const T*>(p));
}

// A number literal's text of 1 to 8 bytes packed into a number, or 0 for any other length. Number
// tokens hold no zero byte, so distinct texts give distinct keys.
uint64_t shortNumberKey(std::string_view text) {
  if (text.empty() || text.size() > 8) return 0;
  // Byte by byte: a copy into a number in memory would make the read of it wait for the stores.
  uint64_t key = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    key |= uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
  }
  return key;
}

// The identifiers that stand for literal values in an expression.
enum class literalKeyword { None, True, False, Null };

// Which of them an identifier's bytes are: by length first, then compared in one or two loads
// instead of a call per keyword (nearly every identifier term is a variable name).
literalKeyword literalKeywordOf(std::string_view name) {
  if (name.size() == 4) {
    if (std::memcmp(name.data(), "true", 4) == 0) return literalKeyword::True;
    if (std::memcmp(name.data(), "null", 4) == 0) return literalKeyword::Null;
  } else if (name.size() == 5 && std::memcmp(name.data(), "false", 5) == 0) {
    return literalKeyword::False;
  }
  return literalKeyword::None;
}

// A hash of a short text for the table of string literal values, from whole 8-byte (or 4-byte)
// loads rather than byte by byte: the first and last loads overlap for a length that is no
// multiple of their size. The table keeps the values whatever the hash, which decides only
// which texts share a slot.
uint64_t shortTextHash(std::string_view text) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  const char* p = text.data();
  const size_t n = text.size();
  auto load8 = [](const char* at) {
    uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
  };
  auto load4 = [](const char* at) {
    uint32_t w;
    std::memcpy(&w, at, 4);
    return uint64_t{w};
  };
  auto mix = [](uint64_t h, uint64_t w) {
    h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
    return h ^ (h >> 31);
  };
  uint64_t h = (n + 1) * kMul;
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 < n; i += 8) h = mix(h, load8(p + i));
    h = mix(h, load8(p + n - 8));
  } else if (n >= 4) {
    h = mix(h, load4(p) | load4(p + n - 4) << 32);
  } else if (n > 0) {
    const auto byte = [p](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
    h = mix(h, byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16);
  }
  return h * kMul;
}

// The first slot to probe for key in a table of mask + 1 slots.
size_t numberSlotOf(uint64_t key, size_t mask) {
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
}

}  // namespace

const dynval::Value* parser::cachedNumber(std::string_view text) const {
  const uint64_t key = shortNumberKey(text);
  if (key == 0) {
    auto it = numbers_.find(text);
    return it == numbers_.end() ? nullptr : &it->second;
  }
  if (shortNumbers_.empty()) return nullptr;
  const size_t mask = shortNumbers_.size() - 1;
  for (size_t i = numberSlotOf(key, mask);; i = (i + 1) & mask) {
    const numberSlot& slot = shortNumbers_[i];
    const uint64_t k = slot.Key();
    if (k == key) return &shortNumberValues_[slot.Index];
    if (k == 0) return nullptr;
  }
}

void parser::cacheNumber(std::string_view text, const dynval::Value& v) {
  const uint64_t key = shortNumberKey(text);
  if (key == 0) {
    if (numbers_.size() < kCachedNumbers) numbers_.emplace(text, v);
    return;
  }
  if (shortNumberValues_.size() >= kCachedNumbers) return;
  auto place = [this](uint64_t k, uint32_t index) {
    const size_t mask = shortNumbers_.size() - 1;
    size_t i = numberSlotOf(k, mask);
    while (shortNumbers_[i].Key() != 0) i = (i + 1) & mask;
    shortNumbers_[i] = numberSlot(k, index);
  };
  if (2 * (shortNumberValues_.size() + 1) > shortNumbers_.size()) {
    std::vector<numberSlot> old = std::move(shortNumbers_);
    shortNumbers_.assign(std::max<size_t>(64, 2 * old.size()), numberSlot{});
    for (const numberSlot& slot : old) {
      if (slot.Key() != 0) place(slot.Key(), slot.Index);
    }
  }
  place(key, static_cast<uint32_t>(shortNumberValues_.size()));
  shortNumberValues_.push_back(v);
}

dynval::Value parser::stringValue(std::string_view text) {
  if (text.size() > kCachedStringLen) return dynval::StringVal(text);
  const uint64_t full_hash = shortTextHash(text);
  // 0 marks an empty slot.
  const uint32_t hash = static_cast<uint32_t>(full_hash ^ (full_hash >> 32)) | 1;
  // The table starts small (a short template is parsed for every string of the JSON syntax) and
  // grows up to kCachedStrings slots as values are stored.
  if (stringHashes_.empty()) {
    stringHashes_.resize(kFirstCachedStrings);
    stringVals_.resize(kFirstCachedStrings);
    stringTexts_.resize(kFirstCachedStrings);
  }
  if (stringsStored_ > stringHashes_.size() && stringHashes_.size() < kCachedStrings) {
    std::vector<uint32_t> old_hashes = std::move(stringHashes_);
    std::vector<dynval::Value> old_vals = std::move(stringVals_);
    std::vector<std::string_view> old_texts = std::move(stringTexts_);
    const size_t size = std::min(kCachedStrings, 4 * old_hashes.size());
    stringHashes_.assign(size, 0);
    stringVals_.clear();
    stringVals_.resize(size);
    stringTexts_.assign(size, {});
    for (size_t i = 0; i < old_hashes.size(); ++i) {
      if (old_hashes[i] == 0) continue;
      const size_t at = old_hashes[i] & (size - 1);
      stringHashes_[at] = old_hashes[i];
      stringVals_[at] = std::move(old_vals[i]);
      stringTexts_[at] = old_texts[i];
    }
  }
  const size_t at = hash & (stringHashes_.size() - 1);
  if (stringHashes_[at] == hash && stringTexts_[at] == text) return stringVals_[at];
  dynval::Value v = dynval::StringVal(text);
  // Once the table is at its full size, a value stays in its slot: a text that collides with it is
  // not kept. The texts seen once (names with a number in them, say) then stop pushing out those
  // that repeat, and replacing a value, whose count lies in memory long untouched, costs more
  // than the value kept saves.
  const bool keep = stringHashes_[at] == 0 || stringHashes_.size() < kCachedStrings;
  if (keep) {
    const std::string& kept = v.AsString();
    if (kept == text) {
      stringHashes_[at] = hash;
      stringVals_[at] = v;
      stringTexts_[at] = kept;
      ++stringsStored_;
    }
  }
  return v;
}

bool parser::makeOrigin(const Token& tok) {
  if (tok.Src == nullptr || origin_ != nullptr || srcBytes_ == nullptr) return false;
  const std::shared_ptr<const tokenSource>& src = peeker->Tokens.Source();
  if (src.get() != tok.Src) return false;
  origin_ = sourceRangeOrigin::Make(src, srcBytes_);
  originSrc_ = origin_->Source();
  originBytes_ = originSrc_->Src().data();
  localRefs_.emplace(origin_);
  arena_.Arena()->setRangeOrigin(origin_);
  return true;
}

nodeRange parser::rangeOfOther(const Token& tok) {
  size_t from = 0;
  size_t to = 0;
  if (offsetsOf(tok, &from, &to)) return nodeRange(origin_, from, to);
  return fullRangeOf(tok);
}

nodeRange parser::fullRangeOf(const Token& tok) {
  if (tok.Src == nullptr) return {};
  return tok.Range();
}

nodeRange parser::rangeBetween(const Token& first, const Token& last) {
  if (first.Src == originSrc_ && last.Src == originSrc_ && first.Src != nullptr) [[likely]] {
    const size_t from = static_cast<size_t>(first.Bytes.data() - originBytes_) - first.Lead;
    const size_t to = static_cast<size_t>(last.Bytes.data() - originBytes_) + last.Bytes.size();
    return nodeRange(origin_, from, to);
  }
  size_t from = 0;
  size_t to = 0;
  size_t last_from = 0;
  size_t last_to = 0;
  if (offsetsOf(first, &from, &to) && offsetsOf(last, &last_from, &last_to)) {
    return nodeRange(origin_, from, last_to);
  }
  return RangeBetween(rangeOf(first), rangeOf(last));
}

nodeRange parser::prevRange() {
  if (peekingOrigin()) [[likely]] {
    const auto [from, to] = peeker->PrevOffsets();
    return nodeRange(origin_, from, to);
  }
  if (peeker->NextIndex == 0) return nextRange();
  return rangeOf(peeker->Tokens[peeker->NextIndex - 1]);
}

ExprPtr errorPlaceholder(const nodeRange& rng) {
  return newNode<LiteralValueExpr>(dynval::DynamicVal(), rng);
}

TokenType oppositeBracket(TokenType ty) {
  switch (ty) {
    case TokenOParen:
      return TokenCParen;
    case TokenCParen:
      return TokenOParen;
    case TokenOBrack:
      return TokenCBrack;
    case TokenCBrack:
      return TokenOBrack;
    case TokenOBrace:
      return TokenCBrace;
    case TokenCBrace:
      return TokenOBrace;
    case TokenOQuote:
      return TokenCQuote;
    case TokenCQuote:
      return TokenOQuote;
    case TokenOHeredoc:
      return TokenCHeredoc;
    case TokenCHeredoc:
      return TokenOHeredoc;
    case TokenTemplateInterp:
    case TokenTemplateControl:
      return TokenTemplateSeqEnd;
    case TokenTemplateSeqEnd:
      return TokenTemplateInterp;
    default:
      return TokenNil;
  }
}

std::pair<dynval::Value, vsk::Diagnostics> numberLitValue(const Token& tok) {
  // The scanner's number tokens are digits with an optional fraction and exponent; anything
  // else the decimal parser would accept ("inf") never reaches here, but "1.5.6" does.
  bool plain = !tok.Bytes.empty() && tok.Bytes[0] >= '0' && tok.Bytes[0] <= '9';
  vsk::Diagnostics diags;
  if (plain) {
    if (auto n = dynval::Number::Parse(tok.Bytes)) {
      // A literal beyond the range of numbers would become an infinity, or zero. The token's
      // range (line and column) is worked out only for that error.
      if (!dynval::NumberRangeError(tok.Bytes, *n)) return {dynval::NumberVal(*n), {}};
      diags.Append(*numberRangeError(tok.Bytes, *n, tok.Range()));
      return {dynval::UnknownVal(dynval::Type::Number()), std::move(diags)};
    }
  }
  diags.Append(Err("Invalid number literal",
                   "Failed to recognize the value of this number literal.", tok.Range()));
  return {dynval::UnknownVal(dynval::Type::Number()), std::move(diags)};
}

// --- Nesting bounds ---

void parser::nestedTooDeeply(const nodeRange& where, vsk::Diagnostics& diags) {
  if (!tooDeepReported_) {
    tooDeepReported_ = true;
    // Within the level bound, it was the stack reserve that stopped the descent.
    diags.Append(
        Err("Too deeply nested",
            nesting_ <= kMaxParseNesting ? std::string(kParseStackDetail) : tooDeeplyNestedDetail(),
            where));
  }
  recovery = true;
}

void parser::tooDeep(const nodeRange& where, vsk::Diagnostics& diags) {
  if (!tooDeepReported_) {
    tooDeepReported_ = true;
    diags.Append(
        Err("Too deeply nested",
            fmt::format("This expression is too complex: its operators and traversal steps "
                        "nest more than {} levels deep.",
                        kMaxExprDepth),
            where));
  } else if (!diags.HasErrors()) {
    // The caller must see an error to give up its construct.
    diags.Append(Err("Too deeply nested", "This expression is too complex.", where));
  }
  recovery = true;
}

// --- Recovery ---

Token parser::recover(TokenType end) {
  const TokenType start = oppositeBracket(end);
  recovery = true;
  int nest = 0;
  for (;;) {
    Token tok = peeker->Read();
    TokenType ty = tok.Type;
    if (end == TokenTemplateSeqEnd && ty == TokenTemplateControl) ty = TokenTemplateInterp;
    if (ty == start) {
      ++nest;
    } else if (ty == end) {
      if (nest == 0) return tok;
      --nest;
    } else if (ty == TokenEOF) {
      return tok;
    }
  }
}

void parser::recoverOver(TokenType start) {
  for (;;) {
    Token tok = peeker->Read();
    if (tok.Type == start || tok.Type == TokenEOF) break;
  }
  recover(oppositeBracket(start));
}

void parser::recoverAfterBodyItem() {
  recovery = true;
  std::vector<TokenType> stack;
  for (;;) {
    Token tok = peeker->Read();
    switch (tok.Type) {
      case TokenNewline:
        if (stack.empty()) return;
        break;
      case TokenEOF:
        return;
      case TokenOBrace:
      case TokenOBrack:
      case TokenOParen:
      case TokenOQuote:
      case TokenOHeredoc:
      case TokenTemplateInterp:
      case TokenTemplateControl:
        stack.push_back(tok.Type);
        break;
      case TokenCBrace:
      case TokenCBrack:
      case TokenCParen:
      case TokenCQuote:
      case TokenCHeredoc: {
        const TokenType opener = oppositeBracket(tok.Type);
        while (!stack.empty() && stack.back() != opener) stack.pop_back();
        if (!stack.empty()) stack.pop_back();
        break;
      }
      case TokenTemplateSeqEnd:
        while (!stack.empty() && stack.back() != TokenTemplateInterp &&
               stack.back() != TokenTemplateControl) {
          stack.pop_back();
        }
        if (!stack.empty()) stack.pop_back();
        break;
      default:
        break;
    }
  }
}

// --- Bodies ---

std::pair<std::shared_ptr<Body>, vsk::Diagnostics> parser::ParseBody(TokenType end) {
  auto body = newNode<Body>();
  vsk::Diagnostics diags;
  nodeRange startRange = prevRange();
  nodeRange endRange;
  // The bodies at one nesting depth take turns with one builder, whose storage then serves them
  // all; a body's blocks gather on the parser's scratch stack and are stored at their exact count
  // in the body's arena.
  if (attrBuilders_.size() <= bodyDepth_) {
    attrBuilders_.push_back(std::make_unique<AttributesBuilder>());
  }
  AttributesBuilder& attrs = *attrBuilders_[bodyDepth_];
  struct depthGuard {
    size_t* depth;
    ~depthGuard() { --*depth; }
  } depth_guard{&++bodyDepth_};
  scratchList<std::shared_ptr<const Block>> blocks(&scratchBlocks_);
  for (;;) {
    const TokenType type = peeker->PeekType();
    if (type == end) {
      endRange = nextRange();
      peeker->Skip();
      break;
    }
    if (type == TokenNewline) {
      peeker->Skip();
      continue;
    }
    if (type == TokenIdent) {
      auto [item, item_diags] = ParseBodyItem();
      diags.Extend(item_diags);
      if (item.Attr) {
        if (const Attribute* first = attrs.Add(item.Attr)) {
          diags.Append(Err(
              "Attribute redefined",
              fmt::format("The argument {} was already set at {}. Each argument may be set only "
                          "once.",
                          zvk::Quote(item.Attr->Name), first->NameRange.String()),
              item.Attr->NameRange));
        }
      } else if (item.Blk) {
        blocks.push_back(std::move(item.Blk));
      }
      continue;
    }
    const Token next = peeker->Read();
    if (!recovery) {
      if (next.Type == TokenOQuote) {
        diags.Append(
            Err("Invalid argument name", "Argument names must not be quoted.", rangeOf(next)));
      } else if (next.Type == TokenEOF) {
        diags.Append(Err("Unclosed configuration block",
                         "There is no closing brace for this block before the end of the file. "
                         "This may be caused by incorrect brace nesting elsewhere in this file.",
                         startRange));
      } else {
        diags.Append(Err("Argument or block definition required",
                         "An argument or block definition is required here.", rangeOf(next)));
      }
    }
    endRange = prevRange();
    recover(end);
    break;
  }
  attrs.Finish(body->Attributes);
  body->Blocks.assign(blocks.view());
  body->SrcRange = RangeBetween(std::move(startRange), endRange);
  body->EndRange = EmptyAt(endRange, true);
  return {std::move(body), std::move(diags)};
}

std::pair<bodyItem, vsk::Diagnostics> parser::ParseBodyItem() {
  const Token ident = peeker->Read();
  switch (peeker->PeekType()) {
    case TokenEqual: {
      auto [attr, diags] = finishParsingBodyAttribute(ident, false);
      return {bodyItem{std::move(attr), nullptr}, std::move(diags)};
    }
    case TokenIdent:
    case TokenOQuote:
    case TokenOBrace: {
      auto [block, diags] = finishParsingBodyBlock(ident);
      return {bodyItem{nullptr, std::move(block)}, std::move(diags)};
    }
    default: {
      recoverAfterBodyItem();
      vsk::Diagnostics diags;
      diags.Append(Err("Argument or block definition required",
                       "An argument or block definition is required here. To set an argument, "
                       "use the equals sign \"=\" to introduce the argument value.",
                       rangeOf(ident)));
      return {bodyItem{}, std::move(diags)};
    }
  }
}

std::pair<std::shared_ptr<Attribute>, vsk::Diagnostics> parser::finishParsingBodyAttribute(
    const Token& ident, bool singleLine) {
  const Token eq = peeker->Read();
  if (eq.Type != TokenEqual) Panic("finishParsingBodyAttribute called with next not equals");

  exprResult val = parseTernaryConditional();
  vsk::Diagnostics diags = std::move(val.Diags);
  nodeRange endRange;
  if (recovery && diags.HasErrors()) {
    endRange = prevRange();
    recoverAfterBodyItem();
  } else {
    endRange = prevRange();
    if (!singleLine) {
      const TokenType end_type = peeker->PeekType();
      if (end_type == TokenNewline || end_type == TokenEOF) {
        peeker->Skip();
      } else {
        if (!recovery) {
          const Token end = peeker->Peek();
          const nodeRange context = rangeBetween(ident, end);
          if (end.Type == TokenComma) {
            diags.Append(Err("Unexpected comma after argument",
                             "Argument definitions must be separated by newlines, not commas. "
                             "An argument definition must end with a newline.",
                             rangeOf(end), context));
          } else {
            diags.Append(Err("Missing newline after argument",
                             "An argument definition must end with a newline.", rangeOf(end),
                             context));
          }
        }
        endRange = prevRange();
        recoverAfterBodyItem();
      }
    }
  }

  auto attr = newNode<Attribute>();
  // The name views the source when the attribute's arena keeps the source's bytes.
  size_t name_from = 0;
  size_t name_to = 0;
  if (offsetsOf(ident, &name_from, &name_to) &&
      nodeArena::Of(attr.get())->RangeOrigin() == origin_) {
    attr->Name = ident.Bytes;
  } else {
    attr->SetName(ident.Bytes);
  }
  attr->Expr = std::move(val.Expr);
  nodeRange name_range = rangeOf(ident);
  attr->NameRange = name_range;
  attr->SrcRange = RangeBetween(std::move(name_range), endRange);
  return {std::move(attr), std::move(diags)};
}

std::pair<std::shared_ptr<Block>, vsk::Diagnostics> parser::finishParsingBodyBlock(
    const Token& ident) {
  vsk::Diagnostics diags;
  auto block = newNode<Block>();
  // The type name views the source when the block's arena keeps the source's bytes.
  size_t type_from = 0;
  size_t type_to = 0;
  if (offsetsOf(ident, &type_from, &type_to) &&
      nodeArena::Of(block.get())->RangeOrigin() == origin_) {
    block->Type = ident.Bytes;
  } else {
    block->SetType(ident.Bytes);
  }
  block->TypeRange = rangeOf(ident);

  // The labels are gathered in the parser's scratch lists and then copied, with their ranges, into
  // one object of the block's arena. The header holds no nested block, so the lists are free
  // again when the body starts.
  std::vector<std::string>& labels = scratchLabels_;
  std::vector<nodeRange>& label_ranges = scratchLabelRanges_;
  labels.clear();
  label_ranges.clear();
  auto take_labels = [&] {
    if (labels.empty()) return;
    block->SetLabels(labels, label_ranges);
    labels.clear();
    label_ranges.clear();
  };

  auto placeholder = [&]() {
    take_labels();
    recoverAfterBodyItem();
    auto body = newNode<Body>();
    body->SrcRange = rangeOf(ident);
    body->EndRange = rangeOf(ident);
    block->Body = std::move(body);
    block->OpenBraceRange = rangeOf(ident);
    block->CloseBraceRange = rangeOf(ident);
    return std::pair{block, diags};
  };

  Token oBrace;
  for (bool header = true; header;) {
    const Token tok = peeker->Peek();
    switch (tok.Type) {
      case TokenOBrace:
        oBrace = peeker->Read();
        header = false;
        break;
      case TokenOQuote: {
        auto [label, rng, label_diags] = parseQuotedStringLiteral();
        diags.Extend(label_diags);
        labels.push_back(std::move(label));
        label_ranges.push_back(rng);
        break;
      }
      case TokenIdent:
        peeker->Skip();
        labels.emplace_back(tok.Bytes);
        label_ranges.push_back(rangeOf(tok));
        break;
      case TokenNewline:
        diags.Append(Err("Invalid block definition",
                         "A block definition must have block content delimited by \"{\" and "
                         "\"}\", starting on the same line as the block header.",
                         rangeOf(tok), rangeBetween(ident, tok)));
        return placeholder();
      case TokenEqual:
        diags.Append(Err("Invalid block definition",
                         "The equals sign \"=\" indicates an argument definition, and must not "
                         "be used when defining a block.",
                         rangeOf(tok), rangeBetween(ident, tok)));
        return placeholder();
      default:
        if (!recovery) {
          diags.Append(Err("Invalid block definition",
                           "Either a quoted string block label or an opening brace (\"{\") is "
                           "expected here.",
                           rangeOf(tok), rangeBetween(ident, tok)));
        }
        return placeholder();
    }
  }
  take_labels();
  block->OpenBraceRange = rangeOf(oBrace);

  std::shared_ptr<Body> body;
  vsk::Diagnostics body_diags;
  const TokenType next_type = peeker->PeekType();
  // A block is one level of nesting, as one level of an expression is.
  Nest nest(this, oBrace, diags);
  if (!nest.ok()) {
    recover(TokenCBrace);
  } else if (next_type == TokenNewline || next_type == TokenCBrace || next_type == TokenEOF) {
    std::tie(body, body_diags) = ParseBody(TokenCBrace);
  } else {
    std::tie(body, body_diags) = parseSingleAttrBody(TokenCBrace);
    const Token close = peeker->Peek();
    switch (close.Type) {
      case TokenCBrace:
        peeker->Skip();
        break;
      case TokenComma:
        diags.Append(Err("Invalid single-argument block definition",
                         "Single-line block syntax can include only one argument definition. To "
                         "define multiple arguments, use the multi-line block syntax with one "
                         "argument definition per line.",
                         rangeOf(close)));
        recover(TokenCBrace);
        break;
      case TokenNewline:
        diags.Append(Err("Invalid single-argument block definition",
                         "An argument definition on the same line as its containing block "
                         "creates a single-line block definition, which must also be closed on "
                         "the same line. Place the block's closing brace immediately after the "
                         "argument definition.",
                         rangeOf(close)));
        recover(TokenCBrace);
        break;
      default:
        if (!recovery) {
          if (close.Type == TokenEOF) {
            diags.Append(Err("Unclosed configuration block",
                             "There is no closing brace for this block before the end of the "
                             "file. This may be caused by incorrect brace nesting elsewhere in "
                             "this file.",
                             rangeOf(oBrace), rangeBetween(ident, oBrace)));
          } else {
            diags.Append(Err("Invalid single-argument block definition",
                             "A single-line block definition must end with a closing brace "
                             "immediately after its single argument definition.",
                             rangeOf(close)));
          }
        }
        recover(TokenCBrace);
        break;
    }
  }
  diags.Extend(body_diags);
  block->CloseBraceRange = prevRange();

  const TokenType after_type = peeker->PeekType();
  if (after_type == TokenNewline || after_type == TokenEOF) {
    peeker->Skip();
  } else {
    if (!recovery) {
      const Token after = peeker->Peek();
      diags.Append(Err("Missing newline after block definition",
                       "A block definition must end with a newline.", rangeOf(after),
                       rangeBetween(ident, after)));
    }
    recoverAfterBodyItem();
  }

  if (!body) {
    body = newNode<Body>();
    body->SrcRange = RangeBetween(rangeOf(oBrace), block->CloseBraceRange.Compact());
    body->EndRange = block->CloseBraceRange.Compact();
  }
  block->Body = std::move(body);
  return {std::move(block), std::move(diags)};
}

std::pair<std::shared_ptr<Body>, vsk::Diagnostics> parser::parseSingleAttrBody(TokenType) {
  vsk::Diagnostics diags;
  const Token ident = peeker->Read();
  if (ident.Type != TokenIdent) {
    recoverAfterBodyItem();
    diags.Append(Err("Argument or block definition required",
                     "An argument or block definition is required here.", rangeOf(ident)));
    return {nullptr, std::move(diags)};
  }
  const Token next = peeker->Peek();
  switch (next.Type) {
    case TokenEqual: {
      auto [attr, attr_diags] = finishParsingBodyAttribute(ident, true);
      auto body = newNode<Body>();
      body->SrcRange = attr->SrcRange.Compact();
      body->EndRange = EmptyAt(attr->SrcRange.Compact(), true);
      body->Attributes.emplace(attr->Name, attr);
      return {std::move(body), std::move(attr_diags)};
    }
    case TokenIdent:
    case TokenOQuote:
    case TokenOBrace:
      recoverAfterBodyItem();
      diags.Append(Err(
          "Argument definition required",
          fmt::format("A single-line block definition can contain only a single argument. If you "
                      "meant to define argument {}, use an equals sign to assign it a value. To "
                      "define a nested block, place it on a line of its own within its parent "
                      "block.",
                      zvk::Quote(ident.Bytes)),
          rangeBetween(ident, next)));
      return {nullptr, std::move(diags)};
    default:
      recoverAfterBodyItem();
      diags.Append(Err("Argument or block definition required",
                       "An argument or block definition is required here. To set an argument, "
                       "use the equals sign \"=\" to introduce the argument value.",
                       rangeOf(ident)));
      return {nullptr, std::move(diags)};
  }
}

// --- Conditionals, binary operators and traversals ---

// Inlined into the expression routines: nearly every operand is parsed here, and most are a
// lone term.
[[gnu::always_inline]] inline exprResult parser::parseExpressionWithTraversals() {
  // A traversal's root step waits in pendingSteps_ from here, with the steps after it.
  const size_t steps_base = pendingSteps_.size();
  // One result, built in place and returned as it is: no result is moved from one to another.
  exprResult term = parseExpressionTerm();
  // A step waits only when the term is the scope traversal parseExpressionTerm made for a name
  // (with its root step): its type needs no check.
  ScopeTraversalExpr* scope =
      pendingSteps_.size() > steps_base
          ? const_cast<ScopeTraversalExpr*>(static_cast<const ScopeTraversalExpr*>(term.Expr.get()))
          : nullptr;
  // Most terms have no step after them: their waiting steps go into them at once.
  const TokenType next = peeker->PeekType();
  if (next != TokenDot && next != TokenOBrack) {
    if (scope != nullptr) flushSteps(&scope->Traversal, steps_base);
  } else {
    parseExpressionTraversals(term, steps_base, scope);
  }
  return term;
}

exprResult parser::parseTernaryConditional() {
  // Where the expression starts is needed only when a "?" follows: it is kept as the offsets of its
  // range rather than as a token held across the whole operand.
  const auto [start_from, start_to] = peeker->NextOffsets();
  // The usual operand, without operators or "?", goes back as it came. Every way out returns
  // cond, so that it is built in the caller's result.
  exprResult cond = parseExpressionWithTraversals();
  if (recovery && cond.Diags.HasErrors()) return cond;
  TokenType next = peeker->PeekType();
  if (binaryOpLevel(next) >= 0) {
    parseBinaryOpsAfter(0, cond);
    if (recovery && cond.Diags.HasErrors()) return cond;
    next = peeker->PeekType();
  }
  if (next == TokenQuestion) {
    finishParsingConditional(peeker->Tokens.Spanning(start_from, start_to), cond);
  }
  return cond;
}

void parser::finishParsingConditional(const Token& start, exprResult& cond) {
  vsk::Diagnostics& diags = cond.Diags;
  const Token question = peeker->Read();
  // The branches are one level deeper: a conditional in a branch nests.
  vsk::Diagnostics nest_diags;
  Nest nest(this, question, nest_diags);
  if (!nest.ok()) {
    diags.Extend(nest_diags);
    return;
  }

  exprResult tr = parseTernaryConditional();
  diags.Extend(tr.Diags);
  if (recovery && tr.Diags.HasErrors()) return;

  if (peeker->PeekType() != TokenColon) {
    const Token colon = peeker->Peek();
    diags.Append(Err("Missing false expression in conditional",
                     "The conditional operator (...?...:...) requires a false expression, "
                     "delimited by a colon.",
                     rangeOf(colon), rangeBetween(start, colon)));
    return;
  }
  peeker->Skip();

  exprResult fr = parseTernaryConditional();
  diags.Extend(fr.Diags);
  if (recovery && fr.Diags.HasErrors()) return;

  const int depth = std::max({cond.Depth, tr.Depth, fr.Depth}) + 1;
  if (depth > kMaxExprDepth) {
    tooDeep(rangeOf(start), diags);
    return;
  }
  auto c = newNode<ConditionalExpr>();
  c->SrcRange = RangeBetween(rangeOf(start), fr.Expr->Span());
  c->Condition = std::move(cond.Expr);
  c->TrueResult = std::move(tr.Expr);
  c->FalseResult = std::move(fr.Expr);
  cond.Expr = std::move(c);
  cond.Depth = depth;
}

// Operators by precedence climbing: the loop folds the operators of min_level or tighter into lhs
// from left to right, and a right operand followed by a tighter operator first takes that run of
// operators (one nested call per level at most, however long the chain). While recovering, an
// error ends the operators: one in a right operand drops that operand and its operator, and one
// gathered so far ends them where a looser operator follows a tighter one.
void parser::parseBinaryOpsAfter(int min_level, exprResult& lhs) {
  // The level of the operator last folded into lhs, or -1 before the first.
  int last_level = -1;
  for (;;) {
    const TokenType next = peeker->PeekType();
    const int level = binaryOpLevel(next);
    if (level < min_level) return;
    // A looser operator after a tighter one: an error gathered so far while recovering ends the
    // operators here.
    if (level < last_level && recovery && lhs.Diags.HasErrors()) return;
    const Operation* operation = binaryOps()[static_cast<size_t>(level)].find(next)->second;
    peeker->Skip();
    exprResult rhs = parseExpressionWithTraversals();
    if (!(recovery && rhs.Diags.HasErrors()) && binaryOpLevel(peeker->PeekType()) > level) {
      parseBinaryOpsAfter(level + 1, rhs);
    }
    lhs.Diags.Extend(rhs.Diags);
    if (recovery && rhs.Diags.HasErrors()) return;
    // Walks and evaluation go down a chain of operators (a left operand that is itself an
    // operator node) in a loop: the chain adds no depth, only its right operands nest.
    const int depth = Mutable<BinaryOpExpr>(lhs.Expr) != nullptr
                          ? std::max(lhs.Depth, rhs.Depth + 1)
                          : std::max(lhs.Depth, rhs.Depth) + 1;
    if (depth > kMaxExprDepth) {
      tooDeep(rhs.Expr->Span(), lhs.Diags);
      return;
    }
    nodeRange rng = RangeBetween(lhs.Expr->Span(), rhs.Expr->Span());
    lhs.Expr =
        newNode<BinaryOpExpr>(std::move(lhs.Expr), operation, std::move(rhs.Expr), std::move(rng));
    lhs.Depth = depth;
    last_level = level;
  }
}

namespace {

// The traversal of a traversal node, or null for any other node.
nodeTraversal* traversalOf(const ExprPtr& expr) {
  if (auto st = Mutable<ScopeTraversalExpr>(expr)) return &st->Traversal;
  if (auto rt = Mutable<RelativeTraversalExpr>(expr)) return &rt->Traversal;
  return nullptr;
}

std::pair<std::string_view, std::string_view> SplitLegacyIndex(std::string_view s) {
  const size_t dot = s.find('.');
  return {s.substr(0, dot), s.substr(dot + 1)};
}

// The range of a traversal node, or null for any other node.
placedRange* traversalRangeOf(const ExprPtr& expr) {
  if (auto st = Mutable<ScopeTraversalExpr>(expr)) return &st->SrcRange;
  if (auto rt = Mutable<RelativeTraversalExpr>(expr)) return &rt->SrcRange;
  return nullptr;
}

}  // namespace

// Adds an attribute step (name) or an index step (key) at rng to *expr. A traversal node (*range
// is its range) takes it among its steps waiting in pendingSteps_, until flushSteps moves all of
// them into it at once: one allocation for them instead of one per step. The waiting step is made
// where it waits, from its parts: a step built elsewhere and moved there would have its bytes
// read back just after they were written in pieces, which stalls. Any other expression (*range
// null) is wrapped in a new relative traversal node holding the step, whose later steps then wait;
// *depth grows. False (and the error reported) when the tree is then too deep: the step is added
// all the same, *depth unchanged.
bool parser::addTraversalStep(ExprPtr* expr, stepTarget* target, nodeTraversal::Step::Kind kind,
                              std::string_view name, dynval::Value&& key, nodeRange&& rng,
                              int* depth, vsk::Diagnostics& diags) {
  if (target->Range != nullptr) {
    target->Range->ExtendTo(rng);
    const bool ok = *depth <= kMaxExprDepth;
    if (!ok) tooDeep(rng, diags);
    nodeTraversal::PendingStep& step = pendingSteps_.emplace_back();
    step.kind = kind;
    step.Name = name;
    if (kind == nodeTraversal::Step::Index) step.Key = std::move(key);
    step.Range = std::move(rng);
    return ok;
  }
  vsk::Traversal t;
  if (kind == nodeTraversal::Step::Index) {
    t.push_back(vsk::TraverseIndex{std::move(key), rng});
  } else {
    t.push_back(vsk::TraverseAttr{std::string(name), rng});
  }
  auto rt = newNode<RelativeTraversalExpr>(*expr, std::move(t), RangeBetween((*expr)->Span(), rng));
  target->Range = &rt->SrcRange;
  target->Steps = &rt->Traversal;
  *expr = std::move(rt);
  if (*depth + 1 > kMaxExprDepth) {
    tooDeep(rng, diags);
    return false;
  }
  ++*depth;
  return true;
}

void parser::flushSteps(const ExprPtr& expr, size_t base) {
  if (pendingSteps_.size() <= base) return;
  flushSteps(traversalOf(expr), base);
}

void parser::flushSteps(nodeTraversal* steps, size_t base) {
  if (pendingSteps_.size() <= base) return;
  if (steps != nullptr) steps->Append(std::span(pendingSteps_).subspan(base));
  pendingSteps_.erase(pendingSteps_.begin() + static_cast<std::ptrdiff_t>(base),
                      pendingSteps_.end());
}

void parser::parseExpressionTraversals(exprResult& from, size_t steps_base,
                                       ScopeTraversalExpr* scope) {
  ExprPtr ret = std::move(from.Expr);
  // ret's range and steps while ret is a traversal node, which takes the steps (nulls for any
  // other node).
  stepTarget target;
  if (scope != nullptr) {
    target = {&scope->SrcRange, &scope->Traversal};
  } else {
    target = {traversalRangeOf(ret), traversalOf(ret)};
  }
  int depth = from.Depth;
  vsk::Diagnostics diags = std::move(from.Diags);
  // The range of the expression the steps apply to, taken when the first step comes.
  std::optional<nodeRange> fromRangeOnce;
  // Steps added to ret wait in pendingSteps_ from steps_base on; they are moved into ret before
  // ret is used in any other way.

  // A step that would make the tree too deep ends the traversal with an error.
  auto deepen = [&](int d, const nodeRange& where) -> bool {
    if (d <= kMaxExprDepth) return true;
    tooDeep(where, diags);
    return false;
  };
  // The steps of a long chain go into ret a batch at a time, so that no more than a batch of them
  // waits in its larger form.
  constexpr size_t kStepBatch = 1024;
  auto stepAdded = [&] {
    if (pendingSteps_.size() - steps_base >= kStepBatch) flushSteps(target.Steps, steps_base);
  };

  // Tokens are taken whole only where more than their type is needed, and then from Read (which
  // gives what Peek would): a copy of the peeked token read just after it was written would wait.
  for (;;) {
    const TokenType next = peeker->PeekType();
    if (next != TokenDot && next != TokenOBrack) break;
    if (!fromRangeOnce) fromRangeOnce = ret->Span();
    const nodeRange& fromRange = *fromRangeOnce;
    if (next == TokenDot) {
      const Token dot = peeker->Read();
      const TokenType nameType = peeker->PeekType();
      if (nameType == TokenIdent) {
        const Token name = peeker->Read();
        if (!addTraversalStep(&ret, &target, nodeTraversal::Step::Attr, name.Bytes, {},
                              rangeBetween(dot, name), &depth, diags)) {
          break;
        }
        stepAdded();
        continue;
      }
      if (nameType == TokenNumberLit) {
        const Token name = peeker->Read();
        nodeRange rng = rangeBetween(dot, name);
        dynval::Value key;
        if (name.Bytes.find('.') != std::string_view::npos) {
          auto [a, b] = SplitLegacyIndex(name.Bytes);
          diags.Append(Err("Invalid legacy index syntax",
                           fmt::format("When using the legacy index syntax, chaining two indexes "
                                       "together is not permitted. Use the proper index syntax "
                                       "instead, like [{}][{}].",
                                       a, b),
                           rangeOf(name)));
          key = dynval::DynamicVal();
        } else {
          auto [v, vd] = numberLitValue(name);
          diags.Extend(vd);
          key = std::move(v);
        }
        if (!addTraversalStep(&ret, &target, nodeTraversal::Step::Index, {}, std::move(key),
                              std::move(rng), &depth, diags)) {
          break;
        }
        stepAdded();
        continue;
      }
      if (nameType == TokenStar) {
        const Token marker = peeker->Read();
        // The steps after the marker apply to each element: they wait in pendingSteps_ above
        // ret's (placed first) and go into their node a batch at a time, as a chain's do, so that
        // a long chain never waits whole in its larger form.
        flushSteps(target.Steps, steps_base);
        const size_t splat_base = pendingSteps_.size();
        auto item = newNode<AnonSymbolExpr>(rangeBetween(dot, marker));
        ExprPtr each;
        auto placeSteps = [&] {
          if (pendingSteps_.size() == splat_base) return;
          if (!each) each = newNode<RelativeTraversalExpr>(item, vsk::Traversal{}, nextRange());
          flushSteps(each, splat_base);
        };
        const nodeRange firstRange = nextRange();
        nodeRange lastRange = rangeOf(marker);
        bool abandoned = false;
        while (peeker->PeekType() == TokenDot) {
          const Token sdot = peeker->Read();
          const Token snext = peeker->Peek();
          if (snext.Type == TokenNumberLit) {
            peeker->Skip();
            dynval::Value key;
            if (snext.Bytes.find('.') != std::string_view::npos) {
              auto [a, b] = SplitLegacyIndex(snext.Bytes);
              diags.Append(Err("Invalid legacy index syntax",
                               fmt::format("When using the legacy index syntax, chaining two "
                                           "indexes together is not permitted. Use the proper "
                                           "index syntax with a full splat expression [*] "
                                           "instead, like [{}][{}].",
                                           a, b),
                               rangeOf(marker)));
              key = dynval::DynamicVal();
            } else {
              auto [v, vd] = numberLitValue(snext);
              diags.Extend(vd);
              key = std::move(v);
            }
            pendingSteps_.push_back(
                {nodeTraversal::Step::Index, {}, std::move(key), rangeBetween(sdot, snext)});
            lastRange = rangeOf(snext);
            if (pendingSteps_.size() - splat_base >= kStepBatch) placeSteps();
            continue;
          }
          if (snext.Type == TokenIdent) {
            peeker->Skip();
            pendingSteps_.push_back(
                {nodeTraversal::Step::Attr, snext.Bytes, {}, rangeBetween(sdot, snext)});
            lastRange = rangeOf(snext);
            if (pendingSteps_.size() - splat_base >= kStepBatch) placeSteps();
            continue;
          }
          if (!recovery) {
            if (snext.Type == TokenStar) {
              diags.Append(Err("Nested splat expression not allowed",
                               "A splat expression (*) cannot be used inside another "
                               "attribute-only splat expression.",
                               rangeOf(snext)));
            } else {
              diags.Append(Err("Invalid attribute name",
                               "An attribute name is required after a dot.", rangeOf(marker)));
            }
          }
          recovery = true;
          abandoned = true;
          break;
        }
        if (abandoned) {
          pendingSteps_.erase(pendingSteps_.begin() + static_cast<std::ptrdiff_t>(splat_base),
                              pendingSteps_.end());
          continue;
        }
        placeSteps();
        if (!deepen(depth + 2, rangeOf(marker))) break;
        if (each) {
          Mutable<RelativeTraversalExpr>(each)->SrcRange = RangeBetween(firstRange, lastRange);
        } else {
          each = item;
        }
        auto splat = newNode<SplatExpr>();
        splat->Source = ret;
        splat->Each = each;
        splat->Item = item;
        splat->SrcRange = RangeBetween(fromRange, lastRange);
        splat->MarkerRange = rangeBetween(dot, marker);
        ret = splat;
        target = {};
        depth += 2;
        continue;
      }
      const Token name = peeker->Peek();
      diags.Append(Err("Invalid attribute name", "An attribute name is required after a dot.",
                       rangeOf(name)));
      flushSteps(target.Steps, steps_base);
      ret = newNode<ExprSyntaxError>(dynval::DynamicVal(), diags,
                                     RangeBetween(fromRange, rangeOf(name)));
      target = {};
      depth = 1;
      recovery = true;
      continue;
    }

    if (next == TokenOBrack) {
      const Token open = peeker->Read();
      if (peeker->PeekType() == TokenStar) {
        peeker->Skip();
        Token close = peeker->Read();
        if (close.Type != TokenCBrack && !recovery) {
          diags.Append(Err("Missing close bracket on splat index",
                           "The star for a full splat operator must be immediately followed by "
                           "a closing bracket (\"]\").",
                           rangeOf(close)));
          close = recover(TokenCBrack);
        }
        flushSteps(target.Steps, steps_base);
        auto item = newNode<AnonSymbolExpr>(rangeBetween(open, close));
        // The steps after a full splat apply to each element: parsed by a nested call.
        vsk::Diagnostics nest_diags;
        Nest nest(this, open, nest_diags);
        diags.Extend(nest_diags);
        if (!nest.ok()) break;
        exprResult each{item, {}, 1};
        parseExpressionTraversals(each, pendingSteps_.size());
        diags.Extend(each.Diags);
        if (!deepen(std::max(depth, each.Depth) + 1, rangeOf(open))) break;
        flushSteps(target.Steps, steps_base);
        auto splat = newNode<SplatExpr>();
        splat->Source = ret;
        splat->Each = each.Expr;
        splat->Item = item;
        splat->SrcRange = RangeBetween(fromRange, each.Expr->Span());
        splat->MarkerRange = rangeBetween(open, close);
        ret = splat;
        target = {};
        depth = std::max(depth, each.Depth) + 1;
        continue;
      }

      // ret's steps keep waiting while the key is parsed (its own steps wait above them): a
      // constant key joins them, and only an IndexExpr needs them placed first.
      exprResult key;
      Token close;
      {
        NewlineScope nl(peeker, false);
        // The key is one level deeper than the expression it indexes.
        vsk::Diagnostics nest_diags;
        Nest nest(this, open, nest_diags);
        diags.Extend(nest_diags);
        if (!nest.ok()) {
          recover(TokenCBrack);
          break;
        }
        key = parseTernaryConditional();
        diags.Extend(key.Diags);
        if (recovery && key.Diags.HasErrors()) {
          close = recover(TokenCBrack);
        } else {
          close = peeker->Read();
          if (close.Type != TokenCBrack && !recovery) {
            diags.Append(Err("Missing close bracket on index",
                             "The index operator must end with a closing bracket (\"]\").",
                             rangeOf(close)));
            close = recover(TokenCBrack);
          }
        }
      }
      nodeRange bracketRange = rangeBetween(open, close);
      // Both node classes are final: Mutable's comparison of exact types answers for less than a
      // dynamic_cast.
      if (const LiteralValueExpr* lit = Mutable<LiteralValueExpr>(key.Expr)) {
        const bool ok =
            addTraversalStep(&ret, &target, nodeTraversal::Step::Index, {}, dynval::Value(lit->Val),
                             std::move(bracketRange), &depth, diags);
        // The key's node is not kept: its memory is reused when nothing was placed after it.
        if (key.Diags.empty()) nodeArena::TakeBackLast(std::move(key.Expr));
        if (!ok) break;
        stepAdded();
        continue;
      }
      if (const TemplateExpr* tmpl = Mutable<TemplateExpr>(key.Expr);
          tmpl && tmpl->IsStringLiteral()) {
        // The template's value is its one literal's: a known string without marks (as the
        // parser makes them) is taken as it is, instead of being evaluated into a new value.
        const dynval::Value& text = static_cast<const LiteralValueExpr*>(tmpl->Parts.get(0))->Val;
        dynval::Value v =
            text.IsKnown() && !text.IsMarked() && text.Type() == dynval::Type::String()
                ? text
                : tmpl->Value(nullptr).first;
        if (!addTraversalStep(&ret, &target, nodeTraversal::Step::Index, {}, std::move(v),
                              std::move(bracketRange), &depth, diags)) {
          break;
        }
        stepAdded();
        continue;
      }
      const int d = std::max(depth, key.Depth) + 1;
      if (!deepen(d, bracketRange)) break;
      flushSteps(target.Steps, steps_base);
      auto idx = newNode<IndexExpr>();
      idx->Collection = ret;
      idx->Key = key.Expr;
      idx->SrcRange = RangeBetween(fromRange, bracketRange);
      idx->OpenRange = rangeOf(open);
      idx->BracketRange = bracketRange;
      ret = idx;
      target = {};
      depth = d;
      continue;
    }
    break;
  }
  flushSteps(target.Steps, steps_base);
  from.Expr = std::move(ret);
  from.Diags = std::move(diags);
  from.Depth = depth;
}

// --- Terms ---

exprResult parser::parseExpressionTerm() {
  const Token start = peeker->Peek();
  vsk::Diagnostics diags;
  Nest nest(this, start, diags);
  if (!nest.ok()) return {errorPlaceholder(rangeOf(start)), std::move(diags), 1};

  switch (start.Type) {
    case TokenOParen: {
      const Token open = peeker->Read();
      NewlineScope nl(peeker, false);
      exprResult inner = parseTernaryConditional();
      if (inner.Diags.HasErrors()) {
        recover(TokenCParen);
        return inner;
      }
      diags = std::move(inner.Diags);
      const Token close = peeker->Peek();
      if (close.Type != TokenCParen) {
        diags.Append(Err("Unbalanced parentheses",
                         "Expected a closing parenthesis to terminate the expression.",
                         rangeOf(close), rangeBetween(open, close)));
        recovery = true;
      }
      const Token closed = peeker->Read();
      if (inner.Depth + 1 > kMaxExprDepth) {
        tooDeep(rangeOf(open), diags);
        return {inner.Expr, std::move(diags), inner.Depth};
      }
      return {newNode<ParenthesesExpr>(inner.Expr, rangeBetween(open, closed)), std::move(diags),
              inner.Depth + 1};
    }
    case TokenNumberLit: {
      peeker->Skip();
      if (const dynval::Value* cached = cachedNumber(start.Bytes)) {
        return {newNode<LiteralValueExpr>(*cached, rangeOf(start)), {}, 1};
      }
      auto [v, vd] = numberLitValue(start);
      if (vd.empty()) cacheNumber(start.Bytes, v);
      return {newNode<LiteralValueExpr>(std::move(v), rangeOf(start)), std::move(vd), 1};
    }
    case TokenIdent: {
      peeker->Skip();
      const TokenType next = peeker->PeekType();
      if (next == TokenOParen || next == TokenDoubleColon) {
        return finishParsingFunctionCall(start);
      }
      switch (literalKeywordOf(start.Bytes)) {
        case literalKeyword::True:
          return {newNode<LiteralValueExpr>(dynval::True(), rangeOf(start)), {}, 1};
        case literalKeyword::False:
          return {newNode<LiteralValueExpr>(dynval::False(), rangeOf(start)), {}, 1};
        case literalKeyword::Null:
          return {
              newNode<LiteralValueExpr>(dynval::NullVal(dynval::Type::Dynamic()), rangeOf(start)),
              {},
              1};
        case literalKeyword::None:
          break;
      }
      // The root step waits for the steps after it (parseExpressionWithTraversals).
      nodeRange rng = rangeOf(start);
      auto st = newNode<ScopeTraversalExpr>(rng);
      nodeTraversal::PendingStep& root = pendingSteps_.emplace_back();
      root.kind = nodeTraversal::Step::Root;
      root.Name = start.Bytes;
      root.Range = std::move(rng);
      return {std::move(st), {}, 1};
    }
    case TokenOQuote:
    case TokenOHeredoc: {
      const Token open = peeker->Read();
      // A quoted string of one literal piece (no interpolation or directive) is the common case:
      // it becomes the template of one literal part without gathering template tokens first.
      if (open.Type == TokenOQuote && peeker->PeekType() == TokenQuotedLit &&
          peeker->RawTypeAfterNext() == TokenCQuote) {
        const Token lit = peeker->Read();
        const Token close = peeker->Read();
        // A text as it stands (nearly every one) is taken from the source without a copy.
        std::string decoded;
        vsk::Diagnostics lit_diags;
        std::string_view val = lit.Bytes;
        if (!IsVerbatimStringLit(val)) {
          std::tie(decoded, lit_diags) = ParseStringLiteralToken(lit);
          val = decoded;
        }
        auto t = newNode<TemplateExpr>();
        const ExprPtr part = newNode<LiteralValueExpr>(stringValue(val), rangeOf(lit));
        t->Parts = std::span<const ExprPtr>(&part, 1);
        t->SrcRange = rangeBetween(open, close);
        return {std::move(t), std::move(lit_diags), 2};
      }
      const TokenType closer = oppositeBracket(open.Type);
      const bool flush = open.Type == TokenOHeredoc && open.Bytes.starts_with("<<-");
      templateInnerResult tr = parseTemplateInner(closer, flush);
      const nodeRange closeRange = prevRange();
      const nodeRange rng = RangeBetween(rangeOf(open), closeRange);
      if (tr.Passthru) {
        if (tr.Parts.size() != 1) Panic("passthru set with len(exprs) != 1");
        return {newNode<TemplateWrapExpr>(tr.Parts[0], rng), std::move(tr.Diags), tr.Depth + 1};
      }
      auto t = newNode<TemplateExpr>();
      t->Parts = std::move(tr.Parts);
      t->SrcRange = rng;
      return {std::move(t), std::move(tr.Diags), tr.Depth + 1};
    }
    case TokenMinus:
    case TokenBang: {
      const Token op = peeker->Read();
      exprResult operand = parseExpressionWithTraversals();
      if (operand.Depth + 1 > kMaxExprDepth) {
        tooDeep(rangeOf(op), operand.Diags);
        return operand;
      }
      return {
          newNode<UnaryOpExpr>(op.Type == TokenMinus ? OpNegate() : OpLogicalNot(), operand.Expr,
                               RangeBetween(rangeOf(op), operand.Expr->Span()), rangeOf(op)),
          std::move(operand.Diags), operand.Depth + 1};
    }
    case TokenOBrack:
      return parseTupleCons();
    case TokenOBrace:
      return parseObjectCons();
    default:
      if (!recovery) {
        if (start.Type == TokenEOF) {
          diags.Append(Err("Missing expression",
                           "Expected the start of an expression, but found the end of the file.",
                           rangeOf(start)));
        } else {
          diags.Append(Err("Invalid expression",
                           "Expected the start of an expression, but found an invalid expression "
                           "token.",
                           rangeOf(start)));
        }
      }
      recovery = true;
      return {errorPlaceholder(rangeOf(start)), std::move(diags), 1};
  }
}

exprResult parser::finishParsingFunctionCall(const Token& name) {
  vsk::Diagnostics diags;
  Token openTok = peeker->Read();
  if (openTok.Type != TokenOParen && openTok.Type != TokenDoubleColon) {
    Panic("finishParsingFunctionCall called with unsupported next token");
  }
  std::string nameText(name.Bytes);
  nodeRange nameRange = rangeOf(name);
  while (openTok.Type == TokenDoubleColon) {
    const Token nextName = peeker->Read();
    if (nextName.Type != TokenIdent) {
      vsk::Diagnostics d;
      d.Append(Err("Missing function name",
                   "Function scope resolution symbol :: must be followed by a function name in "
                   "this scope.",
                   rangeOf(nextName), rangeBetween(name, nextName)));
      recoverOver(TokenOParen);
      return {newNode<ExprSyntaxError>(dynval::DynamicVal(), d, rangeBetween(name, nextName)), d,
              1};
    }
    nameText += "::";
    nameText += nextName.Bytes;
    nameRange.ExtendTo(rangeOf(nextName));
    openTok = peeker->Read();
  }

  if (openTok.Type != TokenOParen) {
    vsk::Diagnostics d;
    d.Append(Err("Missing open parenthesis",
                 "Function selector must be followed by an open parenthesis to begin the "
                 "function call.",
                 rangeOf(openTok), rangeBetween(name, openTok)));
    recoverOver(TokenOParen);
    return {newNode<ExprSyntaxError>(dynval::DynamicVal(), d, rangeBetween(name, openTok)), d, 1};
  }

  scratchList<ExprPtr> args(&scratchExprs_);
  bool expandFinal = false;
  Token closeTok;  // all-zero range until found
  int depth = 1;
  {
    NewlineScope nl(peeker, false);
    for (;;) {
      if (peeker->PeekType() == TokenCParen) {
        closeTok = peeker->Read();
        break;
      }
      exprResult arg = parseTernaryConditional();
      args.push_back(std::move(arg.Expr));
      depth = std::max(depth, arg.Depth + 1);
      diags.Extend(arg.Diags);
      if (recovery && arg.Diags.HasErrors()) {
        const Token stop = recover(TokenCParen);
        if (stop.Type == TokenCParen) closeTok = stop;
        break;
      }
      const TokenType sepType = peeker->PeekType();
      if (sepType == TokenComma) {
        peeker->Skip();
        if (peeker->PeekType() == TokenCParen) {
          closeTok = peeker->Read();
          break;
        }
        continue;
      }
      const Token sep = peeker->Read();
      if (sep.Type == TokenCParen) {
        closeTok = sep;
        break;
      }
      if (sep.Type == TokenEllipsis) {
        expandFinal = true;
        if (peeker->PeekType() == TokenCParen) {
          closeTok = peeker->Read();
        } else {
          if (!recovery) {
            diags.Append(Err("Missing closing parenthesis",
                             "An expanded function argument (with ...) must be immediately "
                             "followed by closing parentheses.",
                             rangeOf(sep), rangeBetween(name, sep)));
          }
          closeTok = recover(TokenCParen);
        }
        break;
      }
      if (sep.Type == TokenEOF) {
        diags.Append(Err("Unterminated function call",
                         "There is no closing parenthesis for this function call before the "
                         "end of the file. This may be caused by incorrect parenthesis "
                         "nesting elsewhere in this file.",
                         rangeBetween(name, openTok)));
      } else {
        diags.Append(Err("Missing argument separator",
                         "A comma is required to separate each function argument from the "
                         "next.",
                         rangeOf(sep), rangeBetween(name, sep)));
      }
      closeTok = recover(TokenCParen);
      break;
    }
  }
  if (depth > kMaxExprDepth) {
    tooDeep(nameRange, diags);
    return {errorPlaceholder(nameRange), std::move(diags), 1};
  }
  auto call = newNode<FunctionCallExpr>();
  call->Name = std::move(nameText);
  call->Args = args.view();
  call->ExpandFinal = expandFinal;
  call->NameRange = nameRange;
  call->OpenParenRange = rangeOf(openTok);
  call->CloseParenRange = rangeOf(closeTok);
  return {std::move(call), std::move(diags), depth};
}

exprResult parser::parseTupleCons() {
  const Token open = peeker->Read();
  if (open.Type != TokenOBrack)
    Panic("parseTupleCons called without peeker pointing to open bracket");
  NewlineScope nl(peeker, false);
  if (peeker->PeekType() == TokenIdent && forKeyword.TokenMatches(peeker->Peek())) {
    return finishParsingForExpr(open);
  }

  vsk::Diagnostics diags;
  scratchList<ExprPtr> exprs(&scratchExprs_);
  Token close;
  int depth = 1;
  for (;;) {
    if (peeker->PeekType() == TokenCBrack) {
      close = peeker->Read();
      break;
    }
    exprResult item = parseTernaryConditional();
    exprs.push_back(std::move(item.Expr));
    depth = std::max(depth, item.Depth + 1);
    diags.Extend(item.Diags);
    if (recovery && item.Diags.HasErrors()) {
      close = recover(TokenCBrack);
      break;
    }
    const TokenType nextType = peeker->PeekType();
    if (nextType == TokenCBrack) {
      close = peeker->Read();
      break;
    }
    if (nextType != TokenComma) {
      const Token next = peeker->Peek();
      if (!recovery) {
        if (next.Type == TokenEOF) {
          diags.Append(Err("Unterminated tuple constructor expression",
                           "There is no corresponding closing bracket before the end of the "
                           "file. This may be caused by incorrect bracket nesting elsewhere in "
                           "this file.",
                           rangeOf(open)));
        } else {
          diags.Append(Err("Missing item separator",
                           "Expected a comma to mark the beginning of the next item.",
                           rangeOf(next), rangeBetween(open, next)));
        }
      }
      close = recover(TokenCBrack);
      break;
    }
    peeker->Skip();
  }
  if (depth > kMaxExprDepth) {
    tooDeep(rangeOf(open), diags);
    return {errorPlaceholder(rangeBetween(open, close)), std::move(diags), 1};
  }
  auto t = newNode<TupleConsExpr>();
  t->Exprs = exprs.view();
  t->SrcRange = rangeBetween(open, close);
  t->OpenRange = rangeOf(open);
  return {std::move(t), std::move(diags), depth};
}

exprResult parser::parseObjectCons() {
  const Token open = peeker->Read();
  if (open.Type != TokenOBrace)
    Panic("parseObjectCons called without peeker pointing to open brace");
  bool isFor = false;
  {
    NewlineScope nl(peeker, false);
    isFor = peeker->PeekType() == TokenIdent && forKeyword.TokenMatches(peeker->Peek());
  }
  if (isFor) {
    // The for expression itself hides newlines (finishParsingForExpr pushes its own mode).
    return finishParsingForExpr(open);
  }

  NewlineScope nl(peeker, true);
  vsk::Diagnostics diags;
  scratchList<ObjectConsItem> items(&scratchItems_);
  Token close;
  int depth = 1;
  for (;;) {
    const TokenType nextType = peeker->PeekType();
    if (nextType == TokenNewline) {
      peeker->Skip();
      continue;
    }
    if (nextType == TokenCBrace) {
      close = peeker->Read();
      break;
    }
    const bool forceNonLiteral = nextType == TokenOParen;
    exprResult key = parseTernaryConditional();
    diags.Extend(key.Diags);
    if (recovery && key.Diags.HasErrors()) {
      close = recover(TokenCBrace);
      break;
    }
    ExprPtr keyExpr = newNode<ObjectConsKeyExpr>(key.Expr, forceNonLiteral);

    const TokenType sepType = peeker->PeekType();
    if (sepType != TokenEqual && sepType != TokenColon) {
      if (!recovery) {
        const Token sep = peeker->Peek();
        const nodeRange context = rangeBetween(open, sep);
        if (sep.Type == TokenNewline || sep.Type == TokenComma) {
          diags.Append(Err("Missing attribute value",
                           "Expected an attribute value, introduced by an equals sign (\"=\").",
                           rangeOf(sep), context));
        } else if (sep.Type == TokenIdent) {
          diags.Append(Err("Missing key/value separator",
                           "Expected an equals sign (\"=\") to mark the beginning of the "
                           "attribute value. If you intended to given an attribute name "
                           "containing periods or spaces, write the name in quotes to create a "
                           "string literal.",
                           rangeOf(sep), context));
        } else if (sep.Type == TokenEOF) {
          diags.Append(Err("Unterminated object constructor expression",
                           "There is no corresponding closing brace before the end of the file. "
                           "This may be caused by incorrect brace nesting elsewhere in this "
                           "file.",
                           rangeOf(open)));
        } else {
          diags.Append(Err("Missing key/value separator",
                           "Expected an equals sign (\"=\") to mark the beginning of the "
                           "attribute value.",
                           rangeOf(sep), context));
        }
      }
      close = recover(TokenCBrace);
      break;
    }
    peeker->Skip();

    exprResult val = parseTernaryConditional();
    diags.Extend(val.Diags);
    if (recovery && val.Diags.HasErrors()) {
      if (std::dynamic_pointer_cast<const ExprSyntaxError>(val.Expr)) {
        items.push_back(ObjectConsItem{keyExpr, val.Expr});
        depth = std::max({depth, key.Depth + 2, val.Depth + 1});
      }
      close = recover(TokenCBrace);
      break;
    }
    items.push_back(ObjectConsItem{std::move(keyExpr), std::move(val.Expr)});
    depth = std::max({depth, key.Depth + 2, val.Depth + 1});

    const TokenType afterType = peeker->PeekType();
    if (afterType == TokenCBrace) {
      close = peeker->Read();
      break;
    }
    if (afterType != TokenComma && afterType != TokenNewline) {
      if (!recovery) {
        const Token after = peeker->Peek();
        if (after.Type == TokenEOF) {
          diags.Append(Err("Unterminated object constructor expression",
                           "There is no corresponding closing brace before the end of the file. "
                           "This may be caused by incorrect brace nesting elsewhere in this "
                           "file.",
                           rangeOf(open)));
        } else {
          diags.Append(Err("Missing attribute separator",
                           "Expected a newline or comma to mark the beginning of the next "
                           "attribute.",
                           rangeOf(after), rangeBetween(open, after)));
        }
      }
      close = recover(TokenCBrace);
      break;
    }
    peeker->Skip();
  }
  if (depth > kMaxExprDepth) {
    tooDeep(rangeOf(open), diags);
    return {errorPlaceholder(rangeBetween(open, close)), std::move(diags), 1};
  }
  auto o = newNode<ObjectConsExpr>();
  o->Items = items.view();
  o->SrcRange = rangeBetween(open, close);
  o->OpenRange = rangeOf(open);
  return {std::move(o), std::move(diags), depth};
}

// --- For expressions ---

exprResult parser::finishParsingForExpr(const Token& open) {
  NewlineScope nl(peeker, false);
  const Token introducer = peeker->Read();
  if (!forKeyword.TokenMatches(introducer)) {
    Panic("finishParsingForExpr called without peeker pointing to 'for' identifier");
  }
  TokenType closeType;
  if (open.Type == TokenOBrack) {
    closeType = TokenCBrack;
  } else if (open.Type == TokenOBrace) {
    closeType = TokenCBrace;
  } else {
    Panic("finishParsingForExpr called with invalid open token");
  }

  vsk::Diagnostics diags;
  auto stop = [&](const char* detail) -> exprResult {
    if (detail != nullptr && !recovery) {
      const Token next = peeker->Peek();
      diags.Append(
          Err("Invalid 'for' expression", detail, rangeOf(next), rangeBetween(open, next)));
    }
    const Token close = recover(closeType);
    return {errorPlaceholder(rangeBetween(open, close)), std::move(diags), 1};
  };

  std::string keyName;
  std::string valName;
  Token tok = peeker->Peek();
  if (tok.Type != TokenIdent) return stop("For expression requires variable name after 'for'.");
  valName = std::string(peeker->Read().Bytes);
  if (peeker->PeekType() == TokenComma) {
    keyName = std::move(valName);
    peeker->Skip();
    if (peeker->PeekType() != TokenIdent) {
      return stop("For expression requires value variable name after comma.");
    }
    valName = std::string(peeker->Read().Bytes);
  }
  if (!inKeyword.TokenMatches(peeker->Peek())) {
    return stop("For expression requires the 'in' keyword after its name declarations.");
  }
  peeker->Skip();

  exprResult coll = parseTernaryConditional();
  diags.Extend(coll.Diags);
  if (recovery && coll.Diags.HasErrors()) return stop(nullptr);

  if (peeker->PeekType() != TokenColon) {
    return stop("For expression requires a colon after the collection expression.");
  }
  peeker->Skip();

  exprResult first = parseTernaryConditional();
  exprResult keyExpr;
  exprResult valExpr;
  bool hasKey = false;
  if (peeker->PeekType() == TokenFatArrow) {
    peeker->Skip();
    hasKey = true;
    keyExpr = std::move(first);
    valExpr = parseTernaryConditional();
  } else {
    valExpr = std::move(first);
  }
  if (hasKey) diags.Extend(keyExpr.Diags);
  diags.Extend(valExpr.Diags);
  if (recovery && ((hasKey && keyExpr.Diags.HasErrors()) || valExpr.Diags.HasErrors())) {
    return stop(nullptr);
  }

  bool group = false;
  Token groupTok;
  if (peeker->PeekType() == TokenEllipsis) {
    groupTok = peeker->Read();
    group = true;
  }

  exprResult cond;
  bool hasCond = false;
  if (ifKeyword.TokenMatches(peeker->Peek())) {
    peeker->Skip();
    hasCond = true;
    cond = parseTernaryConditional();
    diags.Extend(cond.Diags);
    if (recovery && cond.Diags.HasErrors()) return stop(nullptr);
  }

  Token close;
  if (peeker->PeekType() == closeType) {
    close = peeker->Read();
  } else {
    if (!recovery) {
      const Token next = peeker->Peek();
      diags.Append(Err("Invalid 'for' expression",
                       "Extra characters after the end of the 'for' expression.", rangeOf(next),
                       rangeBetween(open, next)));
    }
    close = recover(closeType);
  }

  const nodeRange context = rangeBetween(open, close);
  if (closeType == TokenCBrack) {
    if (hasKey) {
      diags.Append(Err("Invalid 'for' expression",
                       "Key expression is not valid when building a tuple.", keyExpr.Expr->Span(),
                       context));
    }
    if (group) {
      diags.Append(Err("Invalid 'for' expression",
                       "Grouping ellipsis (...) cannot be used when building a tuple.",
                       rangeOf(groupTok), context));
    }
  } else if (!hasKey) {
    diags.Append(Err("Invalid 'for' expression",
                     "Key expression is required when building an object.", valExpr.Expr->Span(),
                     context));
  }

  int depth = std::max(coll.Depth, valExpr.Depth);
  if (hasKey) depth = std::max(depth, keyExpr.Depth);
  if (hasCond) depth = std::max(depth, cond.Depth);
  ++depth;
  if (depth > kMaxExprDepth) {
    tooDeep(rangeOf(open), diags);
    return {errorPlaceholder(context), std::move(diags), 1};
  }

  auto f = newNode<ForExpr>();
  f->KeyVar = std::move(keyName);
  f->ValVar = std::move(valName);
  f->CollExpr = coll.Expr;
  f->KeyExpr = hasKey ? keyExpr.Expr : nullptr;
  f->ValExpr = valExpr.Expr;
  f->CondExpr = hasCond ? cond.Expr : nullptr;
  f->Group = group;
  f->SrcRange = context;
  f->OpenRange = rangeOf(open);
  f->CloseRange = rangeOf(close);
  return {std::move(f), std::move(diags), depth};
}

}  // namespace zvk::vsk::vsksyntax
