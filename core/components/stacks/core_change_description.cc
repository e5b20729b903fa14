/*
 * Turns a change description's plan mode and change summaries into the plain strings and counts
 * that orchestration uses. The stack-wide and per-component summaries go through one conversion,
 * so both map their fields alike. A separate function builds the warning for a change that the
 * description could not take in.
 */
#include "core/components/stacks/core_change_description.h"

#include <fmt/format.h>

#include "core/components/stacks/diagnostics/diagnostics.h"
#include "core/components/stacks/diagnostics/kinds.h"

namespace zvk::stacks {
namespace {

orchestrate::ChangeCounts countsOfChangeSummary(const changedesc::ChangeSummary& s) {
  // Total is copied as the description counted it, not added up here from the other fields.
  return {.Total = s.Total,
          .Add = s.Add,
          .Change = s.Change,
          .Import = s.Import,
          .Remove = s.Remove,
          .Move = s.Move,
          .Forget = s.Forget,
          .Defer = s.Defer};
}

}  // namespace

std::string coreChangeDescription::PlanModeName() const {
  // A mode other than these two, even one added to the enum later, reads as "normal".
  switch (desc_->PlanMode()) {
    case ::zorvane1::stacks::REFRESH_ONLY:
      return "refresh_only";
    case ::zorvane1::stacks::DESTROY:
      return "destroy";
    default:
      return "normal";
  }
}

orchestrate::ChangeCounts coreChangeDescription::Summary() const {
  return countsOfChangeSummary(desc_->ChangeSummary());
}

std::map<std::string, orchestrate::ChangeCounts> coreChangeDescription::ComponentSummaries() const {
  std::map<std::string, orchestrate::ChangeCounts> out;
  for (const auto& [addr, s] : desc_->ComponentChangeSummariesUnsafe()) {
    out.emplace(addr, countsOfChangeSummary(s));
  }
  return out;
}

std::shared_ptr<const sourcebundle::Diagnostic> undescribedChange(const Error& err, bool applied) {
  // With `applied` false and the message "x", the detail ends "describe this planned change: x.";
  // the full stop is added here.
  const char* kind = applied ? "applied" : "planned";
  return std::make_shared<const diagnostics::sourcelessDiagnostic>(
      sourcebundle::DiagWarning,
      applied ? "Applied change left out of the change description"
              : "Planned change left out of the change description",
      fmt::format("The agent cannot describe this {} change: {}.", kind, err.Message()),
      diagnostics::DiagnosticExtraOrigin{"internal"});
}

}  // namespace zvk::stacks
