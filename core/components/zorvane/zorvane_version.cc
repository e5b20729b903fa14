// The CLI version step and the version questions that later steps ask of the stored version.
#include <fmt/format.h>

#include <mutex>

#include "core/components/zorvane/prep_steps.h"
#include "core/components/zorvane/result.h"
#include "internal/commands/commands.h"
#include "lib/base/gofmt.h"

namespace zvk::zorvane {
namespace {

// Copies everything to the run's output and keeps it in memory. Standard output and error share
// one writer, so the commands package hands both to it through one pipe.
class teeWriter final : public retryhttp::Writer {
 public:
  explicit teeWriter(std::shared_ptr<retryhttp::Writer> out) : out_(std::move(out)) {}
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    // The copy is taken before forwarding, so text() still holds bytes that the run's output
    // failed to take. With a null output the text is only kept in memory.
    buf_.append(bytes);
    if (out_) {
      if (auto w = out_->Write(bytes); !w) return w;
    }
    return bytes.size();
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return buf_;
  }

 private:
  std::shared_ptr<retryhttp::Writer> out_;
  std::mutex mu_;
  std::string buf_;
};

const Error kNoVersion("zorvane version could not be determined");

}  // namespace

// Runs of blanks count as one separator and no empty field is produced: "  a  b " gives "a" and
// "b". The fields are views into s, so the text behind s must outlive them.
std::vector<std::string_view> whiteFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !blank(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Takes the second blank-separated field and drops one leading v. "Zorvane v1.9.5\non linux_amd64"
// splits into four fields and yields 1.9.5; the first word is not compared with anything.
Result<version::Version> parseZorvaneVersion(std::string_view raw) {
  const auto fields = whiteFields(raw);
  if (fields.size() < 2) return Fail(fmt::format("Unrecognized version string: {}", Quote(raw)));
  std::string_view v = fields[1];
  if (v.starts_with('v')) v.remove_prefix(1);
  return version::NewVersion(v);
}

// The minimum itself passes. The comparison includes the prerelease part, so with a minimum of
// 0.9.1 the version 0.9.1-beta1 is refused.
Result<void> checkMinimum(const version::Version& v) {
  if (v.LessThan(minimumZorvaneVersion())) {
    return Fail(fmt::format("unsupported Zorvane version: {}", v.String()));
  }
  return {};
}

Result<version::Version> zorvaneVersionStep::version() {
  commands::Command c = cmd();
  // Works on this call's own command value, so commands that cmd() builds later keep their ZV_
  // settings.
  RemoveZVEnv(c);
  c.Args = {"version"};
  // An empty directory makes the CLI run in the agent's current directory instead of the run's
  // working directory.
  c.Dir.clear();
  auto tee = std::make_shared<teeWriter>(output);
  c.Stdout = tee;
  c.Stderr = tee;
  telemetry.TraceDebug("command", c.String());
  commands::Options opts;
  opts.Telemetry = telemetry;
  opts.HardTimeout = hardTimeout;
  auto code = commands::Run(c, opts);
  telemetry.TraceDebug("exit_code", code ? *code : 0);
  // Run's own error and a nonzero exit code are reported separately. A CLI stopped by the hard
  // timeout arrives in the second form, with exit code -1.
  if (!code) return Fail(Errorf("failed getting zorvane version: {}", code.error()));
  if (*code != 0) return Fail(fmt::format("failed getting zorvane version (exit {})", *code));
  return parseZorvaneVersion(tee->text());
}

Result<void> zorvaneVersionStep::Execute(step::ProcessData& data) {
  const recordOnExit timer{telemetry.StartTimer("zorvane_version")};
  return telemetry.Trace("Get Zorvane version from CLI", [&]() -> Result<void> {
    auto v = version();
    if (!v) return Fail(Errorf("failed getting Zorvane version from CLI: {}", v.error()));
    telemetry.LogInfo("Zorvane CLI details", "version", v->String());
    // Stored before the minimum check, so an unsupported version fails the step but can still be
    // read from data afterwards.
    data.WithData("zorvane-version", *v);
    telemetry.SetAttribute("zorvane_version", v->String());
    return checkMinimum(*v);
  });
}

Result<bool> satisfiesBaseZorvaneVersion(step::ProcessData& data, std::string_view base) {
  const version::Version* cli = data.Get<version::Version>("zorvane-version");
  if (!cli) return Fail(kNoVersion);
  auto b = version::NewVersion(base);
  if (!b) return Fail(b.error());
  if (!b->Prerelease().empty()) return Fail("prerelease checks are not allowed");
  // Core() drops the CLI's prerelease part, so 1.5.0-beta1 satisfies base 1.5.0. The base must be
  // a plain release.
  return cli->Core().GreaterThanOrEqual(*b);
}

Result<bool> satisfiesPrereleaseOrBeyond(step::ProcessData& data, std::string_view prerelease) {
  const version::Version* cli = data.Get<version::Version>("zorvane-version");
  if (!cli) return Fail(kNoVersion);
  auto p = version::NewVersion(prerelease);
  if (!p) return Fail(Errorf("invalid prerelease version: {}", p.error()));
  // A prerelease CLI is compared in full: against 1.15.0-beta2, 1.15.0-beta1 fails, while
  // 1.16.0-alpha1 passes on its higher core.
  if (!cli->Prerelease().empty()) {
    return !(cli->Core().LessThanOrEqual(p->Core()) && cli->LessThan(*p));
  }
  // A release CLI needs only the core of the requested version: 1.15.0 passes for 1.15.0-beta2 and
  // 1.14.9 does not.
  return cli->GreaterThanOrEqual(p->Core());
}

// Unlike the two questions above, an unknown version is accepted here; only a stored version below
// the query minimum fails.
Result<void> zorvaneVersionSupportsQuery(step::ProcessData& data) {
  const version::Version* cli = data.Get<version::Version>("zorvane-version");
  if (cli && cli->LessThan(minimumQueryZorvaneVersion())) {
    return Fail(fmt::format("Zorvane version {} does not support queries", cli->String()));
  }
  return {};
}

}  // namespace zvk::zorvane
