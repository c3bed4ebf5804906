// Modes "se" and "see": the TLS server runs inside a secure element and vrell carries the
// records between a TCP client and the element with record-relay APDUs (INS D8).
#pragma once
#include "vrell/identity_module.h"

namespace vrell {

struct RelaySettings {
    int record_limit_s = 60;  // one record from the client
    int connections = 0;      // served before returning; 0: no end
    bool quiet = false;
    // Mode "see": once the session is open the element shows the plaintext of each
    // client record, which is printed and sent back protected.
    bool see = false;
};

// Serves connections on `listener` through the element behind `t` (already selected).
// -1 when the element refuses the reset 00 D8 00 00 00, 0 after `connections`.
int relay_run(int listener, ImTransport& t, const RelaySettings& s);

}  // namespace vrell
