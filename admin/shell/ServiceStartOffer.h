#pragma once
// The message a failed request of a local instance gets while the service is
// stopped: it says so and offers to start the service, after which the caller
// tries again. Every page and node that reads from a local instance uses it,
// so that one click brings one message.
#include <cstdint>

#include "platform/core/TString.h"

namespace servicestart {

enum class Offer {
    NotOffered,  // not a local instance, another error, or the service runs
    Started,     // the user started the service: try again
    Declined,    // Cancel, or the start failed (already told)
};

// When the request failed for want of a connection (12029) to a local
// instance and the service does not run: shows the message (icon, the
// failure's instruction and content, the hint and the two buttons) and
// starts the service when asked. Otherwise shows nothing.
Offer OfferStart(const char16_t* icon, const plib::TString& instruction, const plib::TString& content,
                 bool localInstance, uint32_t lastError);

// How long a started service is given to open its access points (3000 ms).
void SetSettleTime(uint32_t ms);

}  // namespace servicestart
