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

// 0 allowed, -1 refused, -2 no application selected under this SEID, -3 filtered.
// Clears the two low bits of the class byte in apdu itself. An APDU shorter than a
// command header is refused. A SELECT by name is judged by tables, with uid a row of
// them, and the slot keeps those tables for the commands after it; every other command
// is judged by the tables of the slot's selection. A SELECT by name is judged by the
// AID it carries (its data field, as far as the command holds it); an AID rule also
// covers a partial selection of its AID.
int apdu_firewall_check(const AccessRef& tables, int seid_index, uint8_t* apdu, size_t len, int uid);
// The same with the tables published now.
int apdu_firewall_check(int seid_index, uint8_t* apdu, size_t len, int uid);

// Of the tables published now, for tests and diagnostics.
int policy_rule_count(int seid_index);
size_t filter_area_used();

}  // namespace brix
