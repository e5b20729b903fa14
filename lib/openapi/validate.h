// Validation failures of API records: single failures named by the value's key path and located
// in a part of the request ("body"), and the composite failure that gathers them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/openapi/strfmt.h"

namespace zvk::openapi {

// Payload of one validation failure. Its text is "<name> in <in> <what>" ("<in> <what>" when the
// name is empty).
struct ValidationFailure {
  std::string Name;
  std::string In;
  int32_t Code = 422;
  std::string What;  // "is required", "must be of type date-time: \"...\"", ...

  std::string Message() const;
  // The failure as an Error carrying itself.
  Error ToError() const;
};

// Payload of the composite failure: code 422, text "validation failure list", the failures in the
// order found (also the error's causes).
struct CompositeValidationError {
  int32_t Code = 422;
  std::vector<Error> Failures;
};

// The composite of `failures`, or success when there are none.
[[nodiscard]] Result<void> CompositeOrOK(std::vector<Error> failures);

// Appends the failures of a nested value's validation to `out`, each renamed "<key>.<name>" (just
// <key> when it had no name). Any other error is appended unchanged.
void AppendNested(std::vector<Error>& out, std::string_view key, const Error& nested);

// A failure when `text` is not valid in `format` of `formats`.
[[nodiscard]] Result<void> FormatOf(std::string_view name, std::string_view in,
                                    std::string_view format, std::string_view text,
                                    const Registry& formats);
// The required-value failure of `name`.
Error RequiredFailure(std::string_view name, std::string_view in);
// A failure unless `value` is one of `allowed` (compared exactly).
[[nodiscard]] Result<void> EnumOf(std::string_view name, std::string_view in,
                                  std::string_view value,
                                  std::span<const std::string_view> allowed);

}  // namespace zvk::openapi
