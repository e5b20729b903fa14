// Sorting of git failures by what git or the server said, and the record of every argument that
// the runner's checks refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/telemetry/telemetry.h"
#include "lib/base/error.h"

namespace zvk::gitbincloner {

enum ErrorType : int {
  CallerError = 0,
  RemoteError = 1,
  Retryable = 2,
  NonRetryableError = 3,
};

// The fragments of git output that name servers whose failures are final (a build setting).
const std::vector<std::string>& misbehavedClientFragments();

// The kind of failure that git's standard error `output` shows, with `fragments` consulted first.
ErrorType errorType(std::string_view output,
                    const std::vector<std::string>& fragments = misbehavedClientFragments());

// A cancellation or deadline unchanged; a caller error as a JobError; a retryable failure as a
// RetryableError holding only err's text; anything else unchanged.
Error classifyError(std::string_view output, const Error& err);

// A submodule update failure over an unreadable SSH key or a submodule without URL as a
// CustomerError; anything else unchanged.
Error classifySubmoduleError(std::string_view output, const Error& err);

// Counts "ingress.git_security.blocked" and logs a warning when `err` carries one of the runner's
// protocol, URL pattern or path checks; does nothing otherwise.
void recordSecurityBlockIfApplicable(const telemetry::Telemetry& telemetry, const Error& err,
                                     std::string_view operation);

}  // namespace zvk::gitbincloner
