#include "vrell/client_run.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/hex.h"
#include "vrell/clock.h"
#include "vrell/client_handshake.h"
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

// A session without a chained one: one handshake, its messages.
int open_direct(RunConfig* cfg, ClientSession* s) {
    if (uses_local_im(s) && s->module == nullptr) {
        // The caller starts the module (serial device or reader) before the session.
        std::fprintf(stderr, "vrell: the local identity module was not started (HW %d)\n", cfg->hw);
        return -1;
    }
    if (!s->quiet) {
        std::printf("ConnectTo: %s@%s:%d\n", s->server_name.c_str(), s->host.c_str(), s->port);
        if (uses_local_im(s))
            std::printf("Using Local Identity Module HW=%d\n", cfg->hw);
        else
            std::printf("Using Sofware Identity Module\n");
    }
    if (!s->has_psk && (s->flags & (SF_IM_BINDER | SF_IM_DERIVE)) != (SF_IM_BINDER | SF_IM_DERIVE)) {
        std::fprintf(stderr, "vrell: no PSK for %s (-H psk or -H pskfile)\n", s->server_name.c_str());
        return -1;
    }
    long long t0 = now_ms();
    if (client_handshake(s) != 0) {
        if (!s->quiet) std::printf("TLS1.3 Connection Failed with with %s\n", s->server_name.c_str());
        return -1;
    }
    if (!s->quiet)
        std::printf("TLS1.3 Client %s is connected in %d ms\n", s->server_name.c_str(),
                    static_cast<int>(now_ms() - t0));
    return 0;
}

// Device checks on a session whose peer is a VRELL application; -1 ends the run.
int device_checks(ClientSession* s) {
    if (s->suite != kSuiteCcm) return 0;
    if (s->sign && device_sign(s) != 1) std::printf("Client %s Signature Failed !!!\n", s->server_name.c_str());
    if (s->auth && device_auth(s) != 1) {
        std::printf("Client %s Authentication Failed !!!\n", s->server_name.c_str());
        disconnect(s);
        return -1;
    }
    return 0;
}

}  // namespace

int client_session_run(RunConfig* cfg, ClientSession* s, FILE* console_in) {
    long long t0 = now_ms();
    if (!uses_remote_im(s)) {
        if (open_direct(cfg, s) != 0) return -1;
    } else {
        ClientSession* remote = s->next;
        remote->suite = (remote->flags & SF_VRELL_PEER) ? kSuiteCcm : kSuiteGcm;
        if (open_direct(cfg, remote) != 0) {
            std::printf("TLS1.3 Connexion Failed with %s\n", remote->server_name.c_str());
            std::printf("TLS1.3 Disconnected from %s\n", s->server_name.c_str());
            session_close(remote);
            return -1;
        }
        if (remote->suite == kSuiteCcm) {
            if (device_checks(remote) != 0) return -1;
        } else {
            // A PLIXL peer: power on, select and verify, as on a serial device.
            const char* steps[3] = {"on\r\n", nullptr, nullptr};
            uint8_t select_cmd[kSelectMaxLen];
            int select_len = build_select(remote->aid, select_cmd);
            if (select_len < 0) {
                disconnect(remote);
                return -1;
            }
            std::string select = "A " + brix::bytes_to_hex(select_cmd, static_cast<size_t>(select_len)) + "\r\n";
            steps[1] = select.c_str();
            // The same VERIFY as every other transport sends.
            uint8_t verify[kVerifyMaxLen];
            int verify_len = build_verify(remote->pin, verify);
            if (verify_len < 0) {
                std::fprintf(stderr, "vrell: the remote PIN has 4 or 8 characters\n");
                disconnect(remote);
                return -1;
            }
            std::string line = "A " + brix::bytes_to_hex(verify, static_cast<size_t>(verify_len)) + "\r\n";
            wipe(verify, sizeof verify);
            steps[2] = line.c_str();
            static const char* const kWant[3] = {"OK\r\n", "9000\r\n", "9000\r\n"};
            for (int i = 0; i < 3; i++) {
                // The VERIFY line carries the PIN: its trace stops at the header.
                int n = remote_command(remote, steps[i], "TxNet", "RxNet", i == 2 ? 12 : -1);
                if (n < 0 || std::strcmp(reinterpret_cast<char*>(remote->receive_area()), kWant[i]) != 0) {
                    wipe(&line[0], line.size());
                    disconnect(remote);
                    return -1;
                }
            }
            wipe(&line[0], line.size());
        }
        if (!s->quiet) {
            std::printf("ConnectTo: %s@%s:%d\n", s->server_name.c_str(), s->host.c_str(), s->port);
            if (remote->flags & SF_VRELL_PEER)
                std::printf("Use Identity Module over VRELL\n");
            else
                std::printf("Using Identity Module over PLIXL\n");
        }
        long long t1 = now_ms();
        int rc = client_handshake(s);
        disconnect(remote);
        if (rc != 0) {
            if (!s->quiet) std::printf("TLS1.3 Connection Failed with with %s\n", s->server_name.c_str());
            return -1;
        }
        if (!s->quiet)
            std::printf("TLS1.3 Client %s is connected in %d ms\n", s->server_name.c_str(),
                        static_cast<int>(now_ms() - t1));
    }
    if (device_checks(s) != 0) return -1;
    if (!s->quiet)
        std::printf("ClientSession with %s opened in %d ms\n", s->server_name.c_str(), static_cast<int>(now_ms() - t0));
    std::fflush(stdout);
    console_loop(cfg, s, console_in);
    disconnect(s);
    return 0;
}

}  // namespace vrell
