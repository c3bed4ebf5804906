// The PLIX service: a TLS 1.2 server that requires a client certificate and runs the
// script protocol for the user that the certificate names.
#pragma once
#include <openssl/ssl.h>

namespace brix {

struct ServerState;

// Listens on server_port and serves until accept fails or the server is stopped.
void plix_server_run(ServerState& server);

int plix_verify_callback(int ok, X509_STORE_CTX* ctx);
// userdata: the Settings whose password unlocks key_file.
int plix_password_callback(char* buf, int size, int rwflag, void* userdata);

}  // namespace brix
