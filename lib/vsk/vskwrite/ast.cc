/*
 * Builds, edits and flattens the node tree of a configuration file. A tree content keeps two views
 * of its children: the nodes list, which fixes the output order, and role pointers or a nodeSet,
 * which say what some of those nodes are for. An edit has to change both, so code that replaces a
 * node stores the returned one in the role, and code that removes an item takes it out of the set
 * as well as the list. For writing, BuildTokens descends through the lists and gathers one token
 * list, which File then formats.
 */
#include "lib/vsk/vskwrite/ast.h"

#include <fmt/format.h>

#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/vsk/vsksyntax/parser.h"

namespace zvk::vsk::vskwrite {

using namespace vsksyntax;  // NOLINT(build/namespaces): token kinds

// ---- Nodes and node lists ----

void node::Detach() {
  if (list_ == nullptr) return;
  nodePtr keep =
      before_ != nullptr ? before_->after_ : list_->first_;  // this may be the last owner
  if (before_ != nullptr) {
    before_->after_ = after_;
  } else {
    list_->first_ = after_;
  }
  if (after_ != nullptr) {
    after_->before_ = before_;
  } else {
    list_->last_ = before_;
  }
  list_ = nullptr;
  before_ = nullptr;
  after_.reset();
}

nodePtr node::ReplaceWith(contentPtr c) {
  if (list_ == nullptr) vsk::internal::Panic("can't replace node that is not in a list");
  nodes* list = list_;
  node* pos = this;
  // The new node goes in before the old one leaves, so that this node still marks the place.
  // Detach may free this node if nothing else holds it, so no member is touched afterwards.
  nodePtr n = list->Insert(pos, std::move(c));
  Detach();
  return n;
}

namespace {

bool tokensEqual(const Tokens& a, const Tokens& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const Token* x = a[i].get();
    const Token* y = b[i].get();
    // Contents built from the same references share token objects, so equal pointers settle the
    // matter; this also makes two nulls equal.
    if (x == y) continue;
    if (x == nullptr || y == nullptr || x->Type != y->Type || x->Bytes != y->Bytes ||
        x->SpacesBefore != y->SpacesBefore) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool node::Equal(const node& other) const { return contentsEqual(*content, *other.content); }

bool node::contentsEqual(const nodeContent& a, const nodeContent& b) {
  if (&a == &b) return true;
  if (typeid(a) != typeid(b)) return false;
  if (const auto* t = dynamic_cast<const Tokens*>(&a)) {
    return tokensEqual(*t, static_cast<const Tokens&>(b));
  }
  if (const auto* c = dynamic_cast<const comments*>(&a)) {
    return tokensEqual(c->tokens, static_cast<const comments&>(b).tokens);
  }
  if (const auto* q = dynamic_cast<const quoted*>(&a)) {
    return tokensEqual(q->tokens, static_cast<const quoted&>(b).tokens);
  }
  if (const auto* id = dynamic_cast<const identifier*>(&a)) {
    return tokensEqual(Tokens{id->token}, Tokens{static_cast<const identifier&>(b).token});
  }
  const auto* x = dynamic_cast<const inTree*>(&a);
  const auto* y = dynamic_cast<const inTree*>(&b);
  if (x == nullptr || y == nullptr) return false;  // a content kind of no known shape
  // The children in order, and where each role stands among them.
  std::vector<const node*> x_children;
  std::vector<const node*> y_children;
  x->children_.ForEach([&](const node& n) { x_children.push_back(&n); });
  y->children_.ForEach([&](const node& n) { y_children.push_back(&n); });
  if (x_children.size() != y_children.size()) return false;
  for (size_t i = 0; i < x_children.size(); ++i) {
    if (!x_children[i]->Equal(*y_children[i])) return false;
  }
  // Equal children may still be given different roles. Roles are compared by position, since the
  // node pointers themselves differ between two trees.
  std::vector<const node*> x_roles;
  std::vector<const node*> y_roles;
  x->roleNodes(x_roles);
  y->roleNodes(y_roles);
  if (x_roles.size() != y_roles.size()) return false;
  auto index = [](const std::vector<const node*>& children) {
    std::unordered_map<const node*, std::ptrdiff_t> out;
    for (size_t i = 0; i < children.size(); ++i) {
      out.emplace(children[i], static_cast<std::ptrdiff_t>(i));
    }
    return out;
  };
  const auto x_index = index(x_children);
  const auto y_index = index(y_children);
  // The position of a role among the children: -1 for an empty role, -2 for a node that is not a
  // child. In an Attribute laid out by init, the name gives 1 and the expression 3.
  auto place = [](const std::unordered_map<const node*, std::ptrdiff_t>& idx, const node* n) {
    if (n == nullptr) return std::ptrdiff_t{-1};
    auto it = idx.find(n);
    return it == idx.end() ? std::ptrdiff_t{-2} : it->second;
  };
  for (size_t i = 0; i < x_roles.size(); ++i) {
    const std::ptrdiff_t px = place(x_index, x_roles[i]);
    const std::ptrdiff_t py = place(y_index, y_roles[i]);
    if (px != py) return false;
    // A role held by a node outside the children (none that this writer makes) compares by its
    // content.
    if (px == -2 && !x_roles[i]->Equal(*y_roles[i])) return false;
  }
  return true;
}

nodePtr nodes::Append(contentPtr c) {
  auto n = std::make_shared<node>(std::move(c));
  AppendNode(n);
  return n;
}

// n must be in no list: its old links are overwritten, not unlinked, and its after_ is left as it
// is, which has to be null for a last node.
void nodes::AppendNode(const nodePtr& n) {
  n->list_ = this;
  n->before_ = last_;
  if (last_ != nullptr) {
    last_->after_ = n;
  } else {
    first_ = n;
  }
  last_ = n.get();
}

nodePtr nodes::Insert(node* pos, contentPtr c) {
  auto n = std::make_shared<node>(std::move(c));
  InsertNode(pos, n);
  return n;
}

// pos must be in this list. Ownership runs forward only, through first_ and after_, while before_
// and last_ are raw pointers. So the pointer that owned pos moves into n, and n takes over its
// place: inserting n before the second of two nodes gives first, n, second, and last_ need not
// change.
void nodes::InsertNode(node* pos, const nodePtr& n) {
  if (pos == nullptr) {
    Clear();
    AppendNode(n);
    return;
  }
  n->list_ = this;
  n->before_ = pos->before_;
  if (pos->before_ != nullptr) {
    n->after_ = std::move(pos->before_->after_);
    pos->before_->after_ = n;
  } else {
    n->after_ = std::move(first_);
    first_ = n;
  }
  pos->before_ = n.get();
}

void nodes::AppendUnstructuredTokens(const Tokens& toks) {
  if (toks.empty()) return;
  Append(std::make_shared<Tokens>(toks));
}

nodePtr nodes::FindNodeWithContent(const nodeContent* c) const {
  for (node* n = first_.get(); n != nullptr; n = n->after_.get()) {
    // The walk uses raw pointers, so the owning one is read from the predecessor, or from first_
    // for the head.
    if (n->content.get() == c) return n->before_ != nullptr ? n->before_->after_ : first_;
  }
  return nullptr;
}

void nodes::BuildTokens(Tokens& to) const {
  ForEach([&](const node& n) { n.BuildTokens(to); });
}

void nodes::Clear() {
  // Unlinks one node at a time, so that a long list is not freed recursively.
  nodePtr n = std::move(first_);
  while (n != nullptr) {
    nodePtr next = std::move(n->after_);
    // A node still held by a nodeSet or a role lives on outside the list; with list_ null, a later
    // Detach on it does nothing.
    n->list_ = nullptr;
    n->before_ = nullptr;
    n = std::move(next);
  }
  last_ = nullptr;
}

nodePtr nodeSet::FindNodeWithContent(const nodeContent* c) const {
  for (const auto& [raw, n] : set_) {
    if (n->content.get() == c) return n;
  }
  return nullptr;
}

// The cost depends on the length of the whole list, not of the set. Members must be removed from
// the set when they are detached: if a detached one came first here, the walk would start and end
// at it and miss the others.
std::vector<nodePtr> nodeSet::List() const {
  std::vector<nodePtr> out;
  if (set_.empty()) return out;
  // Every member belongs to one list: walk it from its start and keep the members.
  const node* n = set_.begin()->first;
  while (n->before_ != nullptr) n = n->before_;
  for (; n != nullptr; n = n->after_.get()) {
    auto it = set_.find(n);
    if (it != set_.end()) out.push_back(it->second);
  }
  return out;
}

// ---- Contents ----

namespace {

Tokens oneToken(TokenType type, std::string bytes) {
  return Tokens{NewToken(type, std::move(bytes))};
}

nodePtr appendIdentifier(nodes& children, std::string name) {
  return children.Append(std::make_shared<identifier>(NewToken(TokenIdent, std::move(name))));
}

std::string identifierBytes(const nodePtr& n) { return n->As<identifier>()->token->Bytes; }

}  // namespace

std::string TraverseName::Name() const { return identifierBytes(name_); }

// Changes the token in place, so the node keeps its role and the dot of an attribute step is
// untouched.
void TraverseName::SetName(std::string name) {
  name_->As<identifier>()->token->Bytes = std::move(name);
}

// Looks only at absTraversals_, so references inside an expression made by NewExpressionRaw are
// not found: that one holds bare tokens.
std::vector<std::shared_ptr<Traversal>> Expression::Variables() const {
  std::vector<std::shared_ptr<Traversal>> out;
  for (const nodePtr& n : absTraversals_.List()) out.push_back(n->As<Traversal>());
  return out;
}

void Expression::RenameVariablePrefix(const std::vector<std::string>& search,
                                      const std::vector<std::string>& replacement) {
  if (search.size() != replacement.size()) {
    vsk::internal::Panic(fmt::format("search and replacement length mismatch ({} and {})",
                                     search.size(), replacement.size())
                             .c_str());
  }
  for (const auto& trav : Variables()) {
    const std::vector<nodePtr> steps = trav->steps_.List();
    if (steps.size() < search.size()) continue;
    // Names are gathered first and changed only once the whole prefix has matched, so a partial
    // match changes nothing. With search {net, old} and replacement {net, new}, net.old.id becomes
    // net.new.id, while net[0] is left alone because its index step is not a TraverseName.
    std::vector<std::shared_ptr<TraverseName>> names;
    for (size_t i = 0; i < search.size(); ++i) {
      auto name = steps[i]->As<TraverseName>();
      if (name == nullptr || name->Name() != search[i]) break;
      names.push_back(std::move(name));
    }
    if (names.size() != search.size()) continue;
    for (size_t i = 0; i < names.size(); ++i) names[i]->SetName(replacement[i]);
  }
}

std::shared_ptr<Expression> NewExpressionLiteral(const dynval::Value& v) {
  auto e = std::make_shared<Expression>();
  e->children_.AppendUnstructuredTokens(TokensForValue(v));
  return e;
}

std::shared_ptr<Expression> NewExpressionRaw(const Tokens& toks) {
  auto e = std::make_shared<Expression>();
  e->children_.AppendUnstructuredTokens(toks);
  return e;
}

std::shared_ptr<Expression> NewExpressionAbsTraversal(const vsk::Traversal& t) {
  if (t.empty() || t.front().As<vsk::TraverseRoot>() == nullptr) {
    vsk::internal::Panic("can't construct expression from relative traversal");
  }
  // For net.ids[0] the steps are net, .ids and [0]; the dot and the brackets are tokens inside
  // their step, and the index is a literal expression of its own. Each step is both a child, for
  // output, and a member of steps_, for renaming.
  auto trav = std::make_shared<Traversal>();
  auto root = std::make_shared<TraverseName>();
  root->name_ = appendIdentifier(root->children_, t.front().As<vsk::TraverseRoot>()->Name);
  trav->steps_.Add(trav->children_.Append(root));
  for (size_t i = 1; i < t.size(); ++i) {
    if (const auto* attr = t[i].As<vsk::TraverseAttr>()) {
      auto step = std::make_shared<TraverseName>();
      step->children_.AppendUnstructuredTokens(oneToken(TokenDot, "."));
      step->name_ = appendIdentifier(step->children_, attr->Name);
      trav->steps_.Add(trav->children_.Append(step));
    } else if (const auto* idx = t[i].As<vsk::TraverseIndex>()) {
      auto step = std::make_shared<TraverseIndex>();
      step->children_.AppendUnstructuredTokens(oneToken(TokenOBrack, "["));
      step->key_ = step->children_.Append(NewExpressionLiteral(idx->Key));
      step->children_.AppendUnstructuredTokens(oneToken(TokenCBrack, "]"));
      trav->steps_.Add(trav->children_.Append(step));
    }
  }
  auto e = std::make_shared<Expression>();
  e->absTraversals_.Add(e->children_.Append(trav));
  return e;
}

// Lays the children out in output order. The two comment nodes start empty but fill their roles.
// The newline is a child too, so removing the attribute takes its whole line.
void Attribute::init(std::string name, const std::shared_ptr<Expression>& expr) {
  leadComments_ = children_.Append(std::make_shared<comments>());
  name_ = appendIdentifier(children_, std::move(name));
  children_.AppendUnstructuredTokens(oneToken(TokenEqual, "="));
  expr_ = children_.Append(expr);
  lineComments_ = children_.Append(std::make_shared<comments>());
  children_.AppendUnstructuredTokens(oneToken(TokenNewline, "\n"));
}

std::string Attribute::name() const { return identifierBytes(name_); }

std::vector<std::string> blockLabels::Current() const {
  std::vector<std::string> out;
  children_.ForEach([&](const node& n) {
    if (auto id = n.As<identifier>()) {
      if (id->token->Type == TokenIdent) out.push_back(id->token->Bytes);
      return;
    }
    auto q = n.As<quoted>();
    if (q == nullptr) return;
    const Tokens& t = q->tokens;
    // An empty string has no literal token between its quotes, so two tokens stand for an empty
    // label.
    if (t.size() == 2 && t[0]->Type == TokenOQuote && t[1]->Type == TokenCQuote) {
      out.emplace_back();
    } else if (t.size() == 3 && t[0]->Type == TokenOQuote && t[1]->Type == TokenQuotedLit &&
               t[2]->Type == TokenCQuote) {
      vsksyntax::Token lit;
      lit.Type = TokenQuotedLit;
      lit.Bytes = t[1]->Bytes;
      // The bytes are still in source form, so they are parsed to get the text. A literal with
      // errors is skipped, which makes the result shorter than the list of labels in the header.
      auto [text, diags] = ParseStringLiteralToken(lit);
      if (!diags.HasErrors()) out.push_back(std::move(text));
    }
  });
  return out;
}

void blockLabels::Replace(const std::vector<std::string>& labels) {
  children_.Clear();
  // Without this the set would keep the old, unlinked nodes alive and break its walk in list
  // order.
  items_.Clear();
  for (const std::string& l : labels) {
    // StringVal puts the text in NFC.
    items_.Add(children_.Append(std::make_shared<quoted>(TokensForValue(dynval::StringVal(l)))));
  }
}

std::shared_ptr<Block> NewBlock(std::string type_name, const std::vector<std::string>& labels) {
  auto b = std::make_shared<Block>();
  b->leadComments_ = b->children_.Append(std::make_shared<comments>());
  b->typeName_ = appendIdentifier(b->children_, std::move(type_name));
  auto lbls = std::make_shared<blockLabels>();
  lbls->Replace(labels);
  b->labels_ = b->children_.Append(lbls);
  // Each brace shares a raw run with its line end, so the first item starts on a new line and
  // whatever follows the block does too.
  Tokens open{NewToken(TokenOBrace, "{"), NewToken(TokenNewline, "\n")};
  b->open_ = b->children_.Append(std::make_shared<Tokens>(std::move(open)));
  b->body_ = b->children_.Append(std::make_shared<vskwrite::Body>());
  Tokens close{NewToken(TokenCBrace, "}"), NewToken(TokenNewline, "\n")};
  b->close_ = b->children_.Append(std::make_shared<Tokens>(std::move(close)));
  return b;
}

std::string Block::Type() const { return identifierBytes(typeName_); }

void Block::SetType(std::string type_name) {
  // ReplaceWith unlinks the old node, so typeName_ must take the new one; otherwise Type would go
  // on reading a name that is no longer written.
  typeName_ = typeName_->ReplaceWith(
      std::make_shared<identifier>(NewToken(TokenIdent, std::move(type_name))));
}

std::vector<std::string> Block::Labels() const { return labels_->As<blockLabels>()->Current(); }

void Block::SetLabels(const std::vector<std::string>& labels) {
  labels_->As<blockLabels>()->Replace(labels);
}

void Body::Clear() {
  children_.Clear();
  items_.Clear();
}

void Body::AppendNewline() { children_.AppendUnstructuredTokens(oneToken(TokenNewline, "\n")); }

std::shared_ptr<Block> Body::AppendBlock(std::shared_ptr<Block> b) {
  items_.Add(children_.Append(b));
  return b;
}

std::shared_ptr<Block> Body::AppendNewBlock(std::string type_name,
                                            const std::vector<std::string>& labels) {
  return AppendBlock(NewBlock(std::move(type_name), labels));
}

// The run is not added to items_, so an attribute or block spelled out in it is written but not
// found by the lookups below. It goes through Append because the method of the same name in nodes
// drops empty runs.
void Body::AppendUnstructuredTokens(const Tokens& toks) {
  children_.Append(std::make_shared<Tokens>(toks));
}

// The search order does not matter, as setAttribute and RenameAttribute keep names unique among
// the items.
std::shared_ptr<Attribute> Body::GetAttribute(std::string_view name) const {
  std::shared_ptr<Attribute> found;
  items_.ForEachUnordered([&](const nodePtr& n) {
    auto a = n->As<Attribute>();
    if (a != nullptr && a->name() == name) found = std::move(a);
    return found == nullptr;
  });
  return found;
}

std::map<std::string, std::shared_ptr<Attribute>> Body::Attributes() const {
  std::map<std::string, std::shared_ptr<Attribute>> out;
  for (const nodePtr& n : items_.List()) {
    if (auto a = n->As<Attribute>()) out[a->name()] = a;
  }
  return out;
}

std::vector<std::shared_ptr<Block>> Body::Blocks() const {
  std::vector<std::shared_ptr<Block>> out;
  for (const nodePtr& n : items_.List()) {
    if (auto b = n->As<Block>()) out.push_back(std::move(b));
  }
  return out;
}

std::shared_ptr<Block> Body::FirstMatchingBlock(std::string_view type_name,
                                                const std::vector<std::string>& labels) const {
  for (auto& b : Blocks()) {
    if (b->Type() == type_name && b->Labels() == labels) return b;
  }
  return nullptr;
}

// Searches by identity and only among this body's own items: an equal copy, or a block nested in
// another block, gives false.
bool Body::RemoveBlock(const std::shared_ptr<Block>& b) {
  nodePtr n = items_.FindNodeWithContent(b.get());
  if (n == nullptr) return false;
  items_.Remove(n.get());
  n->Detach();
  return true;
}

std::shared_ptr<Attribute> Body::RemoveAttribute(std::string_view name) {
  auto a = GetAttribute(name);
  if (a == nullptr) return nullptr;
  nodePtr n = items_.FindNodeWithContent(a.get());
  items_.Remove(n.get());
  n->Detach();
  return a;
}

bool Body::RenameAttribute(std::string_view from, std::string to) {
  auto a = GetAttribute(from);
  // The lookup of to also finds the attribute being renamed, so renaming it to its own name gives
  // false.
  if (a == nullptr || GetAttribute(to) != nullptr) return false;
  a->name_ =
      a->name_->ReplaceWith(std::make_shared<identifier>(NewToken(TokenIdent, std::move(to))));
  return true;
}

std::shared_ptr<Attribute> Body::setAttribute(std::string name,
                                              const std::shared_ptr<Expression>& expr) {
  if (auto a = GetAttribute(name)) {
    // Only the expression node changes, so the attribute keeps its place, name and comments, and
    // pointers to it stay valid. An Expression taken from it earlier is no longer part of the
    // tree.
    a->expr_ = a->expr_->ReplaceWith(expr);
    return a;
  }
  auto a = std::make_shared<Attribute>();
  a->init(std::move(name), expr);
  items_.Add(children_.Append(a));
  return a;
}

std::shared_ptr<Attribute> Body::SetAttributeValue(std::string name, const dynval::Value& v) {
  return setAttribute(std::move(name), NewExpressionLiteral(v));
}

std::shared_ptr<Attribute> Body::SetAttributeRaw(std::string name, const Tokens& toks) {
  return setAttribute(std::move(name), NewExpressionRaw(toks));
}

std::shared_ptr<Attribute> Body::SetAttributeTraversal(std::string name, const vsk::Traversal& t) {
  return setAttribute(std::move(name), NewExpressionAbsTraversal(t));
}

std::shared_ptr<File> NewEmptyFile() {
  auto f = std::make_shared<File>();
  f->body_ = f->children_.Append(std::make_shared<vskwrite::Body>());
  return f;
}

// Identifier tokens enter the list by pointer, so the list shares them with the tree, and a change
// made to such a token through the list shows in the tree as well.
Tokens File::FormattedTokens() const {
  Tokens toks;
  BuildTokens(toks);
  format(toks);
  return toks;
}

WriteResult File::WriteTo(const ByteSink& w) const { return FormattedTokens().WriteTo(w); }

std::string File::Bytes() const { return FormattedTokens().Bytes(); }

}  // namespace zvk::vsk::vskwrite
