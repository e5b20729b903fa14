// Helpers shared by the block decoders of this package.
#pragma once

#include <memory>
#include <string>

#include "lib/dynval/value.h"
#include "lib/vsk/body.h"
#include "lib/vsk/diagnostic.h"
#include "lib/vsk/eval_context.h"

namespace zvk::zvdeploycfg::internal {

inline constexpr const char* kNameDetail =
    "Names must be valid identifiers: beginning with a letter or underscore, followed by zero or "
    "more letters, digits, or underscores.";

// Label i of the block ("" when missing) and its range (the definition range when missing).
std::string label(const vsk::Block& b, size_t i);
vsk::Range labelRange(const vsk::Block& b, size_t i);

// False, with an error of the given summary on the label, when label i is not one identifier.
bool checkName(const vsk::Block& b, size_t i, const char* summary, vsk::Diagnostics& diags);

// The expression of an attribute, or null when it is absent.
vsk::ExpressionPtr attrExpr(const vsk::Attributes& attrs, const std::string& name);

// A context whose only variable is `local`, bound to locals; no functions.
std::shared_ptr<vsk::EvalContext> localsContext(const dynval::Value& locals);

}  // namespace zvk::zvdeploycfg::internal
