#include "core/start_steps.h"

#include "core/policy.h"
#include "core/reader.h"
#include "core/slots.h"

namespace brix {

int start_enumerate_readers() {
    const int slots = reader_enumerate();
    slots_assign_channels();
    return slots;
}

void start_identify_slot(int position) {
    slot_probe(g_slots.usable(position), nullptr, nullptr, false);
}

void start_after_identification() {
    read_policy_files_after_identification();
    seid_list_build();
}

}  // namespace brix
