// Evaluation of function calls.
#include <fmt/format.h>

#include "lib/base/gofmt.h"
#include "lib/dynval/convert.h"
#include "lib/vsk/closure.h"
#include "lib/vsk/suggest.h"
#include "lib/vsk/vsksyntax/eval_internal.h"
#include "lib/vsk/vsksyntax/expression.h"

namespace zvk::vsk::vsksyntax {

using DynValue = dynval::Value;
using dynval::Type;

namespace {

// Pairs the single diagnostic with the dynamic placeholder value, so a failed call still yields a
// value that enclosing expressions can go on evaluating.
ValueDiags OneDiag(vsk::Diagnostic d) {
  vsk::Diagnostics diags;
  diags.Append(std::move(d));
  return {dynval::DynamicVal(), std::move(diags)};
}

}  // namespace

// Works in stages: find the function, expand the final argument if asked, check the argument
// count, evaluate and convert each argument, then call. A failure at one stage returns a dynamic
// value with its diagnostics, so later stages can rely on the earlier ones having succeeded.
ValueDiags FunctionCallExpr::EvalValue(const vsk::EvalContextPtr& ctx) const {
  const dynval::Function* fn = nullptr;
  bool has_tables = false;
  // The search runs from the innermost context outwards and stops at the first match, so an inner
  // function shadows an outer one of the same name. The pointer refers into that context's table,
  // which must stay unchanged until the call is done.
  for (const vsk::EvalContext* c = ctx.get(); c != nullptr; c = c->Parent().get()) {
    if (!c->Functions) continue;
    // Set even for an empty table: a context chain with no table at all gets a different message
    // from one where the name is merely missing.
    has_tables = true;
    auto it = c->Functions->find(Name);
    if (it != c->Functions->end()) {
      fn = &it->second;
      break;
    }
  }

  if (fn == nullptr) {
    if (!has_tables) {
      return OneDiag(internal::ErrorDiag("Function calls not allowed",
                                         "Functions may not be called here.", Range(), std::nullopt,
                                         SelfExpr(), ctx));
    }
    // Candidates: each table's names in (sorted) table order, innermost context first, so the
    // hint is the same on every run.
    std::vector<std::string> candidates;
    for (const vsk::EvalContext* c = ctx.get(); c != nullptr; c = c->Parent().get()) {
      if (!c->Functions) continue;
      for (const auto& [name, _] : *c->Functions) candidates.push_back(name);
    }
    // The last separator splits the name, so nested namespaces stay together: for "a::b::c" the
    // namespace is "a::b::" and the local name is "c".
    const size_t sep = Name.rfind("::");
    if (sep == std::string::npos) {
      const std::string s = vsk::NameSuggestion(Name, candidates);
      const std::string hint = s.empty() ? "" : fmt::format(" Did you mean {}?", Quote(s));
      return OneDiag(
          internal::ErrorDiag("Call to unknown function",
                              fmt::format("There is no function named {}.{}", Quote(Name), hint),
                              NameRange, Range(), SelfExpr(), ctx, functionCallUnknown(Name, "")));
    }
    const std::string ns = Name.substr(0, sep + 2);
    const std::string local = Name.substr(sep + 2);
    // Only functions under the same namespace prefix are offered as suggestions, with the prefix
    // cut off so that the comparison is between local names.
    std::vector<std::string> ns_locals;
    for (const std::string& c : candidates) {
      if (c.starts_with(ns)) ns_locals.push_back(c.substr(ns.size()));
    }
    // An empty list means the namespace itself is unknown, which is reported instead of a missing
    // function within it.
    if (ns_locals.empty()) {
      return OneDiag(
          internal::ErrorDiag("Call to unknown function",
                              fmt::format("There are no functions in namespace {}.", Quote(ns)),
                              NameRange, Range(), SelfExpr(), ctx, functionCallUnknown(local, ns)));
    }
    const std::string s = vsk::NameSuggestion(local, ns_locals);
    const std::string hint = s.empty() ? "" : fmt::format(" Did you mean {}{}?", ns, s);
    return OneDiag(internal::ErrorDiag(
        "Call to unknown function",
        fmt::format("There is no function named {} in namespace {}.{}", Quote(local), ns, hint),
        NameRange, Range(), SelfExpr(), ctx, functionCallUnknown(local, ns)));
  }

  // One record shared by every diagnostic of this evaluation.
  auto extra = std::make_shared<functionCallDiagExtra>(Name);
  // A read-only view of the same record. Diagnostics hold this pointer, so the error stored in the
  // record after a failed call is visible through them too.
  const std::shared_ptr<const functionCallDiagExtra> extra_any = extra;
  const std::vector<dynval::Parameter>& params = fn->Params();
  const dynval::Parameter* var_param = fn->VarParam();

  vsk::Diagnostics diags;
  // A copy, because expansion replaces the last entry and the node's own Args must stay as parsed
  // for the next evaluation.
  std::vector<ExprPtr> args(Args.begin(), Args.end());
  // Expansion swaps the last argument for one literal node per element. With arguments 1 and [2,
  // 3]... the list becomes 1, 2, 3; with an empty list in last place only 1 remains. This has to
  // happen before the count checks, which look at the expanded list.
  if (ExpandFinal) {
    if (Args.empty()) vsk::internal::Panic("ExpandFinal set on function call with no arguments");
    const ExprPtr& last = Args.back();
    auto [v, exp_diags] = last->Value(ctx);
    diags.Extend(exp_diags);
    if (exp_diags.HasErrors()) return {dynval::DynamicVal(), std::move(diags)};
    auto bad = [&](const char* detail) {
      diags.Append(internal::ErrorDiag("Invalid expanding argument value", detail, last->Range(),
                                       Range(), last, ctx, extra_any));
    };
    const Type& t = v.Type();
    constexpr const char* kNull = "The expanding argument (indicated by ...) must not be null.";
    // A dynamic type may still turn out to be a sequence, so only a null is an error here. This
    // test has to come before the type test below, which would reject the dynamic type.
    if (t.IsDynamic()) {
      if (v.IsNull()) bad(kNull);
      return {dynval::DynamicVal(), std::move(diags)};
    }
    if (!(t.IsList() || t.IsSet() || t.IsTuple())) {
      bad("The expanding argument (indicated by ...) must be of a tuple, list, or set type.");
      return {dynval::DynamicVal(), std::move(diags)};
    }
    if (v.IsNull()) {
      bad(kNull);
      return {dynval::DynamicVal(), std::move(diags)};
    }
    // Without the elements the number of arguments is open, so neither the count checks nor the
    // call can be made.
    if (!v.IsKnown()) return {dynval::DynamicVal(), std::move(diags)};
    // Marks are taken off to read the elements and put back on each one, so marks on the whole
    // sequence reach every argument made from it.
    auto [uv, marks] = v.Unmark();
    args.pop_back();
    nodeArenaScope nodes;  // one arena for the argument nodes of this call
    for (const DynValue& el : uv.AsValueSlice()) {
      // Each literal takes the range of the expanded argument, so a later error about an element
      // points at source text that exists.
      args.push_back(newNode<LiteralValueExpr>(el.WithMarks(marks), last->Range()));
    }
  }

  // The first missing parameter has the index args.size(), which is in range because of this test.
  // With two parameters and one argument, params[1] is named.
  if (args.size() < params.size()) {
    return OneDiag(internal::ErrorDiag(
        "Not enough function arguments",
        fmt::format("Function {} expects{} {} argument(s). Missing value for {}.", Quote(Name),
                    var_param != nullptr ? " at least" : "", params.size(),
                    Quote(params[args.size()].name)),
        CloseParenRange, Range(), SelfExpr(), ctx, extra_any));
  }
  // The error points at the first surplus argument, args[params.size()]. With a variadic parameter
  // there is no upper limit.
  if (args.size() > params.size() && var_param == nullptr) {
    return OneDiag(internal::ErrorDiag(
        "Too many function arguments",
        fmt::format("Function {} expects only {} argument(s).", Quote(Name), params.size()),
        args[params.size()]->StartRange(), Range(), SelfExpr(), ctx, extra_any));
  }

  std::vector<DynValue> arg_vals;
  arg_vals.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    // Arguments past the fixed parameters share the variadic one. The count checks above guarantee
    // that var_param is not null whenever it is used here.
    const dynval::Parameter& param = i < params.size() ? params[i] : *var_param;
    // A type with its own decoder receives the unevaluated expression, so the decoder decides
    // whether and how to evaluate it. The ordinary evaluation and conversion are skipped.
    if (vsk::CustomExpressionDecoderFunc dec = vsk::CustomExpressionDecoderForType(param.type)) {
      auto [v, dec_diags] = dec(args[i], ctx);
      diags.Extend(dec_diags);
      arg_vals.push_back(v.IsAbsent() ? dynval::UnknownVal(param.type) : v);
      continue;
    }
    auto [v, arg_diags] = args[i]->Value(ctx);
    diags.Extend(arg_diags);
    Result<DynValue> c = dynval::Convert(v, param.type);
    if (!c) {
      diags.Append(internal::ErrorDiag("Invalid function argument",
                                       fmt::format("Invalid value for {} parameter: {}.",
                                                   Quote(param.name), c.error().Message()),
                                       args[i]->StartRange(), Range(), args[i], ctx, extra_any));
      // The placeholder keeps arg_vals in step with args, and the loop goes on so that problems in
      // later arguments are reported in the same pass.
      arg_vals.push_back(dynval::UnknownVal(param.type));
      continue;
    }
    arg_vals.push_back(*c);
  }
  // Errors from any argument prevent the call, while warnings stay in diags and are returned along
  // with the result.
  if (diags.HasErrors()) return {dynval::DynamicVal(), std::move(diags)};

  Result<DynValue> res = fn->Call(arg_vals);
  if (res) return {*res, std::move(diags)};

  const zvk::Error& err = res.error();
  // Stored before the diagnostics are built, through the mutable pointer to the shared record.
  extra->functionCallError = err;
  if (const auto* ae = err.As<dynval::ArgError>()) {
    const size_t k = ae->index;
    // An index past the fixed parameters belongs to the variadic one: with two parameters, index 3
    // blames var_param. If there is none, the general message at the end is used.
    const dynval::Parameter* blamed = k < params.size() ? &params[k] : var_param;
    if (blamed != nullptr) {
      const std::string detail =
          fmt::format("Invalid value for {} parameter: {}.", Quote(blamed->name), err.Message());
      // The function may name an index for which no argument was passed; the error then covers the
      // whole call instead of one argument.
      if (k < args.size()) {
        diags.Append(internal::ErrorDiag("Invalid function argument", detail, args[k]->StartRange(),
                                         Range(), args[k], ctx, extra_any));
      } else {
        diags.Append(internal::ErrorDiag("Invalid function argument", detail, Range(), std::nullopt,
                                         SelfExpr(), ctx, extra_any));
      }
      return {dynval::DynamicVal(), std::move(diags)};
    }
  }
  diags.Append(internal::ErrorDiag(
      "Error in function call",
      fmt::format("Call to function {} failed: {}.", Quote(Name), err.Message()), StartRange(),
      Range(), SelfExpr(), ctx, extra_any));
  return {dynval::DynamicVal(), std::move(diags)};
}

}  // namespace zvk::vsk::vsksyntax
