// The transport of a remote reader (host:port/name): one PLIX connection per
// connected reader that powers the remote secure element on and carries each APDU as
// a one-command script. The exported functions reach it only through these calls.
#pragma once
#include <cstddef>
#include <cstdint>

#include "plixclient/client.h"
#include "vreader/card_config.h"

namespace brix::vreader {

class RemoteReader {
public:
    RemoteReader() = default;
    ~RemoteReader() { close(); }
    RemoteReader(const RemoteReader&) = delete;
    RemoteReader& operator=(const RemoteReader&) = delete;

    // Opens the connection to the server named by `name` and powers its secure element
    // on. Fails when already open. 0 on success, -1 otherwise (nothing left open); a
    // failure other than "already open" prints one line on stderr with the reader
    // (host:port/SEID) and the reason: certificate, host name, refused, timeout...
    int connect(const char* name, const CardSettings& settings);
    // One APDU exchange: the response (data and status word) into `rsp`, at most
    // `room` bytes. 0 or -1. A failed send or a reply that does not come within the
    // time limit closes the connection; a failed or malformed reply leaves it open.
    int transmit(const uint8_t* cmd, size_t len, uint8_t* rsp, size_t room, size_t* rsp_len);
    // Closes the connection; nothing happens when none is open.
    void close();
    bool is_open() const { return connection_.is_open(); }

private:
    PlixConnection connection_;
    char remote_name_[kTextRoom] = {};  // the SEID sent to the server
};

}  // namespace brix::vreader
