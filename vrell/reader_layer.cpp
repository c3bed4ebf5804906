/*
 * Turns smart card calls into lines of text exchanged over one TLS client session per configured
 * reader. ReaderIm drives ReaderLayer in order: establish_context loads the file once, connect
 * opens a session and makes that reader current, transmit carries one command, disconnect powers
 * the module off. The shared state is current_, an index that counts only while that reader's
 * connected flag is set. A transmit whose exchange fails closes the reader and resets the index,
 * so further commands return -1 until the next connect.
 */
#include "vrell/reader_layer.h"

#include <cstdio>
#include <cstring>

#include "common/hex.h"
#include "vrell/client_handshake.h"
#include "vrell/clock.h"
#include "vrell/options.h"

namespace vrell {
namespace {

// SELECT's longest form and VERIFY's, with room to spare; "A " and two digits a byte.
constexpr size_t kMaxCommand = 5 + 255 + 1;

// unique_ptr calls this only for a non-null pointer, so a failed fopen never reaches fclose.
struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

// There is no quoting, so a value cannot contain a blank. "cmd a  b\r\n" gives three words; a
// blank line gives an empty vector, which load tests before it looks at words[0].
std::vector<std::string> words_of(const char* line) {
    std::vector<std::string> words;
    const char* p = line;
    for (;;) {
        p += std::strspn(p, " \t\r\n");
        if (*p == '\0') break;
        size_t n = std::strcspn(p, " \t\r\n");
        words.emplace_back(p, n);
        p += n;
    }
    return words;
}

}  // namespace

struct ReaderLayer::Reader {
    std::string name;
    std::unique_ptr<RunConfig> cfg;  // its options; the session is cfg->main
    bool connected = false;
    ClientSession* session() { return &cfg->main; }
};

ReaderLayer::ReaderLayer(std::string path) : path_(std::move(path)) {}

ReaderLayer::~ReaderLayer() {
    for (auto& r : readers_)
        if (r->connected) close_reader(r.get());
}

// loaded_ is set before the file is opened: a missing file is not tried again, it simply leaves
// the layer without readers.
void ReaderLayer::load() {
    loaded_ = true;
    std::unique_ptr<FILE, FileClose> f(std::fopen(path_.c_str(), "r"));
    if (!f) return;
    // Room for kLineMax characters, the newline and the terminator. A line of 1023 characters plus
    // newline fills it exactly and is accepted; with 1024 characters the last one read is not a
    // newline and the line is dropped.
    char buf[kLineMax + 2];
    int line_no = 0;
    while (std::fgets(buf, sizeof buf, f.get())) {
        ++line_no;
        size_t n = std::strlen(buf);
        if (n == sizeof buf - 1 && buf[n - 1] != '\n') {
            // Its rest would read as a line of its own: drop the whole line instead.
            int c;
            while ((c = std::fgetc(f.get())) != EOF && c != '\n') {
            }
            std::fprintf(stderr, "vrell: %s line %d is longer than %zu characters and is skipped\n", path_.c_str(),
                         line_no, kLineMax);
            continue;
        }
        std::vector<std::string> words = words_of(buf);
        if (words.empty() || words[0][0] == '/' || words[0][0] == '*') continue;
        // A key without a value ends the file.
        if (words.size() < 2) break;
        // Other keys that have a value are passed over without a message.
        if (words[0] == "cmd" || words[0] == "psk") add_reader(words, line_no);
    }
}

void ReaderLayer::add_reader(const std::vector<std::string>& words, int line_no) {
    if (readers_.size() >= kMaxReaders) {
        std::fprintf(stderr, "vrell: %s line %d: at most %zu readers, this one is left out\n", path_.c_str(), line_no,
                     kMaxReaders);
        return;
    }
    auto r = std::make_unique<Reader>();
    r->cfg = std::make_unique<RunConfig>();
    // The words after the key are parsed like a command line: the file's path takes the key's
    // slot, where argv[0] would be, and argv points into the strings of args, so args must not
    // grow or shrink from here on.
    std::vector<std::string> args(words);
    args[0] = path_;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (parse_options(r->cfg.get(), static_cast<int>(args.size()), argv.data(), 1) != 0) {
        std::fprintf(stderr, "vrell: %s line %d: the reader is left out\n", path_.c_str(), line_no);
        return;
    }
    ClientSession* s = r->session();
    // The reader's own session is what reaches a module: it cannot need one itself.
    if (s->flags & (SF_IM_BINDER | SF_IM_DERIVE | SF_REMOTE_BINDER | SF_REMOTE_DERIVE)) {
        std::fprintf(stderr, "vrell: %s line %d: a reader's session computes its binder itself; left out\n",
                     path_.c_str(), line_no);
        return;
    }
    // Done once at load time, so each later connect finds the block ready in the session.
    if (s->has_psk) derive_psk_block(s->psk, s->psk_block);
    // Two lines with the same host, port and server name get equal names; connect takes the first
    // match, so the second is then never reached.
    r->name = s->host + ":" + std::to_string(s->port) + "/" + s->server_name;
    readers_.push_back(std::move(r));
}

int ReaderLayer::establish_context() {
    std::printf("SCardEstablishContext\n");
    if (!loaded_) load();
    return readers_.empty() ? -1 : 0;
}

int ReaderLayer::list_readers(std::vector<std::string>* names) {
    std::printf("SCardListReadersA\n");
    if (!loaded_) load();
    names->clear();
    for (auto& r : readers_) names->push_back(r->name);
    return 0;
}

// Both conditions matter: close_reader clears connected but leaves current_ alone, so an index in
// range may still name a closed reader.
ReaderLayer::Reader* ReaderLayer::current() {
    if (current_ < 0 || static_cast<size_t>(current_) >= readers_.size()) return nullptr;
    Reader* r = readers_[static_cast<size_t>(current_)].get();
    return r->connected ? r : nullptr;
}

void ReaderLayer::close_reader(Reader* r) {
    // The module is powered down first; its answer does not matter.
    std::string ignored;
    // Only a session still in its application state is sent "off"; one that has already failed is
    // just closed.
    if (r->session()->state == CS_APP) exchange(r, "off\r\n", &ignored);
    session_close(r->session());
    r->connected = false;
}

// Needs an open session but not a current handle, because connect uses it before current_ is set.
// The received text is wiped from the session's buffer once copied; wiping the copy is left to the
// caller. `answer` may have been changed even when the result is false.
bool ReaderLayer::exchange(Reader* r, const std::string& line, std::string* answer) {
    ClientSession* s = r->session();
    if (line.size() > s->max_data()) return false;
    std::memcpy(s->send_area(), line.data(), line.size());
    int n = app_exchange(s, line.size());
    if (n < 0 || static_cast<size_t>(n) > kLineMax) return false;
    answer->assign(reinterpret_cast<char*>(s->receive_area()), static_cast<size_t>(n));
    wipe(s->receive_area(), static_cast<size_t>(n));
    // One answer line.
    return !answer->empty() && answer->back() == '\n';
}

// The old handle is closed even if it is the same reader, which then gets a new handshake.
// current_ is set only after the module answered "OK", so every failure leaves no current handle.
int ReaderLayer::connect(const std::string& name) {
    std::printf("SCardConnectA\n");
    if (!loaded_) load();
    if (Reader* old = current()) close_reader(old);
    current_ = -1;
    for (size_t i = 0; i < readers_.size(); ++i) {
        Reader* r = readers_[i].get();
        if (r->name != name) continue;
        if (!r->session()->has_psk) {
            std::fprintf(stderr, "vrell: reader %s has no PSK (-H psk)\n", name.c_str());
            return -1;
        }
        if (client_handshake(r->session()) != 0) return -1;
        std::printf("TLS1.3 Connection Opened\n");
        // Set before "on" is sent, so that the reader counts as open from the handshake onwards;
        // close_reader takes it back if the module does not answer "OK".
        r->connected = true;
        std::string answer;
        if (!exchange(r, "on\r\n", &answer) || answer != "OK\r\n") {
            close_reader(r);
            return -1;
        }
        current_ = static_cast<int>(i);
        return 0;
    }
    return -1;
}

// A reader named "h:443/card1" gives 3B 05 and "card1", 7 bytes. A tail of 16 characters or more
// does not fit in kAtrMax and takes the numbered form, "001" for the first reader.
int ReaderLayer::status(uint8_t atr[kAtrMax]) {
    std::printf("SCardStatusA\n");
    Reader* r = current();
    if (r == nullptr) return -1;
    // The reader's own name after the slash when it is short enough, else PLIX and
    // the reader's number.
    std::string tail = r->name.substr(r->name.find('/') + 1);
    atr[0] = 0x3B;
    if (tail.size() <= kAtrMax - 2) {
        atr[1] = static_cast<uint8_t>(tail.size());
        std::memcpy(atr + 2, tail.data(), tail.size());
        return static_cast<int>(2 + tail.size());
    }
    char digits[12];
    std::snprintf(digits, sizeof digits, "%03d", (current_ + 1) % 1000);
    // 07 counts the four letters and three digits that follow. The hex escape ends at the P, which
    // is no hex digit, so five bytes are copied here and the digits start at offset 6.
    std::memcpy(atr + 1, "\x07PLIX", 5);
    std::memcpy(atr + 6, digits, 3);
    return 9;
}

// The bytes 00 20 travel as "A 0020" and CR LF. `resp` is written only once the answer is known to
// fit, so a failed call leaves it untouched. "ERROR" counts as a failure and, like a broken
// exchange, costs the connection.
int ReaderLayer::transmit(const uint8_t* cmd, size_t len, uint8_t resp[kImResponseRoom], int shown) {
    std::printf("SCardTransmit\n");
    Reader* r = current();
    if (r == nullptr || len == 0 || len > kMaxCommand) return -1;
    std::string line = "A " + brix::bytes_to_hex(cmd, len) + "\r\n";
    // The precision counts characters: "A " and two digits a byte, so 5 shown bytes print 12
    // characters.
    if (shown < 0 || static_cast<size_t>(shown) >= len)
        std::printf("%s", line.c_str());
    else
        std::printf("%.*s... %d bytes redacted\r\n", 2 + 2 * shown, line.c_str(), static_cast<int>(len) - shown);
    long long t0 = now_ms();
    std::string answer;
    bool ok = exchange(r, line, &answer);
    // The hex text may spell out a PIN or another secret, so it is wiped whether or not the
    // exchange worked.
    wipe(&line[0], line.size());
    if (ok) {
        // The answer is held back whenever `shown` is not negative, even if the command itself was
        // printed whole; ReaderIm relies on this for GET RESPONSE.
        if (shown < 0 || answer == "ERROR\r\n")
            std::printf("%s", answer.c_str());
        else
            std::printf("%d characters redacted\r\n", static_cast<int>(answer.size()));
        std::printf(">> %d ms\n", static_cast<int>(now_ms() - t0));
    }
    if (!ok || answer == "ERROR\r\n") {
        close_reader(r);
        current_ = -1;
        return -1;
    }
    // One byte of room more than an answer may have tells a long one apart.
    uint8_t buf[kImResponseRoom + 1];
    size_t n = brix::hex_to_bytes(answer, buf, sizeof buf);
    wipe(&answer[0], answer.size());
    if (n > kImResponseRoom) {
        std::fprintf(stderr, "vrell: reader %s answered more than %zu bytes\n", r->name.c_str(), kImResponseRoom);
        wipe(buf, sizeof buf);
        close_reader(r);
        current_ = -1;
        return -1;
    }
    std::memcpy(resp, buf, n);
    wipe(buf, sizeof buf);
    return static_cast<int>(n);
}

void ReaderLayer::disconnect() {
    std::printf("ScardDisconnect\n");
    if (Reader* r = current()) close_reader(r);
    current_ = -1;
}

// Only traces the call: the list of readers stays loaded for the next establish_context.
void ReaderLayer::release_context() {
    std::printf("SCardReleaseContext\n");
}

// Probes the readers in file order. Each is disconnected before its result is looked at, so no
// session stays open and open() has to connect and select again.
int ReaderIm::select_at_start(const std::string& aid_hex) {
    std::vector<std::string> names;
    if (layer_.establish_context() != 0 || layer_.list_readers(&names) != 0) {
        std::fprintf(stderr, "vrell: no reader in cardconfig.txt\n");
        return -1;
    }
    for (const std::string& name : names) {
        if (layer_.connect(name) != 0) continue;
        int rc = im_select(*this, aid_hex);
        layer_.disconnect();
        if (rc == 0) {
            selected_ = name;
            return 0;
        }
    }
    std::fprintf(stderr, "vrell: no reader answers the SELECT of %s\n", aid_hex.c_str());
    return -1;
}

// A failure after connect can leave the reader connected; close() is what ends it.
int ReaderIm::open(const std::string& aid_hex, const std::string& pin) {
    if (layer_.establish_context() != 0) return -1;
    std::string name = selected_;
    if (name.empty()) {
        std::vector<std::string> names;
        if (layer_.list_readers(&names) != 0 || names.empty()) return -1;
        name = names.front();
    }
    if (layer_.connect(name) != 0) return -1;
    if (trace_) {
        uint8_t atr[ReaderLayer::kAtrMax];
        int n = layer_.status(atr);
        std::printf("Atr: ");
        for (int i = 0; i < n; ++i) std::printf("%2.2X ", atr[i]);
        std::printf("\n");
    }
    if (im_select(*this, aid_hex) != 0) return -1;
    // A secure element's TLS application may have no PIN at all.
    return pin.empty() ? 0 : im_verify(*this, pin);
}

void ReaderIm::close() {
    layer_.disconnect();
    layer_.release_context();
}

int ReaderIm::transmit(const uint8_t* cmd, size_t len, uint8_t resp[kImResponseRoom]) {
    int shown = im_shown_bytes(cmd, len);
    int n = transmit_once(cmd, len, resp, shown);
    // 61 xx: the answer waits; one GET RESPONSE fetches it, held back as the
    // command's own answer would be.
    if (n == 2 && resp[0] == 0x61) {
        // An answer of 61 10 leads to a GET RESPONSE with the command's own class byte and a
        // length of 10 hex. If that answer is again 61 xx it goes back to the caller as it is.
        const uint8_t get[5] = {cmd[0], 0xC0, 0x00, 0x00, resp[1]};
        // Showing all five bytes prints the harmless command in full, while a value that is not
        // negative still holds its answer back.
        n = transmit_once(get, sizeof get, resp, shown < 0 ? -1 : static_cast<int>(sizeof get));
    }
    return n;
}

int ReaderIm::transmit_once(const uint8_t* cmd, size_t len, uint8_t resp[kImResponseRoom], int shown) {
    if (trace_) {
        std::printf("Tx: ");
        size_t show = shown < 0 ? len : static_cast<size_t>(shown);
        for (size_t i = 0; i < show && i < len; ++i) std::printf("%2.2X", cmd[i]);
        if (show < len) std::printf(" %d bytes redacted", static_cast<int>(len - show));
        std::printf("\n");
    }
    long long t0 = now_ms();
    int n = layer_.transmit(cmd, len, resp, shown);
    if (n < 0 || !trace_) return n;
    // An answer of two bytes is a bare status word and is printed even for a held-back command; of
    // a longer one only the last two bytes are shown.
    if (shown < 0 || n <= 2) {
        std::printf("Rx: ");
        for (int i = 0; i < n; ++i) {
            std::printf("%2.2X ", resp[i]);
            if (i % 16 == 15 && i + 1 < n) std::printf("\n    ");
        }
    } else {
        std::printf("Rx: %d bytes redacted, %2.2X %2.2X", n - 2, resp[n - 2], resp[n - 1]);
    }
    std::printf(" [%d ms]\n", static_cast<int>(now_ms() - t0));
    return n;
}

}  // namespace vrell
