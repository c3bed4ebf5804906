// The server name that a ClientHello asks for: the only thing the relay reads from the
// TLS traffic it carries.
#pragma once
#include <cstddef>
#include <cstdint>

namespace brix {

// A server name of at most 127 characters and its terminating NUL.
constexpr size_t kServerNameRoom = 128;

// `record` is one whole TLS record (5 header bytes and the body). Copies the name of
// the server_name extension into `name` and returns its length; -1 when the record is
// not a single ClientHello of the accepted shape (one that repeats an extension is
// not), or names no server.
int parse_client_hello_sni(const uint8_t* record, size_t record_len, char (&name)[kServerNameRoom]);

}  // namespace brix
