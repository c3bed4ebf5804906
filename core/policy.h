// Per-SEID access policies: which applications may be selected by whom, and the
// command filters that apply to a user after a selection.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/access.h"

namespace brix {

void policies_set_default_access(AccessTables& tables, int allowed);
// Reads "<dir><SEID>.txt" into tables for every SEID known now.
void read_policy_files(AccessTables& tables);
// After enumeration and identification have added and bound their SEIDs: reads the
// policy files of the SEIDs not read yet into tables, and lets every bound SEID without
// a policy file of its own judge by the policy of the first alias of its slot that has
// one.
void read_policy_files_after_identification(AccessTables& tables);
// The same on a copy of the tables published now, which then replaces them (start-up).
void read_policy_files_after_identification();

// A SELECT by name that the policy admitted: what the slot's selection record becomes
// once the card accepts it.
struct Selection {
    bool admitted = false;
    int32_t seid = -1;
    int32_t rule = -1;
    int32_t position = -1;
    AccessRef tables;  // that judged it
};

// 0 allowed, -1 refused, -2 no application selected under this SEID, -3 filtered.
// Clears the two low bits of the class byte in apdu itself. An APDU shorter than a
// command header is refused. A SELECT by name is judged by tables, with uid a row of
// them, and by exactly the AID it carries: one whose Lc disagrees with the bytes that
// follow is refused; an AID rule also covers a partial selection of its AID. An
// admitted SELECT only fills *selection: the record (and the tables) that the following
// commands are judged by move when the card accepts the SELECT
// (firewall_select_answered), since a refused SELECT leaves the card where it was.
// Every other command is judged by the tables of the slot's selection.
int apdu_firewall_check(const AccessRef& tables, int seid_index, uint8_t* apdu, size_t len, int uid,
                        Selection* selection);
// The same with the tables published now.
int apdu_firewall_check(int seid_index, uint8_t* apdu, size_t len, int uid, Selection* selection);

// The card's answer to an admitted SELECT: an accepting status word (9000, 61xx, and
// the warnings 62xx and 63xx) records the selection; any other keeps the record in
// force. The caller holds the slot's lock and owns the slot.
void firewall_select_answered(const Selection& selection, const uint8_t* rsp, size_t len);

// Whether an admitted selection leaves its user free of filters.
bool selection_unfiltered(const Selection& selection);

// Of the tables published now, for tests and diagnostics.
int policy_rule_count(int seid_index);
size_t filter_area_used();

}  // namespace brix
