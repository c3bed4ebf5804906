// vrell: a TLS 1.3 client whose identity (PSK, keys) may live in an identity
// module. This build carries the client modes.
#include <cstdio>
#include <cstring>

#include "vrell/client_run.h"
#include "vrell/options.h"
#include "vrell/random.h"

using namespace vrell;

namespace {

void derive_blocks(RunConfig* cfg) {
    for (ClientSession* s : {&cfg->main, &cfg->remote})
        if (s->has_psk) derive_psk_block(s->psk, s->psk_block);
}

int run_client(RunConfig* cfg) {
    if (shared_rng() == nullptr) {
        std::fprintf(stderr, "vrell: the random generator could not be seeded\n");
        return 1;
    }
    return client_session_run(cfg, &cfg->main, stdin) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        std::fprintf(stderr, "usage: vrell client | -c [options] | c [options]\n");
        return 2;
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
        if (cfg.ttcrypto || cfg.tttlsim) std::fprintf(stderr, "vrell: the self-tests are not part of this build\n");
        return run_client(&cfg);
    }
    if (std::strcmp(mode, "tclient") == 0 || std::strcmp(mode, "psk") == 0 || std::strcmp(mode, "pki") == 0 ||
        std::strcmp(mode, "im") == 0 || std::strcmp(mode, "se") == 0 || std::strcmp(mode, "see") == 0) {
        std::fprintf(stderr, "vrell: mode %s is not part of this build\n", mode);
        return 2;
    }
    // Any other word: the options are read, then the program ends.
    parse_options(&cfg, argc, argv, 2);
    return 0;
}
