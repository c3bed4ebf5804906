// The state of one server: its build, its settings, its configuration directory, the
// slot and SEID tables, the identifier files and the grid links. The start-up builds it
// in order (settings, identifier files, enumeration, identification) and hands it to the
// services, the status and the control socket; nothing reaches for it elsewhere. Once
// the start-up has read them, the settings are only read: reloads publish new access
// tables (core/access.h) and leave them alone.
#pragma once
#include <atomic>
#include <string>

#include "core/idfiles.h"
#include "core/seid_table.h"
#include "core/server.h"
#include "core/session_limits.h"
#include "core/session_log.h"
#include "core/session_registry.h"
#include "core/settings.h"
#include "core/slots.h"
#include "platform/idle_waits.h"
#include "plixclient/client.h"

namespace brix {

// The relay's sessions in use and its balance of connections (taken, less those shut
// down cleanly), as its console lines and the status show them. Each count stands
// alone: nothing reads the two as one.
struct RelayCounts {
    std::atomic<int> inuse{0};
    std::atomic<int> balance{0};
};

struct ServerState {
    explicit ServerState(const BuildProfile& build_profile = kConsoleBuild)
        : build(build_profile), settings(settings_for_build(build_profile)) {}
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;

    const BuildProfile build;
    Settings settings;
    // The configuration directory prefix; file names are appended to it directly.
    std::string config_dir = "./config/";
    SlotTable slot_table;
    SeidTable seids;
    IdentifierTables ids;
    // One connection per grid slot, used only under that slot's lock.
    PlixConnection grid_links[kMaxGridSlots];
    ServerRun run;
    SessionCounts sessions;
    SessionRegistry registry;
    RelayCounts relay_counts;
    SessionLogs logs;
    // Idle PLIX sessions, waiting without threads of their own. Last, so that it ends
    // first: a session still waiting ends with the rest of the state still there.
    IdleWaits idle_waits;
};

// Reads config.txt, takes its console settings (console_configure), then reads the
// identifier and policy files of the directory prefix (nullptr: "./config/") into state. Returns 0, or -1 when the
// prefix is longer than 127 characters (nothing is read then).
int read_config(ServerState& state, const char* dir);

}  // namespace brix
