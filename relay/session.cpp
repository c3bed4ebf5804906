#include "relay/session.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "common/peer_text.h"
#include "core/console.h"
#include "core/reader.h"
#include "core/server.h"
#include "core/server_state.h"
#include "core/session_log.h"
#include "core/session_registry.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "relay/record_reader.h"
#include "relay/se_exchange.h"
#include "relay/sni.h"

namespace brix {

namespace {

constexpr int kTlsConsole = 1;
// Bounds the whole answer to one record: a longer one makes relay_record_to_se fail, which ends
// the session.
constexpr size_t kOutputRoom = 4096;

class RelaySession {
public:
    RelaySession(ServerState& server, int fd, int sid)
        : server_(server), settings_(server.settings), fd_(fd), sid_(sid) {}
    // Tells the connection, reads its ClientHello, prepares its slot and relays it:
    // false when the session ends before.
    bool open();
    // Relays every record after the ClientHello until the session ends (false), or
    // until, the first time, its client has let it wait a second (true: it may go on on
    // another thread, where relay_records() goes on with the wait).
    bool relay_records();
    void end();
    int result() const { return result_; }

private:
    enum class Next { kRecord, kEnd, kIdle };
    void start();
    // Waits for the next whole record, or ends the session first (kEnd); kIdle after
    // the first second without the client's bytes once the session may move.
    Next next_record();
    // Relays the record held; false when the session ends.
    bool relay_held();
    bool prepare_slot();
    bool relay_record();
    void log(const char* line);
    bool send_to_client();
    bool has_console() const { return console_ >= 0; }
    std::string ids() const { return "sid=" + std::to_string(sid_); }

    ServerState& server_;
    const Settings& settings_;
    int fd_;
    int sid_;
    RecordReader records_;
    RecordReader::Step step_ = RecordReader::kMore;
    bool first_record_ = true;
    // Once its slot is prepared, a session that waits for its client moves to a fresh
    // thread, once.
    bool may_move_ = false;
    char server_name_[kServerNameRoom] = "pending";
    // The name as console lines show it: a stranger's ClientHello chose every byte.
    std::string name_shown_ = "pending";
    int slot_ = -1;
    bool powered_by_us_ = false;
    uint8_t output_[kOutputRoom];
    size_t output_len_ = 0;
    int64_t start_ = 0;
    int console_ = -1;
    SessionLog log_;
    // Both ends and the time of the connection, for the log's first line, written once
    // the ClientHello has named a slot: a connection that names none leaves no file
    // behind, and a session without a log formats no line for it.
    std::optional<SessionConnectLine> connected_;
    // Becomes 1 only when recv gives 0 or less; timeouts and refusals leave it 0.
    int result_ = 0;
    // Why the session ended before its first record reached a secure element.
    HandshakeFailure failure_ = HandshakeFailure::kOther;
};

// The output to the client, bounded by the session's lifetime: a client that sends
// records and never reads must not keep its secure element powered and owned.
bool RelaySession::send_to_client() {
    const uint8_t* p = output_;
    size_t left = output_len_;
    int64_t end_of_life = start_ + settings_.server_timeout2;
    while (left > 0) {
        ssize_t n = send(fd_, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
        int64_t wait = end_of_life - monotonic_ms();
        if (wait <= 0) {
            console_print(kTlsConsole, "Timeout (sid=%d)\n", sid_);
            return false;
        }
        pollfd w{fd_, POLLOUT, 0};
        if (poll(&w, 1, static_cast<int>(wait > 1000 ? 1000 : wait)) < 0 && errno != EINTR) return false;
        if (!server_.run.relay_running()) return false;
    }
    return true;
}

void RelaySession::log(const char* line) {
    log_.write(line, std::strlen(line));
}

void RelaySession::start() {
    std::string now = log_time_text();
    if (settings_.plix_verbose) {
        console_ = session_channel(sid_);
        char title[64];
        std::snprintf(title, sizeof title, "Session %d ", sid_);
        console_session_open(console_, title);
    }
    start_ = monotonic_ms();
    connected_.emplace(std::move(now), fd_);
    // On the shared relay console the line has always had a second space.
    if (has_console())
        console_print(console_, "%s...\n", connected_->text("", ids()).c_str());
    else
        console_print(kTlsConsole, "%s...\n", connected_->text(" ", ids()).c_str());
}

RelaySession::Next RelaySession::next_record() {
    while (server_.run.relay_running()) {
        // A record that arrived whole with the one before it is relayed without a wait;
        // the deadlines are checked before each record all the same.
        bool whole = step_ == RecordReader::kRecord;
        if (slot_ >= 0 && !whole) kstate_set(server_, slot_, kStateWaitingClient);
        int ready = whole ? 1 : wait_readable(fd_, 1000);
        if (ready < 0) return Next::kEnd;
        int64_t elapsed = monotonic_ms() - start_;
        if (has_console()) {
            char title[256];
            std::snprintf(title, sizeof title, "Session %d Users %s time %d", sid_, name_shown_.c_str(),
                          static_cast<int>(elapsed / 1000));
            console_session_title(console_, title);
        }
        if (elapsed > settings_.server_timeout2 || (first_record_ && elapsed > settings_.server_cnx_timeout2)) {
            failure_ = HandshakeFailure::kTimeout;
            console_print(kTlsConsole, "Timeout (sid=%d)\n", sid_);
            return Next::kEnd;
        }
        if (ready == 0 && may_move_) {
            may_move_ = false;
            return Next::kIdle;
        }
        if (ready == 0) continue;
        if (!whole) {
            if (records_.in_body() && slot_ >= 0) kstate_set(server_, slot_, kStateReceivingBody);
            ssize_t n = recv(fd_, records_.space(), records_.room(), 0);
            if (n <= 0) {
                result_ = 1;
                return Next::kEnd;
            }
            server_.registry.touch(sid_);
            step_ = records_.took(static_cast<size_t>(n));
        }
        if (step_ == RecordReader::kRefused) {
            failure_ = HandshakeFailure::kProtocol;
            return Next::kEnd;
        }
        if (step_ == RecordReader::kMore) continue;
        if (has_console()) console_print(console_, "%d bytes received\n", static_cast<int>(records_.size()));
        return Next::kRecord;
    }
    return Next::kEnd;
}

bool RelaySession::open() {
    start();
    if (next_record() != Next::kRecord || !prepare_slot()) return false;
    first_record_ = false;
    may_move_ = true;
    return relay_held();
}

bool RelaySession::relay_held() {
    if (!relay_record()) return false;
    records_.next();
    step_ = records_.step();
    return step_ != RecordReader::kRefused;
}

bool RelaySession::relay_records() {
    for (;;) {
        const Next next = next_record();
        if (next == Next::kIdle) return true;
        if (next == Next::kEnd || !relay_held()) return false;
    }
}

bool RelaySession::prepare_slot() {
    char name[kServerNameRoom];
    int n = parse_client_hello_sni(records_.record(), records_.size(), name);
    if (n < 1) {
        failure_ = HandshakeFailure::kProtocol;
        if (has_console()) console_print(console_, "No ServerName...");
        return false;
    }
    std::memcpy(server_name_, name, static_cast<size_t>(n) + 1);
    name_shown_ = escape_controls(std::string_view(server_name_, static_cast<size_t>(n)));
    if (has_console()) console_print(console_, "ServerName is %s\n", name_shown_.c_str());
    int slot = server_.slot_table.find_by_sen(server_name_, static_cast<size_t>(n));
    if (slot < 0) return false;
    slot_ = slot;
    // Relay clients need no certificate: their logs get the bound of unlisted users.
    const int log_number =
        log_.open(server_, "sorvane_log", sid_, settings_.trace_max_bytes_unknown_user, "trace_max_bytes_unknown_user");
    if (log_.is_open()) {
        std::string line = connected_->text("", ids());
        char log_note[32] = "";
        if (log_number > 0 && log_number != sid_) std::snprintf(log_note, sizeof log_note, ", log=%d", log_number);
        // After the sid: a log that had to take another number says which.
        const size_t note_at = line.find(") from ");
        if (note_at != std::string::npos) line.insert(note_at, log_note);
        line += "\r\n";
        log(line.c_str());
    }
    if (has_console()) console_print(console_, "SEN is %s\n", name_shown_.c_str());
    const char* aid = server_.slot_table.aid(slot_);
    if (std::strlen(aid) == 2) {
        if (has_console()) console_print(console_, "Secure Element disable\n");
        return false;
    }
    // Read without the slot lock: the power-on below decides if another session wins.
    if (slot_owner_glance(server_.slot_table.at(slot_)) != -1) {
        if (has_console()) console_print(console_, "lock error\n");
        return false;
    }
    powered_by_us_ = true;
    if (has_console()) console_print(console_, "powerup aid= %d sid= %d\n", slot_, sid_);
    if (slot_power_on(server_, slot_, sid_) != PowerOnResult::kPoweredOn) {
        if (has_console()) console_print(console_, "powerup error\n");
        return false;
    }
    kstate_set(server_, slot_, kStatePowered);
    if (slot_reset(server_, slot_, 1, sid_) != ResetResult::kReset) {
        if (has_console()) console_print(console_, "TLS reset error\n");
        return false;
    }
    if (aid[0] != '\0' && !se_select_aid(server_, aid, slot_, sid_)) {
        if (has_console()) console_print(console_, "TLS select error\n");
        return false;
    }
    kstate_set(server_, slot_, kStateSelected);
    uint8_t app_reset[] = {0x00, 0xD8, 0x00, 0x00, 0x00};
    if (!se_send_apdu(server_, slot_, sid_, app_reset, sizeof app_reset)) {
        if (has_console()) console_print(console_, "TLS App reset error\n");
        return false;
    }
    return true;
}

bool RelaySession::relay_record() {
    kstate_set(server_, slot_, kStateRelaying);
    switch (relay_record_to_se(server_, output_, sizeof output_, &output_len_, slot_, sid_, records_.record(),
                               records_.size())) {
        case RecordOutcome::kFailed:
            if (has_console()) console_print(console_, "%s: TLS error\n", name_shown_.c_str());
            return false;
        case RecordOutcome::kSessionOpen:
            console_print(kTlsConsole, "%s TLS in use (sid=%d)\n", name_shown_.c_str(), sid_);
            if (has_console()) console_print(console_, "TLS in use by %s\n", name_shown_.c_str());
            break;
        case RecordOutcome::kClosed:
            if (output_len_ > 0) {
                kstate_set(server_, slot_, kStateSendingLast);
                send_to_client();
            }
            console_print(kTlsConsole, "%s TLS close (sid=%d)\n", name_shown_.c_str(), sid_);
            if (has_console()) console_print(console_, "%s TLS closed by SE\n", name_shown_.c_str());
            return false;
        case RecordOutcome::kAnswered:
            break;
    }
    if (output_len_ == 0) return true;
    if (has_console()) console_print(console_, "%d bytes sent\n", static_cast<int>(output_len_));
    kstate_set(server_, slot_, kStateSendingAnswer);
    return send_to_client();
}

void RelaySession::end() {
    if (first_record_) server_.registry.handshake_failed(Service::kRelay, failure_);
    int count = 0;
    if (powered_by_us_) {
        count = slot_release_session(server_, sid_);
        if (count == 1) kstate_set(server_, slot_, kStateEnding);
    }
    std::string now = log_time_text();
    const std::string ended = session_end_text(now, sid_, count);
    console_print(kTlsConsole, "%s\n", ended.c_str());
    if (count == 0) {
        if (has_console()) console_print(console_, "sid= %d, double use wait %d\n", sid_, settings_.double_wait_time);
        if (settings_.double_wait_time > 0) sleep_ms(settings_.double_wait_time);
    }
    if (log_.is_open()) log((ended + "\r\n").c_str());
    log_.close();
    if (has_console() && settings_.close_session_console && settings_.close_session_delay > 0) {
        console_print(console_, "Closing session\n");
        sleep_ms(settings_.close_session_delay);
    }
    if (has_console()) console_session_end(console_);
    if (count == 1) kstate_set(server_, slot_, kStateEnded);
}

}  // namespace

// Blocks without a deadline, unlike send_to_client. Partial sends are continued, but an
// interrupted send also returns -1, with part of the data possibly gone out.
int send_all(const uint8_t* data, size_t len, int fd) {
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n <= 0) return -1;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int relay_session_run(ServerState& server, int fd, int sid) {
    // Two 4 KB buffers: kept off the session thread's small stack.
    auto session = std::make_unique<RelaySession>(server, fd, sid);
    if (session->open())
        while (session->relay_records()) {
        }
    session->end();
    return session->result();
}

void relay_session_serve(ServerState& server, int fd, int sid, std::function<void(int)> then) {
    auto session = std::make_unique<RelaySession>(server, fd, sid);
    if (!session->open() || !session->relay_records()) {
        session->end();
        then(session->result());
        return;
    }
    // A session whose client has let it wait a second goes on on a fresh thread: this
    // one ends, and with it what the ClientHello and the slot's preparation left in its
    // thread caches (the C library's freed blocks, PC/SC's), which a session relaying
    // for long would hold. A short connection ends before and starts no second thread.
    RelaySession* handed = session.release();
    auto go_on = [handed, then] {
        std::unique_ptr<RelaySession> s(handed);
        while (s->relay_records()) {
        }
        s->end();
        then(s->result());
    };
    if (!start_thread(go_on)) go_on();
}

}  // namespace brix
