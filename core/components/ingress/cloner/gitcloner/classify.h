// Failures of the in-process git cloner that point at the customer's repository settings
// (credentials, a repository, reference or host that cannot be found) become user errors.
#pragma once

#include "lib/base/error.h"

namespace zvk::gitcloner {

enum ErrorType : int {
  UserError = 0,
  OtherError = 1,
};

// UserError when the error's text holds one of the fragments git reports for the customer's
// settings; OtherError otherwise.
ErrorType errorType(const Error& err);

// A cancellation, a deadline or an OtherError unchanged; a UserError type wrapped in a user error.
Error classifyError(const Error& err);

}  // namespace zvk::gitcloner
