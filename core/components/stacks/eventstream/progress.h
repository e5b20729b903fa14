// The core's progress events as user-interface events: each progress message becomes at most
// one event, and a component instance's change counts also go into the change description.
#pragma once

#include "core/components/stacks/descriptions/changedesc/changedesc.h"
#include "core/components/stacks/eventstream/eventstream.h"
#include "lib/mvlog/logger.h"
#include "proto/zvcorerpc/stacks/stacks.pb.h"

namespace zvk::stacks::eventstream {

namespace pb = ::zorvane1::stacks;

// Sends the event of one progress message. Never fails: a send error is logged at debug level
// and the next message is handled as usual.
void handlePlanOrApplyProgress(mvlog::Logger& log, const pb::StackChangeProgress& progress,
                               Sender& sender, changedesc::Description& desc);

EvtResourceInstancePlanned resourceInstancePlannedChange(
    const pb::StackChangeProgress::ResourceInstancePlannedChange& m);
EvtActionInvocationPlanned actionInvocationPlannedChange(
    const pb::StackChangeProgress::ActionInvocationPlanned& m);
EvtActionInvocationStatus actionInvocationStatusChange(
    const pb::StackChangeProgress::ActionInvocationStatus& m);
EvtActionInvocationProgress actionInvocationProgressChange(
    const pb::StackChangeProgress::ActionInvocationProgress& m);

}  // namespace zvk::stacks::eventstream
