// Who may reach what: the users of users.txt with their SEIDs, and the access policy of
// every SEID with its AIDs, rule users and command filters. One set of these tables is
// published at a time and never changed once published: a reload builds a new set
// beside it and swaps it in, so that a reader holds the old set or the new one, never a
// mix. A session keeps the set it was admitted with; a selection keeps the set that
// judged it, for the commands that follow it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/slots.h"

namespace brix {

struct ServerState;

constexpr int kMaxUsers = 64;
constexpr int kMaxUserSeids = 2000;
constexpr size_t kIdTextMax = 127;
constexpr int kMaxAids = 1000;
constexpr int kMaxAidBytes = 16;
constexpr int kMaxRules = 8;
constexpr int kMaxRuleUsers = 2000;
constexpr size_t kFilterAreaSize = 8096;
constexpr size_t kFilterEntrySize = 8;

struct User {
    char name[kIdTextMax + 1];
    int32_t seid_count;  // -1: every SEID
    int32_t first;       // start in the user-SEID list
};

struct Aid {
    uint8_t len;
    uint8_t bytes[kMaxAidBytes];
};

struct Rule {
    int32_t aid;  // -1: "default", matches every AID
    int open;
    int32_t user_count;
    int32_t first_user;
};

struct Policy {
    int default_access;
    int32_t rule_count;
    Rule rules[kMaxRules];
};

struct RuleUser {
    int32_t uid;
    int32_t filter;  // offset in the filter area, -1 = none
};

struct AccessTables {
    // No users; every policy without rules and with default access allowed.
    AccessTables();

    User users[kMaxUsers] = {};
    int user_count = 0;
    int32_t user_seids[kMaxUserSeids] = {};
    int user_seid_used = 0;

    Aid aids[kMaxAids] = {};
    int aid_count = 0;
    Policy policies[kMaxSeids] = {};
    // Whether the SEID's policy file was looked for, and whether the SEID has one.
    bool policy_read[kMaxSeids] = {};
    bool policy_own[kMaxSeids] = {};
    RuleUser rule_users[kMaxRuleUsers] = {};
    int rule_user_count = 0;
    uint8_t filters[kFilterAreaSize] = {};
    size_t filter_used = 0;

    const User* user(int uid) const;  // nullptr for -1 or outside the table
    int user_find_by_cn(const std::string& name) const;
    // SEID index at position k of the user's list, -1 when empty.
    int user_seid(int uid, int k) const;
};

using AccessRef = std::shared_ptr<const AccessTables>;

// The tables published now; empty tables before the first reading, never null.
AccessRef access_tables();
void access_publish(AccessRef tables);

// A session's user: the tables it was admitted with and its row in them, and the name
// by which the tables published later know it.
class AccessUser {
public:
    // The user named cn in the tables published now (uid -1 when not listed).
    static AccessUser admit(const std::string& cn);
    // Row uid of the tables published now (for callers that hold a uid only).
    static AccessUser by_uid(int uid);

    const AccessTables& tables() const { return *tables_; }
    int uid() const { return uid_; }
    // The tables for a new selection, and this user's row in them.
    AccessRef tables_now(int* uid) const;

private:
    AccessRef tables_;
    uint64_t generation_ = 0;  // of the publication tables_ came from
    int uid_ = -1;
    std::string cn_;
};

// Reads users.txt and the policy and filter files again into new tables, as a reload
// does: a SEID that neither a slot nor an earlier reading named stays an empty
// position. Problems go to the caller's collector (core/config_report.h).
std::shared_ptr<AccessTables> access_read_files(ServerState& state);

}  // namespace brix
