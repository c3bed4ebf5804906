// Per-SEID access policies: which applications may be selected by whom, and the
// command filters that apply to a user after a selection.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/access.h"

namespace brix {

struct ServerState;

void policies_set_default_access(AccessTables& tables, int allowed);
// Reads "<dir><SEID>.txt" into tables for every SEID known now.
void read_policy_files(const ServerState& state, AccessTables& tables);
// After enumeration and identification have added and bound their SEIDs: reads the
// policy files of the SEIDs not read yet into tables, and lets every bound SEID without
// a policy file of its own judge by the policy of the first alias of its slot that has
// one.
void read_policy_files_after_identification(const ServerState& state, AccessTables& tables);
// The same on a copy of the tables published now, which then replaces them (start-up).
void read_policy_files_after_identification(const ServerState& state);

// What a command that the firewall let through does to the slot's channel records once
// the card accepts it: an admitted SELECT by name records its selection on its channel;
// MANAGE CHANNEL opens or closes a channel.
// Its plain fields stand apart from the tables, so that every command's judging can
// clear them as one copy and touch the tables only when it holds some.
struct SelectionFields {
    bool admitted = false;  // a SELECT by name that the policy admitted
    int32_t reader = -1;
    int32_t channel = 0;  // the logical channel the command goes to
    int32_t seid = -1;
    int32_t rule = -1;  // of the first rule that judged it
    int32_t position = -1;
    int32_t filter_count = 0;
    int32_t filters[kSelectionFilters] = {};
    enum class Manage { none, open, close, unsure } manage = Manage::none;
    int32_t manage_p2 = 0;
};

struct Selection : SelectionFields {
    AccessRef tables;  // that judged it
};

// The logical channel that a card decodes from a class byte: 0-3 for the first
// interindustry classes (00-3F), 4-19 for the further ones (40-7F); proprietary classes
// as GlobalPlatform cards read them (80-BF like the first, C0-FE like the further ones).
int command_channel(uint8_t cla);

// 0 allowed, -1 refused, -2 no application selected under this SEID, -3 filtered.
// Clears the two low bits of every class byte but the further interindustry ones
// (40-7F, whose low bits name channels 4-19) in apdu itself, so that the first
// interindustry classes reach the basic channel only. An APDU shorter than a command
// header is refused. Every command is judged by the record of the logical channel it
// goes to; a channel without a record is on the card's default application, judged as
// a SELECT of it would be. A SELECT by name is judged by tables, with uid a row of
// them, and by exactly the AID it carries: one whose Lc disagrees with the bytes that
// follow is refused; a partial AID must be admitted for every listed AID it begins and
// for an unlisted one, and all their filters judge what follows. An admitted SELECT
// only fills *selection: the record moves when the card accepts it
// (firewall_select_answered), since a refused SELECT leaves the card where it was.
int apdu_firewall_check(ServerState& state, const AccessRef& tables, int seid_index, uint8_t* apdu, size_t len, int uid,
                        Selection* selection);
// The same with the tables published now.
int apdu_firewall_check(ServerState& state, int seid_index, uint8_t* apdu, size_t len, int uid, Selection* selection);

// The card's answer to a command the firewall let through: an accepting status word
// (9000, 61xx, and the warnings 62xx and 63xx) records an admitted selection or the
// channel it opened or closed; any other keeps the records in force. The caller holds
// the slot's lock and owns the slot.
void firewall_select_answered(ServerState& state, const Selection& selection, const uint8_t* rsp, size_t len);

// Whether an admitted selection leaves its user free of filters.
bool selection_unfiltered(const Selection& selection);

// Of the tables published now, for tests and diagnostics.
int policy_rule_count(int seid_index);
size_t filter_area_used();

}  // namespace brix
