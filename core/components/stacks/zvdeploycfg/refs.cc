// Classifying the variable references of configuration expressions.
#include "core/components/stacks/zvdeploycfg/zvdeploycfg.h"
#include "lib/base/gofmt.h"

namespace zvk::zvdeploycfg {
namespace {

// The attribute name of step i (0 is the root), or null when it is not an attribute step.
const std::string* attr(const vsk::Traversal& t, size_t i) {
  // Indexes t without a bounds check, so callers compare the size with i first. The result points
  // at the name inside the step and lasts no longer than the traversal.
  const auto* a = t[i].As<vsk::TraverseAttr>();
  return a ? &a->Name : nullptr;
}

// Binds one traversal to the summary that all failures of its root share. It holds the traversal
// by reference and so must not outlive the classify call.
struct Classifier {
  const vsk::Traversal& t;
  std::string summary;

  // With a step the diagnostic points at that step alone, otherwise at the whole traversal:
  // local[0] fails on step 1 and reports only the [0].
  vsk::Diagnostic fail(const std::string& detail, std::optional<size_t> step = std::nullopt) const {
    return externalError(summary, detail, step ? t[*step].SourceRange() : t.SourceRange());
  }
  // The reference consuming `n` steps.
  ExpressionReference make(Referenceable target, size_t n) const {
    // Steps from n onward become the remainder, and the range spans the consumed steps only. For
    // local.a.b with n = 2, the range covers local.a and one step remains. n must lie between 1
    // and the traversal's size.
    ExpressionReference ref{std::move(target), vsk::Traversal(t.begin() + n, t.end()),
                            vsk::RangeBetween(t[0].SourceRange(), t[n - 1].SourceRange())};
    return ref;
  }
};

// Picks the rule by root name, compared exactly, so Local is not local. Sizes count the root
// itself, and each branch checks the size before it looks at a step. The traversal must not be
// empty.
std::variant<ExpressionReference, vsk::Diagnostic> classify(const vsk::Traversal& t) {
  const std::string& root = t.RootName();
  const size_t n = t.size();
  if (root == "local") {
    Classifier c{t, "Invalid reference to local"};
    if (n < 2) {
      return c.fail(
          "The symbol \"local\" must be followed by one more attribute access step, naming the "
          "local value to use.");
    }
    if (!attr(t, 1)) {
      return c.fail(
          "The symbol \"local\" must be followed by one attribute access, naming the local value "
          "to use.",
          1);
    }
    return c.make(LocalRef{*attr(t, 1)}, 2);
  }
  if (root == "store") {
    Classifier c{t, "Invalid reference to store"};
    // Root, type, name and key make four steps, so store.varset.x with three is too short.
    if (n < 4) {
      return c.fail(
          "The symbol \"store\" must be followed by at least three more attribute access steps: "
          "first the store type, next the name of the store, then a key for a value within the "
          "store. It is not possible to reference an entire store (or type of stores) as a single "
          "value.");
    }
    if (!attr(t, 1) || !attr(t, 2) || !attr(t, 3)) {
      return c.fail(
          "The store type, store name, and main requested key must all be standard attribute "
          "access steps; index ([0]) and splat (.*) traversals are not allowed.");
    }
    StoreAddr addr{*attr(t, 1), *attr(t, 2)};
    // Only for varset stores, and only when another step follows, is stable a marker instead of a
    // key. store.varset.creds.stable.k consumes five steps and has key k, while
    // store.varset.creds.stable and store.zvvars.f.stable.x both have the key stable.
    if (n > 4 && addr.Type == "varset" && *attr(t, 3) == "stable") {
      if (!attr(t, 4)) {
        return c.fail(
            "The requested key must be a standard attribute access step; index ([0]) and splat "
            "(.*) traversals are not allowed.");
      }
      return c.make(StoreRef{addr, *attr(t, 4), true}, 5);
    }
    return c.make(StoreRef{addr, *attr(t, 3), false}, 4);
  }
  // The three roots that name a declaration and one of its attributes.
  struct Pair {
    const char* root;
    const char* summary;
    const char* tooShort;
    const char* badName;
    const char* badAttr;  // %s: the name
    // Index of the step that the badAttr diagnostic points at: the name for identity_token, the
    // offending third step for the other two. It must stay below 3, the least size checked before
    // it is used.
    size_t badAttrSubject;
  };
  static const Pair pairs[] = {
      {"identity_token", "Invalid reference to identity token",
       "The symbol \"identity_token\" must be followed by two more attribute access steps, with "
       "the first naming the identity token to use and the second being \"jwt\" to access the "
       "JSON web token.",
       "The symbol \"identity_token\" must be followed by one attribute access, naming the "
       "identity token to use.",
       "The symbol identity_token.{} must be followed by accessing the \"jwt\" attribute.", 1},
      {"upstream_input", "Invalid reference to upstream input",
       "The symbol \"upstream_input\" must be followed by two more attribute access steps, with "
       "the first referencing the name of the target upstream input and the second referencing "
       "the target attribute.",
       "The symbol \"upstream_input\" must be followed by one attribute access step specifying "
       "the name of the target upstream input.",
       "The symbol \"upstream_input.{}\" must be followed by one attribute access step "
       "specifying the target upstream input attribute.",
       2},
      {"deployment", "Invalid reference to deployment",
       "The symbol \"deployment\" must be followed by two more attribute access steps, with the "
       "first referencing the name of the target deployment and the second referencing the "
       "target published output attribute.",
       "The symbol \"deployment\" must be followed by one attribute access step specifying the "
       "deployment to use.",
       "The symbol \"deployment.{}\" must be followed by one attribute access step specifying the "
       "the target published output attribute.",
       2},
  };
  for (const Pair& p : pairs) {
    if (root != p.root) continue;
    Classifier c{t, p.summary};
    if (n < 3) return c.fail(p.tooShort);
    if (!attr(t, 1)) return c.fail(p.badName, 1);
    if (!attr(t, 2)) {
      // The format comes from the table and is no compile-time constant, hence fmt::runtime. A
      // malformed format string there would show up only when this error is raised.
      return c.fail(fmt::format(fmt::runtime(p.badAttr), *attr(t, 1)), p.badAttrSubject);
    }
    const std::string &name = *attr(t, 1), &second = *attr(t, 2);
    if (root == "identity_token") return c.make(IdentityTokenRef{name, second}, 3);
    if (root == "upstream_input") return c.make(UpstreamInputRef{name, second}, 3);
    // Takes whatever root the two tests above did not, which today is deployment. A further entry
    // in the table needs its own test before this line, or its references would become deployment
    // references.
    return c.make(DeploymentRef{name, second}, 3);
  }
  // The two roots that name a declaration and nothing more.
  struct Single {
    const char* root;
    const char* summary;
    const char* what;  // as in "naming the ... to use"
  };
  static const Single singles[] = {
      {"deployment_group", "Invalid reference to deployment group", "deployment group"},
      {"deployment_auto_approve", "Invalid reference to deployment auto-approve rule",
       "deployment auto-approve rule"},
  };
  for (const Single& s : singles) {
    if (root != s.root) continue;
    Classifier c{t, s.summary};
    if (n < 2) {
      return c.fail(fmt::format(
          "The symbol \"{}\" must be followed by one more attribute access step, naming the {} "
          "to use.",
          s.root, s.what));
    }
    // Trailing steps are refused here, whereas the roots above hand them on as the remainder. This
    // comes before the name check, so deployment_group[0].x gets this message.
    if (n > 2) return c.fail(fmt::format("Only referencing the \"{}\" name is allowed.", s.root));
    if (!attr(t, 1)) {
      return c.fail(fmt::format("The symbol \"{}\" must be followed by one attribute access "
                                "step, naming the {} to use.",
                                s.root, s.what),
                    1);
    }
    if (root == "deployment_group") return c.make(DeploymentGroupRef{*attr(t, 1)}, 2);
    // As with the pairs, the last kind is the fallback, so a new entry in singles needs its own
    // test above.
    return c.make(DeploymentAutoApproveRuleRef{*attr(t, 1)}, 2);
  }
  // Points at the root step only, since the rest has no meaning under an unknown root.
  return externalError(
      "Reference to unknown symbol",
      fmt::format("There is no referenceable symbol named {} in this context.", Quote(root)),
      t[0].SourceRange());
}

}  // namespace

// Classifies each variable on its own, so one malformed reference does not hide the others and
// both lists can be filled at once. References keep the order in which Variables gives them, and
// repeated ones are kept.
std::pair<std::vector<ExpressionReference>, vsk::Diagnostics> ReferencesInExpression(
    const vsk::ExpressionPtr& expr, const feature::Flags& /*features*/) {
  std::vector<ExpressionReference> refs;
  vsk::Diagnostics diags;
  // A null expression stands for no references. analyzeDeploymentGroup passes its group's
  // expression without a check and relies on this.
  if (!expr) return {refs, diags};
  for (const vsk::Traversal& t : expr->Variables()) {
    // classify reads the root and the first step, so an empty traversal must not reach it.
    if (t.empty()) continue;
    auto r = classify(t);
    if (auto* ref = std::get_if<ExpressionReference>(&r)) {
      refs.push_back(std::move(*ref));
    } else {
      diags.Append(std::get<vsk::Diagnostic>(std::move(r)));
    }
  }
  return {std::move(refs), diags};
}

std::map<std::string, OrchestrationRule> ToMap(const OrchestrationRuleSet& set) {
  std::map<std::string, OrchestrationRule> m;
  // When names repeat, the later rule replaces the earlier. The map is sorted by name, so it
  // serves for lookup and loses the order of the set.
  for (const auto& r : set) m.insert_or_assign(r.Name, r);
  return m;
}

}  // namespace zvk::zvdeploycfg
