#include "admin_backend/StatusEvents.h"

#include "server/policy/WexaFtpEvents.h"

namespace {
// The fields an event and its message share, but for its type and operation.
void CopyEventFields(const WexaPolicy::CStatusEvent& event, CStatusMessage& m) {
    m.ConnectionId = event.ConnectionId;
    m.UserName = event.UserName;
    m.ServerType = event.ServerType;
    m.ClientAddr = event.ClientAddr;
    m.String = event.String;
    m.PercentDone = event.PercentDone ? *event.PercentDone : 0.0;
}
}  // namespace

CStatusMessage StatusMessageFromPolicyEvent(const WexaPolicy::CStatusEvent& event) {
    CStatusMessage m(event.Type);
    CopyEventFields(event, m);
    m.CloseCallback = event.Operation;
    return m;
}

CStatusMessage StatusMessageFromPolicyEvent(WexaPolicy::CStatusEvent&& event) {
    CStatusMessage m;
    m.Type = std::move(event.Type);
    m.ConnectionId = event.ConnectionId;
    m.UserName = std::move(event.UserName);
    m.ServerType = std::move(event.ServerType);
    m.ClientAddr = std::move(event.ClientAddr);
    m.String = std::move(event.String);
    m.PercentDone = event.PercentDone ? *event.PercentDone : 0.0;
    m.CloseCallback = std::move(event.Operation);
    return m;
}

void FillStatusMessage(WexaPolicy::CStatusEvent& event, CStatusMessage& m) {
    // The texts are taken over, as the sink may: the event keeps the
    // message's old buffers, which its next filling writes over.
    m.Type.Swap(event.Type);
    m.ConnectionId = event.ConnectionId;
    m.UserName.Swap(event.UserName);
    m.ServerType.Swap(event.ServerType);
    m.ClientAddr.Swap(event.ClientAddr);
    m.String.Swap(event.String);
    m.PercentDone = event.PercentDone ? *event.PercentDone : 0.0;
    m.CloseCallback = std::move(event.Operation);
    m.Stamp();
}

double ComputePercentDone(uint64_t position, uint64_t total) {
    if (total == 0 || total == UINT64_MAX) return 0.0;
    return static_cast<double>(position) / static_cast<double>(total) * 100.0;
}

