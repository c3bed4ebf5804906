/*
 * Holds the published dates and the last reload's outcome under one mutex; readers get copies, so
 * a later publish does not disturb them.
 */
#include "core/tls_dates.h"

#include <ctime>
#include <mutex>

namespace brix {

namespace {

std::mutex g_dates_lock;
std::vector<PkiDate> g_dates;
ReloadOutcome g_reload;

}  // namespace

void pki_dates_publish(std::vector<PkiDate> dates) {
    std::lock_guard<std::mutex> guard(g_dates_lock);
    g_dates = std::move(dates);
}

std::vector<PkiDate> pki_dates_published() {
    std::lock_guard<std::mutex> guard(g_dates_lock);
    return g_dates;
}

void config_reload_note(bool successful) {
    std::lock_guard<std::mutex> guard(g_dates_lock);
    g_reload.successful = successful;
    // A failed reload keeps the time of the last good one, so both facts can be shown.
    if (successful) g_reload.last_success = static_cast<int64_t>(std::time(nullptr));
}

ReloadOutcome config_reload_outcome() {
    std::lock_guard<std::mutex> guard(g_dates_lock);
    return g_reload;
}

}  // namespace brix
