// The agent's sanitizer of plan and state JSON documents: reads a document from one buffer and
// writes its sanitized form to another.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/zvsanitization/sanitization.h"

namespace zvk::sanitizer {

using zvsanitization::SanitizationOptions;

class Sanitizer {
 public:
  virtual ~Sanitizer() = default;
  // Reads the plan in `input`, sanitizes it and appends its compact JSON and a newline to
  // `output`. On failure nothing is appended.
  [[nodiscard]] virtual Result<void> SanitizePlan(std::string_view input, std::string& output,
                                                  const SanitizationOptions& opts) const = 0;
  // The same for a state document.
  [[nodiscard]] virtual Result<void> SanitizeState(std::string_view input, std::string& output,
                                                   const SanitizationOptions& opts) const = 0;
};

class ZorvaneSanitizer : public Sanitizer {
 public:
  [[nodiscard]] Result<void> SanitizePlan(std::string_view input, std::string& output,
                                          const SanitizationOptions& opts) const override;
  [[nodiscard]] Result<void> SanitizeState(std::string_view input, std::string& output,
                                           const SanitizationOptions& opts) const override;
};

}  // namespace zvk::sanitizer
