/*
 * Runs steps in order over one record and gathers their errors; an error does not end the loop,
 * since a later step may still have to run.
 */
#include "internal/step/step.h"

#include "lib/errlist/errlist.h"

namespace zvk::step {

std::optional<Error> ProcessData::Execute(const Steps& steps) {
  errlist::List errs;
  for (const std::shared_ptr<Step>& s : steps) {
    bool always = false;
    // A step without options gives null here and stays skippable.
    if (auto* with = dynamic_cast<StepWithOptions*>(s.get())) {
      always = with->Options(*this).AlwaysExecute;
    }
    if (!errs.Errors.empty() && !always) continue;
    if (auto r = s->Execute(*this); !r) errs.Append(r.error());
  }
  // Returned unwrapped, so the caller gets the step's own error.
  if (errs.Errors.size() == 1) return errs.Errors.front();
  return errs.ErrorOrNil();
}

std::pair<std::shared_ptr<ProcessData>, std::optional<Error>> Execute(const Steps& steps) {
  auto data = NewProcessData();
  auto err = data->Execute(steps);
  return {std::move(data), std::move(err)};
}

}  // namespace zvk::step
