// The syntax tree of the legacy configuration language, shared by its native and JSON forms:
// node kinds, the key filter and the tree walk.
//
// Nodes are held by shared pointers: a filtered list copies its items but shares their keys and
// values with the source tree, and the JSON form's flattening shares key nodes between items.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/vsklegacy/token/token.h"

namespace zvk::vsklegacy::ast {

// The deepest nesting of braces and brackets the parsers, the walk and the decoder follow.
inline constexpr int kMaxNestingDepth = 1000;

enum class Kind {
  kFile,
  kObjectList,
  kObjectItem,
  kObjectKey,
  kLiteralType,
  kListType,
  kObjectType,
  kComment,
  kCommentGroup
};

struct Node {
  virtual ~Node() = default;
  virtual token::Pos Pos() const = 0;
  virtual ast::Kind NodeKind() const = 0;
};
using NodePtr = std::shared_ptr<Node>;

namespace internal {
// Drops a child of a node being destroyed. The last reference to a subtree is released from a
// work list rather than recursively, so that freeing a tree of any depth takes little stack.
void Release(NodePtr child);
}  // namespace internal

// The node's type as messages print it: "*ast.ObjectType", or "<nil>" for no node.
std::string TypeName(const Node* n);

struct Comment : Node {
  token::Pos Start;
  std::string Text;  // with its markers
  token::Pos Pos() const override { return Start; }
  ast::Kind NodeKind() const override { return ast::Kind::kComment; }
};

struct CommentGroup : Node {
  std::vector<std::shared_ptr<Comment>> List;
  token::Pos Pos() const override { return List.empty() ? token::Pos{} : List.front()->Start; }
  ast::Kind NodeKind() const override { return ast::Kind::kCommentGroup; }
};
using CommentGroupPtr = std::shared_ptr<CommentGroup>;

struct ObjectKey : Node {
  token::Token Token;  // IDENT or STRING
  ObjectKey() = default;
  explicit ObjectKey(token::Token t) : Token(std::move(t)) {}
  token::Pos Pos() const override { return Token.Pos; }
  ast::Kind NodeKind() const override { return ast::Kind::kObjectKey; }
};
using ObjectKeyPtr = std::shared_ptr<ObjectKey>;

// The keys of an item: a sequence whose storage is shared with the items it was derived from, so
// that dropping keys at the front (Filter) or the back, and extending a shared prefix (the JSON
// flattening), cost no copy of the keys. Indexing walks from the back: O(size).
class KeyList {
 public:
  KeyList() = default;
  KeyList(std::initializer_list<ObjectKeyPtr> keys) {
    for (const auto& k : keys) push_back(k);
  }

  std::size_t size() const { return last_ ? last_->count - skip_ : 0; }
  bool empty() const { return size() == 0; }
  ObjectKeyPtr operator[](std::size_t i) const;
  ObjectKeyPtr front() const { return (*this)[0]; }
  ObjectKeyPtr back() const { return last_->key; }
  void push_back(ObjectKeyPtr key);
  void pop_back();
  // The keys without the first n.
  KeyList DropFront(std::size_t n) const;
  // Appends the keys of other, in order.
  void Append(const KeyList& other);
  std::vector<ObjectKeyPtr> ToVector() const;

 private:
  struct Link {
    std::shared_ptr<Link> prev;
    ObjectKeyPtr key;
    std::size_t count;  // keys up to and including this one, hidden ones included
    ~Link();            // frees a long chain without recursing
  };
  std::shared_ptr<Link> last_;
  std::size_t skip_ = 0;  // keys hidden at the front
};

struct ObjectItem : Node {
  ObjectItem() = default;
  ObjectItem(const ObjectItem&) = default;
  ObjectItem& operator=(const ObjectItem&) = default;
  ~ObjectItem() override { internal::Release(std::move(Val)); }
  KeyList Keys;
  token::Pos Assign;  // of "=" or ":"; zero for keys followed by a braced object
  NodePtr Val;        // LiteralType, ListType or ObjectType
  CommentGroupPtr LeadComment;
  CommentGroupPtr LineComment;
  token::Pos Pos() const override { return Keys.empty() ? token::Pos{} : Keys.front()->Pos(); }
  ast::Kind NodeKind() const override { return ast::Kind::kObjectItem; }
};
using ObjectItemPtr = std::shared_ptr<ObjectItem>;

struct ObjectList : Node {
  ObjectList() = default;
  ObjectList(const ObjectList&) = default;
  ObjectList& operator=(const ObjectList&) = default;
  ~ObjectList() override {
    for (auto& item : Items) internal::Release(std::move(item));
  }
  std::vector<ObjectItemPtr> Items;
  token::Pos Pos() const override { return Items.empty() ? token::Pos{} : Items.front()->Pos(); }
  ast::Kind NodeKind() const override { return ast::Kind::kObjectList; }

  void Add(ObjectItemPtr item) { Items.push_back(std::move(item)); }
  // Copies of the items whose first keys equal `keys` (exactly or under case folding), without
  // those keys. Fails when a compared key has no value (a quoted key with a bad escape).
  [[nodiscard]] Result<std::shared_ptr<ObjectList>> Filter(
      const std::vector<std::string>& keys) const;
  // The items with at least one key, and the items without keys.
  std::shared_ptr<ObjectList> Children() const;
  std::shared_ptr<ObjectList> Elem() const;
};
using ObjectListPtr = std::shared_ptr<ObjectList>;

struct LiteralType : Node {
  token::Token Token;  // NUMBER, FLOAT, BOOL, STRING or HEREDOC
  CommentGroupPtr LeadComment;
  CommentGroupPtr LineComment;
  token::Pos Pos() const override { return Token.Pos; }
  ast::Kind NodeKind() const override { return ast::Kind::kLiteralType; }
};

struct ListType : Node {
  ListType() = default;
  ListType(const ListType&) = default;
  ListType& operator=(const ListType&) = default;
  ~ListType() override {
    for (auto& n : List) internal::Release(std::move(n));
  }
  token::Pos Lbrack, Rbrack;
  std::vector<NodePtr> List;
  token::Pos Pos() const override { return Lbrack; }
  ast::Kind NodeKind() const override { return ast::Kind::kListType; }
  void Add(NodePtr n) { List.push_back(std::move(n)); }
};

struct ObjectType : Node {
  ObjectType() = default;
  ObjectType(const ObjectType&) = default;
  ObjectType& operator=(const ObjectType&) = default;
  ~ObjectType() override { internal::Release(std::move(List)); }
  token::Pos Lbrace, Rbrace;
  ObjectListPtr List;
  token::Pos Pos() const override { return Lbrace; }
  ast::Kind NodeKind() const override { return ast::Kind::kObjectType; }
};

struct File : Node {
  File() = default;
  File(const File&) = default;
  File& operator=(const File&) = default;
  ~File() override { internal::Release(std::move(Node)); }
  NodePtr Node;  // always an ObjectList
  std::vector<CommentGroupPtr> Comments;
  token::Pos Pos() const override { return {}; }
  ast::Kind NodeKind() const override { return ast::Kind::kFile; }
};
using FilePtr = std::shared_ptr<File>;

// The node as T, or null when it is another kind.
template <class T>
std::shared_ptr<T> As(const NodePtr& n) {
  return std::dynamic_pointer_cast<T>(n);
}

// Called with each node (and with null after a node's children): gives the node's replacement
// and whether to walk its children.
using WalkFunc = std::function<std::pair<NodePtr, bool>(const NodePtr&)>;

// Walks the tree depth first, replacing nodes by what fn gives. A tree nested deeper than
// kMaxNestingDepth braces and brackets fails.
[[nodiscard]] Result<NodePtr> Walk(const NodePtr& node, const WalkFunc& fn);

}  // namespace zvk::vsklegacy::ast
