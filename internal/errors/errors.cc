#include "internal/errors/errors.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "lib/json/bounded.h"

namespace zvk::errors {

std::string APIError::Message() const {
  std::string out =
      fmt::format("{} {}: unexpected status code ({})", RequestMethod, RequestURL, ResponseStatus);
  if (!ResponseDetail.empty()) {
    out += ": ";
    out += ResponseDetail;
  }
  return out;
}

namespace {

// The "error" member of the first JSON value in `body`, when that value is an object holding a
// string there. Whatever follows the first value is not looked at.
std::string DetailOf(std::string_view body) {
  nlohmann::json v;
  const bool ok = json::ParseBounded(body, v, {.strict = false}).has_value();
  if (!ok || !v.is_object()) return "";
  auto it = v.find("error");
  if (it == v.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

Error NewAPIError(std::string method, std::string url, std::string status, std::string_view body) {
  APIError e{std::move(method), std::move(url), std::move(status), DetailOf(body)};
  std::string msg = e.Message();
  return Error::Typed(std::move(e), std::move(msg));
}

Error NewUserError(const Error& err) { return Error::Typed(UserError{err}, err.Message(), {err}); }

}  // namespace zvk::errors
