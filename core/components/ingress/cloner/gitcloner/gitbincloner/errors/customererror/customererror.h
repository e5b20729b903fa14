// A git failure caused by the customer's repository or settings. Its text is "CustomerError: "
// followed by the wrapped error's text; the wrapped error stays reachable as its cause.
#pragma once

#include "lib/base/error.h"

namespace zvk::customererror {

// Payload that marks the class; nothing tests for it, it shapes the text the job reports.
struct CustomerError {};

inline Error New(const Error& err) {
  return Error::Typed(CustomerError{}, "CustomerError: " + err.Message(), {err});
}

}  // namespace zvk::customererror
