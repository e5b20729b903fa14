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

#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/json/value.h"
#include "lib/zvjson/codec.h"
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

// Sanitizes documents while writing them from their parsed text (zvjson::WalkPlan), holding
// one list element at a time instead of the whole document's records. Writes what SanitizePlan
// or SanitizeState and encoding the record would; on failure the output is incomplete and the
// error may differ from theirs, which the record path then gives.
class StreamSanitizer {
 public:
  // Draws the salt, when one is drawn, once for every document written.
  [[nodiscard]] static Result<StreamSanitizer> New(const SanitizationOptions& opts);
  ~StreamSanitizer();
  StreamSanitizer(StreamSanitizer&&) noexcept;
  StreamSanitizer& operator=(StreamSanitizer&&) noexcept;

  // Writes the sanitized plan in `doc` to `e`. Without `digests`, each digest is written as a
  // placeholder of its length: the output has the right size, for sizing a buffer.
  [[nodiscard]] Result<void> Plan(const std::shared_ptr<const json::Document>& doc,
                                  zvjson::Encoder& e, bool digests = true) const;
  [[nodiscard]] Result<void> State(const std::shared_ptr<const json::Document>& doc,
                                   zvjson::Encoder& e, bool digests = true) const;

 private:
  struct Impl;
  explicit StreamSanitizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zvk::zvsanitization
