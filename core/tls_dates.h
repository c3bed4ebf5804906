// The dates after which the PLIX server's configured files stop serving, as the
// server read them at its start or last reload: shown to the metrics so that an
// alert can fire before a certificate or a revocation list runs out.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace brix {

// A certificate file's end of validity (the earliest of its certificates), or a
// revocation list's next update.
struct PkiDate {
    std::string setting;  // cert_file, ca_file or crl_file
    std::string file;
    int64_t when;  // seconds since the epoch
};

void pki_dates_publish(std::vector<PkiDate> dates);
std::vector<PkiDate> pki_dates_published();

// The outcome of the last reload (a start counts as a successful one), for the metrics.
struct ReloadOutcome {
    bool successful = true;
    int64_t last_success = 0;  // seconds since the epoch; 0 before the start's
};
void config_reload_note(bool successful);
ReloadOutcome config_reload_outcome();

}  // namespace brix
