// The identifier files of the configuration directory: users and the SEIDs they may
// use, ATR names, reader types, and SEID bindings by reader and card serial numbers.
#pragma once
#include <cstdint>
#include <string>

#include "core/access.h"

namespace brix {

constexpr int kMaxAtrNames = 64;
constexpr int kMaxTypes = 64;
constexpr int kMaxSerials = 200;

// How users.txt meets a SEID that nothing has named yet: at start-up it is added to the
// SEID table (enumeration may bind it later); on reload the table is left as it is.
enum class NewSeids { Add, Leave };

// Reads users.txt into tables.
void read_users(AccessTables& tables, NewSeids new_seids);

// Reads users.txt, atr.txt, type.txt, readersn.txt, cardsn.txt and the policy files, and
// publishes the new user and policy tables.
void read_identifier_files();

// The users of the tables published now.
int user_count();
int user_find_by_cn(const std::string& name);

int atr_name_count();
int reader_type_find(const std::string& type);
int reader_serial_find(const std::string& serial, const std::string& type);
int card_serial_find(const std::string& serial);
int reader_serial_seid(int row);
int card_serial_seid(int row);

}  // namespace brix
