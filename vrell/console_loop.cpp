/*
 * Drives an open session in lockstep: one line goes out, one reply is awaited and printed, and
 * only then is the next line chosen. Lines come from a fixed probe, the console or the script, and
 * the three share the receiving half of the loop. Replies to "r" and "h" lines also feed the file
 * entries, which are served strictly in order through file_at. A file that fails does not stop the
 * loop; its problem is kept and becomes the result at the end, while a transport failure ends the
 * run at once.
 */
#include "vrell/console_loop.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/hex.h"
#include "vrell/clock.h"
#include "vrell/file_protect.h"

namespace vrell {
namespace {

// The text is copied into the session's own buffer, since app_send is given only a length. A line
// is never split, so one over max_data() is refused before anything is copied.
int send_text(ClientSession* s, const char* text, size_t len) {
    if (len > s->max_data()) {
        s->failure = "a line longer than one record";
        return -1;
    }
    std::memcpy(s->send_area(), text, len);
    return app_send(s, len);
}

}  // namespace

int read_word(FILE* in, char* word, size_t room) {
    int c;
    do {
        c = std::fgetc(in);
    } while (c == ' ' || c == '\t' || c == '\r' || c == '\n');
    if (c == EOF) return 0;
    size_t n = 0;
    bool too_long = false;
    while (c != EOF && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
        // One place is kept for the closing zero: with room 5, "abcd" fits and "abcde" gives -1.
        // Reading goes on to the next blank, so the tail of a long word is not taken for a new
        // one.
        if (n + 1 < room)
            word[n++] = static_cast<char>(c);
        else
            too_long = true;
        c = std::fgetc(in);
    }
    word[n] = '\0';
    return too_long ? -1 : 1;
}

int binary_line(const std::string& line, uint8_t* out, size_t room) {
    // "#" then the command text: 3 characters, 4 after "##" or "#.", 5 after "#.#".
    size_t cmd = 3;
    // The second test refines the first, so their order matters. "#?0B12" keeps the 3 characters
    // "?0B", "##?0B12" keeps "#?0B" and "#.#?0B12" keeps ".#?0B"; in each case "12" is what gets
    // decoded.
    if (line.size() > 1 && (line[1] == '#' || line[1] == '.')) cmd = 4;
    if (line.size() > 2 && line[1] == '.' && line[2] == '#') cmd = 5;
    if (line.size() < 1 + cmd || cmd > room) return -1;
    std::memcpy(out, line.data() + 1, cmd);
    size_t n = cmd;
    // Every pair of hexadecimal digits is a byte; the line's CR LF is skipped.
    std::string hex = line.substr(1 + cmd);
    size_t digits = 0;
    for (char ch : hex)
        if (brix::hex_digit(ch) >= 0) digits++;
    // The final length is checked before decoding. For "#?0B1234" that is 3 command characters, 2
    // decoded bytes and CR LF, 7 in all.
    if (n + digits / 2 + 2 > room) return -1;
    n += brix::hex_to_bytes(hex, out + n, room - n);
    out[n++] = '\r';
    out[n++] = '\n';
    return static_cast<int>(n);
}

namespace {

// Runs the current file entry's action when the reply is exactly 64 hexadecimal
// digits and CR LF and the entry waits for a key of the armed kind. True when the
// capture is done (whatever the action's outcome); a failed action is noted in
// `problem`.
bool capture_key(RunConfig* cfg, size_t* file_at, char armed, const char* reply, std::string* problem) {
    if (*file_at >= cfg->files.size()) return false;
    const FileEntry& e = cfg->files[*file_at];
    bool r_kind = e.action == FileAction::encrypt_r || e.action == FileAction::decrypt_r;
    uint8_t material[32];
    // A reply of the wrong kind or shape leaves the entry waiting, and the caller stays armed.
    if (r_kind != (armed == 'r') || !key_from_reply(reply, std::strlen(reply), material)) return false;
    const bool encrypt = e.action == FileAction::encrypt_r || e.action == FileAction::encrypt_h;
    int rc = encrypt ? file_encrypt(e, material) : file_decrypt(e, material);
    wipe(material, sizeof material);
    // Only the first problem is kept. The entry is passed over even when its action failed, so the
    // next key goes to the next file and not to this one again.
    if (rc != 0 && problem->empty())
        *problem = "file " + e.name + (encrypt ? " could not be encrypted" : " could not be decrypted");
    ++*file_at;
    return true;
}

// The session failed: its reason, told as the run's.
int session_failed(ClientSession* s) {
    s->failure = "session with " + s->server_name + " ended: " + (s->failure.empty() ? "send failed" : s->failure);
    return -1;
}

}  // namespace

int console_loop(RunConfig* cfg, ClientSession* s, FILE* in) {
    const bool console = cfg->console;
    if (!console && cfg->banner) {
        if (!s->quiet) std::printf("\nRecv: ");
        long long t0 = now_ms();
        int n = app_receive(s);
        if (n < 0) return session_failed(s);
        std::printf("%s", reinterpret_cast<char*>(s->receive_area()));
        if (!s->quiet) std::printf("in %d ms\n", static_cast<int>(now_ms() - t0));
    }
    size_t current = 0;
    std::vector<int> left;
    // The repeats are counted down in a copy, which leaves cfg->script as it was given.
    for (const auto& l : cfg->script) left.push_back(l.repeat);
    static char word[kMaxScriptLine + 1];
    // The hexadecimal text of a binary reply: two digits per byte and CR LF.
    static char hex_reply[2 * kMaxPayload + 3];
    // File protection: a sent "r" or "h" line arms the capture of the key material for
    // the current file entry.
    size_t file_at = 0;
    char armed = 0;
    std::string problem;
    for (;;) {
        bool binary = false;
        char sent = 0;
        long long t0 = now_ms();
        // This mode has no exit of its own: it probes again after each reply until a send or
        // receive fails.
        if (console && cfg->repeat) {
            if (send_text(s, "?00\r\n", 5) != 0) return session_failed(s);
        } else if (console) {
            std::printf("Send (! or : to exit)\n");
            std::fflush(stdout);
            // The two bytes held back are for the CR LF appended below; the line is then sent by
            // length and needs no closing zero.
            int r = read_word(in, word, sizeof word - 2);
            if (r == 0) break;
            if (r < 0) {
                std::fprintf(stderr, "vrell: a line has at most %zu characters\n", kMaxScriptLine);
                continue;
            }
            if (std::strcmp(word, "!") == 0 || std::strcmp(word, ":") == 0) break;
            size_t n = std::strlen(word);
            word[n++] = '\r';
            word[n++] = '\n';
            // The clock restarts here so that the time spent typing is not counted in the reply
            // time.
            t0 = now_ms();
            sent = word[0];
            if (send_text(s, word, n) != 0) return session_failed(s);
        } else {
            if (current >= cfg->script.size()) break;
            const std::string& line = cfg->script[current].text;
            if (line[0] == '!' || line[0] == ':') break;
            // A repeat of 3 runs the line three times, and 0 or 1 runs it once. `line` still
            // refers to the entry being sent after the index moves on.
            if (--left[current] <= 0) current++;
            if (line[0] == '=') {
                // "=500" waits 500 ms and expects no reply, so it skips the receive below.
                std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(line.c_str() + 1)));
                continue;
            }
            if (!s->quiet) std::printf("Send: %s", line.c_str());
            sent = line[0];
            if (line[0] == '#') {
                int n = binary_line(line, s->send_area(), s->max_data());
                if (n < 0) {
                    s->failure = "a binary line does not fit one record";
                    return -1;
                }
                if (app_send(s, static_cast<size_t>(n)) != 0) return session_failed(s);
                binary = true;
            } else if (send_text(s, line.data(), line.size()) != 0) {
                return session_failed(s);
            }
        }
        if (!s->quiet) std::printf(console ? "Recv:\n" : "Recv: ");
        int n = app_receive(s);
        if (n < 0) return session_failed(s);
        const char* reply = reinterpret_cast<char*>(s->receive_area());
        if (binary) {
            // The reply's last two bytes are dropped as its line end and a text CR LF is added
            // after the digits. A 34-byte reply prints as 64 digits.
            size_t m = n >= 2 ? static_cast<size_t>(n) - 2 : 0;
            std::string hex = brix::bytes_to_hex(s->receive_area(), m);
            std::snprintf(hex_reply, sizeof hex_reply, "%s\r\n", hex.c_str());
            reply = hex_reply;
        }
        std::printf("%s", reply);
        // Once set, `armed` outlasts other lines, so a key may arrive in a later reply than the
        // one to the "r" or "h" line itself.
        if (sent == 'r' || sent == 'h') armed = sent;
        if (armed && capture_key(cfg, &file_at, armed, reply, &problem)) armed = 0;
        if (!s->quiet) std::printf("in %d ms\n", static_cast<int>(now_ms() - t0));
        std::fflush(stdout);
    }
    // Asked for and not done: a file whose key never came.
    if (problem.empty() && file_at < cfg->files.size()) problem = "no key came for file " + cfg->files[file_at].name;
    if (problem.empty()) return 0;
    s->failure = problem;
    return -1;
}

}  // namespace vrell
