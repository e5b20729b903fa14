#include "core/components/stacks/core_change_description.h"

namespace zvk::stacks {
namespace {

orchestrate::ChangeCounts countsOfChangeSummary(const changedesc::ChangeSummary& s) {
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

}  // namespace zvk::stacks
