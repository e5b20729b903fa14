/*
 * Searches an error's message for fixed, case-sensitive fragments and wraps the error as a user
 * error on a hit, so apart from the two context errors the text alone decides.
 */
#include "core/components/ingress/cloner/gitcloner/classify.h"

#include <array>
#include <string_view>

#include "internal/errors/errors.h"
#include "lib/base/context.h"

namespace zvk::gitcloner {
namespace {

constexpr std::array<std::string_view, 13> kCallerErrors = {
    "authorization failed",
    "authentication required",
    "unable to authenticate",
    "empty password",
    "decryption password incorrect",
    "attempted to connect to SSH endpoint but no ssh keys were provided",
    "object not found",
    "repository not found",
    "reference not found",
    "entry not found",
    "no such host",
    "no such file or directory",
    "Password authentication is not supported for Git operations",
};

}  // namespace

ErrorType errorType(const Error& err) {
  for (const auto f : kCallerErrors) {
    if (err.Message().find(f) != std::string::npos) return UserError;
  }
  return OtherError;
}

Error classifyError(const Error& err) {
  // Cancellation and deadline are tested before the text, because a message such as "repository
  // not found: " followed by a deadline cause also holds a fragment and would otherwise be
  // wrapped.
  if (err.Is(kCanceled) || err.Is(kDeadlineExceeded) || errorType(err) == OtherError) return err;
  return errors::NewUserError(err);
}

}  // namespace zvk::gitcloner
