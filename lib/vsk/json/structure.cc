// Bodies and expressions of the JSON syntax: views over the value tree through which
// schema-driven code reads a JSON document as it reads native syntax.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/gofmt.h"
#include "lib/dynval/convert.h"
#include "lib/vsk/json/public.h"
#include "lib/vsk/json/tree.h"
#include "lib/vsk/suggest.h"
#include "lib/vsk/vsksyntax/parse_util.h"
#include "lib/vsk/vsksyntax/public.h"
#include "lib/vsk/vsksyntax/walk.h"

namespace zvk::vsk::json {
namespace {

namespace dv = zvk::dynval;
using TreePtr = std::shared_ptr<const Tree>;
using HiddenSet = std::shared_ptr<const std::set<std::string>>;

vsk::Diagnostic errDiag(std::string summary, std::string detail, const vsk::Range& subject,
                        std::optional<vsk::Range> context = std::nullopt) {
  return vsk::MakeDiagnostic(vsk::DiagError, std::move(summary), std::move(detail), subject,
                             std::move(context));
}

// Where a string's template text starts: just inside its opening quote.
vsk::Pos insideQuote(const vsk::Pos& start) {
  // The quote takes one column and one byte, so a string starting at 3,7 and byte 11 has its text
  // at 3,8 and byte 12.
  return {start.Line, start.Column + 1, start.Byte + 1};
}

// Any JSON value as an expression.
class expression final : public vsk::Expression, public std::enable_shared_from_this<expression> {
 public:
  // Holds a share of the tree, so an expression handed to a caller stays valid after the file or
  // body it came from is gone.
  expression(TreePtr tree, NodeId id) : tree_(std::move(tree)), id_(id) {}
  // Gives null when the object is not owned by a shared_ptr, where shared_from_this would throw.
  // NodeExpression and the methods here create expressions with make_shared, so Self works for
  // them.
  vsk::ExpressionPtr Self() const override { return weak_from_this().lock(); }

  // The flags say which static views can be asked for, not that they will succeed. The node's kind
  // decides that: a string may serve as a traversal or call, an array as a list, an object as a
  // map, and the other methods return nullopt.
  unsigned Views() const override {
    return vsk::kAsTraversalView | vsk::kExprCallView | vsk::kExprListView | vsk::kExprMapView;
  }

  vsk::Range Range() const override { return tree_->Range(id_); }
  vsk::Range StartRange() const override { return tree_->StartRange(id_); }

  // Errors are gathered from the whole value instead of ending at the first. A part that fails
  // becomes a dynamic value, so the result is usable for its good parts but must be read together
  // with the diagnostics.
  std::pair<dv::Value, vsk::Diagnostics> Value(const vsk::EvalContextPtr& ctx) const override {
    vsk::Diagnostics diags;
    dv::Value v = valueOf(id_, ctx, diags);
    return {std::move(v), std::move(diags)};
  }

  // Walks the value depth first, so references come out in document order, and nothing here
  // removes repeats.
  std::vector<vsk::Traversal> Variables() const override {
    std::vector<vsk::Traversal> out;
    variablesOf(id_, out);
    return out;
  }

  // The string's text is read as a bare reference, without template markers: "a.b" is a traversal.
  // Parse errors are dropped because the caller is asking whether the string can be read this way,
  // and no is a normal answer.
  std::optional<vsk::Traversal> AsTraversal() const override {
    const Node& n = tree_->node(id_);
    if (n.kind != NodeKind::kString) return std::nullopt;
    auto [trav, diags] =
        vsksyntax::ParseTraversalAbs(tree_->Text(id_), tree_->filename(), tree_->StartPos(id_));
    if (diags.HasErrors()) return std::nullopt;
    return std::move(trav);
  }

  // Works in two steps: the text must parse as a native expression, and that expression must in
  // turn be a call. Failing either step gives nullopt and no diagnostic.
  std::optional<vsk::StaticCall> ExprCall() const override {
    const Node& n = tree_->node(id_);
    if (n.kind != NodeKind::kString) return std::nullopt;
    auto [expr, diags] =
        vsksyntax::ParseExpression(tree_->Text(id_), tree_->filename(), tree_->StartPos(id_));
    if (diags.HasErrors()) return std::nullopt;
    auto [call, call_diags] = vsk::ExprCall(expr);
    if (call_diags.HasErrors()) return std::nullopt;
    return call;
  }

  // Splits the array without evaluating it. An empty array gives an empty list, which is different
  // from the nullopt given for a value that is not an array.
  std::optional<std::vector<vsk::ExpressionPtr>> ExprList() const override {
    if (tree_->node(id_).kind != NodeKind::kArray) return std::nullopt;
    std::vector<vsk::ExpressionPtr> out;
    for (NodeId e : tree_->Elements(id_)) out.push_back(std::make_shared<expression>(tree_, e));
    return out;
  }

  // Keys are expressions over the name nodes, not plain strings, because a property name may
  // itself be a template. Repeated names are passed on as separate pairs, in document order.
  std::optional<std::vector<vsk::KeyValuePair>> ExprMap() const override {
    if (tree_->node(id_).kind != NodeKind::kObject) return std::nullopt;
    std::vector<vsk::KeyValuePair> out;
    for (const Attr& a : tree_->Attrs(id_)) {
      out.push_back({std::make_shared<expression>(tree_, a.name),
                     std::make_shared<expression>(tree_, a.value)});
    }
    return out;
  }

 private:
  // A string as a native template at its place in the file.
  std::pair<vsksyntax::ExprPtr, vsk::Diagnostics> parseTemplate(NodeId id) const {
    return vsksyntax::ParseTemplate(tree_->Text(id), tree_->filename(),
                                    insideQuote(tree_->StartPos(id)));
  }

  dv::Value stringOf(NodeId id, const vsk::EvalContextPtr& ctx, vsk::Diagnostics& diags) const {
    // Without a context the text is taken literally: "${x}" stays those four characters. With one
    // it is parsed and evaluated, and the result need not be a string, which is why objectOf
    // converts its keys.
    if (!ctx) return dv::StringVal(tree_->Text(id));
    auto [tmpl, parse_diags] = parseTemplate(id);
    diags.Extend(parse_diags);
    // A template that did not parse cannot be evaluated; the dynamic value lets the enclosing
    // array or object go on with its other members.
    if (parse_diags.HasErrors()) return dv::DynamicVal();
    auto [v, eval_diags] = tmpl->Value(ctx);
    diags.Extend(eval_diags);
    // A structured binding is not moved from implicitly on return, so without std::move the value
    // would be copied.
    return std::move(v);
  }

  dv::Value valueOf(NodeId id, const vsk::EvalContextPtr& ctx, vsk::Diagnostics& diags) const {
    // The parser bounds the nesting; the stack left on this thread may still be too little for
    // it, as in the native syntax's evaluation.
    if (vsksyntax::StackNearlyExhausted()) {
      vsk::Diagnostic d = errDiag("Expression nested too deeply",
                                  std::string(vsksyntax::kEvalStackDetail), tree_->StartRange(id));
      d.EvalContext = ctx;
      diags.Append(std::move(d));
      return dv::DynamicVal();
    }
    const Node& n = tree_->node(id);
    switch (n.kind) {
      case NodeKind::kString:
        return stringOf(id, ctx, diags);
      case NodeKind::kNumber:
        return dv::NumberVal(tree_->Number(id));
      case NodeKind::kBoolean:
        return dv::BoolVal(n.flag);
      case NodeKind::kNull:
        // JSON null says nothing about its intended type, so the null is given the dynamic type.
        return dv::NullVal(dv::Type::Dynamic());
      case NodeKind::kArray: {
        std::vector<dv::Value> elems;
        elems.reserve(n.count);
        // A failed element still adds a dynamic value, so later elements keep their indexes. The
        // result is a tuple because JSON array elements may differ in type.
        for (NodeId e : tree_->Elements(id)) elems.push_back(valueOf(e, ctx, diags));
        return dv::TupleVal(std::move(elems));
      }
      case NodeKind::kObject:
        return objectOf(id, ctx, diags);
      // A node marked invalid evaluates to a dynamic value with no diagnostic added here, so a
      // parse error is not followed by a second one from evaluation.
      case NodeKind::kInvalid:
        break;
    }
    return dv::DynamicVal();
  }

  // Names go through stringOf, so with a context they are templates and duplicates are judged by
  // the evaluated key, not the written one. The first definition wins: {"a": 1, "a": 2} gives a =
  // 1 and an error at the second name.
  dv::Value objectOf(NodeId id, const vsk::EvalContextPtr& ctx, vsk::Diagnostics& diags) const {
    std::vector<std::pair<std::string, dv::Value>> attrs;
    std::unordered_map<std::string, NodeId> seen;  // key → the name that set it first
    // Cleared when a key is unknown. The object's set of attributes is then unknown too, so the
    // whole result becomes dynamic, but the loop goes on to collect the remaining diagnostics.
    bool known = true;
    for (const Attr& a : tree_->Attrs(id)) {
      dv::Value key = stringOf(a.name, ctx, diags);
      // Evaluated before the key is checked, so errors inside the value are reported even when its
      // key is refused.
      dv::Value value = valueOf(a.value, ctx, diags);
      const vsk::Range name_range = tree_->Range(a.name);
      auto keyErr = [&](std::string detail, vsk::ExpressionPtr expr) {
        vsk::Diagnostic d = errDiag("Invalid object key expression", std::move(detail), name_range);
        d.Expression = std::move(expr);
        d.EvalContext = ctx;
        diags.Append(std::move(d));
      };
      auto [ukey, marks] = key.Unmark();
      // A key such as "${n}" may evaluate to something other than a string; it is accepted if it
      // converts to one, and otherwise the property is dropped with an error.
      Result<dv::Value> skey = dv::Convert(ukey, dv::Type::String());
      if (!skey) {
        keyErr(
            fmt::format("Cannot use this expression as an object key: {}.", skey.error().Message()),
            std::make_shared<expression>(tree_, a.value));
        continue;
      }
      if (skey->IsNull()) {
        keyErr("Cannot use null value as an object key.",
               std::make_shared<expression>(tree_, a.value));
        continue;
      }
      // An unknown key is not entered in seen, since it cannot be compared with the other names.
      if (!skey->IsKnown()) {
        known = false;
        continue;
      }
      // AsString is reached only after the null and unknown checks, as neither kind of value has
      // text to read.
      const std::string& name = skey->AsString();
      auto [it, inserted] = seen.emplace(name, a.name);
      if (!inserted) {
        vsk::Diagnostic d = errDiag("Duplicate object attribute",
                                    fmt::format("An attribute named {} was already defined at {}.",
                                                Quote(name), tree_->Range(it->second).String()),
                                    name_range);
        d.Expression = Self();
        d.EvalContext = ctx;
        diags.Append(std::move(d));
        continue;
      }
      attrs.emplace_back(name, std::move(value));
    }
    if (!known) return dv::DynamicVal();
    return dv::ObjectVal(std::move(attrs));
  }

  // Collects references without evaluating and without a context. A string that fails to parse as
  // a template adds nothing and no diagnostic, as this method has no way to return one; Value
  // reports it when given a context.
  void variablesOf(NodeId id, std::vector<vsk::Traversal>& out) const {
    switch (tree_->node(id).kind) {
      case NodeKind::kString: {
        auto [tmpl, diags] = parseTemplate(id);
        if (diags.HasErrors()) return;
        for (auto& t : vsksyntax::Variables(*tmpl)) out.push_back(std::move(t));
        return;
      }
      case NodeKind::kArray:
        for (NodeId e : tree_->Elements(id)) variablesOf(e, out);
        return;
      case NodeKind::kObject:
        for (const Attr& a : tree_->Attrs(id)) {
          // Names are searched as well as values, because evaluation treats both as templates;
          // skipping them would hide a variable that Value needs.
          variablesOf(a.name, out);
          variablesOf(a.value, out);
        }
        return;
      default:
        return;
    }
  }

  TreePtr tree_;
  NodeId id_;
};

// The content of a file, of a block, or of an array of objects merged into one body.
class body final : public vsk::Body {
 public:
  // The hidden set names properties that an earlier PartialContent already handed out. A new body
  // starts with none, and the set is shared and const, so bodies can hold it without affecting one
  // another.
  body(TreePtr tree, NodeId val, HiddenSet hidden = nullptr)
      : tree_(std::move(tree)), val_(val), hidden_(std::move(hidden)) {}

  // Decodes through PartialContent, then reports what the schema did not claim. It goes over the
  // properties a second time and uses the hidden names of the returned rest to tell claimed ones
  // from leftovers.
  std::pair<vsk::BodyContent, vsk::Diagnostics> Content(
      const vsk::BodySchema& schema) const override {
    auto [content, rest, diags] = PartialContent(schema);
    // The cast holds because PartialContent creates its rest as this class.
    const auto& remainder = static_cast<const body&>(*rest);
    std::vector<std::string> suggestions;
    for (const auto& a : schema.Attributes) {
      // An argument that is already set is not suggested, since setting it again would be an
      // error. Block types are offered regardless, as they may repeat.
      if (!remainder.hidden(a.Name)) suggestions.push_back(a.Name);
    }
    for (const auto& b : schema.Blocks) suggestions.push_back(b.Type);
    vsk::Diagnostics ignored;  // reported by PartialContent already
    for (const Attr& a : collectDeepAttrs(val_, nullptr, ignored)) {
      const std::string_view name = tree_->Text(a.name);
      // A property named // serves as a comment and is passed over. The hidden check covers the
      // names matched just now as well as those taken by earlier calls.
      if (name == "//" || remainder.hidden(name)) continue;
      const std::string suggestion = vsk::NameSuggestion(name, suggestions);
      const vsk::Range rng = tree_->Range(a.name);
      diags.Append(errDiag(
          "Extraneous JSON object property",
          fmt::format(
              "No argument or block type is named {}.{}", Quote(name),
              suggestion.empty() ? "" : fmt::format(" Did you mean {}?", Quote(suggestion))),
          rng, rng));
    }
    return {std::move(content), std::move(diags)};
  }

  // Takes the properties as arguments with no schema, so nothing tells blocks from arguments.
  // Unlike PartialContent it accepts a single object and nothing else: an array of objects or a
  // null is an error.
  std::pair<vsk::Attributes, vsk::Diagnostics> JustAttributes() const override {
    vsk::Attributes attrs;
    vsk::Diagnostics diags;
    if (tree_->node(val_).kind != NodeKind::kObject) {
      diags.Append(errDiag("Incorrect JSON value type",
                           "A JSON object is required here, setting the arguments for this block.",
                           tree_->StartRange(val_)));
      return {std::move(attrs), std::move(diags)};
    }
    for (const Attr& a : tree_->Attrs(val_)) {
      const std::string name(tree_->Text(a.name));
      if (name == "//" || hidden(name)) continue;
      // The first definition stays and the repeat is reported at its own name, with the place of
      // the first in the text.
      if (auto it = attrs.find(name); it != attrs.end()) {
        diags.Append(errDiag("Duplicate attribute definition",
                             fmt::format("The argument {} was already set at {}.", Quote(name),
                                         it->second->Range.String()),
                             tree_->Range(a.name)));
        continue;
      }
      attrs.emplace(name, attribute(name, a));
    }
    return {std::move(attrs), std::move(diags)};
  }

  // Points at the place where a missing item could be added: the closing brace of an object, or
  // the opening bracket of an array, which may hold several objects.
  vsk::Range MissingItemRange() const override {
    switch (tree_->node(val_).kind) {
      case NodeKind::kObject:
        return tree_->CloseRange(val_);
      case NodeKind::kArray:
        return tree_->OpenRange(val_);
      default:
        return tree_->StartRange(val_);
    }
  }

  // Matches the properties to the schema and leaves the unmatched ones unreported in the returned
  // rest, so several schemas can be applied one after another by calling it on each rest in turn.
  std::tuple<vsk::BodyContent, vsk::BodyPtr, vsk::Diagnostics> PartialContent(
      const vsk::BodySchema& schema) const override {
    vsk::Diagnostics diags;
    const std::vector<Attr> props = collectDeepAttrs(val_, nullptr, diags);
    // Works on a copy, because this body must give the same answer when it is asked again; the
    // extended set goes to the rest alone.
    auto hidden_now = hidden_ ? std::make_shared<std::set<std::string>>(*hidden_)
                              : std::make_shared<std::set<std::string>>();
    vsk::BodyContent content;
    content.MissingItemRange = MissingItemRange();
    for (const Attr& a : props) {
      const std::string name(tree_->Text(a.name));
      // Tests the names hidden before this call, not hidden_now. A second "a" in the same body
      // must get past this line to reach the duplicate check, and a repeated block name must get
      // past it to add more blocks.
      if (hidden(name)) continue;
      const vsk::Range name_range = tree_->Range(a.name);
      bool matched = false;
      // Arguments are tried before block types, so a name listed as both is read as an argument.
      for (const auto& as : schema.Attributes) {
        if (as.Name != name) continue;
        matched = true;
        if (auto it = content.Attributes.find(name); it != content.Attributes.end()) {
          diags.Append(errDiag("Duplicate argument",
                               fmt::format("The argument {} was already set at {}.", Quote(name),
                                           it->second->Range.String()),
                               name_range, name_range));
        } else {
          content.Attributes.emplace(name, attribute(name, a));
          hidden_now->insert(name);
        }
        break;
      }
      if (matched) continue;
      for (const auto& bs : schema.Blocks) {
        if (bs.Type != name) continue;
        std::vector<std::string> labels;
        std::vector<vsk::Range> label_ranges;
        // Starts at the first label with empty label lists. One property may yield several blocks
        // or none, depending on its labels and the shape of its value.
        unpackBlock(a.value, bs, name_range, 0, labels, label_ranges, content.Blocks, diags);
        // Hidden even if unpacking failed, so Content does not also call the property extraneous.
        hidden_now->insert(name);
        break;
      }
    }
    for (const auto& as : schema.Attributes) {
      // Checked after the loop, when the properties have been seen. The error lies at the missing
      // item range because there is no name to point at.
      if (as.Required && !content.Attributes.contains(as.Name)) {
        diags.Append(
            errDiag("Missing required argument",
                    fmt::format("The argument {} is required, but no definition was found.",
                                Quote(as.Name)),
                    content.MissingItemRange));
      }
    }
    vsk::BodyPtr rest = std::make_shared<body>(tree_, val_, std::move(hidden_now));
    return {std::move(content), std::move(rest), std::move(diags)};
  }

 private:
  bool hidden(std::string_view name) const {
    // The set's default ordering looks up by std::string, so the view is copied for the search.
    return hidden_ && hidden_->find(std::string(name)) != hidden_->end();
  }

  std::shared_ptr<const vsk::Attribute> attribute(const std::string& name, const Attr& a) const {
    auto attr = std::make_shared<vsk::Attribute>();
    attr->Name = name;
    attr->Expr = std::make_shared<expression>(tree_, a.value);
    attr->NameRange = tree_->Range(a.name);
    // Spans from the name to the end of the value: in {"a": 1} the name is 2-5 and the value 7-8,
    // so the attribute is 2-8.
    attr->Range = vsk::RangeBetween(attr->NameRange, tree_->Range(a.value));
    return attr;
  }

  // The properties of a body value (an array of objects merges its elements); label names only
  // the wording of the errors.
  std::vector<Attr> collectDeepAttrs(NodeId val, const std::string* label,
                                     vsk::Diagnostics& diags) const {
    std::vector<Attr> out;
    const NodeKind kind = tree_->node(val).kind;
    if (kind == NodeKind::kObject) {
      const auto attrs = tree_->Attrs(val);
      out.assign(attrs.begin(), attrs.end());
    } else if (kind == NodeKind::kArray) {
      // Merges one level: [{"a": 1}, {"b": 2}] gives a then b. An element that is not an object, a
      // null or a nested array included, is reported and skipped while the others are kept.
      for (NodeId e : tree_->Elements(val)) {
        if (tree_->node(e).kind == NodeKind::kObject) {
          const auto attrs = tree_->Attrs(e);
          out.insert(out.end(), attrs.begin(), attrs.end());
          continue;
        }
        diags.Append(errDiag(
            "Incorrect JSON value type",
            label ? fmt::format("A JSON object is required here, to specify {} labels for this "
                                "block.",
                                *label)
                  : "A JSON object is required here, to define arguments and child blocks.",
            tree_->StartRange(e)));
      }
    } else if (kind != NodeKind::kNull) {
      diags.Append(errDiag(
          "Incorrect JSON value type",
          label ? fmt::format("Either a JSON object or JSON array of objects is required here, to "
                              "specify {} labels for this block.",
                              *label)
                : "Either a JSON object or JSON array of objects is required here, to define "
                  "arguments and child blocks.",
          tree_->StartRange(val)));
    }
    return out;
  }

  // Goes down one object level per label, then creates blocks from what lies below. With labels
  // type and name, {"t": {"n": {}}} gives one block labelled t, n. The two label lists work as a
  // stack shared by the recursion and must have the same length.
  void unpackBlock(NodeId val, const vsk::BlockHeaderSchema& schema, const vsk::Range& type_range,
                   size_t label_index, std::vector<std::string>& labels,
                   std::vector<vsk::Range>& label_ranges, vsk::Blocks& blocks,
                   vsk::Diagnostics& diags) const {
    if (label_index < schema.LabelNames.size()) {
      const std::string& label = schema.LabelNames[label_index];
      const std::vector<Attr> props = collectDeepAttrs(val, &label, diags);
      // An empty object, an empty array or a null gets this error alone. For a value of a wrong
      // kind it follows the type error that collectDeepAttrs has already added.
      if (props.empty()) {
        diags.Append(errDiag("Missing block label",
                             fmt::format("At least one object property is required, whose name "
                                         "represents the {} block's {}.",
                                         schema.Type, label),
                             tree_->StartRange(val)));
        return;
      }
      // Each property opens its own branch, so two names at one level give separate blocks. The
      // pops after the call restore the lists, so that the next name does not inherit this one's
      // label.
      for (const Attr& a : props) {
        labels.emplace_back(tree_->Text(a.name));
        label_ranges.push_back(tree_->Range(a.name));
        unpackBlock(a.value, schema, type_range, label_index + 1, labels, label_ranges, blocks,
                    diags);
        labels.pop_back();
        label_ranges.pop_back();
      }
      return;
    }
    // Copies the labels and their ranges, since the callers change those lists once this returns.
    // The block's body starts with nothing hidden.
    auto add = [&](NodeId content, const vsk::Range& def_range) {
      auto blk = std::make_shared<vsk::Block>();
      blk->Type = schema.Type;
      blk->Labels = labels;
      blk->Body = std::make_shared<body>(tree_, content);
      blk->DefRange = def_range;
      blk->TypeRange = type_range;
      blk->LabelRanges = label_ranges;
      blocks.push_back(std::move(blk));
    };
    switch (tree_->node(val).kind) {
      case NodeKind::kObject:
        add(val, tree_->OpenRange(val));
        return;
      case NodeKind::kArray:
        // Here an array means several blocks, one per element, instead of one merged body as in
        // collectDeepAttrs. They share the array's opening bracket as their definition range. The
        // kind of an element is not checked here; its body reports it when decoded.
        for (NodeId e : tree_->Elements(val)) add(e, tree_->OpenRange(val));
        return;
      // A null stands for no blocks, so a property can be present without creating one.
      case NodeKind::kNull:
        return;
      default:
        diags.Append(errDiag("Incorrect JSON value type",
                             fmt::format("Either a JSON object or a JSON array is required, "
                                         "representing the contents of one or more {} blocks.",
                                         Quote(schema.Type)),
                             tree_->StartRange(val)));
    }
  }

  // Shared with the expressions and child bodies made from this one; val_ is an index that has
  // meaning in this tree alone.
  TreePtr tree_;
  NodeId val_;
  HiddenSet hidden_;  // null: nothing hidden
};

}  // namespace

// Lets code outside this source file wrap a tree node as an expression while the class itself
// stays local.
vsk::ExpressionPtr NodeExpression(std::shared_ptr<const Tree> tree, NodeId id) {
  return std::make_shared<expression>(std::move(tree), id);
}

std::pair<std::shared_ptr<vsk::File>, vsk::Diagnostics> ParseWithStartPos(std::string_view src,
                                                                          std::string_view filename,
                                                                          vsk::Pos start) {
  // With a placeholder root the returned id can be used whatever the input was, so the body and
  // navigation below are built without first looking at the diagnostics.
  auto [tree, root, diags] = ParseTree(src, filename, start, /*placeholder_root=*/true);
  auto file = std::make_shared<vsk::File>();
  file->Body = std::make_shared<body>(tree, root);
  file->Bytes = std::string(src);
  // Navigation and body share ownership of one tree, so either can be kept after the File is
  // released.
  file->Nav = std::make_shared<navigation>(tree, root);
  return {std::move(file), std::move(diags)};
}

std::pair<std::shared_ptr<vsk::File>, vsk::Diagnostics> Parse(std::string_view src,
                                                              std::string_view filename) {
  return ParseWithStartPos(src, filename, vsk::InitialPos);
}

}  // namespace zvk::vsk::json
