// The change description of a plan or apply, as the artifact writers and the orchestration rules
// see it: the description built from the core's changes behind the interface they read.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/components/stacks/descriptions/changedesc/changedesc.h"
#include "core/components/stacks/transfer.h"
#include "lib/base/error.h"
#include "lib/slug/sourcebundle/sourcebundle.h"

namespace zvk::stacks {

class coreChangeDescription final : public changeDescription {
 public:
  explicit coreChangeDescription(std::shared_ptr<changedesc::Description> desc)
      : desc_(std::move(desc)) {}

  changedesc::Description& description() const { return *desc_; }

  std::string PlanModeName() const override;
  // Read once the core's event stream has ended.
  bool Applyable() const override { return desc_->Applyable(); }
  orchestrate::ChangeCounts Summary() const override;
  std::map<std::string, orchestrate::ChangeCounts> ComponentSummaries() const override;
  Result<std::string> MarshalAsJSON(bool interim) const override {
    return desc_->MarshalAsJSON(interim);
  }
  Result<std::map<std::string, std::string>> OutputValuesForStackAggregation() const override {
    return desc_->OutputValuesForStackAggregation();
  }

 private:
  std::shared_ptr<changedesc::Description> desc_;
};

// The warning that stands for a planned (or applied) change that the change description cannot
// carry (`err` names it), so that it is never left out unseen.
std::shared_ptr<const sourcebundle::Diagnostic> undescribedChange(const Error& err,
                                                                  bool applied = false);

}  // namespace zvk::stacks
