/*
 * Implements the nodes of the legacy language's syntax tree: naming their types, freeing them,
 * selecting items by key and walking them with a rewriting visitor. Key lists are chains linked
 * from the last key backwards, so copies share links and dropping leading keys only raises a
 * counter. `Filter` relies on this to strip matched keys from a copied item while the original
 * stays as it was. Freeing and walking both guard against deep trees, the first with an explicit
 * work list and the second with a nesting limit.
 */
#include "lib/vsklegacy/ast/ast.h"

#include <algorithm>
#include <cstdio>

#include "lib/vsklegacy/strconv/strconv.h"

namespace zvk::vsklegacy::ast {

// These names end up in error texts, such as "unknown type for string *ast.ListType", so changing
// one changes messages.
std::string TypeName(const Node* n) {
  if (n == nullptr) return "<nil>";
  switch (n->NodeKind()) {
    case Kind::kFile:
      return "*ast.File";
    case Kind::kObjectList:
      return "*ast.ObjectList";
    case Kind::kObjectItem:
      return "*ast.ObjectItem";
    case Kind::kObjectKey:
      return "*ast.ObjectKey";
    case Kind::kLiteralType:
      return "*ast.LiteralType";
    case Kind::kListType:
      return "*ast.ListType";
    case Kind::kObjectType:
      return "*ast.ObjectType";
    case Kind::kComment:
      return "*ast.Comment";
    case Kind::kCommentGroup:
      return "*ast.CommentGroup";
  }
  return "<nil>";
}

namespace internal {

namespace {
// The subtrees waiting to be freed by the outermost Release on this thread, or null.
thread_local std::vector<NodePtr>* pending = nullptr;
}  // namespace

// Frees a subtree without recursing through its depth. A non-null `pending` means an outer call on
// this thread is already draining, so the child is queued there. Callers must move their pointer
// in: a copy left behind makes the count 2 and the call returns early.
void Release(NodePtr child) {
  // Not the last owner: dropping the reference frees nothing.
  if (!child || child.use_count() != 1) return;
  if (pending != nullptr) {
    pending->push_back(std::move(child));
    return;
  }
  std::vector<NodePtr> work;
  pending = &work;
  work.push_back(std::move(child));
  while (!work.empty()) {
    // The node is taken out and popped before it is destroyed, since destroying it may grow `work`
    // and invalidate references into it.
    NodePtr n = std::move(work.back());
    work.pop_back();
    n.reset();  // its children land in `work`
  }
  // Cleared before `work` goes out of scope, so that no later call pushes to a dead vector.
  pending = nullptr;
}

}  // namespace internal

// The loop stops at the first link that has another owner, which keeps the rest of the chain
// alive.
KeyList::Link::~Link() {
  // Unlinks predecessors that nobody else holds one by one instead of recursively.
  std::shared_ptr<Link> p = std::move(prev);
  while (p && p.use_count() == 1) p = std::move(p->prev);
}

// Walks back from the last key: with three keys, index 0 takes two steps. `i` must be below
// `size()`, or the subtraction wraps around.
ObjectKeyPtr KeyList::operator[](std::size_t i) const {
  const Link* l = last_.get();
  for (std::size_t back = size() - 1 - i; back > 0; --back) l = l->prev.get();
  return l->key;
}

void KeyList::push_back(ObjectKeyPtr key) {
  // The count includes keys hidden by `skip_`: with no link and a `skip_` of 2, the first new link
  // gets 3.
  std::size_t count = (last_ ? last_->count : skip_) + 1;
  last_ = std::make_shared<Link>(Link{last_, std::move(key), count});
}

// Only this list steps back; lists sharing the last link keep it.
void KeyList::pop_back() {
  if (empty()) return;
  last_ = last_->prev;
}

KeyList KeyList::DropFront(std::size_t n) const {
  KeyList out = *this;
  // Clamped, so dropping more keys than there are leaves an empty list.
  out.skip_ += std::min(n, size());
  return out;
}

void KeyList::Append(const KeyList& other) {
  // The keys are copied out first, so appending a list to itself ends.
  for (const auto& k : other.ToVector()) push_back(k);
}

std::vector<ObjectKeyPtr> KeyList::ToVector() const {
  std::vector<ObjectKeyPtr> out(size());
  const Link* l = last_.get();
  // Fills from the back because links only point backwards, and stops before reaching dropped
  // keys.
  for (std::size_t i = out.size(); i > 0; --i, l = l->prev.get()) out[i - 1] = l->key;
  return out;
}

// Keeps items whose leading keys equal `keys`, ignoring case, and returns copies without those
// keys. Filtering `variable "x" {}` by "variable" gives an item with the key "x". A key that can't
// be decoded fails the whole call, while one that isn't a string just doesn't match.
Result<ObjectListPtr> ObjectList::Filter(const std::vector<std::string>& keys) const {
  auto out = std::make_shared<ObjectList>();
  for (const auto& item : Items) {
    if (item->Keys.size() < keys.size()) continue;
    bool match = true;
    std::vector<ObjectKeyPtr> have = item->Keys.ToVector();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto v = have[i]->Token.Value();
      if (!v) return Fail(v.error());
      const auto* text = std::get_if<std::string>(&*v);
      if (text == nullptr || !strconv::EqualFold(*text, keys[i])) {
        match = false;
        break;
      }
    }
    if (!match) continue;
    auto copy = std::make_shared<ObjectItem>(*item);
    copy->Keys = item->Keys.DropFront(keys.size());
    out->Add(std::move(copy));
  }
  return out;
}

std::shared_ptr<ObjectList> ObjectList::Children() const {
  auto out = std::make_shared<ObjectList>();
  for (const auto& item : Items) {
    if (!item->Keys.empty()) out->Add(item);
  }
  return out;
}

// The counterpart of `Children`: items with no keys left, such as `zorvane {}` after filtering by
// "zorvane".
std::shared_ptr<ObjectList> ObjectList::Elem() const {
  auto out = std::make_shared<ObjectList>();
  for (const auto& item : Items) {
    if (item->Keys.empty()) out->Add(item);
  }
  return out;
}

namespace {

// Calls `fn` before the children and, if it asked to descend, once more with null after them. The
// children visited are those of `node`, not of its replacement, and their replacements are stored
// in `node` itself. After an error, earlier replacements stay in place.
Result<NodePtr> WalkAt(const NodePtr& node, const WalkFunc& fn, int depth) {
  auto [rewritten, go] = fn(node);
  if (!go) return rewritten;
  if (node) {
    Kind k = node->NodeKind();
    if (k == Kind::kObjectType || k == Kind::kListType) {
      // `depth` is passed by value, so siblings don't add up; only objects and lists count.
      if (++depth > kMaxNestingDepth) {
        return Fail(fmt::format("At {}: nesting deeper than {} levels", node->Pos().String(),
                                kMaxNestingDepth));
      }
    }
    // A replacement of an item, key or list must keep its kind; anything else is a broken
    // visit function, not input.
    auto walk_as = [&]<class T>(std::shared_ptr<T>& child) -> Result<void> {
      auto r = WalkAt(child, fn, depth);
      if (!r) return Fail(r.error());
      child = std::static_pointer_cast<T>(*r);
      return {};
    };
    switch (k) {
      case Kind::kFile: {
        auto f = std::static_pointer_cast<File>(node);
        if (auto r = walk_as(f->Node); !r) return Fail(r.error());
        break;
      }
      case Kind::kObjectList: {
        auto l = std::static_pointer_cast<ObjectList>(node);
        for (auto& item : l->Items) {
          if (auto r = walk_as(item); !r) return Fail(r.error());
        }
        break;
      }
      case Kind::kObjectItem: {
        auto item = std::static_pointer_cast<ObjectItem>(node);
        // The key list is shared with other items; it is rebuilt only when a key was replaced.
        std::vector<ObjectKeyPtr> keys = item->Keys.ToVector();
        bool changed = false;
        for (auto& key : keys) {
          // The old address can't be reused by a new key, because `item->Keys` still holds the old
          // one during the comparison.
          ObjectKey* before = key.get();
          if (auto r = walk_as(key); !r) return Fail(r.error());
          changed = changed || key.get() != before;
        }
        if (changed) {
          item->Keys = KeyList();
          for (auto& key : keys) item->Keys.push_back(std::move(key));
        }
        // Skipped when null, since `fn` takes a null node as the end of a group of children.
        if (item->Val) {
          if (auto r = walk_as(item->Val); !r) return Fail(r.error());
        }
        break;
      }
      case Kind::kListType: {
        auto l = std::static_pointer_cast<ListType>(node);
        for (auto& elem : l->List) {
          if (auto r = walk_as(elem); !r) return Fail(r.error());
        }
        break;
      }
      case Kind::kObjectType: {
        auto o = std::static_pointer_cast<ObjectType>(node);
        if (auto r = walk_as(o->List); !r) return Fail(r.error());
        break;
      }
      case Kind::kObjectKey:
      case Kind::kLiteralType:
        break;
      // Comment nodes land here: they are printed as unknown, but the walk goes on.
      default:
        std::printf("unknown type: %s\n", TypeName(node.get()).c_str());
    }
  }
  fn(nullptr);
  return rewritten;
}

}  // namespace

Result<NodePtr> Walk(const NodePtr& node, const WalkFunc& fn) { return WalkAt(node, fn, 0); }

}  // namespace zvk::vsklegacy::ast
