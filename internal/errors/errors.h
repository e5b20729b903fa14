// Error kinds shared by the core and the job components: the error made from an unexpected
// service answer, and the mark of a failure caused by the customer's own input.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace zvk::errors {

// An answer of the service that the caller did not expect. Found on an error with
// `err.As<errors::APIError>()`.
struct APIError {
  std::string RequestMethod;
  std::string RequestURL;
  // The status code and its reason phrase, as in "401 Unauthorized".
  std::string ResponseStatus;
  // The service's explanation: the "error" member of the answer's body; may be empty.
  std::string ResponseDetail;

  // "<method> <url>: unexpected status code (<status>)", followed by ": <detail>" when the
  // detail is not empty.
  std::string Message() const;
};

// Builds an APIError from an answer. When `body` is a JSON object whose member "error" is a
// string, that string becomes the detail; any other body (empty, not JSON, shaped otherwise)
// leaves it empty.
Error NewAPIError(std::string method, std::string url, std::string status, std::string_view body);

// Marks a failure caused by the customer's own input (configuration, variables, credentials)
// rather than by the agent. Found with `err.As<errors::UserError>()`.
struct UserError {
  Error Err;
};

// Wraps `err` in a UserError. The result's text is exactly `err`'s text and `err` stays its
// cause, so tests for `err`'s own kind see through the wrapper.
Error NewUserError(const Error& err);

// True when `err` or any error it wraps is a UserError.
inline bool IsUserError(const Error& err) { return err.As<UserError>() != nullptr; }

}  // namespace zvk::errors
