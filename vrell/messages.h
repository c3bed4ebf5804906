// Readers of the server's handshake messages, over bytes the server wrote: every
// length is checked against its parent by the bounded reader.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vrell {

struct ServerHelloView {
    uint8_t point[65];  // the server's uncompressed P-256 key share
};

// Reads a whole ServerHello record (header included). The record must be a
// handshake record holding exactly one ServerHello for `suite`, echoing
// `session_id`, and carrying pre_shared_key (identity 0), supported_versions (TLS
// 1.3) and a P-256 key share. False on any fault.
bool read_server_hello(const uint8_t* record, size_t len, uint32_t suite, const uint8_t session_id[32],
                       ServerHelloView* out);
// The decrypted content of the first protected record: one EncryptedExtensions
// message whose length fills it.
bool read_encrypted_extensions(const uint8_t* content, size_t len);
// The decrypted content of the Finished record: the 36-byte message with the
// expected verify_data.
bool read_finished(const uint8_t* content, size_t len, const uint8_t expected[32]);

}  // namespace vrell
