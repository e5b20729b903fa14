/*
 * Fills an error template with the text of its cause and packs the result, with payload and cause
 * list, into one typed error.
 */
#include "lib/cellarix/errwrap/errwrap.h"

#include <string>

namespace zvk::cellarix::errwrap {

std::vector<Error> Wrapped::WrappedErrors() const {
  std::vector<Error> out{Outer};
  if (Inner) out.push_back(*Inner);
  return out;
}

Error Wrapf(std::string_view format, const std::optional<Error>& err) {
  const std::string cause = err ? err->Message() : std::string("<nil>");
  std::string msg;
  constexpr std::string_view kMarker = "{{err}}";
  for (std::size_t at = 0;;) {
    const std::size_t hit = format.find(kMarker, at);
    // Without a further marker `hit` is npos, and substr cuts the huge length down to the rest.
    msg.append(format.substr(at, hit - at));
    if (hit == std::string_view::npos) break;
    msg += cause;
    at = hit + kMarker.size();
  }
  std::vector<Error> causes;
  if (err) causes.push_back(*err);
  Error outer(msg);
  return Error::Typed(Wrapped{outer, err}, msg, std::move(causes));
}

}  // namespace zvk::cellarix::errwrap
