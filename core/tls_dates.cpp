#include "core/tls_dates.h"

#include <mutex>

namespace brix {

namespace {

std::mutex g_dates_lock;
std::vector<PkiDate> g_dates;

}  // namespace

void pki_dates_publish(std::vector<PkiDate> dates) {
    std::lock_guard<std::mutex> guard(g_dates_lock);
    g_dates = std::move(dates);
}

std::vector<PkiDate> pki_dates_published() {
    std::lock_guard<std::mutex> guard(g_dates_lock);
    return g_dates;
}

}  // namespace brix
