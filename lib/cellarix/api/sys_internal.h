// Pieces shared by the members of Sys; not part of the package's surface.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/cellarix/api/request.h"

namespace zvk::cellarix::api::internal {

// A body setter that writes `v` as the request's JSON body.
template <class T>
std::function<Result<void>(Request&)> JSONBody(T v) {
  return [v = std::move(v)](Request& r) { return r.SetJSONBody(v); };
}

// The error of a call whose reply is not read.
inline Result<void> Done(const Result<std::string>& r) {
  if (!r) return Fail(r.error());
  return {};
}

// A name (plugin, policy, runtime, message, snapshot or migration identifier) escaped as one
// path segment, so that "/" and "%" in it stay inside that segment. "." and ".." and control
// characters are refused: once the path is cleaned they would name another endpoint.
[[nodiscard]] Result<std::string> EscapeName(std::string_view name);
// A mount or audit path: its slashes kept, each segment escaped, with the refusals of
// EscapeName for every segment. Empty segments (a trailing slash) stay as they are.
[[nodiscard]] Result<std::string> EscapeMountPath(std::string_view path);

}  // namespace zvk::cellarix::api::internal
