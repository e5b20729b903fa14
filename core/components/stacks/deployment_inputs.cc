/*
 * Decodes the identity tokens issued with a job, resolves the references inside deployment
 * expressions, and turns evaluated inputs and published outputs into the forms that are handed on.
 * Token decoding works from the outside in, and each level wraps the error of the level below, so
 * a message reads as a path to the bad part. The expression evaluator calls back into the scope
 * methods, which report a missing name as a diagnostic beside an empty value. Input evaluation
 * collects diagnostics and goes on with the next entry, while published output evaluation stops at
 * the first stage that fails.
 */
#include "core/components/stacks/deployment_inputs.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "core/components/stacks/diagnostics/diagnostics.h"
#include "core/components/stacks/diagnostics/vsk.h"
#include "core/components/stacks/zvcorerpc/convert.h"
#include "lib/base/gofmt.h"
#include "lib/dynval/json.h"
#include "lib/json/bounded.h"

namespace zvk::stacks {
namespace {

// Unpadded base64url (RFC 4648 section 5). Bits left over after the last whole byte are ignored.
Result<std::string> decodeBase64URLRaw(std::string_view text) {
  // Gives the 6-bit value of a character, or -1 for one outside the alphabet. The padding sign '='
  // and the '+' and '/' of standard base64 are outside it, so they are refused.
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // A bit queue: sextets enter at the low end and `bits` counts those not yet written, at most 6
  // between rounds. Written bits are not cleared; they move up, fall off the unsigned value, and
  // are hidden by the 0xff mask. The sextets 19, 22, 5, 46 of "TWFu" give the three bytes "Man".
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int v = sextet(text[i]);
    // Names the position and not the character, so no piece of the credential gets into an error
    // text.
    if (v < 0) return Fail(fmt::format("illegal base64 data at input byte {}", i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // A single character left over cannot hold a byte.
  if (text.size() % 4 == 1) {
    // Runs after the loop, so an illegal character is reported first. A text of 5 legal characters
    // names byte 4, its last one.
    return Fail(fmt::format("illegal base64 data at input byte {}", text.size() - 1));
  }
  return out;
}

// The origin is a tag for whoever reads the diagnostic. Callers here pass "external" for mistakes
// in the configuration or its references, and "internal" for a store that is not available and for
// values that cannot be encoded or decoded.
vsk::Diagnostic scopeError(std::string summary, std::string detail, const vsk::Range& rng,
                           const char* origin) {
  return diagnostics::WithOrigin(
      vsk::MakeDiagnostic(vsk::DiagError, std::move(summary), std::move(detail), rng), origin);
}

}  // namespace

// Decodes the segments only to test them: the decoded bytes are dropped and the result keeps the
// text as given. An empty third segment passes, because it decodes to zero bytes and is not
// parsed.
Result<rawJWT> makeRawJWT(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    // After the last dot the count is npos, which takes the rest of the text. "a.b." gives three
    // parts with an empty last one, and a text without dots gives one.
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return Fail("must have three base64-encoded segments separated by dots");
  for (size_t i = 0; i < parts.size(); ++i) {
    auto decoded = decodeBase64URLRaw(parts[i]);
    if (!decoded) return Fail(Errorf("part {} is invalid: {}", i, decoded.error()));
    nlohmann::json header_or_claims;
    if (i < 2 && !json::ParseBounded(*decoded, header_or_claims)) {
      return Fail(fmt::format("part {} is invalid: should be base64-encoded JSON", i));
    }
  }
  return rawJWT{.text = std::string(text)};
}

Result<rawJWT> decodeIssuedIdentityTokenJWT(const nlohmann::json& raw) {
  if (!raw.is_object()) return Fail("must be a JSON object");
  auto encoded = raw.find("encoded");
  if (encoded == raw.end() || !encoded->is_string()) {
    return Fail("property 'encoded' is required and must be a JSON string");
  }
  // The is_string test above has to come first, since get_ref throws when the value is of another
  // type.
  auto jwt = makeRawJWT(encoded->get_ref<const std::string&>());
  if (!jwt) return Fail(Errorf("invalid 'encoded' property value: {}", jwt.error()));
  return jwt;
}

Result<issuedIdentityToken> decodeIssuedIdentityToken(const nlohmann::json& raw) {
  if (!raw.is_object()) return Fail("must be a JSON object");
  auto jwt = raw.find("jwt");
  if (jwt == raw.end()) {
    // An object without "jwt" is taken as a token of another kind, hence a message about the type
    // and not about a missing property.
    return Fail(
        "this agent only supports JWT tokens; this job uses another unsupported token type");
  }
  auto decoded = decodeIssuedIdentityTokenJWT(*jwt);
  if (!decoded) return Fail(Errorf("invalid 'jwt' value: {}", decoded.error()));
  return issuedIdentityToken{.JWT = {.Raw = std::move(*decoded)}};
}

Result<issuedIdentityTokens> decodeIssuedIdentityTokens(const nlohmann::json& raw) {
  if (!raw.is_object()) return Fail("must be a JSON object, representing a mapping");
  issuedIdentityTokens out;
  for (const auto& [name, token] : raw.items()) {
    auto decoded = decodeIssuedIdentityToken(token);
    if (!decoded)
      return Fail(Errorf("invalid identity token {}: {}", Quote(name), decoded.error()));
    out.emplace(name, std::move(*decoded));
  }
  return out;
}

// The text is returned without a mark, as a plain string cannot carry one. That an identity token
// counts as ephemeral is added by the evaluator.
std::pair<std::string, vsk::Diagnostics> deploymentExpressionScope::IdentityToken(
    const zvdeploycfg::IdentityTokenRef& ref, const vsk::Range& rng) const {
  auto it = identityTokens.find(ref.Name);
  if (it == identityTokens.end()) {
    return {{},
            {scopeError("Reference to undeclared identity token",
                        fmt::format("The deployments configuration has no declaration for "
                                    "identity_token {}.",
                                    Quote(ref.Name)),
                        rng, "external")}};
  }
  return {it->second.JWT.Raw.text, {}};
}

std::pair<dynval::Value, vsk::Diagnostics> deploymentExpressionScope::LocalVariable(
    const zvdeploycfg::LocalRef& ref, const vsk::Range& rng) const {
  auto it = locals.find(ref.Name);
  if (it == locals.end()) {
    return {{},
            {scopeError("Reference to undeclared local variable",
                        fmt::format("The deployments configuration has no declaration for local "
                                    "variable {}.",
                                    Quote(ref.Name)),
                        rng, "external")}};
  }
  return {it->second, {}};
}

std::pair<dynval::Value, vsk::Diagnostics> deploymentExpressionScope::StoreValue(
    const zvdeploycfg::StoreRef& ref, const vsk::Range& rng) const {
  auto it = stores.find(ref.Addr);
  // A null entry is treated like an absent one, and must be caught before the Value call below.
  if (it == stores.end() || !it->second) {
    return {{},
            {scopeError("Reference to unknown store",
                        fmt::format("The store {} is either not available in the deployments "
                                    "configuration, or could not be loaded.",
                                    ref.Addr.String()),
                        rng, "internal")}};
  }
  auto v = it->second->Value(ref.Key);
  if (!v) {
    return {{},
            {scopeError("Reference to missing store value",
                        fmt::format("The store {} does not contain a value for the key {}.",
                                    ref.Addr.String(), ref.Key),
                        rng, "external")}};
  }
  // Marks on the stored value are left in place; evaluateDeploymentInputValues compares them with
  // the variable's declaration later.
  return {std::move(*v), {}};
}

std::pair<dynval::Value, vsk::Diagnostics> deploymentExpressionScope::UpstreamValue(
    const zvdeploycfg::UpstreamInputRef& ref, const vsk::Range& rng) const {
  auto it = upstreams.find(ref.Name);
  if (it == upstreams.end()) {
    return {{},
            {scopeError("Reference to unknown upstream",
                        fmt::format("The upstream {} could not be loaded.", ref.Name), rng,
                        "external")}};
  }
  // The upstream is there but lacks the key, which gets a message of its own so that it is not
  // mistaken for an upstream that failed to load.
  auto v = it->second.find(ref.Key);
  if (v == it->second.end()) {
    return {{},
            {scopeError("Reference to unknown upstream value",
                        fmt::format("The upstream {} does not contain a value for the key {}.",
                                    ref.Name, ref.Key),
                        rng, "external")}};
  }
  return {v->second, {}};
}

std::pair<inputValues, sourcebundle::Diagnostics> evaluateDeploymentInputValues(
    const deploymentContext& dc, const std::map<std::string, stackConfigInputVariable>& vars) {
  // With no declaration, no inputs expression or no scope the result is empty and carries no
  // diagnostic.
  if (!dc.decl || !dc.decl->Variables || !dc.exprScope) return {};
  auto [pairs, diags] = vsk::ExprMap(dc.decl->Variables);
  if (diags.HasErrors()) return {{}, diagnostics::vskDiagnostics(diags)};

  inputValues out;
  for (const vsk::KeyValuePair& pair : pairs) {
    const vsk::Range keyRange = pair.Key->Range();
    const std::string name = vsk::ExprAsKeyword(pair.Key);
    if (name.empty()) {
      diags.Append(
          scopeError("Invalid input variable definition",
                     "Must be a single identifier naming the input variable that will be defined.",
                     keyRange, "external"));
      continue;
    }
    // Looks at the entries accepted so far, not at the names seen. A name whose first entry failed
    // to evaluate is still free for a later one.
    if (out.contains(name)) {
      diags.Append(scopeError("Duplicate input variable definition",
                              fmt::format("The input variable {} was already defined by an "
                                          "earlier entry in this object.",
                                          Quote(name)),
                              keyRange, "external"));
      continue;
    }
    // An undeclared name is still evaluated and sent, but with the default flags a marked value
    // for it is refused.
    stackConfigInputVariable decl;
    if (auto it = vars.find(name); it != vars.end()) decl = it->second;

    auto [result, evalDiags] =
        zvdeploycfg::EvaluateDeploymentExpr(pair.Value, *dc.exprScope, dc.features);
    diags.Extend(evalDiags);
    // Tests this entry's own diagnostics. Testing the joined list would let one bad entry drop the
    // good ones after it.
    if (evalDiags.HasErrors()) continue;

    // The flags also reflect marks deeper in the value: { a = store.varset.s.secret, b = "x" }
    // counts as sensitive.
    zvdeploycfg::MaybeMarkedValue marked = zvdeploycfg::GetMaybeMarkedValue(result.Value);
    dynval::Value value = std::move(marked.Value);
    // A value the variable may not take is replaced by an unknown one of its type; the error
    // ends the job before the value is used.
    auto refuse = [&](const char* summary, std::string detail) {
      vsk::Diagnostic d = scopeError(summary, std::move(detail), keyRange, "external");
      d.Expression = result.Expression;
      d.EvalContext = result.EvalContext;
      diags.Append(std::move(d));
      value = dynval::UnknownVal(value.Type());
    };
    // The two checks are independent, so a value that is both ephemeral and sensitive can be
    // refused twice, with one diagnostic for each.
    if (marked.Ephemeral && !decl.Ephemeral) {
      refuse("Ephemeral value not allowed",
             fmt::format("Cannot use an ephemeral value for input variable {}, because it is not "
                         "declared as accepting ephemeral values.",
                         Quote(name)));
    }
    if (marked.Sensitive && !decl.Sensitive) {
      refuse("Sensitive value not allowed",
             fmt::format("Cannot use a sensitive value for input variable {}, because it is not "
                         "declared as sensitive.",
                         Quote(name)));
    }
    // A refused value passes through here as an unknown one, so its name is taken in `out` and a
    // second entry for it is a duplicate.
    auto encoded = zvcorerpc::DynamicallyTypedValueAsProto(value);
    if (!encoded) {
      diags.Append(scopeError(
          "Can't encode value for input variable",
          fmt::format("Failed to encode value for variable {} to send to Zorvane Core: {}.\n\n"
                      "This is a bug in QRM Zorvane. Please report it!",
                      Quote(name), encoded.error().Message()),
          pair.Value->Range(), "internal"));
      continue;
    }
    ::zorvane1::stacks::DynamicValueWithSource entry;
    *entry.mutable_value() = std::move(*encoded);
    *entry.mutable_source_range() = zvcorerpc::VSKSourceRangeAsProto(pair.Value->Range());
    out.emplace(name, std::move(entry));
  }
  return {std::move(out), diagnostics::vskDiagnostics(diags)};
}

// Copies the whole output object of one deployment; which key is wanted is not looked at here. On
// failure `outputs` keeps what the caller had in it.
vsk::Diagnostics publishedOutputExpressionScope::DeploymentOutputs(
    const zvdeploycfg::DeploymentRef& ref, const vsk::Range& rng, nlohmann::json& outputs) const {
  auto it = deploymentOutputs.find(ref.Name);
  if (it == deploymentOutputs.end() || !it->second) {
    return {scopeError(
        "Reference to undeclared deployment output",
        fmt::format("The deployments configuration has no deployment output {}.", Quote(ref.Name)),
        rng, "external")};
  }
  outputs = *it->second;
  return {};
}

// Works in three stages: evaluate, write as plain JSON text, and parse that text back. A failure
// at one of them returns no output and the diagnostics of that stage.
std::pair<std::optional<publishedOutput>, sourcebundle::Diagnostics> evaluatePublishedOutputValues(
    const publishedOutputContext& pc) {
  if (!pc.decl || !pc.decl->Value || !pc.exprScope) return {};
  auto [result, diags] =
      zvdeploycfg::EvaluatePublishedOutputExpr(pc.decl->Value, *pc.exprScope, pc.features);
  if (diags.HasErrors()) return {std::nullopt, diagnostics::vskDiagnostics(diags)};
  const vsk::Range rng = pc.decl->Value->Range();
  // Plain JSON: the value's own form without type information; unknown and marked values are
  // refused by the writer.
  auto text = dynval::MarshalPlainJSON(result.Value);
  if (!text) {
    return {std::nullopt,
            diagnostics::vskDiagnostics(vsk::Diagnostics{scopeError(
                "Can't encode published output value as JSON",
                fmt::format("Failed to encode the value of published output {} as JSON: {}.",
                            Quote(pc.decl->Name), text.error().Message()),
                rng, "internal")})};
  }
  // The detour through text settles the form of numbers: [1, "x"] in the source comes back as
  // [1.0, "x"].
  auto value = parseJSONAsDoubles(*text);
  if (!value) {
    return {std::nullopt,
            diagnostics::vskDiagnostics(vsk::Diagnostics{scopeError(
                "Can't decode json output value for published output",
                fmt::format("Failed to  decode json output value for variable {}, error: {}",
                            Quote(pc.decl->Name), value.error().Message()),
                rng, "internal")})};
  }
  return {publishedOutput{.Name = pc.decl->Name,
                          .Value = std::make_shared<const nlohmann::json>(std::move(*value)),
                          .SourceRange = rng},
          {}};
}

}  // namespace zvk::stacks
