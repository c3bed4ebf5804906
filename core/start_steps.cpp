/*
 * Runs start-up on one shared ServerState; enumeration comes first, since identification finds its
 * slot through the usable list.
 */
#include "core/start_steps.h"

#include "core/policy.h"
#include "core/reader.h"
#include "core/server_state.h"

namespace brix {

int start_enumerate_readers(ServerState& state) {
    const int slots = reader_enumerate(state);
    slots_assign_channels(state.slot_table);
    return slots;
}

void start_identify_slot(ServerState& state, int position) {
    // An out-of-range position becomes reader -1 here.
    slot_probe(state, state.slot_table.usable(position), nullptr, nullptr, false);
}

void start_after_identification(ServerState& state) {
    read_policy_files_after_identification(state);
    state.seids.list_build();
}

}  // namespace brix
