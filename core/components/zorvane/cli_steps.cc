// The CLI steps of the main list. Each builds its argument list from a small table of rows (a
// condition and the arguments it adds), sends the command's output through one fan-out writer
// (the run's output stream first, then the matchers; only init keeps it in memory instead) and
// hands the command to the runner with the step's time limits and the run's signal queue.
#include "core/components/zorvane/cli_steps.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/components/zorvane/metadata/matchers.h"
#include "core/components/zorvane/policy_download.h"
#include "core/components/zorvane/prep_steps.h"
#include "core/components/zorvane/result.h"
#include "core/components/zorvane/rundir.h"
#include "core/components/zorvane/zvpolicy/matcher.h"
#include "internal/commands/commands.h"
#include "internal/errors/errors.h"
#include "internal/stream/stream.h"
#include "lib/base/gofmt.h"
#include "lib/base/unnamed_file.h"
#include "lib/json/writer.h"

namespace zvk::zorvane {
namespace {

// One row of an argument table: `args` are added when `when` holds.
struct argRow {
  bool when;
  // Built even when `when` is false, so a row must be harmless to evaluate. That is why optional
  // values are read with value_or("") in the tables.
  std::vector<std::string> args;
};

// Keeps the order of the rows, which is the order on the command line. A row that holds but has no
// arguments, such as an empty list of policies, adds nothing.
std::vector<std::string> fromTable(std::initializer_list<argRow> rows) {
  std::vector<std::string> out;
  for (const argRow& r : rows) {
    if (r.when) out.insert(out.end(), r.args.begin(), r.args.end());
  }
  return out;
}

// `flag` before each item: -target a -target b.
std::vector<std::string> eachWith(const std::string& flag, const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& i : items) {
    // Flag and value are two separate arguments here, unlike in eachPrefixed, so items a and b
    // give four arguments.
    out.push_back(flag);
    out.push_back(i);
  }
  return out;
}

// `prefix` joined to each item: --policies=a --policies=b.
std::vector<std::string> eachPrefixed(const std::string& prefix,
                                      const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& i : items) out.push_back(prefix + i);
  return out;
}

// Matchers need a logger even when telemetry carries none, hence the fallback to the default one.
mvlog::LoggerPtr logOf(const telemetry::Telemetry& t) {
  return t.logger() ? t.logger()->mvlog() : mvlog::Default();
}

// Keeps everything written (init's output, shown only when init fails) in order: the first
// kInMemory bytes in memory and the rest in an unnamed file in `dir`, so that a CLI that writes
// hundreds of megabytes does not hold them in the core's memory. Without the file (no directory,
// or it could not be made or written) the rest stays in memory.
class spooledWriter final : public retryhttp::Writer {
 public:
  // 1 << 20 is 1,048,576 bytes. A write that brings the head to exactly this size still stays in
  // memory.
  static constexpr size_t kInMemory = 1 << 20;

  explicit spooledWriter(std::string dir) : dir_(std::move(dir)) {}
  ~spooledWriter() override {
    // The file has no name, so closing its descriptor is also what gives its disk space back.
    if (fd_ >= 0) ::close(fd_);
  }
  spooledWriter(const spooledWriter&) = delete;
  spooledWriter& operator=(const spooledWriter&) = delete;

  // The output moves through up to three places: head_, then the file, then tail_ if the file
  // fails. With 1,000,000 bytes in head_, a write of 100,000 would pass 1,048,576, so the file is
  // made and takes that whole write; head_ stays as it is. The full size is reported in each case,
  // so a spool failure never stops the fan-out writer.
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    // Tried once only. If no file could be made, fd_ stays -1 and head_ goes on growing past the
    // limit.
    if (!opened_ && head_.size() + bytes.size() > kInMemory) open();
    if (fd_ >= 0 && !full_) {
      if (writeAll(bytes)) {
        // Counted only after the whole write succeeded. Bytes of a write that broke off lie past
        // spooled_ and are never read back, so appending that write to tail_ in full neither loses
        // nor repeats anything.
        spooled_ += bytes.size();
        return bytes.size();
      }
      // The file keeps what it took whole; this write and the rest follow it in memory.
      full_ = true;
    }
    (full_ ? tail_ : head_).append(bytes);
    return bytes.size();
  }

  // Writes everything kept to `out`, in order, in blocks.
  void copyTo(retryhttp::Writer& out) {
    // Held for the whole copy, so a Write from another thread waits and cannot land between the
    // parts. `out` must not be this writer, or it would lock the mutex twice.
    std::lock_guard lock(mu_);
    if (!head_.empty()) (void)out.Write(head_);
    if (fd_ >= 0) {
      std::string block(64 << 10, '\0');
      for (uint64_t at = 0; at < spooled_;) {
        // Capped at what is left of spooled_, which keeps the remains of a broken write out. With
        // 100,000 bytes spooled, the reads ask for 65,536 and then at most 34,464.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), spooled_ - at));
        // pread takes its own offset and leaves the descriptor's position alone, so later writes
        // would still append at the end.
        const ssize_t n = ::pread(fd_, block.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        // An error or an early end of the file gives up on the rest of the file only; tail_ is
        // still copied.
        if (n <= 0) break;
        (void)out.Write(std::string_view(block.data(), static_cast<size_t>(n)));
        // Advances by what was really read, so a short read is simply followed by another.
        at += static_cast<uint64_t>(n);
      }
    }
    if (!tail_.empty()) (void)out.Write(tail_);
  }

 private:
  // Makes the file, once; it has no name from the moment it is open.
  void open() {
    // Set before the attempt, so that a failure counts as well and later writes do not try again.
    opened_ = true;
    if (dir_.empty()) return;
    if (auto fd = UnnamedFile(dir_, ".init-output-")) fd_ = *fd;
  }
  // Goes on after short writes and interrupted calls. On false, part of `bytes` may already be in
  // the file, which is why the caller advances spooled_ only on true.
  bool writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Guards the mutable fields below. Write and copyTo take it; open and writeAll count on their
  // caller holding it and must not lock it again.
  std::mutex mu_;
  const std::string dir_;
  std::string head_, tail_;  // before the file, and after a write to it failed
  bool opened_ = false;      // the file was made, or could not be
  bool full_ = false;        // a write to the file failed: it takes no more
  int fd_ = -1;
  uint64_t spooled_ = 0;  // bytes the file holds whole, from its start
};

// Points both output streams of `cmd` at one writer: the runner then shares one pipe for them,
// keeping their relative order.
void outputTo(commands::Command& cmd, std::shared_ptr<retryhttp::Writer> w) {
  // The copy has to come before the move, or Stdout would be left with an empty pointer.
  cmd.Stdout = w;
  cmd.Stderr = std::move(w);
}

// The policy arguments and environment of plan and apply; `paths` are empty when policies are
// off.
void addPolicyEnv(commands::Command& cmd, bool anyPolicy, const std::string& binPath,
                  const std::map<std::string, std::string>& tags, bool policiesOn) {
  if (!policiesOn) return;
  // The environment is optional and must exist before anything can be appended; entries already
  // there are kept.
  if (!cmd.Env) cmd.Env.emplace();
  // The plugin path is passed only when there is at least one policy path, whereas the tags below
  // go out whenever policies are on.
  if (anyPolicy) cmd.Env->push_back("ZV_POLICY_PLUGIN=" + binPath);
  if (tags.empty()) return;
  std::string text;
  json::Writer w(text);
  json::WriteSortedMap(w, tags, [](json::Writer& jw, const std::string& v) { jw.String(v); });
  // Tags that could not be written as JSON are left out, rather than handing the CLI a broken
  // value.
  if (w.ok()) cmd.Env->push_back("ZV_POLICY_TAGS=" + text);
}

// Takes `a` by value, so the caller's list is unchanged. The run's own policy paths come first and
// the policy set paths after them.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void recordSummary(const telemetry::Telemetry& t, const metadata::Summary& s) {
  const std::pair<const char*, int64_t> values[] = {
      {"run_meta.additions", s.Resources.Additions},
      {"run_meta.changes", s.Resources.Changes},
      {"run_meta.destructions", s.Resources.Destructions},
      {"run_meta.imports", s.Resources.Imports},
      {"run_meta.action_invocations", s.ActionInvocations}};
  // Each count goes out under the same name twice, as a recorded value and as a trace entry.
  for (const auto& [name, v] : values) {
    t.RecordValue(name, v);
    t.TraceDebug(name, v);
  }
}

// The options every CLI command runs with: when processes the CLI left behind had to be stopped
// after its exit, the run log `log` says so, naming the command.
commands::Options runOptions(const telemetry::Telemetry& t, const std::optional<Chan<int>>& ch,
                             std::shared_ptr<retryhttp::Writer> log, std::string command) {
  commands::Options opts;
  opts.Telemetry = t;
  opts.SignalCh = ch;
  // The hook owns the command name and a share of the log, so it stays usable however long the
  // options are kept.
  opts.LeftoverHook = [log = std::move(log),
                       command = std::move(command)](const commands::Leftovers& left) {
    const std::string text = fmt::format(
        "\nWARNING: zorvane {} exited, but processes it started {}.\n{}\n", command,
        left.held_output ? "kept its output open" : "were still running", left.Outcome());
    // A stream writer takes the text as a system message, set apart from the CLI's output; another
    // kind of writer gets it as plain bytes.
    if (auto* s = dynamic_cast<stream::StreamWriter*>(log.get())) {
      s->WriteSystemMessageText(text);
    } else {
      (void)log->Write(text);
    }
  };
  return opts;
}

// A CLI that ran and exited badly is reported as a user error. The steps report a failure of the
// runner itself as a plain error, so the two can be told apart.
Error exitError(std::string_view command, int code) {
  return errors::NewUserError(
      Error(fmt::format("failed running zorvane {} (exit {})", command, code)));
}

// The matchers of plan and apply: the change summary and the policy evaluation, behind the
// output stream in one fan-out writer.
struct changeMatchers {
  // Shared with the fan-out writer, so the results can still be read here once the command is
  // done.
  std::shared_ptr<metadata::SummaryLineMatcher> summary;
  std::shared_ptr<zvpolicy::ZvPolicyLogMatcher> policies;

  changeMatchers(const telemetry::Telemetry& t, const std::vector<zvpolicy::ZvPolicySet>& sets)
      : summary(std::make_shared<metadata::SummaryLineMatcher>(logOf(t))),
        policies(std::make_shared<zvpolicy::ZvPolicyLogMatcher>(
            zvpolicy::NewZvPolicyLogMatcher(t, sets))) {}

  // Call it before the command runs. The stream stands first because the fan-out writer stops at
  // the first writer that fails: a failing matcher then cannot keep output from the user.
  void attach(commands::Command& c, const std::shared_ptr<stream::StreamWriter>& stream) {
    outputTo(c, std::make_shared<fanOutWriter>(
                    std::vector<std::shared_ptr<retryhttp::Writer>>{stream, summary, policies}));
  }
  // Leaves "run-meta" and "zvpolicy-evaluation-result" when the matchers saw them.
  void store(step::ProcessData& data, const telemetry::Telemetry& t) {
    // Call it after the command has ended, since the matchers learn their results from the output.
    // A matcher that saw nothing leaves its key unset.
    if (auto s = summary->Result()) {
      data.WithData("run-meta", *s);
      recordSummary(t, *s);
    }
    if (auto r = policies->Result()) data.WithData("zvpolicy-evaluation-result", *r);
  }
};

// Runs `body` as a CLI step: timed by `timer` (recorded on return), announced at info level and
// traced in the span `span`.
Result<void> inStep(const telemetry::Telemetry& t, std::string timer, const char* announce,
                    const char* span, const std::function<Result<void>()>& body) {
  // Needs a name: an unnamed temporary would be destroyed at the end of this line and would time
  // nothing.
  const recordOnExit rec{t.StartTimer(std::move(timer))};
  t.LogInfo(announce);
  return t.Trace(span, [&]() -> Result<void> { return body(); });
}

}  // namespace

// Writes in list order and stops at the first error, so writers further down never see that chunk.
// A short count from a writer is not treated as an error.
Result<size_t> fanOutWriter::Write(std::string_view bytes) {
  for (const auto& w : writers_) {
    if (auto n = w->Write(bytes); !n) return n;
  }
  return bytes.size();
}

// ---- Argument lists ----

std::vector<std::string> initArgs(const initArgsInput& in) {
  // With one policy path p, JSON on and variable file v, the result is init --policies=p -json
  // -var-file=v.
  return fromTable({{true, {"init"}},
                    {true, eachPrefixed("--policies=", in.policyPaths)},
                    {in.json, {"-json"}},
                    {in.varFile.has_value(), {"-var-file=" + in.varFile.value_or("")}}});
}

std::vector<std::string> planArgs(const planArgsInput& in) {
  // With -detailed-exitcode the CLI exits with 2 when the plan has changes, and the plan step
  // relies on that. skipRefresh and assessment together would give both -refresh=false and
  // -refresh=true, so callers must run planContradiction first.
  return fromTable({
      {true,
       {"plan", "-out=" + in.planFile, "-var-file=" + in.zvvarsFile, "-detailed-exitcode",
        "-lock=false"}},
      {true, eachWith("-replace", in.replaceAddrs)},
      {true, eachWith("-target", in.targetAddrs)},
      {true, eachPrefixed("--policies=", in.policyPaths)},
      {true, eachWith("-invoke", in.invokeAddrs)},
      {in.destroy, {"-destroy"}},
      {in.skipRefresh, {"-refresh=false"}},
      {in.json, {"-json"}},
      {in.generatedConfigFile.has_value(),
       {"-generate-config-out=" + in.generatedConfigFile.value_or("")}},
      {in.refreshOnly, {"-refresh-only"}},
      {in.assessment, {"-refresh=true"}},
  });
}

std::optional<std::string> planContradiction(bool destroy, bool refreshOnly, bool skipRefresh,
                                             bool assessment, bool targets, bool invokes) {
  // Tested from top to bottom, and only the first hit is reported: with destroy, refreshOnly and
  // skipRefresh all set, the user reads only about -destroy and -refresh-only. Reordering the rows
  // changes which message appears.
  const std::pair<bool, const char*> checks[] = {
      {destroy && refreshOnly, "cannot execute a plan when -destroy and -refresh-only is set."},
      {refreshOnly && skipRefresh,
       "cannot execute a plan when -refresh-only and -refresh=false is set."},
      {skipRefresh && assessment, "cannot execute an assessment when -refresh=false is set."},
      {destroy && invokes, "cannot invoke an action as a destroy plan"},
      {targets && invokes, "cannot invoke an action with specific resource targets set"},
      {assessment && invokes, "cannot invoke an action as part of an assessment"},
  };
  for (const auto& [hit, text] : checks) {
    if (hit) return text;
  }
  return std::nullopt;
}

std::vector<std::string> applyArgs(const applyArgsInput& in) {
  // The plan file is the positional argument and stays last, after the options. The variable file
  // is passed as two arguments here, not joined with "=" as in plan.
  return fromTable({{true, {"apply", "-lock=false"}},
                    {in.json, {"-json"}},
                    {in.varFile.has_value(), {"-var-file", in.varFile.value_or("")}},
                    {true, eachPrefixed("--policies=", in.policyPaths)},
                    {true, {in.planFile}}});
}

std::vector<std::string> queryArgs(const std::string& zvvarsFile,
                                   const std::optional<std::string>& generatedConfigFile) {
  // JSON is not optional here, unlike in plan and apply: the flag is part of the fixed arguments.
  return fromTable({{true, {"query", "-json", "-var-file=" + zvvarsFile}},
                    {generatedConfigFile.has_value(),
                     {"-generate-config-out=" + generatedConfigFile.value_or("")}}});
}

std::vector<std::string> testArgs(const testArgsInput& in) {
  // "tests" is left unsaid as the directory, and a parallelism of 0 or less adds no flag, which
  // leaves the choice to the CLI.
  return fromTable({{true, {"test", "-var-file=" + in.zvvarsFile, "-json"}},
                    {true, eachWith("-filter", in.filters)},
                    {in.testDirectory != "tests", {"-test-directory", in.testDirectory}},
                    {in.verbose, {"-verbose"}},
                    {in.parallelism > 0, {"-parallelism", std::to_string(in.parallelism)}}});
}

std::vector<std::string> testCleanupArgs(const testArgsInput& in) {
  // Takes the same input as testArgs, plus -repair. An empty test directory adds no argument, just
  // as "tests" does not.
  return fromTable({{true, {"test", "cleanup", "-var-file=" + in.zvvarsFile, "-json"}},
                    {true, eachWith("-filter", in.filters)},
                    {in.repair, {"-repair"}},
                    {!in.testDirectory.empty() && in.testDirectory != "tests",
                     {"-test-directory", in.testDirectory}},
                    {in.verbose, {"-verbose"}},
                    {in.parallelism > 0, {"-parallelism", std::to_string(in.parallelism)}}});
}

// The feature flag is needed in either case. An unknown version counts as new enough, so only a
// version known to be older than the minimum turns JSON off.
bool zorvaneVersionSupportsJson(const feature::Flags& features, step::ProcessData& data) {
  if (!features.Enabled("zorvane-init-json")) return false;
  const version::Version* v = data.Get<version::Version>("zorvane-version");
  return !v || v->GreaterThanOrEqual(minimumInitJsonFlagVersion());
}

// ---- init ----

Result<void> zorvaneInitStep::Execute(step::ProcessData& data) {
  return inStep(
      telemetry, "zorvane_init", "Running zorvane init", "Run zorvane init", [&]() -> Result<void> {
        (void)output->Write("Initializing plugins and modules...\n");
        // Two separate conditions: policies can be on while JSON is off. The policy arguments are
        // then still passed, but no policy result is collected.
        const bool policy = zvPolicyEnabled && zorvaneVersionSupportsPolicy(data);
        const bool json = zorvaneVersionSupportsJson(features, data);

        // First in the list, so the output is kept before a matcher sees it. It is copied to the
        // run's output only if init fails.
        auto buffer = std::make_shared<spooledWriter>(spoolDir);
        std::shared_ptr<metadata::InitDownloadMatcher> downloads;
        std::shared_ptr<zvpolicy::ZvPolicyLogMatcher> policies;
        std::vector<std::shared_ptr<retryhttp::Writer>> writers{buffer};
        // The matchers are attached only when init is asked for JSON, so both pointers stay empty
        // otherwise and are tested again before use.
        if (json) {
          downloads = std::make_shared<metadata::InitDownloadMatcher>(logOf(telemetry));
          writers.push_back(downloads);
          if (policy) {
            policies = std::make_shared<zvpolicy::ZvPolicyLogMatcher>(
                zvpolicy::NewZvPolicyLogMatcher(telemetry, initZvPolicySets));
            writers.push_back(policies);
          }
        }

        commands::Command c = cmd();
        initArgsInput in{.json = json};
        if (policy) {
          in.policyPaths = initZvPolicySetPaths;
          // Sets the plugin path as addPolicyEnv does, but passes no workspace tags.
          if (!initZvPolicySetPaths.empty()) {
            if (!c.Env) c.Env.emplace();
            c.Env->push_back("ZV_POLICY_PLUGIN=" + zvPolicyBinPath);
          }
        }
        // A version that cannot be checked fails the step before the CLI is started, rather than
        // guessing whether init takes a variable file.
        auto dynamic = satisfiesPrereleaseOrBeyond(data, "1.15.0-beta2");
        if (!dynamic) return Fail(Errorf("failed checking zorvane version: {}", dynamic.error()));
        if (*dynamic) {
          telemetry.LogDebug("Dynamic Module Sources supported, adding variables to init",
                             "version", data.Get<version::Version>("zorvane-version")->String());
          in.varFile = zvvarsFile;
        }
        c.Args = initArgs(in);
        // The list is copied into the fan-out writer, so a matcher added to `writers` after this
        // line would get no output.
        outputTo(c, std::make_shared<fanOutWriter>(writers));

        commands::Options opts = runOptions(telemetry, signalCh, output, "init");
        // One limit and no hook: unlike plan or apply, init prints no message of its own when it
        // runs out of time.
        opts.HardTimeout = hardTimeout;
        auto code = commands::Run(c, opts);
        // -1 marks a run that gave no exit code at all.
        telemetry.TraceDebug("exit_code", code ? *code : -1);

        if (policies) {
          // Stored before the exit code is looked at, so a policy result is kept even when init
          // fails.
          if (auto r = policies->Result()) data.WithData("init-zvpolicy-evaluation-result", *r);
        }
        if (code && *code == 0) {
          // Empty without JSON, in which case a successful init records no download figures.
          if (downloads) {
            const metadata::InitSummary s = downloads->Result();
            using std::chrono::duration_cast;
            using std::chrono::milliseconds;
            telemetry.RecordValue(
                "zorvane_init_meta.modules_duration.milliseconds",
                static_cast<int64_t>(duration_cast<milliseconds>(s.ModuleSpanDuration).count()));
            telemetry.RecordValue(
                "zorvane_init_meta.providers_duration.milliseconds",
                static_cast<int64_t>(duration_cast<milliseconds>(s.ProviderSpanDuration).count()));
            telemetry.RecordValue("zorvane_init_meta.providers_downloaded.count",
                                  static_cast<int64_t>(s.ProvidersDownloaded.size()));
            for (const auto& [key, p] : s.ProvidersDownloaded) {
              telemetry.LogInfo(
                  "successfully downloaded provider", "provider", p.Name, "version", p.Version,
                  "duration",
                  static_cast<int64_t>(duration_cast<milliseconds>(p.Duration).count()));
            }
          }
          return {};
        }
        // Comes ahead of both failure returns, so the user sees what the CLI printed whether it
        // exited badly or the runner itself failed.
        buffer->copyTo(*output);
        if (!code) return Fail(Errorf("failed running zorvane init: {}", code.error()));
        return Fail(exitError("init", *code));
      });
}

// ---- plan ----

Result<void> zorvanePlanStep::Execute(step::ProcessData& data) {
  return inStep(
      telemetry, "zorvane_plan", "Running zorvane plan", "Run zorvane plan", [&]() -> Result<void> {
        changeMatchers matchers(telemetry, zvPolicySets);

        commands::Command c = cmd();
        const bool policiesOn = zvpolicyEnabled && zorvaneVersionSupportsPolicy(data);
        const bool assessment = jobType == "assessment";
        // Checked before the CLI is started and before anything is stored, so a refused plan
        // leaves neither "has-changes" nor "plan-command-finished" behind. The action addresses
        // count even if the feature that would pass them on is off.
        if (auto bad = planContradiction(destroy, refreshOnly, skipRefresh, assessment,
                                         !targetAddrs.empty(), !invokeActionAddrs.empty())) {
          return Fail(*bad);
        }
        planArgsInput in{.planFile = planFile,
                         .zvvarsFile = zvvarsFile,
                         .replaceAddrs = replaceAddrs,
                         .targetAddrs = targetAddrs,
                         .destroy = destroy,
                         .skipRefresh = skipRefresh,
                         .json = jsonFlag,
                         .refreshOnly = refreshOnly,
                         .assessment = assessment};
        if (policiesOn) in.policyPaths = concat(policyPaths, zvPolicySetPaths);
        // Needs both the feature and a CLI version that knows actions; otherwise the addresses are
        // left out without an error.
        if (actionInvocationEnabled && zorvaneVersionSupportsActionInvocation(data)) {
          in.invokeAddrs = invokeActionAddrs;
        }
        if (allowConfigGeneration) in.generatedConfigFile = generatedConfigFile;
        // Has to follow the filling of in.policyPaths, because whether that list is empty decides
        // if the plugin path is exported.
        addPolicyEnv(c, !in.policyPaths.empty(), zvpolicyBinPath, workspaceTags, policiesOn);
        c.Args = planArgs(in);
        matchers.attach(c, stream);
        // The arguments must be set by now, or the trace would show the command without them.
        telemetry.TraceDebug("command", c.String());

        commands::Options opts = runOptions(telemetry, signalCh, stream, "plan");
        // A plan has a single limit, with no softer stage before it as apply has.
        opts.HardTimeout = timeout;
        opts.HardTimeoutHook = [this] { timeoutHook(); };
        auto code = commands::Run(c, opts);
        telemetry.TraceDebug("exit_code", code ? *code : -1);

        // True for exit code 2 alone. Code 0, another code and a failed run all store false, so
        // the key is set whenever the command was tried.
        data.WithData("has-changes", code && *code == 2);
        matchers.store(data, telemetry);
        // Set even if the command failed: it says that the attempt is over, not that it went well.
        data.WithData("plan-command-finished", true);
        if (allowConfigGeneration) {
          struct stat st {};
          if (::stat(generatedConfigFile.c_str(), &st) == 0) {
            telemetry.LogDebug("Plan generated configuration");
            data.WithData("generated-configuration", true);
          } else {
            // Saved at once, since the logging call that follows may change errno.
            const int err = errno;
            telemetry.LogDebug("Plan did not generate configuration");
            data.WithData("generated-configuration", false);
            // A missing file only means that the plan had nothing to generate. Another error fails
            // the step here, ahead of the checks on the CLI's own outcome below.
            if (err != ENOENT) {
              return Fail(Errorf("failed checking for generated configuration: {}",
                                 Errno("stat", generatedConfigFile, err)));
            }
          }
        }
        if (!code)
          return Fail(fmt::format("failed running zorvane plan: {}", code.error().Message()));
        // 0 is a plan without changes and 2 one with changes; both are successes.
        if (*code != 0 && *code != 2) return Fail(exitError("plan", *code));
        return {};
      });
}

void zorvanePlanStep::timeoutHook() {
  stream->WriteSystemMessage(
      "\nERROR: This plan has timed out and will now terminate!\n\nA {} maximum run time for this "
      "operation is enforced. Please review the\nlogs above to determine why the plan has "
      "exceeded its timeout. You can re-run\nthis operation by queueing a new plan.\n",
      FormatDuration(timeout));
}

// ---- apply ----

Result<void> zorvaneApplyStep::Execute(step::ProcessData& data) {
  return inStep(telemetry, "zorvane_apply", "Running zorvane apply", "Run zorvane apply",
                [&]() -> Result<void> {
                  changeMatchers matchers(telemetry, zvPolicySets);
                  commands::Command c = cmd();
                  const version::Version* v = data.Get<version::Version>("zorvane-version");
                  // Apply insists on a known version, unlike init and plan, because the next
                  // choice of arguments depends on it.
                  if (!v) return Fail("zorvane version not found in process data");

                  const bool policiesOn = zvpolicyEnabled && zorvaneVersionSupportsPolicy(data);
                  applyArgsInput in{.planFile = planFile, .json = jsonFlag};
                  // Only a CLI version that meets this constraint is given the variable file; for
                  // another the plan file has to suffice.
                  if (minimumEphemeralValuesVersion().Check(*v)) in.varFile = zvvarsFile;
                  if (policiesOn) in.policyPaths = concat(policyPaths, zvPolicySetPaths);
                  addPolicyEnv(c, !in.policyPaths.empty(), zvpolicyBinPath, workspaceTags,
                               policiesOn);
                  c.Args = applyArgs(in);
                  matchers.attach(c, stream);
                  telemetry.TraceDebug("command", c.String());

                  commands::Options opts = runOptions(telemetry, signalCh, stream, "apply");
                  // Two stages: the graceful signal at `timeout` and the kill once `grace` has
                  // passed as well. With a timeout of 60 minutes and a grace of 5, the CLI has
                  // until about minute 65 to finish.
                  opts.SoftTimeout = timeout;
                  opts.SoftTimeoutHook = [this] { softTimeoutHook(); };
                  opts.HardTimeout = grace;
                  opts.HardTimeoutHook = [this] { hardTimeoutHook(); };
                  auto code = commands::Run(c, opts);
                  telemetry.TraceDebug("exit_code", code ? *code : -1);

                  // Done before the failure returns, so a partly completed apply still reports the
                  // summary and policy results that were seen.
                  matchers.store(data, telemetry);
                  if (!code) return Fail(Errorf("failed running zorvane apply: {}", code.error()));
                  // Without -detailed-exitcode there is no code 2 for changes, so only 0 is a
                  // success.
                  if (*code != 0) return Fail(exitError("apply", *code));
                  return {};
                });
}

void zorvaneApplyStep::softTimeoutHook() {
  stream->WriteSystemMessage(
      "\nWARNING: This apply has timed out and will now terminate!\n\nA {} maximum run time for "
      "this operation is enforced. Please review the\nlogs above to determine why the apply has "
      "exceeded its timeout.\n",
      FormatDuration(timeout));
}

void zorvaneApplyStep::hardTimeoutHook() {
  // The grace is named as the constant it is: a shortened grace exists only in tests.
  stream->WriteSystemMessage(
      "\nERROR: This apply has failed to complete or shutdown and will now be killed!\n\nAfter {} "
      "elapsed, Zorvane was sent a graceful shutdown signal. The process\nwas given another {} to "
      "complete, but failed to exit within that time. A\nforceful kill signal ends the Zorvane "
      "process immediately and has the\npotential to produce undesirable side effects, including "
      "lost state and\norphaned resources. Please review the logs above.\n",
      FormatDuration(timeout), FormatDuration(applyHardTimeout));
}

// ---- query ----

Result<void> zorvaneQueryStep::Execute(step::ProcessData& data) {
  return inStep(
      telemetry, "zorvane_query", "Running zorvane query", "Run zorvane query",
      [&]() -> Result<void> {
        // An unsupported version ends the step before a command is built, and its error is passed
        // on as it is.
        if (auto ok = zorvaneVersionSupportsQuery(data); !ok) return ok;
        auto matcher = std::make_shared<metadata::ListCompleteMatcher>(logOf(telemetry));
        commands::Command c = cmd();
        c.Args = queryArgs(zvvarsFile,
                           generateConfig ? std::optional(generatedConfigFile) : std::nullopt);
        outputTo(c, std::make_shared<fanOutWriter>(
                        std::vector<std::shared_ptr<retryhttp::Writer>>{stream, matcher}));
        telemetry.TraceDebug("command", c.String());

        commands::Options opts = runOptions(telemetry, signalCh, stream, "query");
        opts.HardTimeout = timeout;
        opts.HardTimeoutHook = [this] { timeoutHook(); };
        auto code = commands::Run(c, opts);
        telemetry.TraceDebug("exit_code", code ? *code : -1);

        // No result is turned into an empty one, so "query-meta" and the resource count are
        // recorded for failed runs too.
        const metadata::Query q = matcher->Result().value_or(metadata::Query{});
        data.WithData("query-meta", q);
        telemetry.RecordValue("query_meta.discovered_resources", q.ResourcesDiscovered);
        // The diagnostics follow the CLI's output, one JSON line each, in a single write.
        auto docs = q.DiagsJSON();
        std::string lines;
        // A diagnostic that cannot be rendered is only logged; it does not change the outcome of
        // the step.
        if (!docs) {
          telemetry.LogError("Failed to render query diagnostic", "error", docs.error().Message());
        } else {
          for (const std::string& d : *docs) lines += d + "\n";
        }
        (void)stream->Write(lines);

        // Checked only after the diagnostics are written, so they reach the user even when the
        // query failed.
        if (!code)
          return Fail(fmt::format("failed running zorvane query: {}", code.error().Message()));
        if (*code != 0) return Fail(exitError("query", *code));
        // Set only on success, unlike the plan's key of the same kind, so its absence means that
        // the query failed or never ran.
        data.WithData("query-command-finished", true);
        return {};
      });
}

void zorvaneQueryStep::timeoutHook() {
  stream->WriteSystemMessage(
      "\nERROR: This query has timed out and will now terminate!\n\nA {} maximum run time for "
      "this operation is enforced. Please review the\nlogs above to determine why the query has "
      "exceeded its timeout. You can re-run\nthis operation by running a new query.\n",
      FormatDuration(timeout));
}

// ---- test and test cleanup ----

namespace {

// Runs a test command with the two-stage limit: SIGINT at the run time-out without a message,
// then `hardHook` and SIGKILL after the grace.
Result<int> runTestCommand(const testStepFields& f, commands::Command& c, std::string name,
                           std::function<void()> hardHook) {
  f.telemetry.TraceDebug("command", c.String());
  commands::Options opts = runOptions(f.telemetry, f.signalCh, f.stream, std::move(name));
  // No soft hook is given, so the first signal goes out silently and only the final one is
  // announced.
  opts.SoftTimeout = f.timeout;
  opts.HardTimeout = f.grace;
  opts.HardTimeoutHook = std::move(hardHook);
  auto code = commands::Run(c, opts);
  f.telemetry.TraceDebug("exit_code", code ? *code : -1);
  return code;
}

testArgsInput testInput(const testStepFields& f, bool repair) {
  // Serves both commands. `repair` is read by testCleanupArgs alone, so the test step passes false
  // without any effect on its arguments.
  return {.zvvarsFile = f.zvvarsFile,
          .filters = f.filters,
          .testDirectory = f.testDirectory,
          .verbose = f.verbose,
          .repair = repair,
          .parallelism = f.parallelism};
}

}  // namespace

Result<void> zorvaneTestStep::Execute(step::ProcessData& data) {
  return inStep(
      telemetry, "zorvane_test", "Running zorvane test", "Run zorvane test", [&]() -> Result<void> {
        auto matcher = std::make_shared<metadata::TestsMatcher>(logOf(telemetry));
        commands::Command c = cmd();
        c.Args = testArgs(testInput(*this, false));
        outputTo(c, std::make_shared<fanOutWriter>(
                        std::vector<std::shared_ptr<retryhttp::Writer>>{stream, matcher}));
        // The step passes itself as its testStepFields base. The hook may capture `this`, as the
        // step is still executing until the command returns.
        auto code = runTestCommand(*this, c, "test", [this] { timeoutHook(); });
        if (!code) return Fail(Errorf("failed running zorvane test: {}", code.error()));

        const std::optional<metadata::Tests> tests = matcher->Result();
        if (!tests) {
          // A CLI that ended badly before reporting any test result did not run the tests.
          if (*code != 0) return Fail(exitError("test", *code));
          // A clean exit without any result is a success, but "test-meta" is then not stored, so
          // later readers must allow for its absence.
          return {};
        }
        data.WithData("test-meta", *tests);
        const std::pair<const char*, int64_t> counts[] = {
            {"test_meta.passed", tests->TestsPassed},
            {"test_meta.failed", tests->TestsFailed},
            {"test_meta.errored", tests->TestsErrored},
            {"test_meta.skipped", tests->TestsSkipped}};
        telemetry.TraceDebug("test_meta.status", tests->TestStatus);
        for (const auto& [name, v] : counts) {
          telemetry.RecordValue(name, v);
          telemetry.TraceDebug(name, v);
        }
        // Failing tests are a finished test run, not a failed step.
        if (*code != 0 && tests->TestStatus != "fail" && tests->TestStatus != "error") {
          return Fail(exitError("test", *code));
        }
        return {};
      });
}

void zorvaneTestStep::timeoutHook() {
  stream->WriteSystemMessage(
      "\nERROR: This test run has timed out and will now terminate!\nA {} maximum run time for "
      "this operation is enforced. Please review the\nlogs above to determine why the operation "
      "has exceeded its timeout.\n",
      FormatDuration(timeout));
}

Result<void> zorvaneTestCleanupStep::Execute(step::ProcessData& data) {
  return inStep(telemetry, "zorvane_test_cleanup", "Running zorvane test cleanup",
                "Run zorvane test cleanup", [&]() -> Result<void> {
                  auto matcher = std::make_shared<metadata::TestCleanupMatcher>(logOf(telemetry));
                  commands::Command c = cmd();
                  c.Args = testCleanupArgs(testInput(*this, repair));
                  outputTo(c,
                           std::make_shared<fanOutWriter>(
                               std::vector<std::shared_ptr<retryhttp::Writer>>{stream, matcher}));
                  auto code = runTestCommand(*this, c, "test cleanup", [this] { timeoutHook(); });
                  if (!code)
                    return Fail(Errorf("failed running zorvane test cleanup: {}", code.error()));
                  // A reference into the matcher, which `matcher` keeps alive to the end of this
                  // body.
                  const metadata::TestCleanupSummary& s = matcher->Result();
                  data.WithData("test-cleanup-summary", s);
                  // True when no file still has state to clean up, false when at least one does.
                  // It is set before the exit code is checked, so a cleanup that failed part way
                  // still leaves the right answer, but not if the runner itself failed.
                  data.WithData("skipUploadFilesystemStep", s.FilesWithCleanupState.empty());
                  if (*code != 0) return Fail(exitError("test cleanup", *code));
                  return {};
                });
}

void zorvaneTestCleanupStep::timeoutHook() {
  stream->WriteSystemMessage(
      "\nERROR: This test cleanup has timed out and will now terminate!\nA {} maximum run time "
      "for this operation is enforced. Please review the\nlogs above to determine why the "
      "operation has exceeded its timeout.\n",
      FormatDuration(timeout));
}

}  // namespace zvk::zorvane
