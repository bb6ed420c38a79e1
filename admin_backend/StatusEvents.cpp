#include "admin_backend/StatusEvents.h"

#include "server/policy/WexaFtpEvents.h"

namespace {
// The fields an event and its message share taken over: the event is left
// with the message's old texts (none for a new message), which its next
// filling writes over.
void TakeEventFields(WexaPolicy::CStatusEvent& event, CStatusMessage& m) {
    m.Type.Swap(event.Type);
    m.ConnectionId = event.ConnectionId;
    m.UserName.Swap(event.UserName);
    m.ServerType.Swap(event.ServerType);
    m.ClientAddr.Swap(event.ClientAddr);
    m.String.Swap(event.String);
    m.PercentDone = event.PercentDone ? *event.PercentDone : 0.0;
    m.CloseCallback = std::move(event.Operation);
}
}  // namespace

CStatusMessage StatusMessageFromPolicyEvent(const WexaPolicy::CStatusEvent& event) {
    CStatusMessage m(event.Type);
    m.ConnectionId = event.ConnectionId;
    m.UserName = event.UserName;
    m.ServerType = event.ServerType;
    m.ClientAddr = event.ClientAddr;
    m.String = event.String;
    m.PercentDone = event.PercentDone ? *event.PercentDone : 0.0;
    m.CloseCallback = event.Operation;
    return m;
}

CStatusMessage StatusMessageFromPolicyEvent(WexaPolicy::CStatusEvent&& event) {
    CStatusMessage m;
    TakeEventFields(event, m);
    return m;
}

void FillStatusMessage(WexaPolicy::CStatusEvent& event, CStatusMessage& m) {
    TakeEventFields(event, m);
    m.Stamp();
}

double ComputePercentDone(uint64_t position, uint64_t total) {
    if (total == 0 || total == UINT64_MAX) return 0.0;
    return static_cast<double>(position) / static_cast<double>(total) * 100.0;
}

