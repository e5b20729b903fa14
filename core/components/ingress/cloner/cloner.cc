#include "core/components/ingress/cloner/cloner.h"

#include <fmt/format.h>

#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbincloner.h"
#include "core/components/ingress/cloner/gitcloner/gitcloner.h"
#include "core/components/ingress/cloner/httpcloner/httpcloner.h"
#include "lib/base/gofmt.h"

namespace zvk::cloner {

Result<std::unique_ptr<Cloner>> GetCloner(const telemetry::Telemetry& telemetry,
                                          std::string_view clone_type, const Settings& settings) {
  Result<std::unique_ptr<Cloner>> c = Fail(fmt::format("unhandled clone type: {}", clone_type));
  if (clone_type == "git") {
    auto g = gitcloner::New(telemetry.NewChild("git"), settings);
    if (g) {
      c = std::unique_ptr<Cloner>(std::move(*g));
    } else {
      c = Fail(g.error());
    }
  } else if (clone_type == "gitbinary") {
    auto g = gitbincloner::New(telemetry.NewChild("gitbinary"), settings);
    if (g) {
      c = std::unique_ptr<Cloner>(std::move(*g));
    } else {
      c = Fail(g.error());
    }
  } else if (clone_type == "http") {
    auto h = httpcloner::New(telemetry.NewChild("http"), settings);
    if (h) {
      c = std::unique_ptr<Cloner>(std::move(*h));
    } else {
      c = Fail(h.error());
    }
  }
  if (!c) telemetry.IncrementCounter("setup_failed", 1);
  return c;
}

}  // namespace zvk::cloner
