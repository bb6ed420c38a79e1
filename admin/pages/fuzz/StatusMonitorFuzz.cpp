// The administrator's status stream client fed the input as what the server
// sends after the request: UTF-16 messages cut at their NUL and parsed into
// the queue the window drains. The first byte sets the size of the pieces
// the bytes arrive in, so message ends fall inside and between deliveries.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "admin/pages/StatusMonitorClient.h"
#include "platform/net/InetAddress.h"

namespace {

class FedClient : public CStatusMonitorClient {
public:
    FedClient() : CStatusMonitorClient(plib::CInetAddress(plib::TString(u"127.0.0.1"), 1)) {}
    void Feed(const std::vector<uint8_t>& bytes) { Receive(bytes); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t pieceSize = 1 + size_t(data[0]) * 8;
    FedClient client;
    size_t pos = 1;
    int round = 0;
    while (pos < size) {
        const size_t n = std::min(pieceSize, size - pos);
        client.Feed(std::vector<uint8_t>(data + pos, data + pos + n));
        pos += n;
        // The window's timer drains the queue now and then.
        if (++round % 3 == 0) {
            size_t logLines = 0;
            for (const CStatusMessage& m : client.TakePending()) {
                if (m.Type.IsEmpty()) abort();
                if (m.Type == CStatusMessage::GetLogEntryType()) ++logLines;
            }
            // The queue's bound holds between drains.
            if (logLines > CStatusMonitorClient::kMaxQueuedLogLines) abort();
        }
    }
    client.TakePending();
    return 0;
}
