// The identifier files of the configuration directory: users and the SEIDs they may
// use, ATR names, reader types, and SEID bindings by reader and card serial numbers.
#pragma once
#include <cstdint>
#include <string>

namespace brix {

constexpr int kMaxUsers = 64;
constexpr int kMaxUserSeids = 2000;
constexpr int kMaxAtrNames = 64;
constexpr int kMaxTypes = 64;
constexpr int kMaxSerials = 200;
constexpr size_t kIdTextMax = 127;

struct User {
    char name[kIdTextMax + 1];
    int32_t seid_count;  // -1: every SEID
    int32_t first;       // start in the user-SEID list
};

// Reads users.txt, atr.txt, type.txt, readersn.txt, cardsn.txt and the policy files.
void read_identifier_files();

int user_count();
const User* user_get(int uid);  // nullptr for -1 or outside the table
// SEID index at position k of the user's list, -1 when empty.
int user_seid(int uid, int k);
int user_find_by_cn(const std::string& name);

int atr_name_count();
int reader_type_find(const std::string& type);
int reader_serial_find(const std::string& serial, const std::string& type);
int card_serial_find(const std::string& serial);
int reader_serial_seid(int row);
int card_serial_seid(int row);

}  // namespace brix
