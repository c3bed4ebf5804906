/*
 * Runs a client session from connection to close. When the main session's flags name a remote
 * identity module, the chained session in s->next is opened first, checked or set up according to
 * its peer, kept open during the main handshake and closed as soon as that handshake returns. Both
 * kinds of session go through the same device checks, which look at the suite to decide whether
 * they apply. A step that fails returns -1 with its reason in the session it worked on, and a
 * chained session's reason is copied to the main one.
 */
#include "vrell/client_run.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/hex.h"
#include "vrell/client_handshake.h"
#include "vrell/clock.h"
#include "vrell/console_loop.h"
#include "vrell/device_checks.h"
#include "vrell/identity_module.h"
#include "vrell/performers.h"

namespace vrell {
namespace {

bool uses_local_im(const ClientSession* s) {
    return (s->flags & (SF_IM_BINDER | SF_IM_DERIVE)) != 0;
}
bool uses_remote_im(const ClientSession* s) {
    return (s->flags & (SF_REMOTE_BINDER | SF_REMOTE_DERIVE)) != 0;
}

void disconnect(ClientSession* s) {
    session_close(s);
    if (!s->quiet) std::printf("TLS1.3 Disconnected from %s\n", s->server_name.c_str());
}

// Ends the run's attempt: `why` becomes the session's reason. Returns -1.
int failed(ClientSession* s, const std::string& why) {
    s->failure = why;
    return -1;
}

// The argument is built from the old s->failure before failed() overwrites it, so the handshake's
// own reason survives as the end of the longer message.
int handshake_failed(ClientSession* s) {
    return failed(s, "TLS 1.3 handshake with " + s->server_name + " failed: " + s->failure);
}

// A session without a chained one: one handshake, its messages.
int open_direct(RunConfig* cfg, ClientSession* s) {
    // The caller starts the module (serial device or reader) before the session.
    if (uses_local_im(s) && s->module == nullptr)
        return failed(s, "the local identity module was not started (HW " + std::to_string(cfg->hw) + ")");
    if (!s->quiet) {
        std::printf("ConnectTo: %s@%s:%d\n", s->server_name.c_str(), s->host.c_str(), s->port);
        if (uses_local_im(s))
            std::printf("Using Local Identity Module HW=%d\n", cfg->hw);
        else
            std::printf("Using Sofware Identity Module\n");
    }
    // Without a PSK the module must do both the binder and the derivation. With SF_IM_BINDER
    // alone, for example, the derivation would still need the PSK here, so the run stops before
    // connecting.
    if (!s->has_psk && (s->flags & (SF_IM_BINDER | SF_IM_DERIVE)) != (SF_IM_BINDER | SF_IM_DERIVE))
        return failed(s, "no PSK for " + s->server_name + " (-H psk or -H pskfile)");
    long long t0 = now_ms();
    if (client_handshake(s) != 0) {
        if (!s->quiet) std::printf("TLS1.3 Connection Failed with with %s\n", s->server_name.c_str());
        return handshake_failed(s);
    }
    if (!s->quiet)
        std::printf("TLS1.3 Client %s is connected in %d ms\n", s->server_name.c_str(),
                    static_cast<int>(now_ms() - t0));
    return 0;
}

// Device checks on a session whose peer is a VRELL application; -1 ends the run. A
// device that keeps the signature it has is not signed again, and the run goes on;
// one that could not be signed when signing was asked for ends it.
int device_checks(ClientSession* s) {
    // A session on another suite passes without a command being sent, even with s->sign or s->auth
    // set.
    if (s->suite != kSuiteCcm) return 0;
    int signed_rc = s->sign ? device_sign(s) : 1;
    if (signed_rc != 1) {
        if (!s->quiet) std::printf("Client %s Signature Failed !!!\n", s->server_name.c_str());
        if (signed_rc != kDeviceAlreadySigned) {
            disconnect(s);
            return failed(s, "device " + s->server_name + " was not signed");
        }
    }
    // Authentication comes after signing because it reads the stored signature back, so a
    // signature written just above is the one it checks.
    if (s->auth && device_auth(s) != 1) {
        if (!s->quiet) std::printf("Client %s Authentication Failed !!!\n", s->server_name.c_str());
        disconnect(s);
        return failed(s, "device " + s->server_name + " is not authenticated");
    }
    return 0;
}

// A PLIXL peer's module: power on, select and verify, as on a serial device.
int open_plixl_module(ClientSession* remote) {
    // The order is fixed: the module is powered before it is selected, and selected before it gets
    // the PIN. The last two entries point into `select` and `line`, which must stay alive and
    // unchanged until the loop ends.
    const char* steps[3] = {"on\r\n", nullptr, nullptr};
    uint8_t select_cmd[kSelectMaxLen];
    int select_len = build_select(remote->aid, select_cmd);
    if (select_len < 0) {
        disconnect(remote);
        return failed(remote, "the remote AID " + remote->aid + " is not one a SELECT takes");
    }
    std::string select = "A " + brix::bytes_to_hex(select_cmd, static_cast<size_t>(select_len)) + "\r\n";
    steps[1] = select.c_str();
    // The same VERIFY as every other transport sends.
    uint8_t verify[kVerifyMaxLen];
    int verify_len = build_verify(remote->pin, verify);
    if (verify_len < 0) {
        disconnect(remote);
        return failed(remote, "the remote PIN has 4 or 8 characters");
    }
    std::string line = "A " + brix::bytes_to_hex(verify, static_cast<size_t>(verify_len)) + "\r\n";
    wipe(verify, sizeof verify);
    steps[2] = line.c_str();
    static const char* const kWant[3] = {"OK\r\n", "9000\r\n", "9000\r\n"};
    static const char* const kStep[3] = {"power on", "SELECT", "VERIFY"};
    int rc = 0;
    // The first step that fails sets rc and stops the loop, so the PIN is not sent after a refused
    // SELECT. The 12 characters traced for VERIFY are "A " and ten digits, the five header bytes.
    for (int i = 0; i < 3 && rc == 0; i++) {
        // The VERIFY line carries the PIN: its trace stops at the header.
        int n = remote_command(remote, steps[i], "TxNet", "RxNet", i == 2 ? 12 : -1);
        // A negative count means the session itself broke. Otherwise the reply must match exactly,
        // so a card status such as "6A82" counts as a refusal.
        if (n < 0) {
            rc = failed(remote, "session with " + remote->server_name + " ended: " + remote->failure);
        } else if (std::strcmp(reinterpret_cast<char*>(remote->receive_area()), kWant[i]) != 0) {
            rc = failed(remote, std::string("the remote identity module refused the ") + kStep[i]);
        }
    }
    // The hexadecimal line holds the PIN as readably as the bytes wiped above, so it is cleared
    // whether the steps succeeded or not.
    wipe(&line[0], line.size());
    if (rc != 0) disconnect(remote);
    return rc;
}

}  // namespace

int client_session_run(RunConfig* cfg, ClientSession* s, FILE* console_in) {
    long long t0 = now_ms();
    s->failure.clear();
    if (!uses_remote_im(s)) {
        if (open_direct(cfg, s) != 0) return -1;
    } else {
        ClientSession* remote = s->next;
        // The suite has to be set before open_direct, whose handshake offers it, and it picks the
        // follow-up below.
        remote->suite = (remote->flags & SF_VRELL_PEER) ? kSuiteCcm : kSuiteGcm;
        int rc = open_direct(cfg, remote);
        if (rc != 0) {
            if (!s->quiet) {
                std::printf("TLS1.3 Connexion Failed with %s\n", remote->server_name.c_str());
                std::printf("TLS1.3 Disconnected from %s\n", s->server_name.c_str());
            }
            session_close(remote);
        } else if (remote->suite == kSuiteCcm) {
            rc = device_checks(remote);
        } else {
            rc = open_plixl_module(remote);
        }
        // The caller reads the reason from the main session only, so the chained one's is carried
        // over.
        if (rc != 0) return failed(s, remote->failure);
        if (!s->quiet) {
            std::printf("ConnectTo: %s@%s:%d\n", s->server_name.c_str(), s->host.c_str(), s->port);
            if (remote->flags & SF_VRELL_PEER)
                std::printf("Use Identity Module over VRELL\n");
            else
                std::printf("Using Identity Module over PLIXL\n");
        }
        long long t1 = now_ms();
        rc = client_handshake(s);
        // The chained session is closed before rc is looked at, so a failed main handshake does
        // not leave it open.
        disconnect(remote);
        if (rc != 0) {
            if (!s->quiet) std::printf("TLS1.3 Connection Failed with with %s\n", s->server_name.c_str());
            return handshake_failed(s);
        }
        if (!s->quiet)
            std::printf("TLS1.3 Client %s is connected in %d ms\n", s->server_name.c_str(),
                        static_cast<int>(now_ms() - t1));
    }
    // A failed check has already disconnected the session, so there is nothing to close here.
    if (device_checks(s) != 0) return -1;
    if (!s->quiet)
        std::printf("ClientSession with %s opened in %d ms\n", s->server_name.c_str(), static_cast<int>(now_ms() - t0));
    std::fflush(stdout);
    int rc = console_loop(cfg, s, console_in);
    disconnect(s);
    return rc;
}

}  // namespace vrell
