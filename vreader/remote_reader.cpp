#include "vreader/remote_reader.h"

#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

#include "common/hex.h"

namespace brix::vreader {

namespace {

// "host:port/remote name": leading slashes skipped, the remote name runs to the end
// (further slashes included). False when either part is missing or too long.
bool split_name(const char* name, char* host_port, char* remote, size_t room) {
    while (*name == '/') ++name;
    const char* slash = std::strchr(name, '/');
    if (!slash || slash == name || slash[1] == '\0') return false;
    size_t host_len = static_cast<size_t>(slash - name);
    size_t remote_len = std::strlen(slash + 1);
    if (host_len >= room || remote_len >= room) return false;
    std::memcpy(host_port, name, host_len);
    host_port[host_len] = '\0';
    std::memcpy(remote, slash + 1, remote_len + 1);
    return true;
}

// Why opening the connection failed, in words for the user: never the pass phrase.
void describe_open_failure(PlixOpenResult r, const PlixConnection& c, const char* host_port,
                           const CardSettings& settings, int limit_ms, char* out, size_t room) {
    const char* stage = r == PlixOpenResult::kTcpConnect ? "TCP connect" : "TLS handshake";
    switch (r) {
        case PlixOpenResult::kCaFile:
            std::snprintf(out, room, "cannot load the CA certificates (ca %s)", settings.ca);
            return;
        case PlixOpenResult::kCertificate:
            std::snprintf(out, room, "cannot load the client certificate (cert %s)", settings.cert);
            return;
        case PlixOpenResult::kPrivateKey:
        case PlixOpenResult::kKeyCheck:
            std::snprintf(out, room, "cannot load the client key or it does not match the certificate (key %s)",
                          settings.key);
            return;
        case PlixOpenResult::kAddress:
            std::snprintf(out, room, "no host:port in the reader name");
            return;
        case PlixOpenResult::kTcpConnect:
        case PlixOpenResult::kHandshake:
            break;
        default:
            std::snprintf(out, room, "cannot set up the TLS connection");
            return;
    }
    char host[kTextRoom];
    std::snprintf(host, sizeof host, "%s", host_port);
    if (char* colon = std::strrchr(host, ':')) *colon = '\0';
    switch (c.failure()) {
        case PlixFailure::kLookup:
            std::snprintf(out, room, "host name lookup failed");
            break;
        case PlixFailure::kRefused:
            std::snprintf(out, room, "connection refused");
            break;
        case PlixFailure::kUnreachable:
            std::snprintf(out, room, "host unreachable");
            break;
        case PlixFailure::kTimedOut:
            std::snprintf(out, room, "timeout: no %s within %d ms (rtimeout)", stage, limit_ms);
            break;
        case PlixFailure::kCertificate:
            std::snprintf(out, room, "server certificate not accepted: %s (ca %s)",
                          X509_verify_cert_error_string(c.verify_error()), settings.ca);
            break;
        case PlixFailure::kHostName:
            std::snprintf(out, room, "host name mismatch: the server certificate does not name %s", host);
            break;
        case PlixFailure::kTcp: {
            char text[96] = "no reason given";
            const char* reason = c.sys_error() != 0 ? strerror_r(c.sys_error(), text, sizeof text) : text;
            std::snprintf(out, room, "TCP connect failed: %s", reason);
            break;
        }
        default:
            std::snprintf(out, room, "TLS handshake failed: %s", c.tls_reason() ? c.tls_reason() : "no reason given");
            break;
    }
}

PlixCredentials credentials_of(const CardSettings& settings) {
    PlixCredentials credentials;
    credentials.ca_file = settings.ca;
    credentials.cert_file = settings.cert;
    credentials.key_file = settings.key;
    credentials.password = settings.password;
    credentials.verify_depth = 1;
    return credentials;
}

// A connection that could not be opened: nothing listening at the address is a
// service that is not there; a server that will not finish the handshake with us (or
// our own credentials that cannot be loaded) leaves the reader unavailable; a
// handshake that never ends is a timeout.
ConnectResult open_failure(PlixOpenResult r, const PlixConnection& c) {
    if (r == PlixOpenResult::kTcpConnect) return ConnectResult::kNoService;
    if (r == PlixOpenResult::kHandshake && c.failure() == PlixFailure::kTimedOut) return ConnectResult::kTimedOut;
    return ConnectResult::kReaderUnavailable;
}

// What an error answer to POWERON says.
ConnectResult poweron_refusal(int code) {
    switch (code) {
        case -708:  // the slot is held by another session
            return ConnectResult::kInUse;
        case -408:  // the SEID is not served to us
        case -508:
        case -908:  // the card could not be powered: gone or mute
            return ConnectResult::kNoCard;
        default:
            return ConnectResult::kCommunicationError;
    }
}

constexpr int kAtrCommandUnknown = -900;

}  // namespace

ConnectResult RemoteReader::connect(const char* name, const CardSettings& settings, CardAtr* atr) {
    if (atr) atr->clear();
    // A second connect of a connected reader is the caller's slip, not a failure to
    // report: the connection stays as it is.
    if (is_open()) return ConnectResult::kInUse;
    char host_port[kTextRoom];
    if (!split_name(name, host_port, remote_name_, sizeof remote_name_)) {
        std::fprintf(stderr, "remote reader %s: connect failed: not host:port/name\n", name);
        return ConnectResult::kUnknownReader;
    }
    const int limit = settings.rtimeout > 0 ? settings.rtimeout : kPlixDefaultTimeoutMs;
    // Whether the server knows the ATR command is learnt on a connection of its own: an
    // older server ends the session that sends it.
    if (atr && atr_command_ == AtrCommand::kUnknown) {
        CardAtr ignored;
        char ignored_why[8];
        probe(name, settings, limit, &ignored, ignored_why, sizeof ignored_why);
    }

    const PlixCredentials credentials = credentials_of(settings);
    char why[320];
    PlixOpenResult r = connection_.open(host_port, credentials, limit);
    if (r != PlixOpenResult::kOk) {
        describe_open_failure(r, connection_, host_port, settings, limit, why, sizeof why);
        std::fprintf(stderr, "remote reader %s/%s: connect failed: %s\n", host_port, remote_name_, why);
        return open_failure(r, connection_);
    }
    card_gone_ = false;

    char frame[kPlixFrameRoom];
    int n = plix_poweron_frame(remote_name_, frame, sizeof frame);
    int got = -1;
    ConnectResult result = ConnectResult::kConnected;
    if (n < 0 || !connection_.send(frame, static_cast<size_t>(n))) {
        std::snprintf(why, sizeof why, "the power-on could not be sent");
        result = ConnectResult::kReaderUnavailable;
    } else if ((got = connection_.read_reply(nullptr, 0)) == kPlixTimedOut) {
        std::snprintf(why, sizeof why, "timeout: no answer to the power-on within %d ms (rtimeout)", limit);
        result = ConnectResult::kTimedOut;
    } else if (got != 0 && connection_.last_error().code != 0) {
        // The server's own words: an unknown SEID, a slot in use, a card that failed.
        std::snprintf(why, sizeof why, "the server refused the power-on: %s", connection_.last_error().text);
        result = poweron_refusal(connection_.last_error().code);
    } else if (got != 0) {
        // A server that ended the session (one that refused the client certificate
        // after the handshake), or a reply that is no reply.
        std::snprintf(why, sizeof why, "the power-on got no answer: connection closed by the server");
        result = ConnectResult::kReaderUnavailable;
    }
    if (result != ConnectResult::kConnected) {
        close();
        std::fprintf(stderr, "remote reader %s/%s: connect failed: %s\n", host_port, remote_name_, why);
        return result;
    }
    if (atr && atr_command_ == AtrCommand::kKnown) {
        result = ask_atr(atr, host_port);
        if (result != ConnectResult::kConnected) close();
    }
    return result;
}

// The ATR of the card just powered on, on the reader's own connection. Only a reply
// that never comes fails the connect (a late one would be read as the first APDU's);
// any other miss leaves the designed answer-to-reset in place.
ConnectResult RemoteReader::ask_atr(CardAtr* atr, const char* host_port) {
    char frame[kPlixFrameRoom];
    int n = plix_command_frame("ATR", remote_name_, frame, sizeof frame);
    if (n < 0) return ConnectResult::kConnected;
    char text[kPlixDataRoom];
    int got = connection_.exchange(frame, static_cast<size_t>(n), text, sizeof text);
    if (got > 0) {
        if (!atr_from_hex(text, static_cast<size_t>(got), atr))
            std::fprintf(stderr, "remote reader %s/%s: the server's ATR is not well formed: %s\n", host_port,
                         remote_name_, text);
        return ConnectResult::kConnected;
    }
    if (got == kPlixTimedOut || got == kPlixSendFailed) {
        std::fprintf(stderr, "remote reader %s/%s: connect failed: no answer to the ATR command\n", host_port,
                     remote_name_);
        return got == kPlixTimedOut ? ConnectResult::kTimedOut : ConnectResult::kReaderUnavailable;
    }
    return ConnectResult::kConnected;
}

Presence RemoteReader::probe(const char* name, const CardSettings& settings, int limit_ms, CardAtr* atr, char* why,
                             size_t why_room) {
    atr->clear();
    why[0] = '\0';
    char host_port[kTextRoom];
    char seid[kTextRoom];
    if (!split_name(name, host_port, seid, sizeof seid)) {
        std::snprintf(why, why_room, "not host:port/name");
        return Presence::kUnavailable;
    }
    const PlixCredentials credentials = credentials_of(settings);
    char frame[kPlixFrameRoom];
    char text[kPlixDataRoom];
    // At most two connections: the second only for an older server that ended the
    // first on the ATR command.
    for (int attempt = 0; attempt < 2; ++attempt) {
        PlixConnection c;
        PlixOpenResult r = c.open(host_port, credentials, limit_ms);
        if (r != PlixOpenResult::kOk) {
            describe_open_failure(r, c, host_port, settings, limit_ms, why, why_room);
            return Presence::kUnavailable;
        }
        const bool ask_atr = atr_command_ != AtrCommand::kUnknownToServer;
        int n = plix_command_frame(ask_atr ? "ATR" : "GET-SEN", seid, frame, sizeof frame);
        if (n < 0) {
            std::snprintf(why, why_room, "SEID too long");
            return Presence::kUnavailable;
        }
        int got = c.exchange(frame, static_cast<size_t>(n), text, sizeof text);
        const int code = c.last_error().code;
        if (ask_atr && code == kAtrCommandUnknown) {
            atr_command_ = AtrCommand::kUnknownToServer;
            continue;
        }
        if (got > 0 || code == -911) {
            // -911: GET-SEN found the SEID, only without a SEN.
            if (ask_atr) {
                atr_command_ = AtrCommand::kKnown;
                atr_from_hex(text, static_cast<size_t>(got), atr);
            }
            return Presence::kPresent;
        }
        if (code != 0) {
            std::snprintf(why, why_room, "%s", c.last_error().text);
            if (ask_atr) atr_command_ = AtrCommand::kKnown;
            return Presence::kEmpty;
        }
        if (got == kPlixTimedOut) {
            std::snprintf(why, why_room, "timeout: no answer within %d ms", limit_ms);
        } else {
            std::snprintf(why, why_room, "connection closed by the server");
        }
        return Presence::kUnavailable;
    }
    std::snprintf(why, why_room, "connection closed by the server");
    return Presence::kUnavailable;
}

LONG RemoteReader::transmit(const uint8_t* cmd, size_t len, uint8_t* rsp, size_t room, size_t* rsp_len) {
    *rsp_len = 0;
    if (!is_open()) return SCARD_W_REMOVED_CARD;
    char frame[kPlixFrameRoom];
    int n = plix_apdu_frame(remote_name_, cmd, len, frame, sizeof frame);
    if (n < 0) return SCARD_E_INSUFFICIENT_BUFFER;  // a command too long for one frame is never sent
    // The answer's text is read where it arrived: each APDU's bytes are copied once.
    std::string_view text;
    int got = connection_.exchange_view(frame, static_cast<size_t>(n), kPlixDataRoom, &text);
    if (got == kPlixSendFailed) {
        close();
        return SCARD_W_REMOVED_CARD;
    }
    if (got == kPlixTimedOut) {
        // A late answer would be taken for the next command's: the reader is done.
        close();
        return SCARD_E_TIMEOUT;
    }
    if (got <= 0) {
        const PlixAnswer& e = connection_.last_error();
        if (e.code == 0) {
            if (connection_.peer_closed()) {
                close();
                return SCARD_W_REMOVED_CARD;
            }
            return SCARD_F_COMM_ERROR;
        }
        std::fprintf(stderr, "remote reader %s: APDU refused: %s\n", remote_name_, e.text);
        // Another session took the card over (SHUTDOWN) or the SEID is no longer ours:
        // for this handle the card is gone.
        if (e.code == -406 ||
            (e.code == -706 && (std::strstr(e.text, "In Use") || std::strstr(e.text, "powered off")))) {
            card_gone_ = true;
            return SCARD_W_REMOVED_CARD;
        }
        return SCARD_E_NOT_TRANSACTED;
    }
    // The text holds at most 2047 characters, so at most 1023 bytes; the caller's room
    // decides whether they fit. With room for every byte the text could hold they are
    // decoded in place.
    size_t count = 0;
    if (text.size() / 2 <= room) {
        hex_parse(text, HexInput::kLenient, rsp, room, &count);
    } else {
        uint8_t bytes[kPlixDataRoom / 2];
        hex_parse(text, HexInput::kLenient, bytes, sizeof bytes, &count);
        if (count > room) {
            *rsp_len = count;
            return SCARD_E_INSUFFICIENT_BUFFER;
        }
        std::memcpy(rsp, bytes, count);
    }
    *rsp_len = count;
    return SCARD_S_SUCCESS;
}

bool RemoteReader::card_reachable() {
    if (!is_open() || card_gone_) return false;
    if (!connection_.peer_closed()) return true;
    close();
    return false;
}

void RemoteReader::close() {
    connection_.close();
    card_gone_ = false;
}

}  // namespace brix::vreader
