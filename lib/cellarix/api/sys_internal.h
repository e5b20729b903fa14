// Pieces shared by the members of Sys; not part of the package's surface.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/cellarix/api/request.h"
#include "lib/cellarix/api/sys.h"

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

// The decoding key of fields read from a reply's data map ("by name" when a field has none).
inline constexpr std::string_view kByKey = "mapstructure";

// A data map decoded into a new T by the plain decoding rules under `tag`.
template <class T>
Result<T> DecodeAs(Result<FreeMap> data, std::string_view tag = kByKey) {
  if (!data) return Fail(data.error());
  T out;
  if (auto d = DecodeData(*data, out, tag); !d) return Fail(d.error());
  return out;
}

// One free value (a member of a data map) decoded into `out` by its JSON keys.
template <class T>
[[nodiscard]] Result<void> DecodeFree(const zvjson::FreeValue& v, T& out,
                                      std::string_view tag = "json") {
  auto text = v.Marshal();
  if (!text) return Fail(text.error());
  return DecodeJSONText(std::move(*text), out, tag);
}

// A whole reply body decoded as JSON into a new T by its JSON keys.
template <class T>
Result<T> DecodeBody(Result<std::string> text) {
  if (!text) return Fail(text.error());
  T out;
  if (auto d = DecodeJSONText(std::move(*text), out); !d) return Fail(d.error());
  return out;
}

// A name (plugin, policy, runtime, message, snapshot or migration identifier) escaped as one
// path segment, so that "/" and "%" in it stay inside that segment. "." and ".." and control
// characters are refused: once the path is cleaned they would name another endpoint.
[[nodiscard]] Result<std::string> EscapeName(std::string_view name);
// A mount or audit path: its slashes kept, each segment escaped, with the refusals of
// EscapeName for every segment. Empty segments (a trailing slash) stay as they are.
[[nodiscard]] Result<std::string> EscapeMountPath(std::string_view path);

}  // namespace zvk::cellarix::api::internal
