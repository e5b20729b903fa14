// Sanitization of plan and state documents: every value that a document marks as sensitive is
// replaced by a fixed redaction phrase or by a salted SHA-512 digest.
//
// Besides the values that the documents' sensitivity members mark, a plan's action invocations
// have their `config_values` sanitized against `config_sensitive` (path: the invocation's
// address, then the members' names and indexes), and the `default` of every variable declared
// sensitive in the configuration, in the root module and in every module call at any depth, is
// replaced whole (path: the JSON keys leading to it, e.g.
// "configuration.root_module.module_calls.child.module.variables.secret").
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/zvjson/plan.h"

namespace zvk::zvsanitization {

// The caller's choice of replacement.
struct SanitizationOptions {
  // The digest's salt; a fresh random one of 8 bytes when empty and no phrase is given.
  std::string Salt;
  // Include the value's path (its elements joined by ".") in the digest.
  bool SaltWithPath = false;
  // When not empty, every sensitive value becomes this text; excludes both other options.
  std::string RedactionPhrase;
};

// Sanitizes `plan` in place; an error lists every part that failed (the plan may then be partly
// sanitized).
[[nodiscard]] Result<void> SanitizePlan(zvjson::Plan* plan, const SanitizationOptions& opts);
// Sanitizes `state` in place.
[[nodiscard]] Result<void> SanitizeState(zvjson::State* state, const SanitizationOptions& opts);

}  // namespace zvk::zvsanitization
