// The relay reads a client's bytes as TLS records, in whatever pieces they arrive,
// and takes the server name from the first one. The input is the client's byte
// stream: it is read once in the largest pieces the reader asks for and once in
// small uneven ones, and both readings must see the same records.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "relay/record_reader.h"
#include "relay/sni.h"

namespace {

using brix::RecordReader;

struct Reading {
    std::vector<std::string> records;
    bool refused = false;
};

void check_name(const uint8_t* record, size_t len) {
    char name[brix::kServerNameRoom];
    int n = brix::parse_client_hello_sni(record, len, name);
    if (n >= 0 && (static_cast<size_t>(n) >= sizeof name || std::strlen(name) > static_cast<size_t>(n)))
        __builtin_trap();
}

Reading read_stream(const uint8_t* data, size_t size, const size_t* pieces, size_t piece_count) {
    static RecordReader reader;
    reader.clear();
    Reading out;
    size_t at = 0, k = 0;
    RecordReader::Step step = RecordReader::kMore;
    while (step != RecordReader::kRefused && (step == RecordReader::kRecord || at < size)) {
        if (step != RecordReader::kRecord) {
            size_t n = reader.room();
            if (n == 0 || n > RecordReader::kRoom) __builtin_trap();
            if (piece_count) {
                size_t piece = pieces[k++ % piece_count];
                if (piece < n) n = piece;
            }
            if (n > size - at) n = size - at;
            std::memcpy(reader.space(), data + at, n);
            at += n;
            step = reader.took(n);
        }
        if (step != RecordReader::kRecord) continue;
        if (reader.size() < RecordReader::kHeaderLen || reader.size() > RecordReader::kRoom) __builtin_trap();
        if (out.records.empty()) check_name(reader.record(), reader.size());
        out.records.emplace_back(reinterpret_cast<const char*>(reader.record()), reader.size());
        reader.next();
        step = reader.step();
    }
    out.refused = step == RecordReader::kRefused;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first record on its own, as the relay hands it to the name reader.
    check_name(data, size);
    static const size_t kPieces[] = {1, 3, 2, 7, 1, 64, 5, 300};
    Reading whole = read_stream(data, size, nullptr, 0);
    Reading pieces = read_stream(data, size, kPieces, sizeof kPieces / sizeof kPieces[0]);
    if (whole.records != pieces.records || whole.refused != pieces.refused) __builtin_trap();
    return 0;
}
