// The writer's node tree: a file is a tree of nodes, each holding one piece of content (a body,
// an attribute, a block, an expression, a run of raw tokens...) that produces its tokens in order.
// Writing a file flattens the tree into one token list, formats it and writes it; editing
// operations add, replace and remove attributes and blocks without touching anything else.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/dynval/value.h"
#include "lib/vsk/traversal.h"
#include "lib/vsk/vskwrite/generate.h"
#include "lib/vsk/vskwrite/token.h"

namespace zvk::vsk::vskwrite {

class node;
class nodes;
using nodePtr = std::shared_ptr<node>;
using contentPtr = std::shared_ptr<nodeContent>;
class Block;
class Expression;
class Traversal;
std::shared_ptr<Expression> NewExpressionAbsTraversal(const vsk::Traversal& t);

// One place in a node list, holding one content. A node belongs to at most one list.
class node {
 public:
  explicit node(contentPtr c) : content(std::move(c)) {}

  contentPtr content;

  void BuildTokens(Tokens& to) const { content->BuildTokens(to); }
  // True when the two contents are deeply equal: of the same kind, with equal tokens (kind, bytes
  // and spaces before) and equal children in the same order, the same of them in the same roles
  // (an attribute's name and expression, a body's items...).
  bool Equal(const node& other) const;
  // Unlinks the node from its list, joining its neighbours; a node in no list is left alone.
  void Detach();
  // Puts a new node holding c in this node's place and unlinks this one; returns the new node.
  // A node in no list is a programming error.
  nodePtr ReplaceWith(contentPtr c);
  // The content as type T, or null.
  template <class T>
  std::shared_ptr<T> As() const {
    return std::dynamic_pointer_cast<T>(content);
  }

 private:
  friend class nodes;
  friend class nodeSet;
  static bool contentsEqual(const nodeContent& a, const nodeContent& b);
  nodes* list_ = nullptr;
  node* before_ = nullptr;
  nodePtr after_;
};

// A doubly linked list of nodes in output order.
class nodes {
 public:
  nodes() = default;
  nodes(const nodes&) = delete;
  nodes& operator=(const nodes&) = delete;
  ~nodes() { Clear(); }

  // A new node holding c at the end.
  nodePtr Append(contentPtr c);
  void AppendNode(const nodePtr& n);
  // A new node holding c (or the node n) right before pos; with no pos, the only node.
  nodePtr Insert(node* pos, contentPtr c);
  void InsertNode(node* pos, const nodePtr& n);
  // A raw run of the tokens at the end; nothing for an empty list.
  void AppendUnstructuredTokens(const Tokens& toks);
  // The first node whose content is c itself, or null.
  nodePtr FindNodeWithContent(const nodeContent* c) const;
  void BuildTokens(Tokens& to) const;
  // Unlinks every node.
  void Clear();

  // Calls fn(node) for each node in order.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (node* n = first_.get(); n != nullptr; n = n->after_.get()) fn(*n);
  }

 private:
  friend class node;
  nodePtr first_;
  node* last_ = nullptr;
};

// A set of nodes of one list, compared by identity.
class nodeSet {
 public:
  void Add(const nodePtr& n) { set_.emplace(n.get(), n); }
  void Remove(const node* n) { set_.erase(n); }
  bool Has(const node* n) const { return set_.count(n) > 0; }
  void Clear() { set_.clear(); }
  bool empty() const { return set_.empty(); }
  // The member whose content is c itself, or null.
  nodePtr FindNodeWithContent(const nodeContent* c) const;
  // The members in the order in which they stand in their list.
  std::vector<nodePtr> List() const;
  // Appends the members, in that order, to out.
  void AppendTo(std::vector<const node*>& out) const {
    for (const nodePtr& n : List()) out.push_back(n.get());
  }
  // Calls fn(node) for each member in no particular order; fn returns false to stop.
  template <class Fn>
  void ForEachUnordered(Fn&& fn) const {
    for (const auto& [raw, n] : set_) {
      if (!fn(n)) return;
    }
  }

 private:
  std::unordered_map<const node*, nodePtr> set_;
};

// A content made of child nodes; its tokens are its children's.
class inTree : public nodeContent {
 public:
  void BuildTokens(Tokens& to) const override { children_.BuildTokens(to); }

 protected:
  friend class node;
  friend std::shared_ptr<Expression> NewExpressionAbsTraversal(const vsk::Traversal& t);
  // Appends the children that hold a role, in a fixed order (single roles, then the members of
  // sets in list order); null for an empty role.
  virtual void roleNodes(std::vector<const node*>& out) const { (void)out; }
  nodes children_;
};

// Comment tokens (empty when made by this writer).
class comments final : public nodeContent {
 public:
  void BuildTokens(Tokens& to) const override { tokens.BuildTokens(to); }
  Tokens tokens;
};

// One identifier token.
class identifier final : public nodeContent {
 public:
  explicit identifier(TokenPtr t) : token(std::move(t)) {}
  void BuildTokens(Tokens& to) const override { to.push_back(token); }
  TokenPtr token;
};

// The tokens of a quoted string.
class quoted final : public nodeContent {
 public:
  explicit quoted(Tokens t) : tokens(std::move(t)) {}
  void BuildTokens(Tokens& to) const override { tokens.BuildTokens(to); }
  Tokens tokens;
};

// A name step of a traversal: the root name, or a dot and an attribute name.
class TraverseName final : public inTree {
 public:
  std::string Name() const;
  void SetName(std::string name);

 private:
  friend class Expression;
  friend std::shared_ptr<Expression> NewExpressionAbsTraversal(const vsk::Traversal& t);
  void roleNodes(std::vector<const node*>& out) const override { out.push_back(name_.get()); }
  nodePtr name_;
};

// An index step of a traversal: brackets around a key expression.
class TraverseIndex final : public inTree {
 private:
  friend class Expression;
  friend std::shared_ptr<Expression> NewExpressionAbsTraversal(const vsk::Traversal& t);
  void roleNodes(std::vector<const node*>& out) const override { out.push_back(key_.get()); }
  nodePtr key_;
};

// An absolute variable reference inside an expression.
class Traversal final : public inTree {
 private:
  friend class Expression;
  friend std::shared_ptr<Expression> NewExpressionAbsTraversal(const vsk::Traversal& t);
  void roleNodes(std::vector<const node*>& out) const override { steps_.AppendTo(out); }
  nodeSet steps_;
};

// An expression: raw tokens, and the variable references among them.
class Expression final : public inTree {
 public:
  // The variable references in the order in which they stand.
  std::vector<std::shared_ptr<Traversal>> Variables() const;
  // Renames the leading name steps of every reference that starts with the names of search.
  // Lists of different lengths are a programming error.
  void RenameVariablePrefix(const std::vector<std::string>& search,
                            const std::vector<std::string>& replacement);

 private:
  friend std::shared_ptr<Expression> NewExpressionLiteral(const dynval::Value& v);
  friend std::shared_ptr<Expression> NewExpressionRaw(const Tokens& toks);
  friend std::shared_ptr<Expression> NewExpressionAbsTraversal(const vsk::Traversal& t);
  void roleNodes(std::vector<const node*>& out) const override { absTraversals_.AppendTo(out); }
  nodeSet absTraversals_;
};

// The tokens of a literal for v (no children when there are none).
std::shared_ptr<Expression> NewExpressionLiteral(const dynval::Value& v);
// A new list of the same token references as one raw run.
std::shared_ptr<Expression> NewExpressionRaw(const Tokens& toks);
// A reference to a variable; a relative traversal is a programming error.
std::shared_ptr<Expression> NewExpressionAbsTraversal(const vsk::Traversal& t);

// name = expression, a line of its own.
class Attribute final : public inTree {
 public:
  std::shared_ptr<Expression> Expr() const { return expr_->As<Expression>(); }

 private:
  friend class Body;
  void init(std::string name, const std::shared_ptr<Expression>& expr);
  std::string name() const;
  void roleNodes(std::vector<const node*>& out) const override {
    out.insert(out.end(), {leadComments_.get(), name_.get(), expr_.get(), lineComments_.get()});
  }
  nodePtr leadComments_, name_, expr_, lineComments_;
};

// The labels of a block header, always written quoted.
class blockLabels final : public inTree {
 public:
  // The labels as text; labels of shapes this writer cannot read are skipped.
  std::vector<std::string> Current() const;
  // Replaces every label by quoted labels in NFC.
  void Replace(const std::vector<std::string>& labels);

 private:
  void roleNodes(std::vector<const node*>& out) const override { items_.AppendTo(out); }
  nodeSet items_;
};

// The content of a file or block: attributes, blocks and line breaks.
class Body final : public inTree {
 public:
  // Removes every child.
  void Clear();
  // A line break (an empty line when it follows a line end).
  void AppendNewline();
  // Appends the block; returns it.
  std::shared_ptr<Block> AppendBlock(std::shared_ptr<Block> b);
  std::shared_ptr<Block> AppendNewBlock(std::string type_name,
                                        const std::vector<std::string>& labels);
  // A raw run of tokens, even an empty one.
  void AppendUnstructuredTokens(const Tokens& toks);

  // The attribute of that name, or null.
  std::shared_ptr<Attribute> GetAttribute(std::string_view name) const;
  std::map<std::string, std::shared_ptr<Attribute>> Attributes() const;
  // The blocks in the order in which they stand.
  std::vector<std::shared_ptr<Block>> Blocks() const;
  // The first block of that type whose labels are exactly labels, or null.
  std::shared_ptr<Block> FirstMatchingBlock(std::string_view type_name,
                                            const std::vector<std::string>& labels) const;
  bool RemoveBlock(const std::shared_ptr<Block>& b);
  std::shared_ptr<Attribute> RemoveAttribute(std::string_view name);
  // False when from is absent or to already exists.
  bool RenameAttribute(std::string_view from, std::string to);

  // Sets the attribute to the literal of v: replaces the expression of an existing attribute in
  // place, or appends a new attribute. Returns the attribute.
  std::shared_ptr<Attribute> SetAttributeValue(std::string name, const dynval::Value& v);
  std::shared_ptr<Attribute> SetAttributeRaw(std::string name, const Tokens& toks);
  std::shared_ptr<Attribute> SetAttributeTraversal(std::string name, const vsk::Traversal& t);

 private:
  std::shared_ptr<Attribute> setAttribute(std::string name,
                                          const std::shared_ptr<Expression>& expr);
  void roleNodes(std::vector<const node*>& out) const override { items_.AppendTo(out); }
  nodeSet items_;
};

// type "label" ... { body }
class Block final : public inTree {
 public:
  std::string Type() const;
  void SetType(std::string type_name);
  std::vector<std::string> Labels() const;
  void SetLabels(const std::vector<std::string>& labels);
  std::shared_ptr<vskwrite::Body> Body() const { return body_->As<vskwrite::Body>(); }

 private:
  friend std::shared_ptr<Block> NewBlock(std::string type_name,
                                         const std::vector<std::string>& labels);
  void roleNodes(std::vector<const node*>& out) const override {
    out.insert(out.end(), {leadComments_.get(), typeName_.get(), labels_.get(), open_.get(),
                           body_.get(), close_.get()});
  }
  nodePtr leadComments_, typeName_, labels_, open_, body_, close_;
};

// A new block with an empty body, not attached to any body.
std::shared_ptr<Block> NewBlock(std::string type_name, const std::vector<std::string>& labels);

// A whole file.
class File final : public inTree {
 public:
  std::shared_ptr<vskwrite::Body> Body() const { return body_->As<vskwrite::Body>(); }
  // The file's tokens, formatted.
  Tokens FormattedTokens() const;
  // Formats the file's tokens and writes them.
  WriteResult WriteTo(const ByteSink& w) const;
  // The formatted text.
  std::string Bytes() const;

 private:
  friend std::shared_ptr<File> NewEmptyFile();
  void roleNodes(std::vector<const node*>& out) const override { out.push_back(body_.get()); }
  nodePtr body_;
};

// A file holding one empty body.
std::shared_ptr<File> NewEmptyFile();

}  // namespace zvk::vsk::vskwrite
