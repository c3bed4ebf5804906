#include "vreader/remote_reader.h"

#include <cstring>

#include "common/hex.h"

namespace brix::vreader {

namespace {

// "host:port/remote name": leading slashes skipped, the remote name runs to the end
// (further slashes included). False when either part is missing or too long.
bool split_name(const char* name, char* host_port, char* remote, size_t room) {
    while (*name == '/') ++name;
    const char* slash = std::strchr(name, '/');
    if (!slash || slash == name || slash[1] == '\0') return false;
    size_t host_len = static_cast<size_t>(slash - name);
    size_t remote_len = std::strlen(slash + 1);
    if (host_len >= room || remote_len >= room) return false;
    std::memcpy(host_port, name, host_len);
    host_port[host_len] = '\0';
    std::memcpy(remote, slash + 1, remote_len + 1);
    return true;
}

}  // namespace

int RemoteReader::connect(const char* name, const CardSettings& settings) {
    if (is_open()) return -1;
    char host_port[kTextRoom];
    if (!split_name(name, host_port, remote_name_, sizeof remote_name_)) return -1;

    PlixCredentials credentials;
    credentials.ca_file = settings.ca;
    credentials.cert_file = settings.cert;
    credentials.key_file = settings.key;
    credentials.password = settings.password;
    credentials.cipher_list = "AES128-GCM-SHA256";
    credentials.verify_depth = 1;
    if (connection_.open(host_port, credentials, settings.rtimeout) != PlixOpenResult::kOk) return -1;

    char frame[kPlixFrameRoom];
    int n = plix_poweron_frame(remote_name_, frame, sizeof frame);
    if (n < 0 || !connection_.send(frame, static_cast<size_t>(n)) || connection_.read_reply(nullptr, 0) != 0) {
        close();
        return -1;
    }
    return 0;
}

int RemoteReader::transmit(const uint8_t* cmd, size_t len, uint8_t* rsp, size_t room, size_t* rsp_len) {
    *rsp_len = 0;
    if (!is_open()) return -1;
    char frame[kPlixFrameRoom];
    int n = plix_apdu_frame(remote_name_, cmd, len, frame, sizeof frame);
    if (n < 0) return -1;  // a command too long for one frame is never sent
    if (!connection_.send(frame, static_cast<size_t>(n))) {
        close();
        return -1;
    }
    char text[kPlixDataRoom];
    int got = connection_.read_reply(text, sizeof text);
    if (got == kPlixTimedOut) {
        // A late answer would be taken for the next command's: the reader is done.
        close();
        return -1;
    }
    if (got <= 0) return -1;
    // The text holds at most 1023 bytes; the caller's room decides whether they fit.
    uint8_t bytes[kPlixDataRoom / 2];
    size_t count = hex_to_bytes(text, bytes, sizeof bytes);
    if (count > room) return -1;
    std::memcpy(rsp, bytes, count);
    *rsp_len = count;
    return 0;
}

void RemoteReader::close() {
    connection_.close();
}

}  // namespace brix::vreader
