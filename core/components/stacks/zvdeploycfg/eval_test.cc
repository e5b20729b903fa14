/*
 * Checks how deployment inputs and published outputs are evaluated, together with the mark
 * stripping and the JSON conversion they build on. A test fills an in-memory scope, parses an
 * expression, evaluates it against that scope and compares the value, the context's variables and
 * the diagnostics. Values are mostly compared by their GoString text, which pins types as well as
 * contents, for instance a list against a tuple. The deployment scope also logs its lookups, so
 * tests can tell what was fetched.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/components/stacks/diagnostics/diagnostics.h"
#include "core/components/stacks/zvdeploycfg/zvdeploycfg.h"
#include "lib/vsk/vsksyntax/public.h"

namespace zvk::zvdeploycfg {
namespace {

// A parse error is recorded as a test failure but does not stop the test, since this helper has to
// return an expression to its caller.
vsk::ExpressionPtr expr(std::string_view src) {
  auto [e, diags] = vsk::vsksyntax::ParseExpression(src, "in.vsk", vsk::InitialPos);
  EXPECT_FALSE(diags.HasErrors()) << src << ": " << diags.Error();
  return e;
}

// The detail is left empty, so expectations of the form "summary | detail" end right after the
// bar. The origin is set because the failure test requires "external" on each diagnostic,
// including those made by a scope.
vsk::Diagnostic scopeError(std::string summary, const vsk::Range& rng) {
  return stacks::diagnostics::WithOrigin(
      vsk::MakeDiagnostic(vsk::DiagError, std::move(summary), "", rng), "external");
}

// A scope over fixed tables; a missing entry is an error, as in the jobs' scopes.
class TestScope : public DeploymentExpressionScope {
 public:
  std::map<std::string, std::string> tokens;
  // The three tables share one type so that find() can serve them all. Upstream keys have the form
  // "name.key", such as "net.vpc".
  std::map<std::string, dynval::Value> locals, stores, upstreams;  // stores: "type.name.key"
  // Mutable because the scope's lookups are const. Entries are added in call order and pile up
  // over all evaluations that use the same scope.
  mutable std::vector<std::string> asked;

  std::pair<std::string, vsk::Diagnostics> IdentityToken(const IdentityTokenRef& ref,
                                                         const vsk::Range& rng) const override {
    // Logged before the lookup, so a request for a missing token leaves a trace as well.
    asked.push_back("token " + ref.Name);
    if (auto t = tokens.find(ref.Name); t != tokens.end()) return {t->second, {}};
    return {"", {scopeError("Reference to undeclared identity token", rng)}};
  }
  std::pair<dynval::Value, vsk::Diagnostics> LocalVariable(const LocalRef& ref,
                                                           const vsk::Range& rng) const override {
    asked.push_back("local " + ref.Name);
    return find(locals, ref.Name, "Reference to undeclared local variable", rng);
  }
  std::pair<dynval::Value, vsk::Diagnostics> StoreValue(const StoreRef& ref,
                                                        const vsk::Range& rng) const override {
    // Stable is not part of the key: store.varset.prod.stable.a and store.varset.prod.a both read
    // the entry "varset.prod.a". Only the log tells the two forms apart.
    const std::string key = ref.Addr.String() + "." + ref.Key;
    asked.push_back("store " + key + (ref.Stable ? " stable" : ""));
    return find(stores, key, "Reference to missing store value", rng);
  }
  std::pair<dynval::Value, vsk::Diagnostics> UpstreamValue(const UpstreamInputRef& ref,
                                                           const vsk::Range& rng) const override {
    asked.push_back("upstream " + ref.Name + "." + ref.Key);
    return find(upstreams, ref.Name + "." + ref.Key, "Reference to unknown upstream value", rng);
  }

 private:
  static std::pair<dynval::Value, vsk::Diagnostics> find(
      const std::map<std::string, dynval::Value>& m, const std::string& key, const char* summary,
      const vsk::Range& rng) {
    if (auto v = m.find(key); v != m.end()) return {v->second, {}};
    // The absent value is a mere placeholder; the evaluator looks at the diagnostics first and
    // does not put it into the context.
    return {dynval::Value{}, {scopeError(summary, rng)}};
  }
};

// Fetches one top-level variable of the context. EXPECT_TRUE does not end the test, so the second
// check is needed to avoid dereferencing a null context. A name that the context lacks makes at()
// throw.
dynval::Value var(const ExpressionResult& r, const std::string& name) {
  EXPECT_TRUE(r.EvalContext);
  if (!r.EvalContext) return {};
  return r.EvalContext->Variables->at(name);
}

TEST(EvaluateDeploymentExpr, IdentityTokensAreEphemeralAndEmptyOnesNull) {
  TestScope scope;
  // "none" is declared but has empty text. That differs from a missing token: it causes no error
  // and evaluates to null.
  scope.tokens = {{"aws", "eyJ.secret.sig"}, {"none", ""}};
  auto [r, diags] = EvaluateDeploymentExpr(
      expr("{ t = identity_token.aws.jwt, n = identity_token.none.jwt }"), scope, {});
  ASSERT_FALSE(diags.HasErrors()) << diags.Error();
  dynval::Value t = r.Value.GetAttr("t");
  EXPECT_TRUE(t.HasMark(dynval::kEphemeral));
  EXPECT_TRUE(r.Value.GetAttr("n").IsNull());
  // The ephemeral mark is put on non-empty text only, so the null that stands for an empty token
  // carries no mark.
  EXPECT_FALSE(r.Value.GetAttr("n").IsMarked());

  // The mark sits on the nested attribute t, not on the object itself; it must still be reported
  // for the value as a whole and be gone from every level of the result.
  auto plain = GetMaybeMarkedValue(r.Value);
  EXPECT_TRUE(plain.Ephemeral);
  EXPECT_FALSE(plain.Sensitive);
  EXPECT_FALSE(plain.Value.ContainsMarked());
  EXPECT_EQ(plain.Value.GetAttr("t").AsString(), "eyJ.secret.sig");

  // Functions that quote a bad argument never show the token text.
  for (const char* src :
       {"parseint(identity_token.aws.jwt, 10)", "timeadd(identity_token.aws.jwt, \"1h\")"}) {
    auto [r, diags] = EvaluateDeploymentExpr(expr(src), scope, {});
    ASSERT_TRUE(diags.HasErrors()) << src;
    for (const auto& d : diags) {
      // "secret" is the middle part of the token's text, so its absence shows that the quoted
      // token was replaced. The next check requires the replacement text, which also proves that
      // the function did quote its argument.
      EXPECT_EQ(d->Detail.find("secret"), std::string::npos) << d->Detail;
      EXPECT_NE(d->Detail.find("(sensitive value)"), std::string::npos) << d->Detail;
    }
  }
}

TEST(EvaluateDeploymentExpr, ContextHoldsExactlyTheReferencedValues) {
  TestScope scope;
  // The plain key "stable" holds an object whose own "a" is "old", while the stable form of key
  // "a" yields "A"; this sets up the clash tested below. The "unused" entries would show up in the
  // context if more than the referenced values were fetched.
  scope.stores = {{"varset.prod.a", dynval::StringVal("A")},
                  {"varset.prod.b", dynval::StringVal("B")},
                  {"varset.prod.stable", dynval::ObjectVal({{"x", dynval::StringVal("X")},
                                                            {"a", dynval::StringVal("old")}})},
                  {"varset.other.b", dynval::StringVal("unused")}};
  scope.locals = {{"l", dynval::NumberIntVal(2)}, {"unused", dynval::True()}};
  scope.upstreams = {{"net.vpc", dynval::StringVal("v-1")}};
  struct Case {
    std::string src, store, value;
  };
  // In the second case the plain key brings x = "X" and a = "old", then the stable form overwrites
  // a with "A", so both references see the merged object. In the third case 2 * 2, "v-1" and
  // upper("x") join to "4-v-1-X", and the store variable stays an empty object because no store is
  // named.
  const std::vector<Case> cases = {
      {"[store.varset.prod.stable.a, store.varset.prod.b]",
       R"(dynval.ObjectVal(map[string]dynval.Value{"varset":dynval.ObjectVal(map[string]dynval.Value{"prod":dynval.ObjectVal(map[string]dynval.Value{"b":dynval.StringVal("B"), "stable":dynval.ObjectVal(map[string]dynval.Value{"a":dynval.StringVal("A")})})})}))",
       R"(dynval.TupleVal([]dynval.Value{dynval.StringVal("A"), dynval.StringVal("B")}))"},
      // A plain key named "stable" and the stable form share one object.
      {"[store.varset.prod.stable.a, store.varset.prod.stable]",
       R"(dynval.ObjectVal(map[string]dynval.Value{"varset":dynval.ObjectVal(map[string]dynval.Value{"prod":dynval.ObjectVal(map[string]dynval.Value{"stable":dynval.ObjectVal(map[string]dynval.Value{"a":dynval.StringVal("A"), "x":dynval.StringVal("X")})})})}))",
       R"(dynval.TupleVal([]dynval.Value{dynval.StringVal("A"), dynval.ObjectVal(map[string]dynval.Value{"a":dynval.StringVal("A"), "x":dynval.StringVal("X")})}))"},
      {"\"${local.l * 2}-${upstream_input.net.vpc}-${upper(\"x\")}\"", "dynval.EmptyObjectVal",
       R"(dynval.StringVal("4-v-1-X"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto [r, diags] = EvaluateDeploymentExpr(expr(c.src), scope, {});
    EXPECT_FALSE(diags.HasErrors()) << diags.Error();
    // The whole variable is compared, so a key that was fetched without being referenced would
    // fail the case.
    EXPECT_EQ(var(r, "store").GoString(), c.store);
    EXPECT_EQ(r.Value.GoString(), c.value);
  }
  // The table above compares only the store variable, so locals and upstream inputs get their own
  // check here. The local named "unused" must not appear.
  auto [r, diags] =
      EvaluateDeploymentExpr(expr("\"${local.l}${upstream_input.net.vpc}\""), scope, {});
  EXPECT_EQ(var(r, "local").GoString(),
            R"(dynval.ObjectVal(map[string]dynval.Value{"l":dynval.NumberIntVal(2)}))");
  EXPECT_EQ(
      var(r, "upstream_input").GoString(),
      R"(dynval.ObjectVal(map[string]dynval.Value{"net":dynval.ObjectVal(map[string]dynval.Value{"vpc":dynval.StringVal("v-1")})}))");
}

TEST(EvaluateDeploymentExpr, WithoutReferencesTheVariablesAreEmpty) {
  TestScope scope;
  auto [r, diags] = EvaluateDeploymentExpr(expr("upper(\"x\")"), scope, {});
  ASSERT_FALSE(diags.HasErrors()) << diags.Error();
  EXPECT_EQ(r.Value.GoString(), R"(dynval.StringVal("X"))");
  // Without tokens the variable is an empty map that still has an element type, whereas the other
  // three variables are plain empty objects.
  EXPECT_EQ(
      var(r, "identity_token").GoString(),
      R"(dynval.MapValEmpty(dynval.Object(map[string]dynval.Type{"jwt":dynval.String, "jwt_filename":dynval.String})))");
  for (const char* name : {"store", "local", "upstream_input"}) {
    EXPECT_EQ(var(r, name).GoString(), "dynval.EmptyObjectVal") << name;
  }
  // An expression without references must not cause a single lookup in the scope.
  EXPECT_TRUE(scope.asked.empty());
}

TEST(EvaluateDeploymentExpr, FailuresStopBeforeEvaluation) {
  TestScope scope;
  scope.stores = {{"varset.prod.a", dynval::StringVal("A")}};
  struct Case {
    std::string src;
    bool context;  // whether a context is returned
    std::string summaries;
  };
  // A failed lookup still yields a context built from the values that were found. A malformed
  // reference, here the bare "local", ends the work before any lookup, so there is no context.
  // Unsupported references are reported one by one, three in the last case, and then the context
  // is withheld.
  const std::vector<Case> cases = {
      {"[store.varset.prod.nope, store.varset.prod.a]", true, "Reference to missing store value\n"},
      {"[local.x.y, local]", false, "Invalid reference to local\n"},
      {"[deployment.web.id, deployment_group.g, deployment_auto_approve.r, store.varset.prod.a]",
       false, "Invalid reference\nInvalid reference\nInvalid reference\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto [r, diags] = EvaluateDeploymentExpr(expr(c.src), scope, {});
    // Joining the summaries checks the number and the order of the diagnostics in one comparison.
    std::string summaries;
    for (const auto& d : diags) {
      summaries += d->Summary + "\n";
      EXPECT_EQ(stacks::diagnostics::DiagnosticCausedByOrigin(*d), "external");
      EXPECT_TRUE(d->Subject);
    }
    EXPECT_EQ(summaries, c.summaries);
    // The value is still the default one, which shows that the expression was not evaluated, even
    // in the case where a context is returned.
    EXPECT_TRUE(r.Value.IsAbsent());
    EXPECT_EQ(r.EvalContext != nullptr, c.context);
    EXPECT_TRUE(r.Expression);
  }
  // An evaluation error keeps the engine's value and diagnostics, with the context.
  auto [r, diags] = EvaluateDeploymentExpr(expr("identity_token.aws.other"), scope, {});
  EXPECT_TRUE(diags.HasErrors());
  EXPECT_TRUE(r.EvalContext);
  // Only the attribute "jwt" makes the context builder ask for a token; "other" is skipped there
  // and left for the evaluation to report. No earlier case on this scope names the token "aws", so
  // the count of 0 is meaningful.
  EXPECT_EQ(std::count(scope.asked.begin(), scope.asked.end(), "token aws"), 0);
}

TEST(GetMaybeMarkedValue, ReportsAndStripsNestedMarks) {
  // A mark that is neither ephemeral nor sensitive, used to show that such marks survive the
  // stripping.
  const dynval::Mark other("Other");
  struct Case {
    dynval::Value in;
    bool ephemeral, sensitive;
    std::string out;
  };
  // In the second case the extra mark starts on the string "o" deep in the list and ends up on the
  // outer object, because marks are collected from all levels and the rest is put back at the top.
  // In the third case the marks come from two levels, the tuple and its element, and nothing is
  // left to put back.
  const std::vector<Case> cases = {
      {dynval::StringVal("x"), false, false, R"(dynval.StringVal("x"))"},
      {dynval::ObjectVal({{"a", dynval::StringVal("s").WithMark(dynval::kSensitive)},
                          {"b", dynval::ListVal({dynval::StringVal("o").WithMark(other)})}}),
       false, true,
       R"(dynval.ObjectVal(map[string]dynval.Value{"a":dynval.StringVal("s"), "b":dynval.ListVal([]dynval.Value{dynval.StringVal("o")})}).Mark("Other"))"},
      {dynval::TupleVal({dynval::StringVal("e").WithMark(dynval::kEphemeral)})
           .WithMark(dynval::kSensitive),
       true, true, R"(dynval.TupleVal([]dynval.Value{dynval.StringVal("e")}))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto got = GetMaybeMarkedValue(c.in);
    EXPECT_EQ(got.Ephemeral, c.ephemeral);
    EXPECT_EQ(got.Sensitive, c.sensitive);
    EXPECT_EQ(got.Value.GoString(), c.out);
  }
}

// Hands out a deployment's outputs as one whole object, found by the deployment's name; the
// attribute that the expression asks for is picked later, during evaluation. `out` is written only
// on success.
class OutputScope : public PublishedOutputExpressionScope {
 public:
  std::map<std::string, nlohmann::json> outputs;
  vsk::Diagnostics DeploymentOutputs(const DeploymentRef& ref, const vsk::Range& rng,
                                     nlohmann::json& out) const override {
    auto o = outputs.find(ref.Name);
    if (o == outputs.end()) return {scopeError("Reference to undeclared deployment output", rng)};
    out = o->second;
    return {};
  }
};

TEST(EvaluatePublishedOutputExpr, ConvertsTheReferencedDeploymentsOutputs) {
  OutputScope scope;
  // This object covers strings, an integer, a fraction, a nested object, a null and a list with a
  // null in it. The second deployment holds lists whose elements have no common type.
  scope.outputs["web"] = nlohmann::json::parse(
      R"({"vpc_id":"vpc-1","count":3,"ratio":0.5,"tags":{"a":"b"},"gone":null,"ids":["x",null]})");
  scope.outputs["mixed"] = nlohmann::json::parse(R"({"l":[1,"a"],"objs":[{"a":1},{"b":2}]})");
  auto [r, diags] = EvaluatePublishedOutputExpr(expr("deployment.web.vpc_id"), scope, {});
  ASSERT_FALSE(diags.HasErrors()) << diags.Error();
  EXPECT_EQ(r.Value.GoString(), R"(dynval.StringVal("vpc-1"))");
  // Outputs whose list elements do not unify are tuples; they convert and can be read.
  auto [m, mdiags] = EvaluatePublishedOutputExpr(
      expr("[deployment.mixed.l[1], deployment.mixed.objs[1].b]"), scope, {});
  ASSERT_FALSE(mdiags.HasErrors()) << mdiags.Error();
  EXPECT_EQ(m.Value.GoString(),
            R"(dynval.TupleVal([]dynval.Value{dynval.StringVal("a"), dynval.NumberIntVal(2)}))");
  // Only vpc_id was referenced, yet all outputs of "web" are in the context, since a deployment is
  // converted as a whole; "mixed" is absent because this expression does not name it. The null
  // within "ids" takes the string type of its sibling, while "gone" has no sibling and stays
  // untyped.
  EXPECT_EQ(
      var(r, "deployment").GoString(),
      R"(dynval.ObjectVal(map[string]dynval.Value{"web":dynval.ObjectVal(map[string]dynval.Value{"count":dynval.NumberIntVal(3), "gone":dynval.NullVal(dynval.DynamicPseudoType), "ids":dynval.ListVal([]dynval.Value{dynval.StringVal("x"), dynval.NullVal(dynval.String)}), "ratio":dynval.MustParseNumberVal("0.5"), "tags":dynval.ObjectVal(map[string]dynval.Value{"a":dynval.StringVal("b")}), "vpc_id":dynval.StringVal("vpc-1")})}))");

  struct Case {
    std::string src, diag;  // diag: "summary | detail" of the one error
  };
  // The three cases fail at different stages: the scope does not know the deployment, a
  // well-formed reference names something other than a deployment, and a reference lacks its
  // second attribute step.
  const std::vector<Case> cases = {
      {"deployment.db.id", "Reference to undeclared deployment output | "},
      {"\"${deployment.web.vpc_id}${local.x}\"",
       "Invalid reference | Published outputs can only reference deployment outputs."},
      {"deployment.web",
       "Invalid reference to deployment | The symbol \"deployment\" must be "
       "followed by two more attribute access steps, with the first referencing "
       "the name of the target deployment and the second referencing the target "
       "published output attribute."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto [r, diags] = EvaluatePublishedOutputExpr(expr(c.src), scope, {});
    // ASSERT ends the case here when the count is wrong, since diags[0] below needs an element to
    // read.
    ASSERT_EQ(diags.size(), 1u) << diags.Error();
    EXPECT_EQ(diags[0]->Summary + " | " + diags[0]->Detail, c.diag);
    // For published outputs a failed lookup also withholds the context, unlike for deployment
    // inputs, where the other values are still returned.
    EXPECT_FALSE(r.EvalContext);
    EXPECT_TRUE(r.Value.IsAbsent());
  }
}

TEST(ConvertToDynamicValue, EdgeShapes) {
  struct Case {
    std::string json, want;  // want: the value's GoString or "error: " and the message
  };
  // Objects with different attribute names, as in [{"a":1},{"b":1}], have no common type and give
  // a tuple; so do the two "tags" objects. The last number is the largest unsigned 64-bit integer,
  // which would not fit a signed one and must keep all its digits.
  const std::vector<Case> cases = {
      {"null", "dynval.NullVal(dynval.DynamicPseudoType)"},
      {"[]", "dynval.ListValEmpty(dynval.DynamicPseudoType)"},
      {"[null,null]",
       "dynval.ListVal([]dynval.Value{dynval.NullVal(dynval.DynamicPseudoType), "
       "dynval.NullVal(dynval.DynamicPseudoType)})"},
      // Elements that do not unify make a tuple, as jsondecode reads them.
      {R"([{"a":1},{"b":1}])",
       "dynval.TupleVal([]dynval.Value{dynval.ObjectVal(map[string]dynval.Value{\"a\":"
       "dynval.NumberIntVal(1)}), dynval.ObjectVal(map[string]dynval.Value{\"b\":"
       "dynval.NumberIntVal(1)})})"},
      {R"({"a":{"b":[true,"x"]}})",
       "dynval.ObjectVal(map[string]dynval.Value{\"a\":dynval.ObjectVal(map[string]"
       "dynval.Value{\"b\":dynval.TupleVal([]dynval.Value{dynval.True, "
       "dynval.StringVal(\"x\")})})})"},
      {R"([[1],[true]])",
       "dynval.TupleVal([]dynval.Value{dynval.ListVal([]dynval.Value{dynval.NumberIntVal(1)}), "
       "dynval.ListVal([]dynval.Value{dynval.True})})"},
      {R"([1,"x"])",
       "dynval.TupleVal([]dynval.Value{dynval.NumberIntVal(1), dynval.StringVal(\"x\")})"},
      {R"([{"tags":{}},{"tags":{"env":"p"}}])",
       "dynval.TupleVal([]dynval.Value{dynval.ObjectVal(map[string]dynval.Value{\"tags\":"
       "dynval.EmptyObjectVal}), dynval.ObjectVal(map[string]dynval.Value{\"tags\":"
       "dynval.ObjectVal(map[string]dynval.Value{\"env\":dynval.StringVal(\"p\")})})})"},
      // Nulls and empty lists take the type their siblings have at the same place.
      {R"([{"name":"a","zone":null},{"name":"b","zone":"z1"}])",
       "dynval.ListVal([]dynval.Value{dynval.ObjectVal(map[string]dynval.Value{\"name\":"
       "dynval.StringVal(\"a\"), \"zone\":dynval.NullVal(dynval.String)}), "
       "dynval.ObjectVal(map[string]dynval.Value{\"name\":dynval.StringVal(\"b\"), "
       "\"zone\":dynval.StringVal(\"z1\")})})"},
      {R"([{"b":{"c":null}},{"b":{"c":"x"}}])",
       "dynval.ListVal([]dynval.Value{dynval.ObjectVal(map[string]dynval.Value{\"b\":"
       "dynval.ObjectVal(map[string]dynval.Value{\"c\":dynval.NullVal(dynval.String)})}), "
       "dynval.ObjectVal(map[string]dynval.Value{\"b\":dynval.ObjectVal(map[string]"
       "dynval.Value{\"c\":dynval.StringVal(\"x\")})})})"},
      {R"([{"a":[1]},{"a":[]}])",
       "dynval.ListVal([]dynval.Value{dynval.ObjectVal(map[string]dynval.Value{\"a\":"
       "dynval.ListVal([]dynval.Value{dynval.NumberIntVal(1)})}), "
       "dynval.ObjectVal(map[string]dynval.Value{\"a\":dynval.ListValEmpty(dynval.Number)})})"},
      {"[[1],[]]",
       "dynval.ListVal([]dynval.Value{dynval.ListVal([]dynval.Value{dynval.NumberIntVal(1)}), "
       "dynval.ListValEmpty(dynval.Number)})"},
      {"18446744073709551615", R"(dynval.MustParseNumberVal("18446744073709551615"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = convertToDynamicValue(nlohmann::json::parse(c.json));
    // Failures are turned into text with an "error: " prefix, so one column of expectations could
    // hold either outcome.
    EXPECT_EQ(v ? v->GoString() : "error: " + v.error().Message(), c.want);
  }
  // A JSON double is its shortest decimal: equal to the literal, and sums stay short.
  auto tenth = convertToDynamicValue(nlohmann::json(0.1));
  ASSERT_TRUE(tenth.has_value());
  EXPECT_EQ(tenth->AsNumber(), *dynval::Number::Parse("0.1"));
  // Adding the binary doubles 0.1 and 0.2 would give 0.30000000000000004; the sum is "0.3" only if
  // the conversion kept the decimal value.
  EXPECT_EQ(tenth->AsNumber().Add(*dynval::Number::Parse("0.2"))->String(), "0.3");
  // 2000 nested lists are far beyond the limit of 512, so the conversion has to give up with an
  // error instead of recursing to the bottom.
  std::string deep(2000, '[');
  deep += std::string(2000, ']');
  auto v = convertToDynamicValue(nlohmann::json::parse(deep));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Message(), "value nests too deeply");
  // The outputs must be an object at the top; an array is refused even though
  // convertToDynamicValue would accept it.
  EXPECT_FALSE(convertMapToObjectValue(nlohmann::json::parse("[1]")).has_value());
  // An object of outputs takes each as deep as the JSON rules let it nest (512 levels), the
  // object itself not counted.
  const auto outputs = [](size_t depth) {
    // The number 1 sits inside `depth` lists, so its path has `depth` steps when it is converted.
    // The limit refuses only longer paths: 512 steps pass and 513 do not.
    return nlohmann::json::parse(R"({"ok":1,"deep":)" + std::string(depth, '[') + "1" +
                                 std::string(depth, ']') + "}");
  };
  auto fits = convertMapToObjectValue(outputs(512));
  ASSERT_TRUE(fits.has_value()) << fits.error().Message();
  EXPECT_EQ(fits->GetAttr("ok").GoString(), "dynval.NumberIntVal(1)");
  // The message names the output that failed but none of the list positions, as list conversion
  // passes an element's error on unchanged.
  EXPECT_EQ(convertMapToObjectValue(outputs(513)).error().Message(),
            "error converting key deep: value nests too deeply");
}

}  // namespace
}  // namespace zvk::zvdeploycfg
