#include "server/config_check.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/config_report.h"
#include "core/policy.h"
#include "core/settings.h"
#include "core/slots.h"
#include "plix/pki.h"

namespace brix {

namespace {

// The SEIDs that enumeration would give, named without touching a reader: a policy
// file of one of them is read as the start would read it.
void add_enumeration_seids_with_policy_files() {
    auto add_if_file = [](const std::string& seid) {
        if (access((g_config_dir + seid + ".txt").c_str(), F_OK) == 0) seid_add_or_find(seid);
    };
    for (int k = 0; k < g_settings.grid_max_slots && k < kMaxGridSlots; ++k)
        add_if_file(std::to_string(g_settings.grid[k].remote_slot));
    for (int k = 0; k < g_settings.i2c_max_devices && k < kMaxI2cDevices; ++k)
        if (g_settings.i2c_address[k] > 0) add_if_file(std::to_string(g_settings.i2c_address[k] + 1000));
    if (!g_settings.secure_element_index) return;
    for (int s = 0; s < kMaxReaders; ++s) add_if_file(std::to_string(s));
    add_if_file("999");
}

// The certificates as the PLIX server would load them; false with the reason printed.
bool check_certificates() {
    std::string why;
    X509_STORE* clients = pki_client_store_load(&why);
    SSL_CTX* ctx = clients ? plix_make_server_context(clients, &why) : nullptr;
    SSL_CTX_free(ctx);
    X509_STORE_free(clients);
    if (ctx) return true;
    std::fprintf(stderr, "** PLIX server: %s\n", why.c_str());
    return false;
}

}  // namespace

int server_check_configuration(const std::string& dir, const BuildProfile& build, const char* program) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    settings_reset(build);
    ConfigProblems problems;
    read_config(dir.empty() ? nullptr : dir.c_str());
    add_enumeration_seids_with_policy_files();
    read_policy_files_after_identification();
    // Before the list: the certificates have problems of their own to add to it.
    const bool certificates = !g_settings.enable_plix || check_certificates();
    for (const std::string& line : problems.lines()) std::fprintf(stderr, "** %s\n", line.c_str());
    if (problems.errors() + problems.warnings() == 0 && certificates) {
        std::printf("%s: the configuration in %s is good\n", program, g_config_dir.c_str());
        return 0;
    }
    std::fprintf(stderr, "%s: the configuration in %s is not good (%d errors, %d warnings%s)\n", program,
                 g_config_dir.c_str(), problems.errors(), problems.warnings(),
                 certificates ? "" : ", certificates that cannot be used");
    return 1;
}

}  // namespace brix
