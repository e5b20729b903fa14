// A git failure that may pass when tried again. Only the message survives: the cause is not kept.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace zvk::retryableerror {

struct RetryableError {
  std::string ErrorMessage;
};

inline Error New(std::string message) {
  std::string text = message;
  return Error::Typed(RetryableError{std::move(message)}, std::move(text));
}

}  // namespace zvk::retryableerror
