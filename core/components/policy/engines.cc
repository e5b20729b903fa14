// The engine evaluation steps: the OPA input document, each OPA set's configuration and queries,
// the OPA wrapper's configuration file and run, and the Pravik configuration file and run. Each
// engine runs in its own process group with a hard time limit; the operation's signal queue carries
// cancel and force cancel to it.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>

#include "core/components/files.h"
#include "core/components/policy/config/opa/opa.h"
#include "core/components/policy/config/pravik/pravik.h"
#include "core/components/policy/operation.h"
#include "internal/commands/commands.h"
#include "lib/base/gofmt.h"
#include "lib/dynval/json.h"
#include "lib/json/bounded.h"
#include "lib/json/nlohmann.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/pathx/pathx.h"
#include "lib/vsk/vskwrite/generate.h"

namespace zvk::policy {
namespace fs = std::filesystem;
namespace {

// The key under which parseOpaConfigStep leaves the decoded configuration for opaRunStep.
constexpr std::string_view kConfigKey = "config";
// The set error for a set without policies, shared by the plain OPA path and the wrapper path.
constexpr std::string_view kMustHavePolicy = "must have at least one policy to evaluate";

// Creates (0600) or empties a file the agent writes; never opened through a link.
Result<int> createFile(const std::string& path) {
  // The mode counts only when the file is created; an existing file is emptied and keeps the mode
  // it has.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(errnoError("open", path, errno));
  return fd;
}

// Takes over `fd` and closes it whatever the write gives, so callers must not close it again. A
// write error is reported ahead of a close error, as the earlier cause; a close error alone still
// fails, since a lost write may show up only then.
Result<void> writeAndClose(int fd, const std::string& path, std::string_view bytes) {
  fdWriter w(fd);
  auto n = w.Write(bytes);
  const int closed = ::close(fd);
  if (!n) return Fail(n.error());
  if (closed != 0) return Fail(errnoError("close", path, errno));
  return {};
}

// Writes values with object keys in byte order (the last of repeated keys wins) and numbers
// exactly as written, handing the text to `sink` in pieces of about 1 MiB.
class sortedWriter {
 public:
  // Keeps a reference to `sink`, so the function must outlive the writer. A lambda passed straight
  // in would become a temporary std::function that is gone once the constructor call ends, which
  // is why callers pass a named one.
  explicit sortedWriter(const std::function<Result<void>(std::string_view)>& sink)
      : w_(buf_), sink_(sink) {
    w_.SetIndent(" ");
  }
  json::Writer& writer() { return w_; }

  // Writes `v` and, by recursion, what it holds. Text collects in buf_ and goes out when a value
  // ends with 1 MiB or more waiting, so one long string can make a larger piece. The rest stays
  // buffered until the caller's closing flush.
  void value(const json::Value& v) {
    switch (v.kind()) {
      case json::Kind::kObject: {
        std::vector<json::Value::Member> members;
        for (const auto& m : v.members()) members.push_back(m);
        // The sort must be stable: equal keys stay in document order, so the last of a run is the
        // last in the source. {"b":1,"a":2,"b":3} is sorted to a:2, b:1, b:3, and the loop skips
        // b:1 because the next key is the same.
        std::ranges::stable_sort(members, {}, &json::Value::Member::key);
        w_.BeginObject();
        for (size_t i = 0; i < members.size(); ++i) {
          if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
          w_.Key(members[i].key);
          value(members[i].value);
        }
        w_.EndObject();
        break;
      }
      case json::Kind::kArray:
        w_.BeginArray();
        for (const json::Value& e : v.elements()) value(e);
        w_.EndArray();
        break;
      case json::Kind::kString:
        w_.String(v.AsString());
        break;
      case json::Kind::kNumber:
        // Copies the number's own text, so that 1.0 or a 30-digit integer does not pass through a
        // double.
        w_.Raw(v.NumberText());
        break;
      case json::Kind::kBool:
        w_.Bool(v.AsBool());
        break;
      case json::Kind::kNull:
        w_.Null();
        break;
    }
    // The result is dropped because err_ keeps the first sink error and the closing flush returns
    // it.
    if (buf_.size() >= (1u << 20)) (void)flush();
  }

  // Hands what is buffered to the sink; the first error sticks.
  Result<void> flush() {
    // An error of the writer itself is reported ahead of a sink error. Once err_ is set, the sink
    // is not called again.
    if (auto st = w_.status(); !st) return st;
    if (err_) return Fail(*err_);
    if (buf_.empty()) return {};
    if (auto ok = sink_(buf_); !ok) err_ = ok.error();
    buf_.clear();
    return err_ ? Result<void>(Fail(*err_)) : Result<void>();
  }

 private:
  // Must stay declared above w_, which is built on it: members are initialized in the order of
  // their declaration.
  std::string buf_;
  json::Writer w_;
  const std::function<Result<void>(std::string_view)>& sink_;
  std::optional<Error> err_;
};

// The whole file, read into one buffer of its size.
Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errnoError("open", path, errno));
  struct stat st {};
  std::string out;
  // The size only saves regrowth. The loop reads to the end of the file, so the result does not
  // depend on it, and a failed fstat is no error.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may change errno.
      const int err = errno;
      ::close(fd);
      return Fail(errnoError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The first downloaded file of the subject, as a JSON object.
Result<json::Document> getDownloadedSubjectData(const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes) return Fail(Errorf("could not read file {}: {}", path, bytes.error()));
  auto doc = json::Document::Parse(std::move(*bytes));
  if (!doc) return Fail(Errorf("failed to unmarshall subject data : {}", doc.error()));
  // A downloaded subject must be an object, while buildOpaInput takes inline data of any JSON
  // type.
  if (!doc->root().IsObject()) {
    return Fail(
        Errorf("failed to unmarshall subject data : {}",
               Error(fmt::format("expected object, got {}", json::KindName(doc->root().kind())))));
  }
  return std::move(*doc);
}

// Writes the input document that the OPA runs are given with -i or -input. It holds its own copies
// of the subjects and paths and does not refer back to the operation, unlike the steps built on
// setStep.
struct writeOpaInputFileStep final : step::Step {
  std::vector<Subject> subjects;
  std::string subjectsDir;
  telemetry::Telemetry telemetry;
  std::string inputFile;

  Result<void> Execute(step::ProcessData&) override {
    const auto timer = telemetry.StartTimer("generate_opa_input_file");
    telemetry.LogInfo("Generating OPA input file");
    auto result = telemetry.Trace("Generate OPA input file", [&] { return write(); });
    timer.Record();
    return result;
  }

  // Streams the output of buildOpaInput into the file. Output errors and subject errors both come
  // back in `built`, and writeFailed tells them apart: an output error removes the partial file
  // and is reworded, a subject error is returned as it came.
  Result<void> write() {
    auto fd = createFile(inputFile);
    if (!fd) return Fail(Errorf("failed to open/create opa input file: {}", fd.error()));
    fdWriter w(*fd);
    bool writeFailed = false;
    auto built = buildOpaInput(subjects, subjectsDir, [&](std::string_view text) -> Result<void> {
      auto n = w.Write(text);
      if (!n) writeFailed = true;
      return n ? Result<void>() : Result<void>(Fail(n.error()));
    });
    const int closed = ::close(*fd);
    // A close error counts only when all went well before, so it does not hide the first error.
    if (built && closed != 0) {
      built = Fail(errnoError("close", inputFile, errno));
      writeFailed = true;
    }
    if (!built && writeFailed) {
      ::unlink(inputFile.c_str());
      return Fail(Errorf("failed to write to input file: {}", built.error()));
    }
    return built;
  }
};

// What the per-set steps share.
struct setStep {
  // Borrowed, and null until makeSetStep fills it in; tel() and the other helpers work only after
  // that.
  operation* op = nullptr;
  policySetSteps set;

  const telemetry::Telemetry& tel() const { return op->telemetry; }

  // Reports the set's outcome as it stands in a "running" status.
  void sendStatus() const {
    std::vector<policyOutcome> outcomes{set.outcome->Snapshot()};
    report(op->statusCh, op->jobType, op->policy.PolicyEvaluationID, "running", &outcomes, nullptr);
  }
  // The text goes to the service: paths in it are named relative to the evaluation directory.
  void setError(std::string_view text) const {
    // Worked out before the lock is taken, so mu is held only for the move. Callers call setError
    // without holding mu.
    std::string shown = components::RelativePaths(text, op->dir, op->agentDir);
    std::lock_guard lock(set.outcome->mu);
    set.outcome->value.Error = std::move(shown);
  }
  std::string error() const {
    std::lock_guard lock(set.outcome->mu);
    // Returned as a copy, because a reference would be read after the lock is released.
    return set.outcome->value.Error;
  }
  std::string executable() const {
    return (op->binDir / installedName(set.set->Kind, set.set->BinVersion)).string();
  }

  // Runs the engine with the operation's signals and hard limit; output and errors both land in
  // `out`. The hook writes the timeout text into the outcome before the group is killed.
  Result<int> runEngine(commands::Command& cmd, std::shared_ptr<retryhttp::StringWriter> out) {
    cmd.Stdout = out;
    cmd.Stderr = out;
    // A kill left from an earlier engine's hard limit must not hit this one. A cancel that
    // arrives from here on is either seen below or stays queued for this engine.
    while (op->signalCh.TryReceive()) {
    }
    if (op->stopping()) return Fail("the policy evaluation was canceled before the engine started");
    op->telemetry.TraceDebug("command", cmd.String());
    // The hook captures the shared outcome and the finished text by value, so it needs nothing of
    // this step when it fires. It writes the field directly and not through setError, as the text
    // holds no paths to shorten.
    auto outcome = set.outcome;
    const std::string timeout = fmt::format(
        "ERROR: This policy evaluation run has timed out and will now terminate!\n\tA {} maximum "
        "run time for this operation is enforced. Please review the logs above to determine why "
        "the run has exceeded its timeout",
        FormatDuration(op->hardTimeout));
    return commands::Run(cmd, {.Telemetry = op->telemetry,
                               .SignalCh = op->signalCh,
                               .SoftTimeout = {},
                               .SoftTimeoutHook = {},
                               .HardTimeout = op->hardTimeout,
                               .HardTimeoutHook = [outcome, timeout] {
                                 std::lock_guard lock(outcome->mu);
                                 outcome->value.Error = timeout;
                               }});
  }
};

// Brings both kinds of OPA set to one config::opa::Config: a versioned set is read from its
// configuration file, a managed one is copied from the policy metadata. A bad configuration is the
// set's outcome and not a failure of the step: it becomes the set error, a status is sent, and
// nothing is stored for opaRunStep.
struct parseOpaConfigStep final : step::Step, setStep {
  Result<void> Execute(step::ProcessData& data) override {
    const auto timer = tel().StartTimer("parse_opa_config");
    tel().LogInfo("Parsing opa config");
    auto result = tel().Trace("Parsing opa config", [&]() -> Result<void> {
      auto cfg = std::make_shared<config::opa::Config>();
      if (set.kind == kPolicySetVersioned) {
        auto loaded = config::opa::LoadConfig(set.path);
        if (!loaded) {
          setError(loaded.error().Message());
          sendStatus();
          return {};
        }
        *cfg = std::move(*loaded);
      } else {
        for (const PolicyMetadata& p : set.set->Policies) {
          // The level is passed on as the metadata gives it; the "advisory" default and the checks
          // of decodePolicy belong to the file route.
          cfg->Policies.push_back(std::make_shared<config::opa::Policy>(
              config::opa::Policy{p.Name, p.Query, p.Description, p.EnforcementLevel}));
        }
      }
      if (cfg->Policies.empty()) {
        setError(std::string(kMustHavePolicy));
        sendStatus();
        return {};
      }
      // Stored under the exact type that opaRunStep asks for, so the two must change together.
      data.WithData(std::string(kConfigKey), std::shared_ptr<const config::opa::Config>(cfg));
      return {};
    });
    timer.Record();
    return result;
  }
};

// Evaluates the policies one after another, with one engine run per query, and sends a single
// status after the last. It ends early without a status when the set already has an error, because
// parseOpaConfigStep has reported it.
struct opaRunStep final : step::Step, setStep {
  Result<void> Execute(step::ProcessData& data) override {
    const auto timer = tel().StartTimer("run_opa_eval");
    tel().LogInfo("Running opa eval");
    auto result = tel().Trace("Running opa eval", [&]() -> Result<void> {
      if (!error().empty()) return {};
      auto* cfg = data.Get<std::shared_ptr<const config::opa::Config>>(kConfigKey);
      if (cfg == nullptr || !*cfg) return {};
      if (op->stopping()) return {};
      auto out = std::make_shared<retryhttp::StringWriter>();
      for (const auto& policy : (*cfg)->Policies) {
        if (op->stopping()) break;  // no engine starts after a cancel
        // One buffer serves all the runs; without this the next query's output would be read
        // together with the previous one's.
        out->out.clear();
        tel().LogDebug("running OPA query", "query", policy->Query);
        Outcome entry{.PolicyName = policy->Name,
                      .Query = policy->Query,
                      .Description = policy->Description,
                      .EnforcementLevel = policy->EnforcementLevel,
                      .Output = nullptr,
                      .Status = ""};
        // Runs without the lock, because setError and the timeout hook take mu while the engine is
        // at work. The lock below covers only the append.
        run(*policy, entry, out);
        std::lock_guard lock(set.outcome->mu);
        set.outcome->value.Outcomes.push_back(std::move(entry));
      }
      sendStatus();
      return {};
    });
    timer.Record();
    return result;
  }

  // Runs one query and settles `entry`. Once the engine has answered, the status starts as
  // "errored", and only output that reads as a JSON array changes it.
  void run(const config::opa::Policy& policy, Outcome& entry,
           const std::shared_ptr<retryhttp::StringWriter>& out) {
    // A query starting with "-" would be read as an option by the engine.
    if (policy.Query.starts_with("-")) {
      entry.Output = fmt::format("query {} must not start with \"-\"", Quote(policy.Query));
      entry.Status = "errored";
      return;
    }
    commands::Command cmd{.Path = pathx::Clean(executable()), .Dir = op->dir.string()};
    // With --fail, OPA exits non-zero for an undefined result too, so such a query ends in the
    // exit-code branch below.
    cmd.Args = {"eval", "-f", "pretty", "--fail", "-i", op->inputPath.string()};
    if (set.kind == kPolicySetVersioned) {
      cmd.Args.insert(cmd.Args.end(), {"-b", set.path});
    } else {
      // A versioned set is loaded whole as a bundle; a managed set loads just this policy's file,
      // under the SaveAs name that the download uses.
      const auto meta = set.set->Policy(policy.Name);
      cmd.Args.insert(cmd.Args.end(),
                      {"-d", (fs::path(set.path) / (meta ? meta->SaveAs : "")).string()});
    }
    cmd.Args.push_back(policy.Query);
    auto code = runEngine(cmd, out);
    // There is no exit code to judge by. The error goes both to the set and to this entry, and the
    // caller's loop then goes on to the next policy.
    if (!code) {
      setError(code.error().Message());
      tel().LogError("OPA command error", "error", code.error());
      entry.Output = code.error().Message();
      entry.Status = "errored";
      return;
    }
    tel().TraceDebug("exit_code", *code);
    tel().LogDebug("OPA command completed", "exit_code", *code);
    const std::string& text = out->out;
    tel().LogTrace("OPA command output", "output", text, "exit", *code);
    entry.Status = "errored";
    // The engine's own messages name its files by where the agent keeps them.
    if (*code != 0) {
      entry.Output = fmt::format(
          "failed running OPA policy evaluation run for policy: {}, (output: {}) (exit {})",
          entry.Query, Quote(components::RelativePaths(text, op->dir, op->agentDir)), *code);
    } else if (text.empty() || text.front() != '[') {
      // Quotes back what the engine printed. The test looks at the first character alone, so an
      // object lands here, and so does an array with a space before its bracket.
      entry.Output = fmt::format(
          "unexpected output from OPA policy evaluation. Result should always be an array. "
          "(output: {})",
          Quote(components::RelativePaths(text, op->dir, op->agentDir)));
    } else {
      nlohmann::json parsed;
      if (!json::ParseBounded(text, parsed) || !parsed.is_array()) {
        tel().LogError("failed to parse OPA results", "err", "invalid JSON array");
        entry.Output = "failed to parse OPA results";
      } else {
        // The array is read as a list of findings: [] passes, ["no tags"] fails. The status is
        // settled first, because the next line moves `parsed` away.
        entry.Status = parsed.empty() ? "passed" : "failed";
        entry.Output = std::move(parsed);
      }
    }
  }
};

// Quotes `s` as a native-syntax string literal, escaped as the configuration writer escapes it
// ("${" and "%{" doubled so that they stay literal text).
std::string quoteLiteral(std::string_view s) {
  return "\"" + vsk::vskwrite::escapeQuotedStringLit(s) + "\"";
}

// Writes the metadata of a managed set out as policies.vsk for the wrapper to evaluate. A
// versioned set brings its own configuration, so nothing is written for it. Errors go into the
// set's outcome while the step itself succeeds.
struct createConfigFileStep final : step::Step, setStep {
  Result<void> Execute(step::ProcessData&) override {
    const auto timer = tel().StartTimer("create_config_file");
    tel().LogInfo("Create config file");
    auto result = tel().Trace("Create config file", [&]() -> Result<void> {
      if (set.kind == kPolicySetVersioned) {
        tel().LogDebug("policyset is versioned, ignoring the creation step");
        return {};
      }
      std::string text;
      for (const PolicyMetadata& p : set.set->Policies) {
        // Policy a with query q and level advisory gives a line end, policy "a" {, two attribute
        // lines indented by a tab, and }. Each policy adds text, so empty text below means that
        // there were none.
        text += fmt::format("\npolicy {} {{\n\tquery = {}\n\tenforcement_level = {}\n}}",
                            quoteLiteral(p.Name), quoteLiteral(p.Query),
                            quoteLiteral(p.EnforcementLevel));
      }
      if (text.empty()) {
        setError(std::string(kMustHavePolicy));
        sendStatus();
        return {};
      }
      const std::string path = (fs::path(set.path) / "policies.vsk").string();
      auto fd = createFile(path);
      Result<void> ok = fd ? writeAndClose(*fd, path, text) : Result<void>(Fail(fd.error()));
      if (!ok) {
        // opaWrapperRunStep finds this error and does not start the engine.
        setError(ok.error().Message());
        sendStatus();
      }
      return {};
    });
    timer.Record();
    return result;
  }
};

// The wrapper's failure answer.
std::optional<std::string> wrapperErrorText(const nlohmann::json& j) {
  // Gives one of three answers: no value when `j` is not an object or its "error" is not text, an
  // empty string when "error" is missing or null, and otherwise the text. handleOutput takes the
  // first as unreadable output and the second as a failure without words.
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("error");
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Missing or null text members stay empty, and any other non-string value fails the entry.
// "output" is taken over as whatever JSON it is.
Result<Outcome> outcomeFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("outcome entry is not an object");
  Outcome o;
  auto text = [&](const char* key, std::string& dst) -> Result<void> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(fmt::format("{} is not a string", Quote(key)));
    dst = it->get<std::string>();
    return {};
  };
  for (auto [key, dst] : {std::pair{"policy_name", &o.PolicyName},
                          {"query", &o.Query},
                          {"description", &o.Description},
                          {"enforcement_level", &o.EnforcementLevel},
                          {"status", &o.Status}}) {
    if (auto ok = text(key, *dst); !ok) return Fail(ok.error());
  }
  if (auto it = j.find("output"); it != j.end()) o.Output = *it;
  return o;
}

// Runs the wrapper once for the whole set, where opaRunStep starts the engine for each policy.
// Every ending sends a status except the early return on op->stopping().
struct opaWrapperRunStep final : step::Step, setStep {
  Result<void> Execute(step::ProcessData&) override {
    const auto timer = tel().StartTimer("run_opa_wrapper_eval");
    tel().LogInfo("Running opa wrapper eval");
    auto result = tel().Trace("Running opa wrapper eval", [&]() -> Result<void> {
      if (!error().empty()) {
        sendStatus();
        return {};
      }
      if (op->stopping()) return {};
      auto out = std::make_shared<retryhttp::StringWriter>();
      commands::Command cmd{.Path = pathx::Clean(executable()), .Dir = set.path};
      cmd.Args = {"eval", "-input", op->inputPath.string(), "-path", set.path};
      auto code = runEngine(cmd, out);
      if (!code) {
        setError(code.error().Message());
        tel().LogError("opa wrapper eval failed", "error", code.error());
      } else if (auto ok = handleOutput(*code, out->out); !ok) {
        setError(ok.error().Message());
        tel().LogError("opa wrapper eval failed", "error", ok.error());
      }
      sendStatus();
      return {};
    });
    timer.Record();
    return result;
  }

  // The exit status decides which shape is expected: an object with "error" after a non-zero exit,
  // an array of outcomes after zero. A failed result means that the output could not be read; an
  // error that the wrapper reports itself is stored with setError, and the call succeeds.
  Result<void> handleOutput(int code, const std::string& text) {
    nlohmann::json parsed;
    const bool read = json::ParseBounded(text, parsed).has_value();
    if (code != 0) {
      std::optional<std::string> err;
      if (read) err = wrapperErrorText(parsed);
      if (!err) {
        return Fail(Errorf("could not unmarshal opa output: {}",
                           Error(read ? "expected an object with \"error\"" : "invalid JSON")));
      }
      // Without a text of its own the failure names the exit status.
      setError(err->empty() ? fmt::format("opa wrapper exited with status {}", code) : *err);
      return {};
    }
    if (!read || !parsed.is_array()) {
      return Fail(Errorf("could not unmarshal opa output: {}",
                         Error(read ? "expected an array" : "invalid JSON")));
    }
    // Collected first and appended in one go, so an entry that cannot be read leaves the set's
    // list as it was.
    std::vector<Outcome> entries;
    for (const auto& j : parsed) {
      auto o = outcomeFromJSON(j);
      if (!o) return Fail(Errorf("could not unmarshal opa output: {}", o.error()));
      entries.push_back(std::move(*o));
    }
    std::lock_guard lock(set.outcome->mu);
    auto& list = set.outcome->value.Outcomes;
    list.insert(list.end(), entries.begin(), entries.end());
    return {};
  }
};

// "zvk_agent_" and 32 random lower-case hexadecimal digits, ".vsk".
std::string agentConfigName() {
  // Seeded once per thread and then reused, so threads share no generator state.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string name = "zvk_agent_";
  // Each draw is 64 bits, padded with zeros to 16 digits; two draws make the 32.
  for (int i = 0; i < 2; ++i) name += fmt::format("{:016x}", rng());
  return name + ".vsk";
}

// The subject's inline data as indented JSON with sorted keys and numbers as written.
Result<std::string> indentedData(const Subject& s) {
  // The data must be present: callers check has_value first.
  auto doc = json::Document::Parse(*s.Data.text);
  if (!doc) return Fail(doc.error());
  std::string text;
  // Named so that it outlives `out`, which holds only a reference to it.
  const std::function<Result<void>(std::string_view)> append =
      [&](std::string_view piece) -> Result<void> {
    text.append(piece);
    return {};
  };
  sortedWriter out(append);
  out.value(doc->root());
  if (auto ok = out.flush(); !ok) return Fail(ok.error());
  return text;
}

// Folds the engine's levels into the two that the outcome uses: "soft-mandatory" becomes
// "mandatory", and unknown or empty text becomes "advisory". It is applied to results only; the
// configuration file gets the level unchanged.
std::string convertEnforcementLevel(std::string_view level) {
  if (level == "mandatory" || level == "hard-mandatory" || level == "soft-mandatory") {
    return "mandatory";
  }
  return "advisory";
}

// Writes the agent's configuration file into the set directory, where the engine is then run.
// Errors here fail the step, unlike those of the OPA configuration steps, which go into the set's
// outcome.
struct writePravikConfigFileStep final : step::Step, setStep {
  Result<void> Execute(step::ProcessData&) override {
    const auto timer = tel().StartTimer("write_pravik_config");
    tel().LogInfo("Write pravik config");
    auto result = tel().Trace("writing pravik config", [&] { return write(); });
    timer.Record();
    return result;
  }

  // Gathers the whole configuration in memory and writes it last. addSubjects has by then written
  // the inline subject files, so the configuration does not appear before the files that its
  // imports name.
  Result<void> write() {
    tel().LogDebug("policy-set " + set.set->Name);
    tel().LogDebug("writing pravik config", "policy_set", set.set->Name);
    namespace pv = config::pravik;
    pv::Config cfg;
    // Also creates the pravik block, which addSubjects relies on when it adds a feature.
    cfg.Pravik.emplace().Features["apply-all"] = true;
    const std::string path = (fs::path(set.path) / agentConfigName()).string();
    const bool versioned = set.kind == kPolicySetVersioned;
    if (versioned) {
      struct stat st {};
      // A versioned set must carry its own pravik.vsk, so the agent's file gets no policy blocks
      // and adds only imports, features and parameters.
      const std::string own = (fs::path(set.path) / "pravik.vsk").string();
      if (::stat(own.c_str(), &st) != 0 && errno == ENOENT) {
        return Fail(fmt::format("must contain a configuration file named {}", Quote("pravik.vsk")));
      }
    } else {
      for (const PolicyMetadata& p : set.set->Policies) {
        // The name becomes the file name "./NAME.pravik".
        if (!IsPathComponent(p.Name)) {
          return Fail(fmt::format("policy name {} must be a single path component", Quote(p.Name)));
        }
        // Name a gives the source ./a.pravik, relative to the set directory, which is also the
        // engine's working directory.
        cfg.Policies.push_back({p.Name, p.EnforcementLevel, "./" + p.Name + ".pravik"});
      }
    }
    // Parameters in key order, each as the value its JSON implies. The text is read once: each
    // member's value comes from the same reading (a repeated key keeps its last value there).
    if (set.set->Params.has_value()) {
      auto doc = json::Document::Parse(*set.set->Params.text);
      if (!doc) return Fail(Errorf("failed to read pravik params type: {}", doc.error()));
      std::map<std::string, json::Value, std::less<>> params;
      for (const auto& m : doc->root().members()) params.insert_or_assign(std::string(m.key), m.value);
      for (const auto& [key, member] : params) {
        auto v = dynval::ImpliedValue(member);
        if (!v) return Fail(Errorf("failed to read pravik params type: {}", v.error()));
        cfg.Params.push_back({key, std::move(*v)});
      }
    }
    if (auto ok = addSubjects(cfg); !ok) return ok;

    // Rendered only now, because addSubjects adds the imports and may add a feature.
    const std::string text = cfg.Render();
    // O_EXCL refuses a file that is already there, where createFile would empty it, so the unlink
    // below removes only a file made here.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      Error cause = errnoError("open", path, errno);
      return Fail(versioned ? Errorf("failed to open pravik config file: {}", cause)
                            : Errorf("failed to open/create pravik config file: {}", cause));
    }
    if (auto ok = writeAndClose(fd, path, text); !ok) {
      ::unlink(path.c_str());
      return Fail(Errorf("failed to write to pravik config file: {}", ok.error()));
    }
    return {};
  }

  // Turns the subjects into imports and writes inline data to the files that the static ones point
  // at. A plan becomes nine plugin imports on one plan.json, "schemas" only feeds two of those,
  // and "run" and the other subjects become static JSON imports.
  Result<void> addSubjects(config::pravik::Config& cfg) {
    const auto& subjects = op->policy.Subjects;
    // Found out before the loop, because the plan may stand ahead of the schemas in the list.
    const bool schemas =
        std::ranges::any_of(subjects, [](const Subject& s) { return s.Name == "schemas"; });
    const std::string subjectsDir = op->subjectDir.string();
    auto staticImport = [&](std::string name, std::string source) {
      cfg.Import.push_back({"static", std::move(name), std::move(source), "json", std::nullopt});
    };
    for (const Subject& s : subjects) {
      if (s.Name == "plan") {
        const std::string plan = subjectsDir + "/plan.json";
        auto plugin = [&](std::string name, std::map<std::string, std::string> config) {
          cfg.Import.push_back(
              {"plugin", std::move(name), std::nullopt, std::nullopt, std::move(config)});
        };
        plugin("zvplan/v2", {{"plan_path", plan}});
        // These six take the file as "path", while the zvplan imports take it as "plan_path".
        for (const char* name :
             {"zvstate/v2", "zvstate", "zvstate/v1", "zvconfig", "zvconfig/v1", "zvconfig/v2"}) {
          plugin(name, {{"path", plan}});
        }
        std::map<std::string, std::string> planConfig{{"plan_path", plan}};
        // Reaches zvplan and zvplan/v1 only; zvplan/v2 above gets the plan alone.
        if (schemas) planConfig["schemas_path"] = subjectsDir + "/schemas.json";
        plugin("zvplan", planConfig);
        plugin("zvplan/v1", planConfig);
        cfg.Pravik->Features["zorvane"] = true;
      } else if (s.Name == "schemas") {
        continue;
      } else if (s.Name == "run") {
        // Without inline data there is no file to point at, so no import is added.
        if (!s.Data.has_value()) continue;
        // Kept in the set directory, unlike the other subjects' files, and emptied by createFile
        // if it is already there.
        const std::string path = (fs::path(set.path) / "zvrun.json").string();
        auto data = indentedData(s);
        if (!data) return Fail(data.error());
        auto fd = createFile(path);
        if (!fd) return Fail(Errorf("failed to open/create zvrun json file: {}", fd.error()));
        if (auto ok = writeAndClose(*fd, path, *data); !ok) {
          ::unlink(path.c_str());
          return Fail(Errorf("failed to write to zvrun json file: {}", ok.error()));
        }
        staticImport("zvrun", path);
      } else {
        const std::string path = subjectsDir + "/" + s.Name + ".json";
        if (s.Data.has_value()) {
          // The subjects directory exists (0700) from the evaluation's start.
          struct stat st {};
          // The subjects directory is shared by the operation's sets, so a file already there,
          // downloaded or written for an earlier set, is used as it is. Only ENOENT leads to
          // writing; any other failure ends the step.
          if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) {
              return Fail(Errorf("failed to check if {} json file exists: {}", s.Name,
                                 errnoError("lstat", path, errno)));
            }
            auto data = indentedData(s);
            if (!data) return Fail(data.error());
            auto fd = createFile(path);
            if (!fd) {
              return Fail(Errorf("failed to open/create {} json file: {}", s.Name, fd.error()));
            }
            if (auto ok = writeAndClose(*fd, path, *data); !ok) {
              ::unlink(path.c_str());
              return Fail(Errorf("failed to write to {} json file: {}", s.Name, ok.error()));
            }
          }
        }
        // Added with or without inline data; without it, the file has to be in the subjects
        // directory already.
        staticImport(s.Name, path);
      }
    }
    return {};
  }
};

// Runs the engine once for the whole set, in the set directory, and turns its answer into outcome
// entries. A run without an exit code and output that cannot be read each add an errored entry, so
// the status shows them beside any set error.
struct pravikRunStep final : step::Step, setStep {
  Result<void> Execute(step::ProcessData&) override {
    const auto timer = tel().StartTimer("run_pravik_apply");
    tel().LogInfo("Running pravik apply");
    auto result = tel().Trace("Running pravik apply", [&]() -> Result<void> {
      if (!error().empty() || op->stopping()) return {};
      auto out = std::make_shared<retryhttp::StringWriter>();
      commands::Command cmd{.Path = pathx::Clean(executable()), .Dir = set.path};
      cmd.Args = {"apply", "-json", "-trace"};
      tel().LogDebug("command " + cmd.String());
      auto code = runEngine(cmd, out);
      if (!code) {
        setError(code.error().Message());
        tel().LogError("pravik command error", "error", code.error());
        addErrored(code.error().Message());
      } else {
        tel().LogDebug(fmt::format("exit-code {}", *code));
        tel().LogDebug("pravik command completed", "exit-code", *code);
        tel().LogTrace("pravik command output " + out->out);
        classify(*code, out->out);
      }
      sendStatus();
      return {};
    });
    timer.Record();
    return result;
  }

  // Adds an entry without a policy name, for trouble that belongs to the set and not to one
  // policy.
  void addErrored(std::string text) {
    Outcome entry;
    entry.Output = std::move(text);
    entry.Status = "errored";
    std::lock_guard lock(set.outcome->mu);
    set.outcome->value.Outcomes.push_back(std::move(entry));
  }

  // Readable output wins over the exit code: fill takes it even after a non-zero exit. Failing
  // that, exit 2 with the text boom gives (output: "boom") (exit 2). Below 2, empty output gets a
  // text of its own and anything else counts as a parse failure.
  void classify(int code, const std::string& text) {
    auto parsed = text.empty() ? Result<config::pravik::Outcome>(Fail("empty output"))
                               : config::pravik::ParseOutcome(text);
    if (parsed) {
      fill(*parsed);
    } else if (code >= 2) {
      addErrored(fmt::format("(output: {}) (exit {})", Quote(text), code));
    } else if (text.empty()) {
      addErrored(fmt::format(
          "unexpected output from pravik policy evaluation. Result should always be an array. "
          "(output: {})",
          Quote(text)));
    } else {
      tel().LogError("failed to parse pravik results", "err", parsed.error());
      addErrored("failed to parse pravik results");
    }
  }

  void fill(const config::pravik::Outcome& result) {
    // Held over the whole copy, so that nobody who takes mu sees the result without its entries.
    std::lock_guard lock(set.outcome->mu);
    policyOutcome& o = set.outcome->value;
    o.Error = result.Error;
    o.Result = result.Result;
    o.Warnings = result.Warnings;
    for (const auto& p : result.Policies) {
      Outcome entry;
      entry.PolicyName = p.Policy.Name;
      entry.EnforcementLevel = convertEnforcementLevel(p.Policy.EnforcementLevel);
      // The trace is read with the exact-number JSON value, so that its numbers reach the
      // service as the engine wrote them.
      auto trace = json::Document::Parse("[" + p.Trace.value_or("") + "]");
      if (!trace) {
        tel().LogError("failed to parse pravik output", "err", trace.error());
        entry.Output = "failed to parse pravik output";
        entry.Status = "errored";
      } else {
        // The added brackets make the output an array whether or not there is a trace: none gives
        // [], and {"a":1} gives [{"a":1}].
        entry.Output = json::ToNlohmann(trace->root());
        // A policy's own error outweighs its result: with an error text and Result true the entry
        // is still "errored".
        entry.Status = !p.Error.empty() ? "errored" : p.Result ? "passed" : "failed";
      }
      o.Outcomes.push_back(std::move(entry));
    }
  }
};

// Builds one per-set step. It keeps the address of `op`, so the operation must outlive the steps.
template <class S>
std::shared_ptr<S> makeSetStep(operation& op, const policySetSteps& set) {
  auto s = std::make_shared<S>();
  s->op = &op;
  s->set = set;
  return s;
}

}  // namespace

// Reads all subjects before it writes, so an unreadable subject is reported before `sink` gets any
// text. The output is one object with the subject names as keys, in the map's byte order, and
// without subjects it has no members.
Result<void> buildOpaInput(const std::vector<Subject>& subjects, const std::string& subjectsDir,
                           const std::function<Result<void>(std::string_view)>& sink) {
  // Subject name to document; later subjects of the same name replace earlier ones.
  std::map<std::string, json::Document, std::less<>> entries;
  for (const Subject& s : subjects) {
    // The download is looked for beneath subjectsDir as NAME.json; the first file found is used,
    // and finding none is an error.
    if (!s.Url.empty()) {
      auto files = findFiles(subjectsDir, s.Name + ".json");
      if (files.empty()) return Fail(fmt::format("no file found for subject {}", s.Name));
      auto doc = getDownloadedSubjectData(files.front());
      if (!doc) return Fail(Errorf("failed to get zorvane plan json data: {}", doc.error()));
      entries.insert_or_assign(s.Name, std::move(*doc));
    }
    // Comes after the download, so inline data replaces it when a subject has both.
    if (s.Data.has_value()) {
      auto doc = json::Document::Parse(*s.Data.text);
      if (!doc) return Fail(Errorf("failed to unmarshall subject data : {}", doc.error()));
      entries.insert_or_assign(s.Name, std::move(*doc));
    }
  }
  sortedWriter out(sink);
  out.writer().BeginObject();
  for (const auto& [name, doc] : entries) {
    out.writer().Key(name);
    out.value(doc.root());
  }
  out.writer().EndObject();
  // Hands on the last piece and returns any sink error that value() put aside.
  return out.flush();
}

std::shared_ptr<step::Step> newWriteOpaInputFileStep(operation& op) {
  auto s = std::make_shared<writeOpaInputFileStep>();
  s->subjects = op.policy.Subjects;
  s->subjectsDir = op.subjectDir.string();
  s->telemetry = op.telemetry;
  s->inputFile = op.inputPath.string();
  return s;
}

// The order within each pair matters: the first step prepares what the second works from, through
// ProcessData for plain OPA and through files in the set directory for the wrapper and Pravik. Any
// kind other than kKindOPA gets the Pravik steps.
step::Steps newPolicySetSteps(operation& op, const policySetSteps& set) {
  if (set.set->Kind == kKindOPA && set.set->IsOpaWrapper) {
    return {makeSetStep<createConfigFileStep>(op, set), makeSetStep<opaWrapperRunStep>(op, set)};
  }
  if (set.set->Kind == kKindOPA) {
    return {makeSetStep<parseOpaConfigStep>(op, set), makeSetStep<opaRunStep>(op, set)};
  }
  return {makeSetStep<writePravikConfigFileStep>(op, set), makeSetStep<pravikRunStep>(op, set)};
}

}  // namespace zvk::policy
