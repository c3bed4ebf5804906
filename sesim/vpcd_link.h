// The vpcd side of the vsmartcard-vpcd driver: sesim is the TCP client, pcscd's
// driver the listener. Each message is a 2-byte big-endian length and the message; a
// 1-byte message is a control command, a longer one an APDU.
#pragma once
#include <atomic>

#include "sesim/config.h"
#include "sesim/engine.h"
#include "sesim/unique_fd.h"

namespace sesim {

enum : uint8_t {
    VPCD_POWER_OFF = 0,
    VPCD_POWER_ON = 1,
    VPCD_RESET = 2,
    VPCD_GET_ATR = 4,
};

class VpcdLink {
public:
    VpcdLink(Engine& engine, VpcdConfig cfg) : engine_(engine), cfg_(std::move(cfg)) {}

    // Connects, serves the driver and connects again whenever the driver closes or
    // an exchange is failed on purpose, until `stop` is set.
    void run(const std::atomic<bool>& stop);

private:
    UniqueFd connect_once();
    // Returns when the connection ends: closed by the driver, an I/O error, a failed
    // exchange, or `stop`.
    void serve(int fd, const std::atomic<bool>& stop);
    bool handle(int fd, const Bytes& msg);

    Engine& engine_;
    VpcdConfig cfg_;
};

}  // namespace sesim
