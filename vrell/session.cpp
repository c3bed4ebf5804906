/*
 * Moves application data over a session and ends it, recording in the session's state when the
 * connection is lost.
 */
#include "vrell/session.h"

namespace vrell {

ClientSession::ClientSession() : RecordLayer(Side::client) {}

ClientSession::~ClientSession() {
    wipe(psk, sizeof psk);
    wipe(psk_block, sizeof psk_block);
    wipe(handshake_secret, sizeof handshake_secret);
    wipe(master_secret, sizeof master_secret);
}

int app_send(ClientSession* s, size_t length) {
    if (s->send(length, kApplicationData) == 0) return 0;
    // A send can fail with the socket still open; the state then stays CS_APP, so session_close
    // can still send close_notify.
    if (s->fd < 0) s->state = CS_CLOSED;
    return -1;
}

int app_receive(ClientSession* s) {
    int n = s->receive_application();
    if (n < 0) s->state = CS_CLOSED;
    return n;
}

int app_exchange(ClientSession* s, size_t length) {
    if (app_send(s, length) != 0) return -1;
    return app_receive(s);
}

void session_close(ClientSession* s) {
    // close_notify: a peer such as s_client treats a bare close as an error.
    if (s->state == CS_APP) s->send_close_notify();
    // Socket and ciphers go only after close_notify, which needs both.
    close_socket(&s->fd);
    s->state = CS_CLOSED;
    s->read_cipher.clear();
    s->write_cipher.clear();
}

}  // namespace vrell
