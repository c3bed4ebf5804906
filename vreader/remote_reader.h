// The transport of a remote reader (host:port/name): one PLIX connection per
// connected reader that powers the remote secure element on and carries each APDU as
// a one-command script. The exported functions reach it only through these calls.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vreader/card_config.h"

namespace brix::vreader {

class RemoteReader {
public:
    RemoteReader() = default;
    ~RemoteReader() { close(); }
    RemoteReader(const RemoteReader&) = delete;
    RemoteReader& operator=(const RemoteReader&) = delete;

    // Opens the connection to the server named by `name` and powers its secure element
    // on. 0 on success, -1 otherwise (nothing left open).
    int connect(const char* name, const CardSettings& settings);
    // One APDU exchange: the response (data and status word) into `rsp`, at most
    // `room` bytes. 0 or -1.
    int transmit(const uint8_t* cmd, size_t len, uint8_t* rsp, size_t room, size_t* rsp_len);
    // Closes the connection; nothing happens when none is open.
    void close();
    bool is_open() const { return open_; }

private:
    bool open_ = false;
};

}  // namespace brix::vreader
