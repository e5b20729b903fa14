#include "core/components/ingress/cloner/cloner.h"

#include <fmt/format.h>

#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbincloner.h"
#include "core/components/ingress/cloner/httpcloner/httpcloner.h"
#include "lib/base/gofmt.h"

namespace zvk::cloner {
namespace {

// The settings both git cloners require.
struct gitSettings {
  std::string URL;
  std::string Ref;
  static constexpr auto Fields() {
    return std::make_tuple(record::Field("URL", &gitSettings::URL, R"(json:"url")"),
                           record::Field("Ref", &gitSettings::Ref, R"(json:"ref")"));
  }
};

// Stands in for the in-process git cloner, which this build does not carry yet: it checks the
// settings as that cloner will, and every clone fails saying that such sources cannot be fetched.
class unavailableGitCloner final : public Cloner {
 public:
  explicit unavailableGitCloner(std::string type) : type_(std::move(type)) {}
  Result<void> Clone(const Context&, const std::string&) override {
    return Fail(
        fmt::format("clone type {} is not supported by this build of the agent", Quote(type_)));
  }

 private:
  std::string type_;
};

Result<std::unique_ptr<Cloner>> newGitCloner(std::string_view type, const Settings& settings) {
  gitSettings s;
  if (auto ok = DecodeSettings(settings, s); !ok) {
    return Fail(Errorf("failed to decode git cloner config: {}", ok.error()));
  }
  if (s.URL.empty()) return Fail("missing repo URL");
  if (s.Ref.empty()) return Fail("missing ref");
  return std::make_unique<unavailableGitCloner>(std::string(type));
}

}  // namespace

Result<std::unique_ptr<Cloner>> GetCloner(const telemetry::Telemetry& telemetry,
                                          std::string_view clone_type, const Settings& settings) {
  Result<std::unique_ptr<Cloner>> c = Fail(fmt::format("unhandled clone type: {}", clone_type));
  if (clone_type == "git") {
    c = newGitCloner(clone_type, settings);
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
