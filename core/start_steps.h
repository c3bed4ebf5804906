// The steps of the start-up that the server programs and the window program both run,
// one function each so that both run them alike. server/startup.cpp lists the server
// programs' steps in their order; gui/startup_steps.cpp runs these as queued steps.
#pragma once

namespace brix {

struct ServerState;

// Enumerates the readers and gives the slots their console channels; returns the
// number of usable slots.
int start_enumerate_readers(ServerState& state);

// Identifies the slot at usable position (its SEN, its SEIDs).
void start_identify_slot(ServerState& state, int position);

// Once every slot is identified: the policy files, which name SEIDs, then the SEID
// list the services route by.
void start_after_identification(ServerState& state);

}  // namespace brix
