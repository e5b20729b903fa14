// Errors made from a message template around a cause: "{{err}}" in the template stands for the
// cause's text ("<nil>" when there is none).
#pragma once

#include <optional>
#include <string_view>

#include "lib/base/error.h"

namespace zvk::cellarix::errwrap {

// Payload of a wrapped error: the formatted outer error and the cause, found with As<Wrapped>().
struct Wrapped {
  Error Outer;
  std::optional<Error> Inner;
  // The outer error and the cause (when there is one), in that order.
  std::vector<Error> WrappedErrors() const;
};

// The template with every "{{err}}" replaced by the cause's text; the cause stays attached, so
// Is and As find it through the new error.
Error Wrapf(std::string_view format, const std::optional<Error>& err);

}  // namespace zvk::cellarix::errwrap
