// One client endpoint of vrell: the connection, its record buffer and ciphers, its
// transcript and secrets, and the settings the command line gives it. The command
// line fills two: the main session and the chained remote session that may act as
// its identity module.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vrell/key_schedule.h"
#include "vrell/record.h"

namespace vrell {

enum SessionFlags : uint32_t {
    SF_TEST_VECTORS = 0x0008,
    SF_IM_EPHEMERAL = 0x0010,
    SF_IM_BINDER = 0x0040,
    SF_REMOTE_DERIVE = 0x0100,
    SF_REMOTE_BINDER = 0x0200,
    SF_IM_DERIVE = 0x0400,
    SF_VRELL_PEER = 0x1000,
    SF_DERIVE_ALT = 0x2000,
};

constexpr size_t kMaxServerName = 250;
constexpr size_t kMaxIdentity = 212;

enum ConnState {
    CS_CLOSED = 0,
    CS_CONNECTED,
    CS_HELLO_SENT,
    CS_SERVER_HELLO,
    CS_EXTENSIONS,
    CS_SERVER_FINISHED,
    CS_APP
};

class ModuleAccess;

struct ClientSession : RecordLayer {
    ClientSession();
    ~ClientSession();

    Sha256 hash_to_sh, hash_to_ee, hash_to_sfin;
    uint8_t client_public[65] = {};
    uint8_t handshake_secret[kHashLen] = {};
    uint8_t master_secret[kHashLen] = {};
    uint32_t suite = kSuiteCcm;
    std::string identity = "Client_identity";
    std::string server_name;
    uint32_t flags = 0;
    bool auth = false, sign = false, quiet = false;
    std::string host;
    int port = 8888;
    uint8_t psk[kHashLen] = {};
    bool has_psk = false;
    int state = CS_CLOSED;
    uint8_t psk_block[kPskBlockLen] = {};
    uint8_t session_id[32] = {};
    // SF_TEST_VECTORS: the recorded hello random (32 bytes); session id and key share
    // are set in the session beforehand, and the module holds the private key.
    const uint8_t* recorded_random = nullptr;
    int key_index = 0;
    std::string pin;
    std::string aid = "010203040800";
    std::string ca_key_hex;          // 130 hexadecimal digits: certifies devices
    std::string sign_key_hex;        // 64 hexadecimal digits: signs devices
    ModuleAccess* module = nullptr;  // the local identity module, when one was started
    ClientSession* next = nullptr;   // chained remote session
    ClientSession* prev = nullptr;   // its main session
};

// Protects the `length` bytes of the send area and sends them as one record.
int app_send(ClientSession* s, size_t length);
// The next application data (RecordLayer::receive_application): their length, the
// data ending with a zero byte in the receive area, or -1 with the session closed
// and the reason in its `failure`.
int app_receive(ClientSession* s);
int app_exchange(ClientSession* s, size_t length);
// Sends close_notify when application keys are in place, then closes the socket.
void session_close(ClientSession* s);

}  // namespace vrell
