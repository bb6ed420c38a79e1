#pragma once
// The server's side of the status events: made from the policy handler's
// events, with the progress of a transfer.
#include <cstdint>

#include "config/StatusMessage.h"

namespace WexaPolicy {
struct CStatusEvent;
}

CStatusMessage StatusMessageFromPolicyEvent(const WexaPolicy::CStatusEvent& event);
// The same, taking the event's texts over.
CStatusMessage StatusMessageFromPolicyEvent(WexaPolicy::CStatusEvent&& event);
// The same into a record used before (stamped now): the event's texts and
// Operation are taken over, the event left with the record's old buffers.
void FillStatusMessage(WexaPolicy::CStatusEvent& event, CStatusMessage& m);

// position / total x 100, both unsigned; 0.0 when total is 0 or all bits set.
double ComputePercentDone(uint64_t position, uint64_t total);
