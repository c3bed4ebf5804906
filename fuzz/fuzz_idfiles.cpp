// The identifier and policy files: users, ATR names, reader types, reader and card
// serial numbers, the policies of SEIDs 0 and 1 and two filter files, read as
// start-up reads them, over two fake PC/SC readers, then judged against by the
// firewall for every user with a handful of commands.
//
// Input: the file contents in that order, separated by NUL bytes (missing ones are
// empty files).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/hex.h"
#include "core/idfiles.h"
#include "core/policy.h"
#include "core/slots.h"
#include "fuzz/core_files.h"
#include "tests/core/fake_pcsc.h"

namespace {

const char* const kFiles[] = {"users.txt", "atr.txt", "type.txt", "readersn.txt", "cardsn.txt", "0.txt",
                              "1.txt",     "f1",      "f2"};

const char* const kCommands[] = {
    "00A4040005A000000151",      // SELECT by name
    "00A4040008A00000015100AA",  // SELECT by a longer name
    "00A40400",                  // SELECT without data
    "80CA000000",                // GET DATA
    "00C0000000",                // GET RESPONSE
    "8420000003112233",          // a command after a selection
    "0001",                      // shorter than a header
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        brix::test::FakeReader a;
        a.name = "Reader A";
        a.vendor = "Acme";
        a.ifd_type = "Type1";
        a.ifd_serial = "SN1";
        brix::test::FakeReader b = a;
        b.name = "Reader B";
        b.ifd_serial = "SN2";
        b.atr = {0x3B, 0x05, 'c', 'a', 'r', 'd', 'B'};
        brix::test::reset_fake_readers({a, b});
        return true;
    }();
    (void)ready;
    std::map<std::string, std::string> files = {
        {"config.txt", "enable_plix no\nreader_verbose no\nis_external_grid no\nplix_log no\n"}};
    size_t at = 0;
    for (const char* name : kFiles) {
        const void* nul = at < size ? std::memchr(data + at, 0, size - at) : nullptr;
        size_t end = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
        files[name] = std::string(reinterpret_cast<const char*>(data) + at, end - at);
        at = end < size ? end + 1 : size;
    }
    brix_fuzz::write_files(files);
    const std::unique_ptr<brix::ServerState> server = brix_fuzz::load_core(true);
    for (size_t i = 0; i < 2; ++i) {
        brix::test::fake_reader(i).commands.clear();
        brix::test::fake_reader(i).dispositions.clear();
    }

    if (brix::user_count() > brix::kMaxUsers || brix::filter_area_used() > brix::kFilterAreaSize) __builtin_trap();
    brix_fuzz::stdout_off();
    std::vector<char> list(brix::kSeidListMax + 2);
    const brix::AccessRef tables = brix::access_tables();
    for (int uid = -1; uid <= brix::user_count(); ++uid) {
        int room = static_cast<int>(list.size());
        if (server->seids.list_for_user(*tables, uid, list.data(), &room) >= 0 &&
            std::strlen(list.data()) >= list.size())
            __builtin_trap();
        for (int k = 0; k < 4; ++k) tables->user_seid(uid, k);
        for (int seid = 0; seid < server->seids.count() && seid < 4; ++seid) {
            if (brix::policy_rule_count(seid) > brix::kMaxRules) __builtin_trap();
            for (const char* hex : kCommands) {
                uint8_t apdu[32];
                size_t len = brix::hex_to_bytes(hex, apdu, sizeof apdu);
                brix::Selection selection;
                int verdict = brix::apdu_firewall_check(*server, seid, apdu, len, uid, &selection);
                if (verdict < -3 || verdict > 0) __builtin_trap();
                static const uint8_t kAccepted[2] = {0x90, 0x00};
                brix::firewall_select_answered(*server, selection, kAccepted, sizeof kAccepted);
            }
        }
    }
    if (const brix::User* u = tables->user(0)) brix::user_find_by_cn(u->name);
    server->ids.reader_serial_find("SN1", "Type1");
    server->ids.card_serial_find("SN2");
    brix_fuzz::stdout_on();
    return 0;
}
