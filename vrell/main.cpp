// vrell: a TLS 1.3 client whose identity (PSK, keys) may live in an identity
// module. This build carries the client modes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/port_path.h"
#include "vrell/client_run.h"
#include "vrell/options.h"
#include "vrell/random.h"
#include "vrell/reader_layer.h"
#include "vrell/relay_mode.h"
#include "vrell/self_tests.h"
#include "vrell/serial_im.h"
#include "vrell/server_handshake.h"
#include "vrell/software_im.h"

using namespace vrell;

namespace {

void derive_blocks(RunConfig* cfg) {
    for (ClientSession* s : {&cfg->main, &cfg->remote})
        if (s->has_psk) derive_psk_block(s->psk, s->psk_block);
}

SerialImSettings serial_settings(const RunConfig* cfg) {
    SerialImSettings s;
    s.hw = cfg->hw;
    // -H serial names the device by its path; -H com (or the default port 8) by number.
    s.path = cfg->serial_by_name ? cfg->serial_name : brix::com_port_path(cfg->com_port);
    s.baud = cfg->baud;
    s.reset = cfg->serial_reset;
    s.rts_reset = cfg->rts_reset;
    s.reset_wait_ms = cfg->reset_wait;
    s.quiet = !cfg->tracing;
    s.report_errors = !cfg->main.quiet;
    return s;
}

// The identity module of this run: a serial device (HW 1 and up) or a reader of
// cardconfig.txt (HW 0), where the module is found by its SELECT.
struct LocalModule {
    std::unique_ptr<ReaderLayer> readers;  // HW 0; outlives the device that uses it
    std::unique_ptr<ImDevice> device;

    // The device, not yet started; `trace` shows its APDUs.
    ImDevice& make(const RunConfig* cfg, bool trace) {
        if (cfg->hw >= 1) {
            SerialImSettings s = serial_settings(cfg);
            s.quiet = !trace;
            device = std::make_unique<SerialIm>(s);
        } else {
            readers = std::make_unique<ReaderLayer>();
            device = std::make_unique<ReaderIm>(*readers, trace);
        }
        return *device;
    }
    // 0, or -1 when the module did not answer its start.
    int start(const RunConfig* cfg, const std::string& aid_hex, bool trace) {
        return make(cfg, trace).select_at_start(aid_hex);
    }
};

int run_client(RunConfig* cfg) {
    if (shared_rng() == nullptr) {
        std::fprintf(stderr, "vrell: the random generator could not be seeded\n");
        return 1;
    }
    // A local identity module serves binder and derivation of the main session.
    LocalModule im;
    std::unique_ptr<DeviceModuleAccess> access;
    if (cfg->main.flags & (SF_IM_BINDER | SF_IM_DERIVE)) {
        if (im.start(cfg, cfg->main.aid, cfg->tracing) != 0) return 1;
        access = std::make_unique<DeviceModuleAccess>(*im.device, cfg->main.aid, cfg->main.pin);
        cfg->main.module = access.get();
    }
    int rc = client_session_run(cfg, &cfg->main, stdin);
    cfg->main.module = nullptr;
    if (rc == 0) return 0;
    // Quiet or not, a run that failed says why in one line.
    std::fprintf(stderr, "vrell: %s\n", cfg->main.failure.empty() ? "the run failed" : cfg->main.failure.c_str());
    return 1;
}

// The session whose binder is computed in software, when it has no PSK to compute it
// from: a usage error found before anything starts. nullptr when every session has
// what it needs.
const ClientSession* session_without_psk(const RunConfig* cfg) {
    const uint32_t module = SF_IM_BINDER | SF_IM_DERIVE;
    const ClientSession* s = (cfg->main.flags & (SF_REMOTE_BINDER | SF_REMOTE_DERIVE)) ? &cfg->remote : &cfg->main;
    return !s->has_psk && (s->flags & module) != module ? s : nullptr;
}

// The server certificate, DER, at most what one record carries.
bool read_certificate(const std::string& path, std::vector<uint8_t>* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    uint8_t buf[4000];
    size_t n = f ? std::fread(buf, 1, sizeof buf, f) : 0;
    bool whole = f && std::feof(f) && n > 0;
    if (f) std::fclose(f);
    if (!whole) {
        std::fprintf(stderr, "vrell: cannot read a DER certificate of at most 3999 bytes from %s\n", path.c_str());
        return false;
    }
    out->assign(buf, buf + n);
    return true;
}

int serve_im(RunConfig* cfg, ModuleAccess& module, ServerSettings& ss);

// A server or test mode needs a module that takes APDUs: HW 0 (a reader of
// cardconfig.txt) or a serial device of HW 1-99. False, after saying so, otherwise.
bool relays_apdus(const RunConfig* cfg, const char* mode) {
    if (cfg->hw >= 0 && cfg->hw <= 99) return true;
    std::fprintf(stderr, "vrell: mode %s needs an identity module that relays APDUs (-H im, or -H hwN, N 1-99)\n",
                 mode);
    return false;
}

// Mode "im": the TLS server with its identity in an identity module that takes
// APDUs (in a reader of cardconfig.txt, HW 0, the default, or on a serial device,
// HW 1-99) or, with -H noim, in software.
int run_im_server(RunConfig* cfg) {
    if (shared_rng() == nullptr) {
        std::fprintf(stderr, "vrell: the random generator could not be seeded\n");
        return 1;
    }
    ServerSettings ss;
    if (!cfg->cert_file.empty() && !read_certificate(cfg->cert_file, &ss.certificate)) return 1;
    // Without a device ("noim", the default) the module is in software.
    if (cfg->hw == 0 && (cfg->main.flags & (SF_IM_BINDER | SF_IM_DERIVE)) == 0) {
        SoftwareModule module;
        if (!cfg->main.has_psk) {
            std::fprintf(stderr, "vrell: the software identity module needs a PSK (-H psk or -H pskfile)\n");
            return 2;
        }
        uint8_t signing[kHashLen];
        bool have_signing = brix::hex_to_bytes(cfg->main.sign_key_hex, signing, sizeof signing) == kHashLen;
        if (!ss.certificate.empty() && !have_signing) {
            std::fprintf(stderr,
                         "vrell: certificate mode needs the certificate's private key (-H sign or -H signfile)\n");
            return 2;
        }
        int rc = module.start(cfg->main.psk, have_signing ? signing : nullptr);
        wipe(signing, sizeof signing);
        if (rc != 0) return 1;
        if (!cfg->main.quiet) std::printf("Using Sofware Identity Module\n");
        return serve_im(cfg, module, ss);
    }
    if (!relays_apdus(cfg, "im")) return 2;
    // The server modes take the global AID and PIN (-H aid/raid, pin/rpin).
    LocalModule im;
    if (im.start(cfg, cfg->global_aid, cfg->tracing) != 0) return 1;
    DeviceModuleAccess access(*im.device, cfg->global_aid, cfg->global_pin);
    return serve_im(cfg, access, ss);
}

// The listening socket of a server mode; -1 after saying why.
int listen_or_say(int port) {
    int listener = server_listen(port, nullptr);
    if (listener < 0) std::fprintf(stderr, "vrell: cannot listen on 127.0.0.1:%d\n", port);
    return listener;
}

int serve_im(RunConfig* cfg, ModuleAccess& module, ServerSettings& ss) {
    int listener = listen_or_say(cfg->main.port);
    if (listener < 0) return 1;
    ss.identity = cfg->main.identity;
    ss.record_limit_s = cfg->main.time_limit;
    ss.quiet = cfg->main.quiet;
    ss.dumps = cfg->tracing;
    int rc = server_run(listener, module, ss);
    close(listener);
    return rc == 0 ? 0 : 1;
}

// Modes "se" and "see": records relayed to the TLS application of a secure element
// that takes APDUs (in a reader of cardconfig.txt, HW 0, or on a serial device, HW
// 1-99).
int run_se_relay(RunConfig* cfg, const char* mode) {
    if (!relays_apdus(cfg, mode)) return 2;
    LocalModule element;
    // Untraced: every record would be.
    if (element.start(cfg, cfg->global_aid, false) != 0) return 1;
    if (element.device->open(cfg->global_aid, cfg->global_pin) != 0) {
        std::fprintf(stderr, "vrell: the secure element's TLS application could not be opened\n");
        return 1;
    }
    int listener = listen_or_say(cfg->main.port);
    if (listener < 0) return 1;
    RelaySettings rs;
    rs.record_limit_s = cfg->main.time_limit;
    rs.quiet = cfg->main.quiet;
    rs.see = mode[2] == 'e';
    int rc = relay_run(listener, *element.device, rs);
    close(listener);
    return rc == 0 ? 0 : 1;
}

// Modes "tclient", "psk" and "pki": the recorded sessions against an identity module
// that relays APDUs and holds the recorded keys.
int run_recorded_test(RunConfig* cfg, const char* mode) {
    if (shared_rng() == nullptr) {
        std::fprintf(stderr, "vrell: the random generator could not be seeded\n");
        return 1;
    }
    if (!relays_apdus(cfg, mode)) return 2;
    LocalModule im;
    // An unreachable module shows at the first step that needs it.
    int selected = im.start(cfg, cfg->global_aid, cfg->tracing);
    DeviceModuleAccess module(*im.device, cfg->global_aid, cfg->global_pin);
    int rc;
    if (mode[0] == 't')
        rc = tclient_self_test(&module);
    else if (selected != 0)
        rc = -1;
    else
        rc = server_session_test(module, mode[1] == 'k' ? pki_session() : psk_session());
    if (rc == 0) return 0;
    std::fprintf(stderr, "vrell: mode %s: the recorded session did not replay\n", mode);
    return 1;
}

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: vrell MODE [options]\n"
                 "modes:\n"
                 "  client           client with the built-in settings and the local identity module\n"
                 "  -c, c            client with options, then the console or the script of -H lines\n"
                 "  im               TLS 1.3 server whose identity is in an identity module\n"
                 "  se, see          relay to the TLS server of a secure element (see: plaintext shown)\n"
                 "  tclient, psk, pki  replays of the recorded sessions\n"
                 "options: -h HOST  -p PORT  -S NAME  -l SUITE (aesgcm, else CCM)  -H WORD\n"
                 "  (-H psk<hex>, noim, hw<N>, com<N>, pin<PIN>, timeout<s>, quiet, console, *<line> ...;\n"
                 "  see docs/vrell.md)\n"
                 "exit status: 0 the run did what it was asked, 1 a session or operation failed,\n"
                 "  2 a usage error\n"
                 "vrell --help, vrell --version\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    if (std::strcmp(argv[1], "--help") == 0) {
        usage(stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("vrell %s\n", BRIX_VERSION);
        return 0;
    }
    empty_hash();
    static RunConfig cfg;
    const char* mode = argv[1];
    if (std::strcmp(mode, "client") == 0) {
        cfg.console = true;
        cfg.main.flags = SF_IM_BINDER | SF_IM_DERIVE;
        return run_client(&cfg);
    }
    if (std::strcmp(mode, "-c") == 0 || std::strcmp(mode, "c") == 0) {
        int rc = parse_options(&cfg, argc, argv, 2);
        derive_blocks(&cfg);
        if (rc != 0) return 2;
        if (const ClientSession* s = session_without_psk(&cfg)) {
            std::fprintf(stderr, "vrell: no PSK for %s (-H %s or -H %sfile)\n", s->server_name.c_str(),
                         s == &cfg.main ? "psk" : "rpsk", s == &cfg.main ? "psk" : "rpsk");
            return 2;
        }
        // A client whose primitives give wrong answers does not connect.
        if (cfg.ttcrypto && crypto_self_test() != 0) {
            std::fprintf(stderr, "vrell: the crypto self-tests failed\n");
            return 1;
        }
        if (cfg.tttlsim) {
            // The module of the self-test is the server's, unlocked by the global PIN.
            LocalModule im;
            im_self_test(im.make(&cfg, cfg.tracing), cfg.hw, "010203040500", cfg.global_pin);
        }
        return run_client(&cfg);
    }
    const bool relay = std::strcmp(mode, "se") == 0 || std::strcmp(mode, "see") == 0;
    const bool server = std::strcmp(mode, "im") == 0;
    const bool test =
        std::strcmp(mode, "tclient") == 0 || std::strcmp(mode, "psk") == 0 || std::strcmp(mode, "pki") == 0;
    if (relay || server || test) {
        server_mode_defaults(&cfg);
        if (parse_options(&cfg, argc, argv, 2) != 0) return 2;
        if (relay) return run_se_relay(&cfg, mode);
        if (server) return run_im_server(&cfg);
        return run_recorded_test(&cfg, mode);
    }
    // Any other word: the options are read, then the program ends, and since nothing
    // ran that was asked for, as a usage error.
    if (parse_options(&cfg, argc, argv, 2) == 0) std::fprintf(stderr, "vrell: unknown mode %s (vrell --help)\n", mode);
    return 2;
}
