// A PC/SC layer in the test process: readers whose cards answer from a test's
// function, and a log of what the core asked of them.
#pragma once
#include <PCSC/winscard.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brix::test {

using Bytes = std::vector<uint8_t>;

struct FakeReader {
    std::string name;
    bool card_present = true;
    Bytes atr{0x3B, 0x02, 0x41, 0x42};
    DWORD protocol = SCARD_PROTOCOL_T1;
    bool refuse_exclusive_reconnect = false;
    bool fail_status = false;
    std::string vendor, ifd_type, ifd_serial;  // empty: attribute request fails
    std::function<Bytes(const Bytes&)> answer = [](const Bytes&) { return Bytes{0x90, 0x00}; };
    bool fail_transmit = false;
    // What happened to this reader.
    std::vector<Bytes> commands;
    int connects = 0, disconnects = 0, reconnects = 0, open_handles = 0;
    std::vector<DWORD> dispositions;
};

// Handles are handle_base + reader position.
void reset_fake_readers(std::vector<FakeReader> readers, SCARDHANDLE handle_base = 0x10000);
FakeReader& fake_reader(size_t i);
bool fake_list_fails();
void set_fake_list_fails(bool fails);
int fake_contexts_open();

}  // namespace brix::test
