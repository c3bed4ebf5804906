// The identifier files of the configuration directory: users and the SEIDs they may
// use, ATR names, reader types, and SEID bindings by reader and card serial numbers.
#pragma once
#include <cstdint>
#include <string>

#include "core/access.h"
#include "core/seid_table.h"

namespace brix {

struct ServerState;

constexpr int kMaxAtrNames = 64;
constexpr int kMaxTypes = 64;
constexpr int kMaxSerials = 200;

// How users.txt meets a SEID that nothing has named yet: at start-up it is added to the
// SEID table (enumeration may bind it later); on reload the table is left as it is.
enum class NewSeids { Add, Leave };

// Reads the users.txt of the configuration directory dir into tables, with SEID indexes
// of seids.
void read_users(const std::string& dir, SeidTable& seids, AccessTables& tables, NewSeids new_seids);

// What atr.txt, type.txt, readersn.txt and cardsn.txt say: names of ATRs, reader
// types, and SEID bindings by reader and card serial numbers. Read at start-up only.
class IdentifierTables {
public:
    // Reads the four files of dir; their SEIDs are added to seids.
    void read(const std::string& dir, SeidTable& seids);

    int atr_name_count() const { return atr_name_count_; }
    int reader_type_find(const std::string& type) const;
    int reader_serial_find(const std::string& serial, const std::string& type) const;
    int card_serial_find(const std::string& serial) const;
    int reader_serial_seid(int row) const;
    int card_serial_seid(int row) const;

private:
    struct AtrName {
        char atr[kIdTextMax + 1];
        char name[64];
    };
    struct ReaderSerial {
        char serial[kIdTextMax + 1];
        int32_t seid;
        char type[kIdTextMax + 1];
        bool has_type;
    };
    struct CardSerial {
        char serial[kIdTextMax + 1];
        int32_t seid;
    };
    void read_atr_names(const std::string& dir);
    void read_types(const std::string& dir);
    void read_reader_serials(const std::string& dir, SeidTable& seids);
    void read_card_serials(const std::string& dir, SeidTable& seids);

    AtrName atr_names_[kMaxAtrNames];
    int atr_name_count_ = 0;
    char types_[kMaxTypes][kIdTextMax + 1];
    int type_count_ = 0;
    ReaderSerial reader_serials_[kMaxSerials];
    int reader_serial_count_ = 0;
    CardSerial card_serials_[kMaxSerials];
    int card_serial_count_ = 0;
};

// Reads users.txt, the four files above and the policy files of the state's
// configuration directory, and publishes the new user and policy tables.
void read_identifier_files(ServerState& state);

// The users of the tables published now.
int user_count();
int user_find_by_cn(const std::string& name);

}  // namespace brix
