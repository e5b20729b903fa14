// Run variables: their check, the variables file and the override file that marks sensitive
// variables of the configuration as sensitive.
#include <fmt/format.h>

#include "core/components/zorvane/prep_steps.h"
#include "core/components/zorvane/rundir.h"
#include "internal/directory_restricted_fs/directory_restricted_fs.h"
#include "internal/errors/errors.h"
#include "lib/base/gofmt.h"
#include "lib/errlist/errlist.h"
#include "lib/json/writer.h"
#include "lib/pathx/pathx.h"
#include "lib/vsk/vsksyntax/public.h"
#include "lib/vsk/zvconfig/zvconfig.h"
#include "lib/vsklegacy/vsk.h"

namespace zvk::zorvane {
namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// The first error diagnostic as "<prefix> at <line>,<column>: <summary>" (or without the place
// when it has none); the source text itself never enters the message.
std::optional<Error> vsk2DiagnosticsError(const std::string& prefix,
                                          const vsk::Diagnostics& diags) {
  for (const vsk::DiagnosticPtr& d : diags) {
    if (d->Severity != vsk::DiagError) continue;
    if (d->Subject) {
      return Error(fmt::format("{} at {},{}: {}", prefix, d->Subject->Start.Line,
                               d->Subject->Start.Column, d->Summary));
    }
    return Error(fmt::format("{}: {}", prefix, d->Summary));
  }
  return std::nullopt;
}

// A quoted string of the native syntax for `value`: JSON string escapes, and every "${" and "%{"
// doubled to "$${" and "%%{", which the CLI reads back as the literal text rather than the start
// of an interpolation or a directive.
void AppendLiteral(std::string& out, const std::string& value) {
  std::string quoted;
  json::AppendString(quoted, value, true);
  out.reserve(out.size() + quoted.size());
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if ((c == '$' || c == '%') && i + 1 < quoted.size() && quoted[i + 1] == '{') out += c;
    out += c;
  }
}

}  // namespace

Result<void> valid(const zvVar& v) {
  if (v.key.empty()) return Fail("Key missing in ZV variable");
  // The key is written into the variables file as it stands, so it must be a plain name.
  if (!vsk::vsksyntax::ValidIdentifier(v.key)) {
    return Fail(fmt::format("invalid name for variable {}: not a valid identifier", Quote(v.key)));
  }
  if (!v.vsk) return {};
  const std::string filename = fmt::format("<value for var.{}>", v.key);
  auto [expr, diags] = vsk::vsksyntax::ParseExpression(v.value, filename, vsk::InitialPos);
  if (!diags.HasErrors()) return {};
  // Values only the legacy syntax understands are accepted when they make exactly one
  // assignment of the key, so a value cannot set other variables.
  if (vsklegacy::CheckAssignment(v.key, v.value)) return {};
  if (v.sensitive)
    return Fail(fmt::format("invalid VSK for variable {} (sensitive)", Quote(v.key)));
  if (auto err =
          vsk2DiagnosticsError(fmt::format("invalid VSK for variable {}", Quote(v.key)), diags)) {
    return Fail(*err);
  }
  return {};
}

std::string formatZvvarsFile(const std::vector<zvVar>& vars) {
  std::string out;
  for (const zvVar& v : vars) {
    out += v.key;
    out += " = ";
    if (v.vsk) {
      out += TrimSpace(v.value);
    } else {
      AppendLiteral(out, v.value);
    }
    out += '\n';
  }
  return out;
}

Result<void> zvvarsStep::Execute(step::ProcessData&) {
  const recordOnExit timer{telemetry.StartTimer("setup_zorvane_variables")};
  return telemetry.Trace("Setup Zorvane variables", [&]() -> Result<void> {
    telemetry.LogDebug("Validating Zorvane variables");
    auto checked = telemetry.Trace("Validate Zorvane variables", [&]() -> Result<void> {
      errlist::List errs;
      for (const zvVar& v : zvvars) {
        if (auto ok = valid(v); !ok) errs.Append(ok.error());
      }
      if (auto err = errs.ErrorOrNil()) return Fail(*err);
      return {};
    });
    if (!checked) {
      return Fail(
          errors::NewUserError(Errorf("failed validating Zorvane variables: {}", checked.error())));
    }
    telemetry.LogDebug("Writing zvvars file");
    return telemetry.Trace("Write Zorvane variables file", [&]() -> Result<void> {
      const std::string text = formatZvvarsFile(zvvars);
      telemetry.TraceDebug("bytes", static_cast<int64_t>(text.size()));
      telemetry.RecordValue("setup_zorvane_variables.write_file.bytes",
                            static_cast<int64_t>(text.size()));
      // The file holds sensitive values: readable by the agent's user only.
      if (auto ok = replaceFile(pathx::Dir(destFile), pathx::Base(destFile), text, 0600); !ok) {
        return Fail(Errorf("failed writing zvvars file: {}", ok.error()));
      }
      return {};
    });
  });
}

Result<void> sensitiveZVVarsOverrideStep::Execute(step::ProcessData& data) {
  auto ok = satisfiesBaseZorvaneVersion(data, "0.14.0");
  if (!ok) return Fail(Errorf("failed to check Zorvane version constraint: {}", ok.error()));
  if (!*ok) {
    telemetry.LogDebug("Skipping sensitive variable override for Zorvane < 0.14.0");
    return {};
  }
  const recordOnExit timer{telemetry.StartTimer("override_sensitive_variables")};
  return telemetry.Trace("Apply variable sensitivity", [&]() -> Result<void> {
    // The configuration comes from an archive: its files are read only inside the working
    // directory, whatever links it holds. A directory that cannot be read counts as a module
    // that does not load.
    std::string text;
    int64_t lines = 0;
    auto fs = directory_restricted_fs::NewDirectoryRestrictedFS(destDir);
    std::optional<zvconfig::Module> module;
    if (fs) {
      auto [m, diags] = zvconfig::LoadModuleFromFilesystem(**fs, destDir);
      if (!diags.HasErrors()) module = std::move(m);
    }
    if (module && !module->Variables.empty()) {
      for (const zvVar& v : zvvars) {
        if (!v.sensitive || !module->Variables.contains(v.key)) continue;
        text += fmt::format("variable {} {{ sensitive = true }}\n", Quote(v.key));
        ++lines;
      }
    }
    if (!text.empty()) {
      telemetry.LogDebug("Writing sensitive variables override file");
      if (auto w = replaceFile(destDir, "zzz_vars_override.zv", text, 0600); !w) {
        return Fail(Errorf("failed writing sensitive variables override file: {}", w.error()));
      }
    }
    telemetry.TraceDebug("variables_marked_sensitive", lines);
    telemetry.RecordValue("override_sensitive_variables.count", lines);
    return {};
  });
}

}  // namespace zvk::zorvane
