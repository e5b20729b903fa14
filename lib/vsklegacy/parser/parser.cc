/*
 * Builds the syntax tree by recursive descent over the native scanner's tokens. Carriage returns
 * before line feeds are dropped first; then objectList reads items until a closing brace or the
 * end of input, objectItem reads keys and a value, and the value methods call back into objectList
 * for nested blocks. The methods share the current token tok_, which can be given back once, and
 * two pending comments that the next fitting node takes over. Lexical errors are collected on the
 * side and win over syntax errors when parsing ends.
 */
#include "lib/vsklegacy/parser/parser.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/base/gofmt.h"
#include "lib/vsklegacy/scanner/scanner.h"

namespace zvk::vsklegacy::parser {

zvk::Error MakePosError(const token::Pos& pos, const zvk::Error& err) {
  // The failure is stored in the PosError and also passed as a cause, so Is(errTooDeep) still
  // recognises a depth failure after it has been given a position.
  return zvk::Error::Typed(PosError{pos, err}, fmt::format("At {}: {}", pos.String(), err), {err});
}

zvk::Error MakePosError(const token::Pos& pos, std::string message) {
  return MakePosError(pos, zvk::Error(std::move(message)));
}

namespace {

// The input ended where an item could start; never reaches a caller.
const zvk::Error errEofToken("EOF token found");
// Nesting beyond the limit; passed up through enclosing lists unwrapped, so that its text stays
// short however deep the input goes.
const zvk::Error errTooDeep(fmt::format("nesting deeper than {} levels", ast::kMaxNestingDepth));

// Holds the state of one parse. Methods that read a value expect its first token to be in tok_
// already and leave its last token there.
class Parser {
 public:
  Parser(std::string_view src, bool error_on_duplicate_keys)
      : sc_(src), error_on_duplicate_keys_(error_on_duplicate_keys) {}

  Result<ast::FilePtr> Parse() {
    std::optional<zvk::Error> scan_err;
    sc_.Error = [&](const token::Pos& pos, const std::string& msg) {
      // A later error replaces an earlier one, so the last one is reported: for a string broken by
      // a line feed, that is the second unterminated literal, at 2:3.
      scan_err = MakePosError(pos, msg);
    };
    auto list = objectList(false);
    // Checked before the list's own result, because a bad token usually causes a syntax error as
    // well and the lexical message is the more exact one.
    if (scan_err) return Fail(*scan_err);
    if (!list) return Fail(list.error());
    auto f = std::make_shared<ast::File>();
    f->Node = *list;
    f->Comments = std::move(comments_);
    return f;
  }

 private:
  // Counts braces and brackets open at once; too many fail the parse.
  class Nest {
   public:
    // Counting in the constructor and destructor keeps depth_ right on each return path, early
    // failures included.
    explicit Nest(int& depth) : depth_(depth) { ++depth_; }
    ~Nest() { --depth_; }
    // The limit itself is allowed: with 1000 levels, "a = " and 1001 brackets fail at the last
    // bracket, column 1005.
    bool TooDeep() const { return depth_ > ast::kMaxNestingDepth; }

   private:
    int& depth_;
  };
  static zvk::Error TooDeep(const token::Pos& pos) { return MakePosError(pos, errTooDeep); }

  token::Token scan() {
    // A token given back is returned as it stands in tok_, without looking at comments again, so
    // pending comments found with it stay pending.
    if (n_ != 0) {
      n_ = 0;
      return tok_;
    }
    token::Token prev = tok_;
    tok_ = sc_.Scan();
    if (tok_.Type == token::COMMENT) {
      ast::CommentGroupPtr comment;
      std::int64_t endline = 0;
      // A comment starting on the previous token's line belongs to that token. Gap 0 takes
      // comments on that line alone, and the group counts as a line comment if the next token is
      // on another line.
      if (tok_.Pos.Line == prev.Pos.Line) {
        std::tie(comment, endline) = consumeCommentGroup(0);
        if (tok_.Pos.Line != endline) line_comment_ = comment;
      }
      // With no further comment, -1 + 1 is 0, which matches no line, so a line comment cannot
      // double as a lead comment.
      endline = -1;
      while (tok_.Type == token::COMMENT) std::tie(comment, endline) = consumeCommentGroup(1);
      if (endline + 1 == tok_.Pos.Line && tok_.Type != token::RBRACE &&
          tok_.Type != token::RBRACK) {
        lead_comment_ = comment;
      }
    }
    return tok_;
  }
  void unscan() { n_ = 1; }

  // Expects a comment in tok_ and leaves the first token outside the group there. A gap of 1 also
  // joins comments on neighbouring lines. The group is recorded in comments_ whether or not a node
  // takes it later, and the second result is the line it ends on.
  std::pair<ast::CommentGroupPtr, std::int64_t> consumeCommentGroup(int gap) {
    auto group = std::make_shared<ast::CommentGroup>();
    std::int64_t endline = tok_.Pos.Line;
    while (tok_.Type == token::COMMENT && tok_.Pos.Line <= endline + gap) {
      endline = tok_.Pos.Line;
      if (tok_.Text.size() > 1 && tok_.Text[1] == '*') {
        // A block comment may span lines; adding its line feeds makes endline the line it closes
        // on, not the one it starts on.
        for (char c : tok_.Text) endline += c == '\n';
      }
      auto c = std::make_shared<ast::Comment>();
      c->Start = tok_.Pos;
      c->Text = std::move(tok_.Text);
      group->List.push_back(std::move(c));
      tok_ = sc_.Scan();
    }
    comments_.push_back(group);
    return {group, endline};
  }

  Result<ast::ObjectListPtr> objectList(bool obj) {
    auto node = std::make_shared<ast::ObjectList>();
    // One set for each call, so the same key may appear in an outer and an inner object. It holds
    // the token text as written, which makes a and "a" different keys.
    std::set<std::string> seen;
    for (;;) {
      if (obj) {
        // Looks at the brace without taking it, because objectType checks for it and needs its
        // position.
        token::Token tok = scan();
        unscan();
        if (tok.Type == token::RBRACE) break;
      }
      auto item = objectItem();
      // This is the normal end of the top level. It also comes from "a =" at the end of input,
      // whose unfinished item is dropped; inside braces, objectType then reports the missing
      // brace.
      if (!item && item.error().SameAs(errEofToken)) break;
      if (!item) return Fail(item.error());
      // Assign is set for "=" items alone, so repeated blocks such as two "a { }" pass.
      if ((*item)->Assign.IsValid() && error_on_duplicate_keys_) {
        for (const auto& key : (*item)->Keys.ToVector()) {
          if (!seen.insert(key->Token.Text).second) {
            return Fail(fmt::format(
                "The argument {} at {} was already set. Each argument can only be defined once",
                Quote(key->Token.Text), key->Token.Pos.String()));
          }
        }
      }
      node->Add(*std::move(item));
      // Commas between items are optional; any other token goes back for the next round.
      if (scan().Type != token::COMMA) unscan();
    }
    return node;
  }

  Result<ast::ObjectItemPtr> objectItem() {
    std::vector<ast::ObjectKeyPtr> keys;
    auto err = objectKey(keys);
    // With keys already read, the end of input is not a clean stop: clearing the error leads to
    // the "expected start of object" failure below. Without keys the error passes up and ends the
    // list.
    if (!keys.empty() && err && err->SameAs(errEofToken)) err.reset();
    if (!keys.empty() && err && tok_.Type == token::RBRACE) {
      // Keys then "}": report the keys' missing value below, and keep the enclosing object from
      // taking this brace as its end.
      err.reset();
      tok_.Type = token::EOF_;
    }
    if (err) return Fail(*err);

    auto o = std::make_shared<ast::ObjectItem>();
    for (auto& k : keys) o->Keys.push_back(k);
    // Taken before the value is read; otherwise the first item or list element inside the value
    // would claim it.
    if (lead_comment_) o->LeadComment = std::exchange(lead_comment_, nullptr);
    switch (tok_.Type) {
      case token::ASSIGN: {
        o->Assign = tok_.Pos;
        auto v = object();
        if (!v) return Fail(v.error());
        o->Val = *std::move(v);
        break;
      }
      case token::LBRACE: {
        auto v = objectType();
        if (!v) return Fail(v.error());
        o->Val = *std::move(v);
        break;
      }
      default: {
        std::string names;
        for (const auto& k : keys) {
          if (!names.empty()) names += ' ';
          names += k->Token.Text;
        }
        return Fail(MakePosError(
            tok_.Pos,
            fmt::format("key '{}' expected start of object ('{{') or assignment ('=')", names)));
      }
    }
    // A comment found on the way to the value, such as one right after the enclosing "{", is still
    // pending and goes to this item.
    if (line_comment_) o->LineComment = std::exchange(line_comment_, nullptr);
    // A comment behind the value shows up when the next token is read, so one token is read ahead
    // and given back. It is attached if the value starts on the first key's line, as in "a = 1 #
    // line".
    scan();
    if (o->Val->Pos().Line == keys.front()->Pos().Line && line_comment_) {
      o->LineComment = std::exchange(line_comment_, nullptr);
    }
    unscan();
    return o;
  }

  // Reads keys into `keys` up to "=" or "{"; gives the failure, if any.
  std::optional<zvk::Error> objectKey(std::vector<ast::ObjectKeyPtr>& keys) {
    // The token that ends the keys stays in tok_ without being given back, and objectItem switches
    // on it to choose between assignment and block.
    for (;;) {
      token::Token tok = scan();
      switch (tok.Type) {
        case token::EOF_:
          return errEofToken;
        case token::ASSIGN:
          // An assignment takes exactly one key, so "a b = 1" fails at the "=", column 5; several
          // keys have to be followed by a block.
          if (keys.size() > 1) {
            keys.clear();
            return MakePosError(
                tok.Pos, "nested object expected: LBRACE got: " + token::TypeString(tok.Type));
          }
          if (keys.empty()) return MakePosError(tok.Pos, "no object keys found!");
          return std::nullopt;
        case token::LBRACE:
          if (keys.empty()) {
            return MakePosError(tok.Pos,
                                "expected: IDENT | STRING got: " + token::TypeString(tok.Type));
          }
          return std::nullopt;
        case token::IDENT:
        case token::STRING:
          keys.push_back(std::make_shared<ast::ObjectKey>(tok));
          break;
        case token::ILLEGAL:
          return MakePosError(tok.Pos, "illegal character");
        default:
          return MakePosError(tok.Pos, "expected: IDENT | STRING | ASSIGN | LBRACE got: " +
                                           token::TypeString(tok.Type));
      }
    }
  }

  Result<ast::NodePtr> object() {
    token::Token tok = scan();
    switch (tok.Type) {
      case token::NUMBER:
      case token::FLOAT:
      case token::BOOL:
      case token::STRING:
      case token::HEREDOC:
        return literalType();
      case token::LBRACE:
        return objectType();
      case token::LBRACK:
        return listType();
      case token::EOF_:
        // Passed up without a position, since objectList compares it to end its loop.
        return Fail(errEofToken);
      default:
        return Fail(MakePosError(tok.Pos, "Unknown token: " + tok.String()));
    }
  }

  Result<ast::NodePtr> objectType() {
    Nest nest(depth_);
    if (nest.TooDeep()) return Fail(TooDeep(tok_.Pos));
    auto o = std::make_shared<ast::ObjectType>();
    o->Lbrace = tok_.Pos;
    auto l = objectList(true);
    if (!l) return Fail(l.error());
    // objectList stops at the closing brace or at the end of input, so this token decides which it
    // was: "a {" fails here with EOF.
    token::Token tok = scan();
    if (tok.Type != token::RBRACE) {
      return Fail(MakePosError(
          tok.Pos, "object expected closing RBRACE got: " + token::TypeString(tok.Type)));
    }
    o->List = *std::move(l);
    o->Rbrace = tok.Pos;
    return o;
  }

  Result<ast::NodePtr> listType() {
    Nest nest(depth_);
    if (nest.TooDeep()) return Fail(TooDeep(tok_.Pos));
    auto l = std::make_shared<ast::ListType>();
    l->Lbrack = tok_.Pos;
    // Set after a literal or an object, so "[1 2]" fails at the 2. Commas clear it but are not
    // required to follow an element, so "[,1,,2,]" is a list of two.
    bool need_comma = false;
    for (;;) {
      token::Token tok = scan();
      if (need_comma && tok.Type != token::COMMA && tok.Type != token::RBRACK) {
        return Fail(MakePosError(tok.Pos, "error parsing list, expected comma or list end, got: " +
                                              token::TypeString(tok.Type)));
      }
      switch (tok.Type) {
        case token::BOOL:
        case token::NUMBER:
        case token::FLOAT:
        case token::STRING:
        case token::HEREDOC: {
          auto node = literalType();
          if (lead_comment_) node->LeadComment = std::exchange(lead_comment_, nullptr);
          l->Add(std::move(node));
          need_comma = true;
          break;
        }
        case token::COMMA: {
          // Reads one token past the comma, because in "1, # after" the comment follows the comma
          // but belongs to the literal before it.
          scan();
          if (line_comment_ && !l->List.empty()) {
            if (auto lit = ast::As<ast::LiteralType>(l->List.back())) {
              lit->LineComment = std::exchange(line_comment_, nullptr);
            }
          }
          unscan();
          need_comma = false;
          break;
        }
        case token::LBRACE: {
          auto node = objectType();
          if (!node && node.error().Is(errTooDeep)) return Fail(node.error());
          if (!node) {
            // The inner failure's text only: nesting does not keep a chain of causes.
            return Fail(MakePosError(tok.Pos, "error while trying to parse object within list: " +
                                                  node.error().Message()));
          }
          l->Add(*std::move(node));
          need_comma = true;
          break;
        }
        case token::LBRACK: {
          // A nested list leaves need_comma unset, so "[[1] [2]]" parses as two lists, while two
          // objects in a row need a comma.
          auto node = listType();
          if (!node && node.error().Is(errTooDeep)) return Fail(node.error());
          if (!node) {
            return Fail(MakePosError(tok.Pos, "error while trying to parse list within list: " +
                                                  node.error().Message()));
          }
          l->Add(*std::move(node));
          break;
        }
        case token::RBRACK:
          l->Rbrack = tok.Pos;
          return l;
        default:
          return Fail(MakePosError(
              tok.Pos, "unexpected token while parsing list: " + token::TypeString(tok.Type)));
      }
    }
  }

  std::shared_ptr<ast::LiteralType> literalType() {
    auto lit = std::make_shared<ast::LiteralType>();
    lit->Token = tok_;
    return lit;
  }

  scanner::Scanner sc_;
  token::Token tok_;
  std::vector<ast::CommentGroupPtr> comments_;
  ast::CommentGroupPtr lead_comment_;
  ast::CommentGroupPtr line_comment_;
  // 1 when tok_ is to be returned again by the next scan. There is room for one token, so two
  // unscan calls in a row give back no more than one.
  int n_ = 0;
  bool error_on_duplicate_keys_;
  int depth_ = 0;
};

Result<ast::FilePtr> parse(std::string_view src, bool error_on_duplicate_keys) {
  std::string normalised;
  normalised.reserve(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) {
    // A carriage return goes only when a line feed follows it directly. After "a = 1" and such a
    // pair, the next item starts at offset 6, not 7.
    if (src[i] == '\r' && i + 1 < src.size() && src[i + 1] == '\n') continue;
    normalised.push_back(src[i]);
  }
  // The parser gets a view of the local copy, so it has to finish before this function returns.
  return Parser(normalised, error_on_duplicate_keys).Parse();
}

}  // namespace

Result<ast::FilePtr> Parse(std::string_view src) { return parse(src, true); }
Result<ast::FilePtr> ParseDontErrorOnDuplicateKeys(std::string_view src) {
  return parse(src, false);
}

}  // namespace zvk::vsklegacy::parser
