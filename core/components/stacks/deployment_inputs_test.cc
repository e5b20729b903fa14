/*
 * Exercises token decoding, deployment input evaluation and published output evaluation, largely
 * by comparing exact messages. Expressions are parsed from source text and run through the real
 * evaluator against a prepared scope, so the scope methods are reached the way a job reaches them.
 * Diagnostics are compared as dumped text, one line each with severity, origin, summary and
 * detail, so a change to such a string in the code under test needs the same change here. One test
 * feeds published outputs back in as upstream values, which ties both evaluations together.
 */
#include "core/components/stacks/deployment_inputs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/components/stacks/diagnostics_test_util.h"
#include "lib/dynval/json.h"
#include "lib/dynval/msgpack.h"
#include "lib/vsk/vsksyntax/public.h"

namespace zvk::stacks {
namespace {

// {"alg":"none"} . {"sub":"x"} . "sig"
constexpr const char* kJWT = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0.c2ln";

TEST(IssuedIdentityTokens, DecodesWellFormedTokens) {
  // In an nlohmann initializer list, a list of pairs that start with a string becomes an object.
  // The nesting here therefore gives {"aws":{"jwt":{"encoded":...}}} with a second entry for
  // "gcp".
  auto tokens = decodeIssuedIdentityTokens(nlohmann::json{{"aws", {{"jwt", {{"encoded", kJWT}}}}},
                                                          {"gcp", {{"jwt", {{"encoded", kJWT}}}}}});
  ASSERT_TRUE(tokens.has_value()) << tokens.error().Message();
  EXPECT_EQ(tokens->size(), 2u);
  EXPECT_EQ(tokens->at("gcp").JWT.Raw.text, kJWT);
  // The signature segment is only decoded, never checked.
  EXPECT_TRUE(makeRawJWT("eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0.").has_value());
}

// Each expected text is the whole chain of wrapped errors. The comparison is exact, so a message
// that began to include a piece of the token would fail the test.
TEST(IssuedIdentityTokens, RefusesMalformedTokensWithoutShowingThem) {
  struct Case {
    nlohmann::json raw;
    std::string error;
  };
  // Takes a JSON value and not a string, which lets token(5) reach the check on the type of
  // "encoded".
  auto token = [](nlohmann::json encoded) {
    return nlohmann::json{{"t", {{"jwt", {{"encoded", encoded}}}}}};
  };
  const std::string prefix = R"(invalid identity token "t": )";
  const std::string encodedPrefix =
      prefix + "invalid 'jwt' value: invalid 'encoded' property value: ";
  // The cases go from the outer mapping inwards to the segments. The first segment has 19
  // characters, so the '=' after it is input byte 19, and the '+' in "c2l+" is byte 3. The last
  // case is legal base64url in a segment that must hold JSON but does not.
  for (const Case& c : std::vector<Case>{
           {nlohmann::json::array(), "must be a JSON object, representing a mapping"},
           {nlohmann::json{{"t", 1}}, prefix + "must be a JSON object"},
           {nlohmann::json{{"t", {{"oidc", {}}}}},
            prefix + "this agent only supports JWT tokens; this job uses another unsupported "
                     "token type"},
           {nlohmann::json{{"t", {{"jwt", nullptr}}}},
            prefix + "invalid 'jwt' value: must be a JSON object"},
           {token(5), prefix + "invalid 'jwt' value: property 'encoded' is required and must be a "
                               "JSON string"},
           {token("eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0"),
            encodedPrefix + "must have three base64-encoded segments separated by dots"},
           {token("eyJhbGciOiJub25lIn0=.eyJzdWIiOiJ4In0.c2ln"),
            encodedPrefix + "part 0 is invalid: illegal base64 data at input byte 19"},
           {token("eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0.c2l+"),
            encodedPrefix + "part 2 is invalid: illegal base64 data at input byte 3"},
           {token("eyJhbGciOiJub25lIn0.c2VjcmV0.c2ln"),
            encodedPrefix + "part 1 is invalid: should be base64-encoded JSON"}}) {
    SCOPED_TRACE(c.raw.dump());
    auto tokens = decodeIssuedIdentityTokens(c.raw);
    // This has to be an ASSERT: the next line reads the error, and a successful result has none.
    ASSERT_FALSE(tokens.has_value());
    EXPECT_EQ(tokens.error().Message(), c.error);
  }
}

// EXPECT does not end the test, so a syntax error is recorded and the expression is returned all
// the same. The file name given here is what the source range check further down compares with.
vsk::ExpressionPtr parse(std::string_view src) {
  auto [expr, diags] = vsk::vsksyntax::ParseExpression(src, "deploy.zvdeploy.vsk", vsk::InitialPos);
  EXPECT_FALSE(diags.HasErrors()) << diags.Error();
  return expr;
}

// Builds a new scope at each call, so a test may add to its own without touching another's. The
// store holds one plain, one ephemeral and one sensitive value, which is what the mark checks
// need.
std::shared_ptr<deploymentExpressionScope> testScope() {
  auto scope = std::make_shared<deploymentExpressionScope>();
  scope->stores[StoreAddr{.Type = "varset", .Name = "s"}] =
      std::make_shared<ComprehensiveStore>(std::map<std::string, dynval::Value, std::less<>>{
          {"stable_v", dynval::StringVal("plain")},
          {"eph", dynval::StringVal("short-lived").WithMark(dynval::kEphemeral)},
          {"secret", dynval::StringVal("hush").WithMark(dynval::kSensitive)}});
  scope->identityTokens["aws"] = issuedIdentityToken{.JWT = {.Raw = {.text = kJWT}}};
  scope->locals["l"] = dynval::NumberIntVal(7);
  scope->upstreams["net"] = {{"vpc", dynval::StringVal("vpc-1")}};
  return scope;
}

using testutil::Dump;

TEST(DeploymentExpressionScope, MissingValuesAreDiagnostics) {
  struct Case {
    std::string expr, diag;
  };
  // Stores and upstreams each have two cases, one for the missing container and one for the
  // missing key. Only the missing store is reported as internal.
  for (const Case& c : std::vector<Case>{
           {"identity_token.gcp.jwt",
            "E external | Reference to undeclared identity token | The deployments configuration "
            "has no declaration for identity_token \"gcp\".\n"},
           {"local.missing",
            "E external | Reference to undeclared local variable | The deployments configuration "
            "has no declaration for local variable \"missing\".\n"},
           {"store.varset.other.k",
            "E internal | Reference to unknown store | The store varset.other is either not "
            "available in the deployments configuration, or could not be loaded.\n"},
           {"store.varset.s.nope",
            "E external | Reference to missing store value | The store varset.s does not contain "
            "a value for the key nope.\n"},
           {"upstream_input.db.url",
            "E external | Reference to unknown upstream | The upstream db could not be loaded.\n"},
           {"upstream_input.net.subnet",
            "E external | Reference to unknown upstream value | The upstream net does not "
            "contain a value for the key subnet.\n"}}) {
    SCOPED_TRACE(c.expr);
    auto dep = std::make_shared<zvdeploycfg::Deployment>();
    dep->Variables = parse("{ x = " + c.expr + " }");
    // `x` is declared as accepting ephemeral and sensitive values, so the failed lookup is the one
    // thing left to complain about.
    auto [values, diags] = evaluateDeploymentInputValues(
        {.name = "prod", .decl = dep, .exprScope = testScope(), .features = {}},
        {{"x", {.Required = false, .Ephemeral = true, .Sensitive = true}}});
    // An entry whose evaluation failed must leave no value behind, not even an unknown one.
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(Dump(diags), c.diag);
  }
}

// Good and bad entries share one object, so the test also shows that a refused or broken entry
// does not stop those after it.
TEST(EvaluateDeploymentInputValues, ChecksMarksAgainstDeclarations) {
  auto dep = std::make_shared<zvdeploycfg::Deployment>();
  // The order of the entries fixes the order of the expected diagnostics, and the first `plain`
  // has to stay on the second line of this text for the line check below.
  dep->Variables = parse(R"({
    plain      = store.varset.s.stable_v
    eph        = store.varset.s.eph
    eph_ok     = store.varset.s.eph
    tok        = identity_token.aws.jwt
    sens       = { a = store.varset.s.secret, b = "x" }
    sens_ok    = store.varset.s.secret
    undeclared = "${local.l}-${upstream_input.net.vpc}"
    plain      = "again"
    (1 + 1)    = 3
    missing    = store.varset.s.nope
    missing    = "second try"
  })");
  // `undeclared` has no entry here. Its value carries no mark, so it is accepted without a
  // diagnostic.
  const std::map<std::string, stackConfigInputVariable> vars = {
      {"plain", {}},
      {"eph", {}},
      {"eph_ok", {.Required = false, .Ephemeral = true, .Sensitive = false}},
      {"tok", {}},
      {"sens", {}},
      {"sens_ok", {.Required = false, .Ephemeral = false, .Sensitive = true}},
      {"missing", {}}};
  auto [values, diags] = evaluateDeploymentInputValues(
      {.name = "prod", .decl = dep, .exprScope = testScope(), .features = {}}, vars);

  // Eleven entries give six diagnostics. `sens` is refused for a mark on one attribute inside its
  // object, and `tok` because an identity token counts as ephemeral.
  EXPECT_EQ(Dump(diags),
            "E external | Ephemeral value not allowed | Cannot use an ephemeral value for input "
            "variable \"eph\", because it is not declared as accepting ephemeral values.\n"
            "E external | Ephemeral value not allowed | Cannot use an ephemeral value for input "
            "variable \"tok\", because it is not declared as accepting ephemeral values.\n"
            "E external | Sensitive value not allowed | Cannot use a sensitive value for input "
            "variable \"sens\", because it is not declared as sensitive.\n"
            "E external | Duplicate input variable definition | The input variable \"plain\" was "
            "already defined by an earlier entry in this object.\n"
            "E external | Invalid input variable definition | Must be a single identifier naming "
            "the input variable that will be defined.\n"
            "E external | Reference to missing store value | The store varset.s does not contain "
            "a value for the key nope.\n");
  // Refused values are entered (as unknown values); an entry that failed to evaluate is not, so
  // a later entry of its name is evaluated.
  std::vector<std::string> names;
  for (const auto& [name, _] : values) names.push_back(name);
  // The names come in map order, which is alphabetical and not the order of the source. The entry
  // with the key (1 + 1) has no name and is not among them.
  EXPECT_EQ(names, (std::vector<std::string>{"eph", "eph_ok", "missing", "plain", "sens", "sens_ok",
                                             "tok", "undeclared"}));
  const auto& plain = values.at("plain");
  EXPECT_FALSE(plain.value().msgpack().empty());
  EXPECT_EQ(plain.value().sensitive_size(), 0);
  EXPECT_EQ(plain.source_range().source_addr(), "deploy.zvdeploy.vsk");
  EXPECT_EQ(plain.source_range().start().line(), 2);
  // The refused value is not sent: its encoding differs from the accepted one of the same source.
  EXPECT_NE(values.at("eph").value().msgpack(), values.at("eph_ok").value().msgpack());
  // Shows that an accepted string can be found as readable bytes in the encoding. Without this,
  // the check that the token text is absent would prove little.
  EXPECT_EQ(values.at("eph_ok").value().msgpack().find("short-lived") != std::string::npos, true);
  EXPECT_EQ(values.at("tok").value().msgpack().find(kJWT), std::string::npos);
}

// Published outputs holding nulls, read back by a downstream stack as its upstream's values: each
// null compares equal to null.
TEST(EvaluatePublishedOutputValues, NullsReadBackDownstreamAsNull) {
  // Can stay empty, since the three sources below hold no references to deployment outputs.
  auto published = std::make_shared<publishedOutputExpressionScope>();
  auto scope = testScope();
  for (const auto& [name, src] :
       std::map<std::string, std::string>{{"top", "null"},
                                          {"objnull", "{ a = null }"},
                                          {"listobj", R"([{ a = null }, { a = "s" }])"}}) {
    auto decl = std::make_shared<zvdeploycfg::PublishedOutput>();
    decl->Name = name;
    decl->Value = parse(src);
    auto [out, diags] =
        evaluatePublishedOutputValues({.decl = decl, .exprScope = published, .features = {}});
    ASSERT_TRUE(out.has_value()) << Dump(diags);
    // Turns the published JSON into the kind of value an upstream holds, and the three outputs
    // become three keys of the upstream "up".
    auto v = zvdeploycfg::convertToDynamicValue(*out->Value);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    scope->upstreams["up"][name] = *v;
  }
  auto dep = std::make_shared<zvdeploycfg::Deployment>();
  // The comparisons with null are made inside the expression, so they test what a configuration
  // would see. The last one checks that the "s" beside a null object keeps its value.
  dep->Variables = parse(R"({
    x = [upstream_input.up.top == null, upstream_input.up.objnull.a == null,
         upstream_input.up.listobj[0].a == null, upstream_input.up.listobj[1].a == "s"]
  })");
  auto [values, diags] = evaluateDeploymentInputValues(
      {.name = "prod", .decl = dep, .exprScope = scope, .features = {}}, {{"x", {}}});
  ASSERT_EQ(Dump(diags), "");
  // Reads the value back from the bytes meant for the core, so the encoding is covered as well.
  // Each comparison above must give one true.
  auto x = dynval::UnmarshalMsgpack(values.at("x").value().msgpack(), dynval::Type::Dynamic());
  ASSERT_TRUE(x.has_value()) << x.error().Message();
  auto json = dynval::MarshalPlainJSON(*x);
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  EXPECT_EQ(*json, "[true,true,true,true]");
}

// The scope is a filled one, so what makes the result empty is the deployment without an inputs
// expression.
TEST(EvaluateDeploymentInputValues, NothingToEvaluate) {
  auto [values, diags] =
      evaluateDeploymentInputValues({.name = "prod",
                                     .decl = std::make_shared<zvdeploycfg::Deployment>(),
                                     .exprScope = testScope(),
                                     .features = {}},
                                    {});
  EXPECT_TRUE(values.empty());
  EXPECT_TRUE(diags.empty());
}

TEST(EvaluatePublishedOutputValues, WritesValuesAsPlainJSON) {
  auto scope = std::make_shared<publishedOutputExpressionScope>();
  // Outputs as the aggregation job downloads them: numbers are doubles already.
  scope->deploymentOutputs["web"] = std::make_shared<const nlohmann::json>(nlohmann::json{
      {"vpc", "v-1"}, {"n", 9007199254740993.0}, {"list", nlohmann::json::array({1, 2})}});
  struct Case {
    std::string src;
    std::string json;  // empty: no output
    std::string diags;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal above is already
  // 9007199254740992 and is dumped in exponent form. The list goes in as the integers 1 and 2 and
  // comes out as 1.0 and 2.0.
  for (const Case& c : std::vector<Case>{
           {"deployment.web.n", "9.007199254740992e+15", ""},
           // Nulls are plain JSON nulls wherever they stand: no type information.
           {"null", "null", ""},
           {"{ a = null }", R"({"a":null})", ""},
           {R"([{ a = null }, { a = "s" }])", R"([{"a":null},{"a":"s"}])", ""},
           {R"({ a = deployment.web.vpc, b = [1, "x"], c = deployment.web.list })",
            R"({"a":"v-1","b":[1.0,"x"],"c":[1.0,2.0]})", ""},
           {"deployment.api.x", "",
            "E external | Reference to undeclared deployment output | The deployments "
            "configuration has no deployment output \"api\".\n"}}) {
    SCOPED_TRACE(c.src);
    auto decl = std::make_shared<zvdeploycfg::PublishedOutput>();
    decl->Name = "out";
    decl->Value = parse(c.src);
    auto [out, diags] =
        evaluatePublishedOutputValues({.decl = decl, .exprScope = scope, .features = {}});
    EXPECT_EQ(Dump(diags), c.diags);
    // The cases without output end here, because the checks below read `out`.
    if (c.json.empty()) {
      EXPECT_FALSE(out.has_value());
      continue;
    }
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->Name, "out");
    EXPECT_EQ(out->Value->dump(), c.json);
    EXPECT_EQ(out->SourceRange.Start.Line, 1);
  }
  // A declaration without a value expression gives neither an output nor a diagnostic.
  auto [none, diags] =
      evaluatePublishedOutputValues({.decl = std::make_shared<zvdeploycfg::PublishedOutput>(),
                                     .exprScope = scope,
                                     .features = {}});
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(diags.empty());
}

}  // namespace
}  // namespace zvk::stacks
