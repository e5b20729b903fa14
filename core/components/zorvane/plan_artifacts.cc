/*
 * Turns a saved plan file into uploaded artifacts by running the CLI, holding its standard output
 * in memory and handing that buffer to an uploader. Both steps begin with the same version gate,
 * which ends them with success on a CLI that is too old. The JSON step works in a fixed order:
 * plan JSON, provider schemas, then the optional sanitized and redacted plans, which are derived
 * from the buffers of the first two without running the CLI again. The first failure ends a step,
 * and artifacts uploaded before it stay uploaded. A command that exits non-zero is also reported
 * in the run output.
 */
#include "core/components/zorvane/plan_artifacts.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/components/zorvane/filesystem_transfer.h"
#include "core/components/zorvane/prep_steps.h"
#include "internal/commands/commands.h"
#include "internal/errors/errors.h"
#include "internal/hyok/crypto/stowkeep.h"
#include "internal/hyok/manager.h"
#include "internal/redactor/render.h"
#include "internal/sanitizer/sanitizer.h"
#include "lib/base/gofmt.h"
#include "lib/slug/internal/escapingfs/escapingfs.h"
#include "lib/zvjson/codec.h"

namespace zvk::zorvane {
namespace {

// The four writes of a failed artifact command land in the run output one after another; a
// failed write changes nothing for the step.
void writeAll(const std::shared_ptr<retryhttp::Writer>& w,
              std::initializer_list<std::string_view> parts) {
  // A step without an output writer is allowed: its failure report is dropped, while the step's
  // own error is still returned.
  if (!w) return;
  for (std::string_view p : parts) (void)w->Write(p);
}

// Gates a plan artifact on the CLI version and the variables file argument on its release.
Result<bool> baseVersion(step::ProcessData& data) {
  // Two different outcomes leave here: false means the CLI is too old and the caller skips with
  // success, an error means the version could not be judged and the caller fails. For example,
  // 0.11.14 gives false and 0.12.0 gives true.
  auto ok = satisfiesBaseZorvaneVersion(data, "0.12.0");
  if (!ok) return Fail(Errorf("failed to check Zorvane version constraint: {}", ok.error()));
  return *ok;
}

}  // namespace

// The constructor, move constructor and destructor are defaulted here, not in the header, because
// the header just forward-declares the renderer type. Destroying the unique_ptr that holds it
// needs the complete type, which render.h supplies in this file.
jsonArtifactsStep::jsonArtifactsStep() = default;
jsonArtifactsStep::jsonArtifactsStep(jsonArtifactsStep&&) noexcept = default;
jsonArtifactsStep::~jsonArtifactsStep() = default;

// The flag is read through a pointer, so a run in which nothing stored it counts as not finished
// and the step gets no AlwaysExecute.
step::Options jsonArtifactsStep::Options(step::ProcessData& data) {
  const bool* finished = data.Get<bool>("plan-command-finished");
  return {.AlwaysExecute = finished && *finished};
}

Result<void> jsonArtifactsStep::Execute(step::ProcessData& data) {
  auto base = baseVersion(data);
  if (!base) return Fail(base.error());
  if (!*base) {
    telemetry.LogDebug("Skipping JSON artifact generation for Zorvane < 0.12.0");
    return {};
  }
  struct stat st {};
  // This check comes before the URL checks on purpose of order: a run without a plan file ends
  // with success even when its URLs are empty. Failures other than ENOENT, such as a directory
  // that may not be searched, are errors. errno has to be read before another call can change it.
  if (::stat(planFile.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      telemetry.LogDebug("Skipping JSON artifact generation without plan file");
      return {};
    }
    return Fail(Errorf("failed checking plan file: {}",
                       escapingfs::MakePathError("stat", planFile, errno)));
  }
  // Both required URLs are checked before the first command runs, so a missing schemas URL fails
  // the step before the plan JSON is generated or uploaded.
  if (planURL.empty()) return Fail("json_plan_url is required for Zorvane version >= 0.12.0");
  if (schemasURL.empty()) {
    return Fail("json_provider_schemas_url is required for Zorvane version >= 0.12.0");
  }

  // Held once: every later artifact reads this buffer.
  std::shared_ptr<const std::string> plan;
  telemetry.LogInfo("Generating and uploading plan JSON");
  // The nested callbacks share `plan` by reference: the inner one fills it and the upload reads
  // it, which relies on Trace having run its callback by the time it returns. After a success
  // `plan` is not null, and the later sections dereference it without a check.
  auto persisted = telemetry.Trace("Persist plan JSON", [&]() -> Result<void> {
    auto generated = telemetry.Trace("Generate plan JSON", [&]() -> Result<void> {
      auto p = generatePlanJSON(data);
      if (!p) return Fail(p.error());
      plan = std::move(*p);
      return {};
    });
    if (!generated) return Fail(Errorf("failed generating plan JSON: {}", generated.error()));
    auto uploaded = telemetry.Trace("Upload plan JSON", [&]() -> Result<void> {
      // The choice is made for the plan JSON alone: with an enabled manager it goes through
      // uploadEncrypted, otherwise through the plain upload. The schemas, sanitized and redacted
      // artifacts use the plain upload in both cases.
      if (auto manager = enabledHyokManager(data)) {
        const recordOnExit timer{telemetry.StartTimer("plan_json.upload_encrypted")};
        return uploadEncrypted(plan, *manager);
      }
      const recordOnExit timer{telemetry.StartTimer("plan_json.upload")};
      return blobUploader.upload(planURL, plan);
    });
    if (!uploaded) return Fail(Errorf("failed uploading plan JSON: {}", uploaded.error()));
    return {};
  });
  if (!persisted) return persisted;

  // Declared outside the callback because the redacted plan needs the schemas again after their
  // upload.
  std::shared_ptr<const std::string> schemas;
  telemetry.LogInfo("Generating and uploading provider schemas JSON");
  persisted = telemetry.Trace("Persist provider schemas JSON", [&]() -> Result<void> {
    auto generated = telemetry.Trace("Generate provider schemas JSON", [&]() -> Result<void> {
      auto s = generateSchemasJSON(data);
      if (!s) return Fail(s.error());
      schemas = std::move(*s);
      return {};
    });
    if (!generated) {
      return Fail(Errorf("failed generating provider schemas JSON: {}", generated.error()));
    }
    auto uploaded = telemetry.Trace("Upload provider schemas JSON", [&]() -> Result<void> {
      const recordOnExit timer{telemetry.StartTimer("provider_schemas_json.upload")};
      return blobUploader.upload(schemasURL, schemas);
    });
    if (!uploaded) {
      return Fail(Errorf("failed uploading provider schemas JSON: {}", uploaded.error()));
    }
    return {};
  });
  if (!persisted) return persisted;

  // This artifact is optional: an empty URL skips it without an error, but once a URL is set, a
  // failure here ends the step before the redacted plan is made.
  if (!sanitizedPlanURL.empty()) {
    telemetry.LogInfo("Generating and uploading sanitized plan JSON");
    persisted = telemetry.Trace("Persist sanitized plan JSON", [&]() -> Result<void> {
      auto sanitized = std::make_shared<std::string>();
      auto generated = telemetry.Trace("Generate sanitized plan JSON", [&]() -> Result<void> {
        const recordOnExit timer{telemetry.StartTimer("sanitized_plan_json.generate")};
        // A sanitizer set beforehand is kept; the default one is created on first use and stays
        // with the step.
        if (!sanitizer) sanitizer = std::make_shared<sanitizer::ZorvaneSanitizer>();
        return sanitizer->SanitizePlan(
            *plan, *sanitized,
            {.Salt = "", .SaltWithPath = false, .RedactionPhrase = "[REDACTED]"});
      });
      if (!generated) {
        telemetry.IncrementCounter("sanitized_plan_json.generate.error", 1);
        return Fail(Errorf("failed generating sanitized plan JSON: {}", generated.error()));
      }
      // Generation and upload are counted apart. A plan that is sanitized but cannot be uploaded
      // adds 1 to generate.success and 1 to upload.error, and nothing to the other two counters.
      telemetry.IncrementCounter("sanitized_plan_json.generate.success", 1);
      auto uploaded = telemetry.Trace("Upload sanitized plan json", [&]() -> Result<void> {
        const recordOnExit timer{telemetry.StartTimer("sanitized_plan_json.upload")};
        return blobUploader.upload(sanitizedPlanURL, std::move(sanitized));
      });
      if (!uploaded) {
        telemetry.IncrementCounter("sanitized_plan_json.upload.error", 1);
        return Fail(Errorf("failed uploading sanitized plan JSON: {}", uploaded.error()));
      }
      telemetry.IncrementCounter("sanitized_plan_json.upload.success", 1);
      return {};
    });
    if (!persisted) return persisted;
  }

  // Without a URL for the redacted plan the step is complete, and this counts as success.
  if (redactedPlanURL.empty()) {
    plan.reset();
    schemas.reset();
    telemetry.LogInfo("Skipping plan redaction, no upload URL found.");
    return {};
  }
  telemetry.LogInfo("Generating and uploading redacted plan JSON");
  return telemetry.Trace("Persist redacted plan JSON", [&]() -> Result<void> {
    std::string redacted;
    auto generated = telemetry.Trace("Generate redacted plan JSON", [&]() -> Result<void> {
      // Both pointers are set here, since a failed generation of either one has already returned.
      auto r = generateRedactedPlanJSON(*plan, *schemas);
      if (!r) return Fail(r.error());
      redacted = std::move(*r);
      return {};
    });
    if (!generated) return Fail(Errorf("failed generating redacted plan: {}", generated.error()));
    return telemetry.Trace("Upload redacted plan JSON", [&]() -> Result<void> {
      const recordOnExit timer{telemetry.StartTimer("redacted-plan-json.upload")};
      auto ok = blobUploader.upload(redactedPlanURL, std::move(redacted));
      if (!ok) return Fail(Errorf("failed uploading redacted plan JSON: {}", ok.error()));
      return {};
    });
  });
}

// Runs one CLI command and returns its standard output as a shared, read-only buffer. The
// artifactCommand carries what differs between the plan and the schemas: factory, arguments,
// metric names and texts. A version that cannot be judged fails before a command is built.
Result<std::shared_ptr<const std::string>> jsonArtifactsStep::generate(step::ProcessData& data,
                                                                       const artifactCommand& a) {
  const recordOnExit timer{telemetry.StartTimer(a.timer)};
  auto varFile = satisfiesPrereleaseOrBeyond(data, minZorvaneDynamicModuleSources);
  if (!varFile) return Fail(Errorf("failed checking zorvane version: {}", varFile.error()));
  commands::Command c = (*a.make)();
  RemoveZVEnv(c);
  c.Args = a.args;
  // The order of arguments matters: flags first, the plan file last. For the plan on 1.15.0 this
  // gives `show -json -var-file=<zvvarsFile> <planFile>`, on 1.14.0 `show -json <planFile>`. The
  // schemas command takes no plan file.
  if (*varFile) c.Args.push_back("-var-file=" + zvvarsFile);
  if (a.planFileLast) c.Args.push_back(planFile);
  auto out = std::make_shared<retryhttp::StringWriter>();
  auto err = std::make_shared<retryhttp::StringWriter>();
  c.Stdout = out;
  c.Stderr = err;
  commands::Options opts;
  opts.Telemetry = telemetry;
  opts.SignalCh = signalCh;
  opts.HardTimeout = hardTimeout;
  // The command line is copied into the hook now, after the arguments are complete. The hook also
  // holds `this`, so the step has to outlive the run.
  opts.HardTimeoutHook = [this, line = c.String(), msg = a.timeoutMessage] {
    telemetry.LogWarn(msg, "cmd", line, "timeout", FormatDuration(hardTimeout));
  };
  auto code = commands::Run(c, opts);
  // An error from Run means there is no exit code to judge. A non-zero exit is handled separately
  // below: the captured error output goes to the run output and the failure is marked as a user
  // error.
  if (!code) return Fail(Errorf("failed running command: {}", code.error()));
  telemetry.TraceDebug("exit_code", *code);
  if (*code != 0) {
    writeError(a.name, *code, err->out);
    return Fail(
        errors::NewUserError(Error(fmt::format("failed running command (exit {})", *code))));
  }
  // The size is read before the buffer is moved out below; afterwards it would no longer be
  // reliable.
  telemetry.TraceDebug("bytes", static_cast<int64_t>(out->out.size()));
  telemetry.RecordValue(a.bytesMetric, static_cast<int64_t>(out->out.size()));
  return std::make_shared<const std::string>(std::move(out->out));
}

// `make` points at this step's own factory member, which is fine because generate uses it within
// the call and keeps nothing of it.
Result<std::shared_ptr<const std::string>> jsonArtifactsStep::generatePlanJSON(
    step::ProcessData& data) {
  return generate(data, {.make = &planCmd,
                         .args = {"show", "-json"},
                         .planFileLast = true,
                         .timer = "plan_json.generate",
                         .timeoutMessage = "Timed out generating plan JSON artifact",
                         .name = "plan",
                         .bytesMetric = "plan_json.generate.bytes"});
}

Result<std::shared_ptr<const std::string>> jsonArtifactsStep::generateSchemasJSON(
    step::ProcessData& data) {
  // With planFileLast false the saved plan's path is not passed on, so the schemas come from the
  // command's own context rather than from that file.
  return generate(data, {.make = &schemasCmd,
                         .args = {"providers", "schema", "-json"},
                         .planFileLast = false,
                         .timer = "provider_schemas_json.generate",
                         .timeoutMessage = "Timed out generating provider schemas JSON artifact",
                         .name = "provider schemas",
                         .bytesMetric = "provider_schemas_json.generate.bytes"});
}

Result<std::string> jsonArtifactsStep::generateRedactedPlanJSON(const std::string& plan,
                                                                const std::string& schemas) {
  const recordOnExit timer{telemetry.StartTimer("redacted-plan-json.generate")};
  // The renderer is built from `plan` and `schemas` on the first call and then kept. When one is
  // already set, both arguments are ignored and it renders what it was given earlier, so a step
  // object should not be reused for a second plan.
  if (!renderer) {
    auto r = redactor::NewJsonPlanRenderer(features, telemetry, plan, schemas);
    if (!r) return Fail(r.error());
    renderer = std::move(*r);
  }
  auto rendered = renderer->Render();
  if (!rendered) return Fail(rendered.error());
  auto encoded = zvjson::Marshal(*rendered);
  if (!encoded) return Fail(encoded.error());
  telemetry.TraceDebug("bytes", static_cast<int64_t>(encoded->size()));
  telemetry.RecordValue("redacted-plan-json.generate.bytes", static_cast<int64_t>(encoded->size()));
  return std::move(*encoded);
}

Result<void> jsonArtifactsStep::uploadEncrypted(const std::shared_ptr<const std::string>& plan,
                                                const hyok::Manager& manager) {
  // The plan ID is passed into the encryption along with the key, so an empty one is refused
  // before anything is sent.
  if (planID.empty()) return Fail("plan ID is required for HYOK");
  // The plain plan JSON stays in its buffer for the later artifacts; the upload reads a view.
  retryhttp::BytesReader src(plan, 0);
  auto arw = hyok::crypto::InitStowkeepReaderWriter(telemetry, blobUploader.client);
  arw.temp_dir = tempDir;
  auto res = arw.EncryptAndWrite(src, manager.EncryptionDataKey(), planID, planURL);
  // The failure is logged and counted here and then wrapped again by Execute, so the final text
  // reads "failed uploading plan JSON: failed uploading encrypted plan JSON: ...".
  if (!res.ok()) {
    telemetry.LogError("error occurred while attempting to upload encrypted plan JSON", "error",
                       res.err->Message());
    telemetry.IncrementCounter("plan_json.upload_encrypted.error", 1);
    return Fail(Errorf("failed uploading encrypted plan JSON: {}", *res.err));
  }
  telemetry.IncrementCounter("plan_json.upload_encrypted.success", 1);
  telemetry.LogDebug("encrypted plan JSON upload success", "size", res.n);
  return {};
}

// For name "plan" and exit code 1 the output receives "Failed generating plan JSON", "Exit code:
// 1", an empty line, then the CLI's error text and a closing line break.
void jsonArtifactsStep::writeError(std::string_view name, int exitCode,
                                   std::string_view stderrText) {
  const std::string heading = fmt::format("Failed generating {} JSON\n", name);
  const std::string exit = fmt::format("Exit code: {}\n\n", exitCode);
  writeAll(output, {heading, exit, stderrText, "\n"});
}

// Unlike the JSON step, this one does not look for the plan file first: the path goes straight to
// the CLI, and a problem with it surfaces as a failed command.
Result<void> zvShowPlainTextStep::Execute(step::ProcessData& data) {
  auto base = baseVersion(data);
  if (!base) return Fail(base.error());
  if (!*base) {
    telemetry.LogDebug("Skipping plaintext plan delta generation for Zorvane < 0.12.0");
    return {};
  }
  if (showURL.empty()) return Fail("plain text plan URL is missing");
  telemetry.LogInfo("Generating and uploading plan plaintext");
  return telemetry.Trace("Persist plan plaintext", [&]() -> Result<void> {
    std::string text;
    auto generated = telemetry.Trace("Generate plan plaintext", [&]() -> Result<void> {
      const recordOnExit timer{telemetry.StartTimer("plan_text.generate")};
      auto t = generatePlanPlainText(data);
      if (!t) return Fail(t.error());
      text = std::move(*t);
      return {};
    });
    if (!generated) return Fail(Errorf("failed generating plan plaintext: {}", generated.error()));
    return telemetry.Trace("Upload plan plaintext", [&]() -> Result<void> {
      const recordOnExit timer{telemetry.StartTimer("plan_text.upload")};
      // The uploader is built on the spot from the step's client and telemetry, and the text is
      // moved into it because nothing reads it afterwards.
      auto ok = zorvane::blobUploader{http, telemetry}.upload(showURL, std::move(text));
      if (!ok) return Fail(Errorf("failed uploading plan plain text: {}", ok.error()));
      return {};
    });
  });
}

// Follows the same course as jsonArtifactsStep::generate but returns the text by value, since it
// has a single reader. On 1.15.0 the arguments become `show -no-color -var-file=<zvvarsFile>
// <planFile>`.
Result<std::string> zvShowPlainTextStep::generatePlanPlainText(step::ProcessData& data) {
  commands::Command c = showCmd();
  RemoveZVEnv(c);
  c.Args = {"show", "-no-color"};
  auto varFile = satisfiesPrereleaseOrBeyond(data, minZorvaneDynamicModuleSources);
  if (!varFile) return Fail(Errorf("failed checking zorvane version: {}", varFile.error()));
  if (*varFile) c.Args.push_back("-var-file=" + zvvarsFile);
  c.Args.push_back(planFile);
  // The CLI's error output is not kept.
  auto out = std::make_shared<retryhttp::StringWriter>();
  c.Stdout = out;
  commands::Options opts;
  opts.Telemetry = telemetry;
  opts.SignalCh = signalCh;
  opts.HardTimeout = hardTimeout;
  opts.HardTimeoutHook = [this, line = c.String()] {
    telemetry.LogWarn("Timed out generating plan plain text artifact", "cmd", line, "timeout",
                      FormatDuration(hardTimeout));
  };
  auto code = commands::Run(c, opts);
  if (!code) return Fail(Errorf("failed running command: {}", code.error()));
  telemetry.TraceDebug("exit_code", *code);
  if (*code != 0) {
    // Standard output is what was captured, so the report shows whatever the CLI printed there
    // before it failed.
    writeError(*code, out->out);
    return Fail(
        errors::NewUserError(Error(fmt::format("failed running command (exit {})", *code))));
  }
  telemetry.TraceDebug("bytes", static_cast<int64_t>(out->out.size()));
  telemetry.RecordValue("plan_text.generate.bytes", static_cast<int64_t>(out->out.size()));
  return std::move(out->out);
}

// Three parts are written, with no line break added after the CLI's text, unlike the report of the
// JSON step.
void zvShowPlainTextStep::writeError(int exitCode, std::string_view stdoutText) {
  const std::string exit = fmt::format("Exit code: {}\n\n", exitCode);
  writeAll(output, {"Failed generating plan plain text \n", exit, stdoutText});
}

}  // namespace zvk::zorvane
