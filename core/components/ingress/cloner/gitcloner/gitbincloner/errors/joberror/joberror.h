// A git failure caused by the job's input as git judged it. Its text is "JobError: " followed by
// the wrapped error's text; the wrapped error stays reachable as its cause.
#pragma once

#include "lib/base/error.h"

namespace zvk::joberror {

// Payload that marks the class; nothing tests for it, it shapes the text the job reports.
struct JobError {};

inline Error New(const Error& err) {
  return Error::Typed(JobError{}, "JobError: " + err.Message(), {err});
}

}  // namespace zvk::joberror
