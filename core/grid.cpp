#include "core/grid.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/hex.h"
#include "core/apdu_mask.h"
#include "core/console.h"
#include "core/server_state.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "plixclient/client.h"

namespace brix {

namespace {

bool verbose(const ServerState& st) {
    return st.settings.reader_verbose != 0;
}

PlixConnection* connection_of(ServerState& st, int grid_number) {
    return grid_number >= 1 && grid_number <= kMaxGridSlots ? &st.grid_links[grid_number - 1] : nullptr;
}

// Grid slot n is reader n - 1; its console is the slot's channel.
int slot_channel(ServerState& st, int grid_number) {
    const Slot* s = st.slot_table.get(grid_number - 1);
    return s ? s->channel : 0;
}

// Connection failures go to the slot's console with the grid messages on, else to the
// system console: a power-on never fails without a word.
int failure_channel(ServerState& st, int grid_number) {
    return verbose(st) ? slot_channel(st, grid_number) : 0;
}

int remote_slot(const ServerState& st, int grid_number) {
    return st.settings.grid[grid_number - 1].remote_slot;
}

// Prints the specific cause, if it has a text here, and then the general context error in each
// case. It uses the system console because the credentials are shared by all grid slots.
void report_credential_failure(PlixOpenResult r) {
    switch (r) {
        case PlixOpenResult::kCaFile:
            console_print(0, "Error loading CA file and/or directory\n");
            break;
        case PlixOpenResult::kCertificate:
            console_print(0, "Error loading client certificate from file\n");
            break;
        case PlixOpenResult::kPrivateKey:
            console_print(0, "Error loading client key from file\n");
            break;
        case PlixOpenResult::kKeyCheck:
            console_print(0, "Error checking \n");
            break;
        case PlixOpenResult::kCipherList:
            console_print(0, "Error setting cipher list (no valid ciphers)\n");
            break;
        default:
            break;
    }
    console_print(0, "Error creating OPENSSL CTX\n");
}

void report_connect_failure(ServerState& st, int grid_number, PlixOpenResult r) {
    int channel = failure_channel(st, grid_number);
    switch (r) {
        case PlixOpenResult::kAddress:
        case PlixOpenResult::kConnectionObject:
            console_print(channel, "Error creating connection BIO\n");
            break;
        case PlixOpenResult::kTcpConnect:
            console_print(channel, "Error connecting to remote machine\n");
            break;
        case PlixOpenResult::kTlsObject:
            console_print(channel, "Error creating connection SSL_CTX\n");
            break;
        default:
            console_print(channel, "Error connecting SSL object\n");
            break;
    }
}

void report_timeout(ServerState& st, int grid_number) {
    const int32_t timeout = st.settings.grid_timeout;
    console_print(failure_channel(st, grid_number), "** Grid server: no answer within %d ms\n",
                  static_cast<int>(timeout > 0 ? timeout : kPlixDefaultTimeoutMs));
}

}  // namespace

int grid_connect(ServerState& st, int grid_number) {
    PlixConnection* c = connection_of(st, grid_number);
    if (!c) return -1;
    // A connection left open by a failed read is not reused.
    if (c->is_open()) grid_close(st, grid_number);

    const std::string host_port = join_host_port(st.settings.grid_server, static_cast<unsigned>(st.settings.grid_port));
    PlixCredentials credentials;
    credentials.ca_file = "./cert/clientroot.pem";
    credentials.cert_file = "./cert/client.pem";
    credentials.key_file = "./cert/clientkey.pem";
    credentials.password = st.settings.grid_client_password.c_str();
    PlixOpenResult r = c->open(host_port.c_str(), credentials, st.settings.grid_timeout);
    if (plix_is_credential_failure(r)) {
        report_credential_failure(r);
        return -1;
    }
    if (r != PlixOpenResult::kOk) {
        report_connect_failure(st, grid_number, r);
        return -1;
    }
    if (verbose(st)) console_print(slot_channel(st, grid_number), "SSL Connection opened\n");

    char frame[kPlixFrameRoom];
    char seid[16];
    std::snprintf(seid, sizeof seid, "%d", remote_slot(st, grid_number));
    int n = plix_poweron_frame(seid, frame, sizeof frame);
    if (n < 0 || !c->send(frame, static_cast<size_t>(n))) {
        grid_close(st, grid_number);
        return -1;
    }
    int got = c->read_reply(nullptr, 0);
    if (got != 0) {
        if (got == kPlixTimedOut) report_timeout(st, grid_number);
        grid_close(st, grid_number);
        return -1;
    }
    return 1;
}

int grid_transmit(ServerState& st, int grid_number, const uint8_t* cmd, size_t len, uint8_t* rsp, size_t* rsp_len) {
    size_t room = *rsp_len;
    *rsp_len = 0;
    PlixConnection* c = connection_of(st, grid_number);
    if (!c || !c->is_open()) return -1;

    char frame[kPlixFrameRoom];
    char seid[16];
    std::snprintf(seid, sizeof seid, "%d", remote_slot(st, grid_number));
    int n = plix_apdu_frame(seid, cmd, len, frame, sizeof frame);
    if (n < 0) return -1;  // longer than one script can carry: never sent
    if (verbose(st)) {
        std::string shown = mask_secrets(std::string(frame, static_cast<size_t>(n)));
        console_print(slot_channel(st, grid_number), "%s", shown.c_str());
    }

    int start = hour_clock_ms();
    if (!c->send(frame, static_cast<size_t>(n))) {
        grid_close(st, grid_number);
        return -1;
    }
    char text[kPlixDataRoom];
    int got = c->read_reply(text, sizeof text);
    if (got == kPlixTimedOut) {
        // The answer may still come and would be taken for the next command's: this
        // connection is done; the next power-on opens a new one.
        report_timeout(st, grid_number);
        grid_close(st, grid_number);
        return -1;
    }
    if (got < 0) return -1;
    int ms = hour_clock_elapsed(start, hour_clock_ms());
    if (verbose(st)) console_print(slot_channel(st, grid_number), ">> %d ms\n", ms);

    uint8_t bytes[kPlixDataRoom / 2];
    size_t count = hex_to_bytes(text, bytes, sizeof bytes);
    if (count > room) return -1;
    std::memcpy(rsp, bytes, count);
    *rsp_len = count;
    return 0;
}

void grid_close(ServerState& st, int grid_number) {
    PlixConnection* c = connection_of(st, grid_number);
    if (!c || !c->is_open()) return;
    c->close();
    if (verbose(st)) console_print(slot_channel(st, grid_number), "SSL Connection closed\n");
}

}  // namespace brix
