// Evaluation of the local values, each after the locals it refers to.
#include <vector>

#include "core/components/stacks/lang/lang.h"
#include "core/components/stacks/zvdeploycfg/zvdeploycfg.h"
#include "lib/base/gofmt.h"

namespace zvk::zvdeploycfg {
namespace {

// Deeper chains of locals are refused so that evaluation cannot exhaust the stack.
constexpr size_t kMaxLocalsDepth = 256;

// Evaluates locals depth first, keeping each outcome in results so that a shared dependency is
// worked out once. An absent value there marks a local that failed. The declarations are held by
// reference and must outlive the evaluator.
class LocalsEvaluator {
 public:
  explicit LocalsEvaluator(const Declarations& decls) : decls_(decls) {}

  std::map<std::string, dynval::Value> results;

  // chain holds the names being evaluated, outermost first, and is handed back unchanged.
  std::pair<dynval::Value, vsk::Diagnostics> evaluate(const Local& local,
                                                      std::vector<std::string>& chain) {
    vsk::Diagnostics diags;
    // If a refers to b and b to a, the chain is [a, b] when a comes up again, giving "a -> b ->
    // a".
    for (const auto& name : chain) {
      if (name != local.Name) continue;
      std::string path;
      for (const auto& n : chain) path += n + " -> ";
      path += local.Name;
      diags.Append(
          externalError("Cycle detected in local variable references",
                        "A cycle was detected in the references between local variables: " + path,
                        decls_.Locals.at(chain.front())->DeclRange));
      return {dynval::Value{}, diags};
    }
    // Errors were reported when the value was first computed, so a failed local returns absent
    // without repeating them.
    if (auto memo = results.find(local.Name); memo != results.end()) return {memo->second, diags};
    // With 256 names on the chain the next is refused. Nothing is stored for it, so it can still
    // be evaluated on its own turn.
    if (chain.size() >= kMaxLocalsDepth) {
      diags.Append(externalError("Local variable references nest too deeply",
                                 "The local variable " + Quote(local.Name) +
                                     " is reached through more than " +
                                     std::to_string(kMaxLocalsDepth) + " other local variables.",
                                 decls_.Locals.at(chain.front())->DeclRange));
      return {dynval::Value{}, diags};
    }

    chain.push_back(local.Name);
    auto [refs, refDiags] = ReferencesInExpression(local.Expr, decls_.features);
    diags.Extend(refDiags);
    std::vector<std::pair<std::string, dynval::Value>> deps;
    bool depFailed = false;
    for (const auto& ref : refs) {
      const auto* l = std::get_if<LocalRef>(&ref.Target);
      if (!l) {
        diags.Append(externalError("Invalid reference in local variable",
                                   "Local variables can only reference other local variables.",
                                   ref.SourceRange));
        continue;
      }
      auto dep = decls_.Locals.find(l->Name);
      if (dep == decls_.Locals.end()) {
        diags.Append(externalError("Invalid reference in local variable",
                                   "Local variable " + Quote(l->Name) + " does not exist.",
                                   ref.SourceRange));
        continue;
      }
      auto [v, d] = evaluate(*dep->second, chain);
      diags.Extend(d);
      // Needed because a remembered failure brings no diagnostics.
      if (v.IsAbsent()) depFailed = true;
      deps.emplace_back(l->Name, std::move(v));
    }
    chain.pop_back();

    // Recorded before the exits below, so a failure is remembered; success overwrites it.
    results[local.Name] = dynval::Value{};
    if (diags.HasErrors() || depFailed) return {dynval::Value{}, diags};

    auto ctx = std::make_shared<vsk::EvalContext>();
    // An expression may mention a local twice; the map keeps one entry for it. Only direct
    // references are visible to the expression.
    std::map<std::string, dynval::Value> depMap(deps.begin(), deps.end());
    ctx->Variables = std::map<std::string, dynval::Value>{
        {"local", dynval::ObjectVal({depMap.begin(), depMap.end()})}};
    ctx->Functions = lang::Functions();
    auto [v, d] = local.Expr->Value(ctx);
    diags.Extend(d);
    if (d.HasErrors()) return {dynval::Value{}, diags};
    results[local.Name] = v;
    return {std::move(v), diags};
  }

 private:
  const Declarations& decls_;
};

}  // namespace

std::pair<dynval::Value, vsk::Diagnostics> Declarations::EvaluateLocalVariables() const {
  LocalsEvaluator ev(*this);
  vsk::Diagnostics diags;
  // Each local starts with an empty chain, as a chain describes one path. If a refers to z, z is
  // computed during a's turn and merely looked up on its own. Failures do not stop the loop, and
  // failed locals stay in the result as absent values.
  for (const auto& [name, local] : Locals) {  // the map is in name order
    std::vector<std::string> chain;
    diags.Extend(ev.evaluate(*local, chain).second);
  }
  return {dynval::ObjectVal({ev.results.begin(), ev.results.end()}), diags};
}

}  // namespace zvk::zvdeploycfg
