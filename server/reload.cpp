#include "server/reload.h"

#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <string>

#include "core/access.h"
#include "core/config_report.h"
#include "core/console.h"
#include "core/server_state.h"
#include "platform/service_notify.h"
#include "plix/pki.h"

namespace brix {

namespace {

sigset_t hangup_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    return set;
}

// One reload; true when the new tables were taken.
bool reload_now(ServerState& server) {
    const Settings& settings = server.settings;
    service_notify("RELOADING=1");
    console_print(0, "Reload: users.txt, policy and filter files, ca_file, ca_dir, crl_file, cert_file and key_file\n");
    ConfigProblems problems;
    std::shared_ptr<AccessTables> tables = access_read_files(server);
    std::string why;
    X509_STORE* clients = nullptr;
    const bool plix = settings.enable_plix != 0;
    if (plix) clients = pki_client_store_load(settings, &why);
    for (const std::string& line : problems.lines()) console_print(0, "** %s\n", line.c_str());
    bool taken = problems.errors() == 0 && (!plix || clients);
    if (!taken) {
        if (plix && !clients) console_print(0, "** PLIX server: %s\n", why.c_str());
        X509_STORE_free(clients);
        console_print(0, "Reload refused: the users, policies and certificates in use stay (%d errors%s)\n",
                      problems.errors(), plix && !clients ? ", certificates" : "");
        service_notify("STATUS=Reload refused: the configuration in use stays\nREADY=1");
        config_reload_note(false);
        return false;
    }
    // The server's certificate and key are read again: new connections get the renewed
    // pair, open sessions go on with theirs. A pair that cannot be used keeps the one in
    // use.
    SSL_CTX* renewed = clients ? plix_make_server_context(settings, clients, &why) : nullptr;
    const int users = tables->user_count;
    access_publish(std::move(tables));
    if (clients) {
        pki_client_store_publish(clients);
        if (renewed) pki_server_context_publish(renewed);
        pki_dates_note(pki_dates_read(settings));
    }
    SSL_CTX_free(renewed);
    if (clients && !renewed) {
        console_print(0, "** PLIX server: %s\n", why.c_str());
        console_print(0, "Reload: the server certificate in use stays (cert_file %s, key_file %s)\n",
                      settings.cert_file.c_str(), settings.key_file.c_str());
    }
    console_print(0, "Reload done: %d users; new sessions and selections use the new tables%s\n", users,
                  renewed ? ", new connections the server certificate read now" : "");
    service_notify("STATUS=Serving\nREADY=1");
    config_reload_note(!clients || renewed);
    return true;
}

void* wait_for_hangups(void* server) {
    const sigset_t set = hangup_set();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) return nullptr;
        server_reload(*static_cast<ServerState*>(server));
    }
}

}  // namespace

bool server_reload(ServerState& server) {
    static std::mutex one_at_a_time;
    std::lock_guard<std::mutex> guard(one_at_a_time);
    return reload_now(server);
}

void reload_signal_block() {
    const sigset_t set = hangup_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void reload_thread_start(ServerState& server) {
    // Not one of the counted server threads: it waits for signals as long as the
    // process lives, and the shutdown does not wait for it.
    pthread_t thread;
    if (pthread_create(&thread, nullptr, wait_for_hangups, &server) != 0) {
        console_print(0, "** Reload thread cannot start: SIGHUP is left pending\n");
        return;
    }
    pthread_detach(thread);
}

}  // namespace brix
