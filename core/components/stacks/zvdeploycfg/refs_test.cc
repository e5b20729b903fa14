/*
 * Checks how variable references in expressions are classified and which errors malformed ones
 * give. Refs parses a source string, runs ReferencesInExpression and prints each reference, then
 * each diagnostic, as one line, with Describe naming the kind of target. The two tests compare
 * that text whole, so a change in order, range or wording shows up.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "core/components/stacks/diagnostics/diagnostics.h"
#include "core/components/stacks/zvdeploycfg/zvdeploycfg.h"
#include "lib/vsk/vsksyntax/public.h"

namespace zvk::zvdeploycfg {
namespace {

// Turns the target variant into a short label. A new alternative of Referenceable needs its own
// branch, because without one the lambda would run off its end without returning a string.
std::string Describe(const Referenceable& r) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, LocalRef>) return "local " + v.Name;
        if constexpr (std::is_same_v<T, StoreRef>) {
          // The suffix tells a stable lookup of key k, printed as k stable, from an ordinary
          // lookup of a key that is itself called stable.
          return "store " + v.Addr.String() + " " + v.Key + (v.Stable ? " stable" : "");
        }
        if constexpr (std::is_same_v<T, IdentityTokenRef>) return "token " + v.Name + " " + v.Attr;
        if constexpr (std::is_same_v<T, UpstreamInputRef>)
          return "upstream " + v.Name + " " + v.Key;
        if constexpr (std::is_same_v<T, DeploymentRef>)
          return "deployment " + v.Name + " " + v.Attr;
        if constexpr (std::is_same_v<T, DeploymentGroupRef>) return "group " + v.Name;
        if constexpr (std::is_same_v<T, DeploymentAutoApproveRuleRef>) return "rule " + v.Name;
      },
      r);
}

// One line per reference (kind, remaining steps, range) or diagnostic (subject, summary, detail).
std::string Refs(std::string_view src) {
  auto [expr, parseDiags] = vsk::vsksyntax::ParseExpression(src, "e.vsk", vsk::InitialPos);
  EXPECT_FALSE(parseDiags.HasErrors()) << src;
  auto [refs, diags] = ReferencesInExpression(expr, feature::Flags{});
  std::ostringstream out;
  for (const auto& r : refs) {
    // The range covers just the steps that the classifier consumed, and the number after the plus
    // sign counts the steps left over.
    out << Describe(r.Target) << " +" << r.Remaining.size() << " " << r.SourceRange.String()
        << "\n";
  }
  for (const auto& d : diags) {
    // Mistakes in references belong to the configuration's author, so each diagnostic must carry
    // the external origin.
    EXPECT_EQ(stacks::diagnostics::DiagnosticCausedByOrigin(*d), "external");
    // Subject is read without a check because the classifier gives a range to each diagnostic it
    // makes.
    out << d->Subject->String() << " | " << d->Summary << " | " << d->Detail << "\n";
  }
  return out.str();
}

TEST(ReferencesInExpression, WellFormedReferences) {
  // One list holds all the kinds, so the output also shows that source order is kept and that the
  // second local.a is not merged with the first. The stores show both readings of stable: with
  // varset it is a marker before key k and leaves [0], with zvvars it is the key and leaves x.
  EXPECT_EQ(Refs("[local.a.b, store.varset.creds.stable.k[0], store.varset.creds.key, "
                 "store.zvvars.f.stable.x, identity_token.aws.jwt, upstream_input.net.vpc.id, "
                 "deployment.a.out, deployment_group.g, deployment_auto_approve.r, local.a]"),
            "local a +1 e.vsk:1,2-9\n"
            "store varset.creds k stable +1 e.vsk:1,13-40\n"
            "store varset.creds key +0 e.vsk:1,45-67\n"
            "store zvvars.f stable +1 e.vsk:1,69-90\n"
            "token aws jwt +0 e.vsk:1,94-116\n"
            "upstream net vpc +1 e.vsk:1,118-140\n"
            "deployment a out +0 e.vsk:1,145-161\n"
            "group g +0 e.vsk:1,163-181\n"
            "rule r +0 e.vsk:1,183-208\n"
            "local a +0 e.vsk:1,210-217\n");
  // Neither an expression without variables nor a null one gives references.
  EXPECT_EQ(Refs("1 + 2"), "");
  EXPECT_TRUE(ReferencesInExpression(nullptr, feature::Flags{}).first.empty());
}

// Each case expects a single diagnostic and no reference line, so a malformed traversal is never
// returned as a partial reference. The ranges matter as much as the text: a reference that is too
// short or too long is marked whole, as in deployment_group.g.x at 1-21, while a wrong step is
// usually marked alone, as in local[0] at 6-9. For identity_token.t[0] the mark falls on the name,
// 15-17, and not on the index after it.
TEST(ReferencesInExpression, MalformedReferences) {
  struct Case {
    std::string src, want;
  } cases[] = {
      {"local",
       "e.vsk:1,1-6 | Invalid reference to local | The symbol \"local\" must be followed "
       "by one more attribute access step, naming the local value to use.\n"},
      {"local[0]",
       "e.vsk:1,6-9 | Invalid reference to local | The symbol \"local\" must be "
       "followed by one attribute access, naming the local value to use.\n"},
      {"store.varset.x",
       "e.vsk:1,1-15 | Invalid reference to store | The symbol \"store\" must "
       "be followed by at least three more attribute access steps: first the "
       "store type, next the name of the store, then a key for a value within "
       "the store. It is not possible to reference an entire store (or type of "
       "stores) as a single value.\n"},
      {"store.varset[\"x\"].k",
       "e.vsk:1,1-20 | Invalid reference to store | The store type, "
       "store name, and main requested key must all be standard "
       "attribute access steps; index ([0]) and splat (.*) traversals "
       "are not allowed.\n"},
      {"store.varset.x.stable[0]",
       "e.vsk:1,1-25 | Invalid reference to store | The requested key must be a standard "
       "attribute access step; index ([0]) and splat (.*) traversals are not allowed.\n"},
      {"identity_token.t",
       "e.vsk:1,1-17 | Invalid reference to identity token | The symbol "
       "\"identity_token\" must be followed by two more attribute access "
       "steps, with the first naming the identity token to use and the "
       "second being \"jwt\" to access the JSON web token.\n"},
      {"identity_token[0].jwt",
       "e.vsk:1,15-18 | Invalid reference to identity token | The symbol \"identity_token\" must "
       "be followed by one attribute access, naming the identity token to use.\n"},
      {"identity_token.t[0]",
       "e.vsk:1,15-17 | Invalid reference to identity token | The symbol "
       "identity_token.t must be followed by accessing the \"jwt\" "
       "attribute.\n"},
      {"upstream_input.u[0]",
       "e.vsk:1,17-20 | Invalid reference to upstream input | The symbol "
       "\"upstream_input.u\" must be followed by one attribute access "
       "step specifying the target upstream input attribute.\n"},
      {"deployment.d",
       "e.vsk:1,1-13 | Invalid reference to deployment | The symbol "
       "\"deployment\" must be followed by two more attribute access steps, with "
       "the first referencing the name of the target deployment and the second "
       "referencing the target published output attribute.\n"},
      {"deployment.d[0]",
       "e.vsk:1,13-16 | Invalid reference to deployment | The symbol "
       "\"deployment.d\" must be followed by one attribute access step "
       "specifying the the target published output attribute.\n"},
      {"deployment_group.g.x",
       "e.vsk:1,1-21 | Invalid reference to deployment group | Only "
       "referencing the \"deployment_group\" name is allowed.\n"},
      {"deployment_auto_approve",
       "e.vsk:1,1-24 | Invalid reference to deployment auto-approve "
       "rule | The symbol \"deployment_auto_approve\" must be "
       "followed by one more attribute access step, naming the "
       "deployment auto-approve rule to use.\n"},
      {"deployment_auto_approve[0]",
       "e.vsk:1,24-27 | Invalid reference to deployment auto-approve rule | The symbol "
       "\"deployment_auto_approve\" must be followed by one attribute access step, naming the "
       "deployment auto-approve rule to use.\n"},
      {"Local.x",
       "e.vsk:1,1-6 | Reference to unknown symbol | There is no referenceable symbol "
       "named \"Local\" in this context.\n"},
  };
  // The source string is printed on failure, since the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(Refs(c.src), c.want) << c.src;
}

}  // namespace
}  // namespace zvk::zvdeploycfg
