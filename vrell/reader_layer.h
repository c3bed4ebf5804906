// vrell's own small virtual reader layer: the readers listed in its cardconfig.txt,
// each a TLS 1.3 client session of vrell's to a peer that carries the serial line
// protocol ("on", "A <hex>", "off"). One card handle is current at a time. Each
// call prints its name, as the PC/SC call it stands for would be traced.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vrell/identity_module.h"

namespace vrell {

struct RunConfig;

class ReaderLayer {
public:
    // Readers beyond this many are left out, with a message.
    static constexpr size_t kMaxReaders = 16;
    // Lines of the file, and answer lines of a peer, longer than this are refused.
    static constexpr size_t kLineMax = 1023;
    // 3B, a length and up to 15 characters of the reader's name, or 3B 07 "PLIX" and
    // three digits.
    static constexpr size_t kAtrMax = 17;

    explicit ReaderLayer(std::string path = "cardconfig.txt");
    ~ReaderLayer();
    ReaderLayer(const ReaderLayer&) = delete;
    ReaderLayer& operator=(const ReaderLayer&) = delete;

    // Reads the file on first use. 0, or -1 when it yields no reader.
    int establish_context();
    // The reader names in file order ("%s:%d/%s": host, port, server name).
    int list_readers(std::vector<std::string>* names);
    // Opens the reader's TLS session and powers its module on ("on", "OK"). The
    // reader becomes the current handle; a handle that was current is disconnected
    // first. 0, or -1.
    int connect(const std::string& name);
    // The answer-to-reset of the current reader into `atr`. Its length, or -1.
    int status(uint8_t atr[kAtrMax]);
    // One command as an "A <hex>" line. The answer's length (at most
    // kImResponseRoom bytes), or -1; a failure closes the connection. The trace
    // shows `shown` bytes of the command and holds its answer back (< 0: all).
    int transmit(const uint8_t* cmd, size_t len, uint8_t resp[kImResponseRoom], int shown);
    // Sends "off" (its answer is not examined) and closes the current reader's
    // connection.
    void disconnect();
    void release_context();

    size_t reader_count() const { return readers_.size(); }

private:
    struct Reader;
    void load();
    void add_reader(const std::vector<std::string>& words, int line_no);
    Reader* current();
    // One line out, one answer line back over the current reader. False when the
    // exchange failed.
    bool exchange(Reader* r, const std::string& line, std::string* answer);
    void close_reader(Reader* r);

    std::string path_;
    bool loaded_ = false;
    std::vector<std::unique_ptr<Reader>> readers_;
    int current_ = -1;  // index into readers_
};

// The identity module (HW 0) in a reader of the layer: the first reader whose module
// answers SELECT with 90 00 is remembered, and each use connects to it, selects and
// verifies. Answers 61 xx are completed with one GET RESPONSE.
class ReaderIm : public ImDevice {
public:
    ReaderIm(ReaderLayer& layer, bool trace) : layer_(layer), trace_(trace) {}

    // 0, or -1 when no reader answers the SELECT.
    int select_at_start(const std::string& aid_hex) override;
    // 0, kImPinRefused when the module refused the PIN, or -1.
    int open(const std::string& aid_hex, const std::string& pin) override;
    void close() override;
    int transmit(const uint8_t* cmd, size_t len, uint8_t resp[kImResponseRoom]) override;

    const std::string& selected() const { return selected_; }

private:
    int transmit_once(const uint8_t* cmd, size_t len, uint8_t resp[kImResponseRoom], int shown);

    ReaderLayer& layer_;
    bool trace_;
    std::string selected_;  // empty before the selection: the first reader serves
};

}  // namespace vrell
