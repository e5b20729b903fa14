/*
 * Reads JSON text by recursive descent into a syntax tree, then flattens nested objects into items
 * with several keys. Parse calls object, and from there objectType, objectList, objectItem and
 * objectValue call each other down the nesting. They share tok_, the last token scanned:
 * objectType, listType and literalType expect their first token to be scanned already. Scan errors
 * reach Parse through a callback and take precedence over parse errors; flattening runs only when
 * there were neither.
 */
#include "lib/vsklegacy/json/parser/parser.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "lib/vsklegacy/json/scanner/scanner.h"

namespace zvk::vsklegacy::json::parser {
namespace {

// The input ended where an item or value could start.
const zvk::Error errEofToken("EOF token found");

zvk::Error TooDeep(const token::Pos& pos) {
  return zvk::Error(
      fmt::format("{}: nesting deeper than {} levels", pos.String(), ast::kMaxNestingDepth));
}

class Parser {
 public:
  explicit Parser(std::string_view src) : sc_(src) {}

  Result<ast::FilePtr> Parse() {
    std::optional<zvk::Error> scan_err;
    // Reporting doesn't stop the parse, and a later error replaces an earlier one. The callback
    // refers to a local variable, so scanning must end before Parse returns.
    sc_.Error = [&](const token::Pos& pos, const std::string& msg) {
      scan_err = zvk::Error(pos.String() + ": " + msg);
    };
    auto root = object();
    // Checked first, since the parse error that follows a bad token can be as bare as "illegal"
    // and lacks the position.
    if (scan_err) return Fail(*scan_err);
    if (!root) return Fail(root.error());
    auto f = std::make_shared<ast::File>();
    auto list = (*root)->List;
    if (auto r = flattenObjects(list, 0); !r) return Fail(r.error());
    f->Node = list;
    return f;
  }

 private:
  // Returns a copy, so a caller's tok stays the same while nested calls move tok_ on.
  token::Token scan() { return tok_ = sc_.Scan(); }

  Result<std::shared_ptr<ast::ObjectType>> object() {
    token::Token tok = scan();
    switch (tok.Type) {
      case token::LBRACE:
        return objectType();
      case token::EOF_:
        return Fail(errEofToken);
      default:
        return Fail("Expected object, got unknown token: " + tok.String());
    }
  }

  // A missing closing brace is no failure: the object ends where its list does.
  Result<std::shared_ptr<ast::ObjectType>> objectType() {
    // Only objects count, as listType never calls itself directly. The count isn't lowered on this
    // path, which is fine because tok_ is still the opening brace, so the failure passes through
    // every outer object and ends the parse.
    if (++depth_ > ast::kMaxNestingDepth) return Fail(TooDeep(tok_.Pos));
    auto o = std::make_shared<ast::ObjectType>();
    o->List = std::make_shared<ast::ObjectList>();
    auto err = objectList(*o->List);
    --depth_;
    // In an empty object, objectItem fails on the closing brace where it wants a key, and likewise
    // after a trailing comma. With tok_ at that brace, the failure just means the object is over.
    if (err && tok_.Type != token::RBRACE) return Fail(*err);
    return o;
  }

  // Fills `list` with the items up to the first one that fails; gives that failure.
  std::optional<zvk::Error> objectList(ast::ObjectList& list) {
    for (;;) {
      auto item = objectItem();
      // The end of input, at a key or at a value, comes up from objectItem as this same error. It
      // closes the list without failure, and the unfinished item isn't added.
      if (!item && item.error().SameAs(errEofToken)) return std::nullopt;
      if (!item) return item.error();
      list.Add(*std::move(item));
      // This scan also takes the closing brace, so objectType doesn't scan for it.
      if (scan().Type != token::COMMA) return std::nullopt;
    }
  }

  Result<ast::ObjectItemPtr> objectItem() {
    auto item = std::make_shared<ast::ObjectItem>();
    for (;;) {
      token::Token tok = scan();
      if (tok.Type == token::EOF_) return Fail(errEofToken);
      if (tok.Type == token::STRING) {
        // Several strings may stand before the colon; each becomes a key of the same item.
        item->Keys.push_back(std::make_shared<ast::ObjectKey>(tok.VSKToken()));
        continue;
      }
      if (tok.Type == token::COLON && !item->Keys.empty()) break;
      if (tok.Type == token::ILLEGAL) return Fail("illegal");
      return Fail("expected: STRING got: " + token::TypeString(tok.Type));
    }
    // tok_ is the colon here, and objectValue scans past it.
    item->Assign = tok_.Pos;
    auto v = objectValue();
    if (!v) return Fail(v.error());
    item->Val = *std::move(v);
    return item;
  }

  Result<ast::NodePtr> objectValue() {
    token::Token tok = scan();
    switch (tok.Type) {
      case token::NUMBER:
      case token::FLOAT:
      case token::BOOL:
      case token::NULL_:
      case token::STRING:
        return literalType();
      case token::LBRACE:
        return objectType();
      case token::LBRACK:
        return listType();
      case token::EOF_:
        return Fail(errEofToken);
      default:
        return Fail("Expected object value, got unknown token: " + tok.String());
    }
  }

  // Booleans and nested brackets are skipped, so a nested list's "]" ends the outer list.
  Result<ast::NodePtr> listType() {
    // Commas are skipped, not counted. A null or the end of input reaches the default case and
    // fails, although objectValue accepts null.
    auto l = std::make_shared<ast::ListType>();
    for (;;) {
      token::Token tok = scan();
      switch (tok.Type) {
        case token::NUMBER:
        case token::FLOAT:
        case token::STRING:
          l->Add(literalType());
          break;
        case token::LBRACE: {
          auto o = objectType();
          if (!o) return Fail(o.error());
          l->Add(*std::move(o));
          break;
        }
        case token::COMMA:
        case token::BOOL:
        case token::LBRACK:
          break;
        case token::RBRACK:
          return l;
        default:
          return Fail("unexpected token while parsing list: " + token::TypeString(tok.Type));
      }
    }
  }

  // Uses tok_ without scanning, so it must run before the next scan.
  std::shared_ptr<ast::LiteralType> literalType() {
    auto lit = std::make_shared<ast::LiteralType>();
    lit->Token = tok_.VSKToken();
    return lit;
  }

  // Turns every item whose value is an object holding only objects (or a list of objects) into
  // one item per inner object, keys joined, keeping document order; then does the same inside
  // the remaining values. New items share their key prefix with the item they came from, so cost
  // and memory stay in proportion to the input however deep or wide it is.
  Result<void> flattenObjects(const ast::ObjectListPtr& list, int depth) {
    if (depth > ast::kMaxNestingDepth) return Fail(TooDeep(list->Pos()));
    // Used as a stack. For items A, B where A holds objects x and y, B is popped first, then A is
    // replaced by A.x and A.y, giving B, A.y, A.x. Reversing that restores document order.
    std::vector<ast::ObjectItemPtr> frontier = list->Items;
    std::vector<ast::ObjectItemPtr> result;
    // Position and comments come from the outer item, not the inner one.
    auto derived = [](const ast::ObjectItemPtr& outer, ast::NodePtr val) {
      auto item = std::make_shared<ast::ObjectItem>();
      item->Keys = outer->Keys;
      item->Val = std::move(val);
      item->Assign = outer->Assign;
      item->LeadComment = outer->LeadComment;
      item->LineComment = outer->LineComment;
      return item;
    };
    auto is_object = [](const ast::NodePtr& n) {
      return n && n->NodeKind() == ast::Kind::kObjectType;
    };
    while (!frontier.empty()) {
      ast::ObjectItemPtr item = std::move(frontier.back());
      frontier.pop_back();
      if (auto obj = ast::As<ast::ObjectType>(item->Val)) {
        const auto& inner = obj->List->Items;
        // all_of is true for an empty range, so without the first test an item with the value {}
        // would yield no inner items and vanish. The list case below needs the same test.
        if (inner.empty() || !std::all_of(inner.begin(), inner.end(),
                                          [&](const auto& i) { return is_object(i->Val); })) {
          result.push_back(std::move(item));
          continue;
        }
        for (const auto& i : inner) {
          auto next = derived(item, i->Val);
          next->Keys.Append(i->Keys);
          frontier.push_back(std::move(next));
        }
      } else if (auto lst = ast::As<ast::ListType>(item->Val)) {
        if (lst->List.empty() || !std::all_of(lst->List.begin(), lst->List.end(), is_object)) {
          result.push_back(std::move(item));
          continue;
        }
        // One item per element, all with the same keys; each goes back on the stack, as its object
        // may flatten further.
        for (const auto& elem : lst->List) frontier.push_back(derived(item, elem));
      } else {
        result.push_back(std::move(item));
      }
    }
    std::reverse(result.begin(), result.end());
    list->Items = std::move(result);
    // What remains are plain values, empty or mixed objects, and lists not made up of objects
    // alone. Objects within them are flattened separately, and only this step adds to depth.
    for (const auto& item : list->Items) {
      if (auto obj = ast::As<ast::ObjectType>(item->Val)) {
        if (auto r = flattenObjects(obj->List, depth + 1); !r) return r;
      } else if (auto lst = ast::As<ast::ListType>(item->Val)) {
        for (const auto& elem : lst->List) {
          if (auto o = ast::As<ast::ObjectType>(elem)) {
            if (auto r = flattenObjects(o->List, depth + 1); !r) return r;
          }
        }
      }
    }
    return {};
  }

  scanner::Scanner sc_;
  token::Token tok_;
  // Objects currently open.
  int depth_ = 0;
};

}  // namespace

// Each call gets a new Parser, so tok_ and depth_ start fresh.
Result<ast::FilePtr> Parse(std::string_view src) { return Parser(src).Parse(); }

}  // namespace zvk::vsklegacy::json::parser
