/*
 * Turns the text git printed, together with the error of the failed command, into the error that
 * gets reported. errorType picks a kind from the output alone, and classifyError uses that kind to
 * wrap the error, reduce it to its message or pass it on. Submodule failures go through their own
 * two patterns instead. Refused arguments take a separate path: they are recognised by the base
 * error they carry, not by git output, and are only counted and logged.
 */
#include "core/components/ingress/cloner/gitcloner/gitbincloner/classify.h"

#include <re2/re2.h>

#include <array>

#include "buildsettings/buildsettings.h"
#include "core/components/ingress/cloner/gitcloner/gitbincloner/errors/customererror/customererror.h"
#include "core/components/ingress/cloner/gitcloner/gitbincloner/errors/joberror/joberror.h"
#include "core/components/ingress/cloner/gitcloner/gitbincloner/errors/retryableerror/retryableerror.h"
#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbin/args.h"

namespace zvk::gitbincloner {
namespace {

constexpr std::array<std::string_view, 5> kCallerErrors = {
    "organization has enabled or enforced SAML SSO",
    "Authentication failed",
    "Repository not found",
    "Repository nicht gefunden",
    "The project you were looking for could not be found or you don't have permission to view it.",
};

constexpr std::array<std::string_view, 3> kRemoteErrors = {
    "Could not resolve host", "Operation timed out", "Connection refused"};

template <size_t N>
bool HoldsAny(std::string_view output, const std::array<std::string_view, N>& fragments) {
  for (const auto f : fragments) {
    if (output.find(f) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// The setting is a comma-separated list that is split once, on the first call, and shared
// afterwards. Empty items are dropped, so "a,,b," gives "a" and "b"; this matters because an empty
// fragment would be found in every output and make each failure final.
const std::vector<std::string>& misbehavedClientFragments() {
  static const std::vector<std::string> kFragments = [] {
    std::vector<std::string> out;
    std::string_view s = buildsettings::kGitFinalFailureHostFragments;
    while (!s.empty()) {
      const size_t comma = s.find(',');
      const std::string_view f = s.substr(0, comma);
      if (!f.empty()) out.emplace_back(f);
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
    return out;
  }();
  return kFragments;
}

// The order of the rules decides when several match: configured fragments, then the HTTP status,
// then the caller texts, then the remote texts. Output that matches none of them counts as
// Retryable.
ErrorType errorType(std::string_view output, const std::vector<std::string>& fragments) {
  for (const auto& f : fragments) {
    if (output.find(f) != std::string_view::npos) return NonRetryableError;
  }
  static const RE2 kHttpStatus("The requested URL returned error: ([0-9])[0-9][0-9]");
  std::string digit;
  // Only the first digit of the status is captured, so 403 gives "4" and 502 gives "5". Any other
  // class, such as 301, is final because repeating the request is not expected to change it.
  if (RE2::PartialMatch(output, kHttpStatus, &digit)) {
    if (digit == "4") return CallerError;
    if (digit == "5") return RemoteError;
    return NonRetryableError;
  }
  if (HoldsAny(output, kCallerErrors)) return CallerError;
  if (HoldsAny(output, kRemoteErrors)) return RemoteError;
  return Retryable;
}

Error classifyError(std::string_view output, const Error& err) {
  if (err.Is(kCanceled) || err.Is(kDeadlineExceeded)) return err;
  switch (errorType(output)) {
    case CallerError:
      return joberror::New(err);
    case Retryable:
      // Passing the message instead of the error cuts the cause chain, so Is() on the result no
      // longer finds the original failure.
      return retryableerror::New(err.Message());
    default:
      return err;
  }
}

Error classifySubmoduleError(std::string_view output, const Error& err) {
  static const RE2 kInvalidSshKey(R"(Load key "[^"]+": invalid format)");
  if (RE2::PartialMatch(output, kInvalidSshKey)) {
    return customererror::New(Errorf("invalid SSH Key: {}", err));
  }
  if (output.find("No url found for submodule path '") != std::string_view::npos) {
    return customererror::New(Errorf("missing submodule config: {}", err));
  }
  return err;
}

void recordSecurityBlockIfApplicable(const telemetry::Telemetry& telemetry, const Error& err,
                                     std::string_view operation) {
  struct Kind {
    const Error& base;
    std::string_view error_type, attribute, message;
  };
  // The entries hold references to the namespace-level base errors, which outlive this table. The
  // URL format and ref format errors have no entry, so they are neither counted nor logged.
  static const std::array<Kind, 3> kKinds = {
      Kind{gitbin::ErrUnsupportedProtocol, "protocol", "protocol",
           "Git security blocked unsupported protocol"},
      Kind{gitbin::ErrSuspiciousURLPattern, "url_pattern", "pattern_type",
           "Git security blocked suspicious URL pattern"},
      Kind{gitbin::ErrInvalidPathFormat, "path_format", "path_violation",
           "Git security blocked invalid path format"},
  };
  const std::string& text = err.Message();
  const size_t sep = text.rfind(": ");
  // The detail is what follows the last ": ", so outer wrapping does not disturb it: "Failed to
  // reach repo: URL contains suspicious patterns: x" gives "x".
  const std::string detail = sep == std::string::npos ? "" : text.substr(sep + 2);
  for (const Kind& k : kKinds) {
    if (!err.Is(k.base)) continue;
    const std::string layer = k.error_type == "path_format" ? "path" : "url";
    telemetry.IncrementCounter("ingress.git_security.blocked", 1,
                               {metrics::WithAttribute("validation_layer", layer),
                                metrics::WithAttribute("error_type", std::string(k.error_type)),
                                metrics::WithAttribute("operation", std::string(operation)),
                                metrics::WithAttribute(std::string(k.attribute), detail)});
    telemetry.LogWarn(k.message, "operation", operation, k.attribute, detail);
    // Stops at the first kind found, so one error adds at most one to the counter.
    return;
  }
}

}  // namespace zvk::gitbincloner
