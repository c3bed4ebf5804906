/*
 * Fills one Config from configuration text and command-line options. Both sources look a key up in
 * the same table, check its number of values and call its handler, which stores the value or
 * writes a message that the caller prefixes with the place. Order matters, because an applet's
 * keys go to the applet begun last. finish_config runs after the last key, since it settles what
 * depends on several keys: the ATR, the needs of each transport and the default transport. A
 * failed parse leaves the values applied before it in the Config.
 */
#include "sesim/config.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sesim/atr.h"

namespace sesim {

namespace {

using Args = std::vector<std::string>;
using Handler = bool (*)(Config*, const Args&, std::string*);

constexpr size_t kLineMax = 4096;
constexpr int kRest = -1;  // the rest of the line, joined by single blanks

// Accepts a decimal number that fills the whole string and lies in lo..hi; *out is written only
// then. Empty text is refused first because strtol would read it as 0 with nothing left over, and
// "12x" fails because *end is the x. errno is cleared beforehand since strtol sets it on overflow
// but does not reset it on success.
bool to_int(const std::string& s, long lo, long hi, int* out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    *out = static_cast<int>(v);
    return true;
}

// On failure *out keeps its old bytes, because parse_hex writes only a complete result; the
// message names the argument and quotes it.
bool hex_arg(const std::string& s, const char* what, Bytes* out, std::string* err) {
    if (parse_hex(s, out)) return true;
    *err = std::string("bad hexadecimal ") + what + " \"" + s + "\"";
    return false;
}

bool int_arg(const std::string& s, long lo, long hi, const char* what, int* out, std::string* err) {
    if (to_int(s, lo, hi, out)) return true;
    *err = std::string(what) + " must be a number from " + std::to_string(lo) + " to " + std::to_string(hi) +
           ", not \"" + s + "\"";
    return false;
}

// back() is valid even before the first applet line, because the Config constructor puts one
// applet in the list and the handlers only append. Keys given before any applet line thus
// configure that first applet. The reference holds until the next applet is appended.
GeneralAppletConfig& current_applet(Config* c) {
    return c->card.applets.back();
}

// The answer joins the applet's list only once its prefix has parsed, and the list keeps the order
// in which the keys were given.
bool add_answer(Config* c, const std::string& prefix, Reply reply, std::string* err) {
    Answer a;
    if (!hex_arg(prefix, "command prefix", &a.prefix, err)) return false;
    a.reply = std::move(reply);
    current_applet(c).answers.push_back(std::move(a));
    return true;
}

// Checks only that the text is hexadecimal; the structure is judged in finish_config, because a
// later name may still replace the historical bytes. Clearing atr_raw makes the last of several
// atr and atr_raw keys win.
bool set_atr(Config* c, const Args& a, std::string* err) {
    if (!hex_arg(a[0], "ATR", &c->atr, err)) return false;
    c->atr_set = true;
    c->atr_raw = false;
    return true;
}
// Only the size is checked, since finish_config passes these bytes on without reading their
// layout. A name given as well does not change them.
bool set_atr_raw(Config* c, const Args& a, std::string* err) {
    if (!hex_arg(a[0], "ATR", &c->atr, err)) return false;
    if (c->atr.empty() || c->atr.size() > kAtrMax) {
        *err = "an ATR has 1 to 33 bytes";
        return false;
    }
    c->atr_set = true;
    c->atr_raw = true;
    return true;
}
// The limit is 15 because T0 holds the number of historical bytes in four bits. name_set records
// that the name was given: an ATR from the atr key keeps its own historical bytes when the name is
// just the default.
bool set_name(Config* c, const Args& a, std::string* err) {
    if (a[0].size() > kHistoricalMax) {
        *err = "the name \"" + a[0] + "\" is longer than 15 historical bytes";
        return false;
    }
    c->name = a[0];
    c->name_set = true;
    return true;
}
// Later applet keys go to the applet appended here. The AID is checked before the append, so a
// refused line adds no applet, and the lower limit of 5 bytes keeps the empty AID for the default
// applet.
bool begin_applet(Config* c, const Args& a, std::string* err) {
    GeneralAppletConfig g;
    if (!hex_arg(a[0], "AID", &g.aid, err)) return false;
    if (g.aid.size() < 5 || g.aid.size() > 16) {
        *err = "an AID has 5 to 16 bytes: \"" + a[0] + "\"";
        return false;
    }
    c->card.applets.push_back(std::move(g));
    return true;
}
// The response is parsed before the prefix, so when both are malformed the message is about the
// response. The sw field of the Reply plays no part in a verbatim answer.
bool add_fixed(Config* c, const Args& a, std::string* err) {
    Reply r;
    r.delivery = Delivery::verbatim;
    return hex_arg(a[1], "response", &r.data, err) && add_answer(c, a[0], std::move(r), err);
}
// The Reply defaults do the rest: delivery in one piece with status 9000.
bool add_data(Config* c, const Args& a, std::string* err) {
    Reply r;
    return hex_arg(a[1], "data", &r.data, err) && add_answer(c, a[0], std::move(r), err);
}
// 0 is within the range because it selects a delivery of its own, in which the first response
// carries no data.
bool add_data_chained(Config* c, const Args& a, std::string* err) {
    Reply r;
    r.delivery = Delivery::chained;
    int chunk = 0;
    if (!hex_arg(a[1], "data", &r.data, err) || !int_arg(a[2], 0, 256, "the chunk size", &chunk, err)) return false;
    r.chunk = static_cast<size_t>(chunk);
    return add_answer(c, a[0], std::move(r), err);
}
bool add_data_exact(Config* c, const Args& a, std::string* err) {
    Reply r;
    r.delivery = Delivery::exact_le;
    return hex_arg(a[1], "data", &r.data, err) && add_answer(c, a[0], std::move(r), err);
}
// Data and status word keep their defaults, as a refused exchange sends no response.
bool add_refuse(Config* c, const Args& a, std::string* err) {
    Reply r;
    r.delivery = Delivery::refuse;
    return add_answer(c, a[0], std::move(r), err);
}
// The PIN is given as hexadecimal bytes, so 31323334 stands for the characters 1234; im_pin takes
// the characters themselves.
bool set_pin(Config* c, const Args& a, std::string* err) {
    GeneralAppletConfig& g = current_applet(c);
    if (!hex_arg(a[0], "PIN", &g.pin, err)) return false;
    g.has_pin = true;
    return true;
}
// 15 is the most that fits, because PinCounter::verify puts the tries left into the low four bits
// of 63Cx; 16 would turn 63C0 into 63D0.
bool set_pin_tries(Config* c, const Args& a, std::string* err) {
    return int_arg(a[0], 1, 15, "pin_tries", &current_applet(c).pin_tries, err);
}
bool set_fail_exchange(Config* c, const Args& a, std::string* err) {
    return int_arg(a[0], 0, INT_MAX, "fail_exchange", &c->card.fail_exchange, err);
}
bool set_logical_channels(Config* c, const Args& a, std::string* err) {
    return int_arg(a[0], 1, kMaxLogicalChannels, "logical_channels", &c->card.logical_channels, err);
}
// Just the two lower-case words are taken, so that "Yes" or "1" is reported and not read as no.
bool set_partial_select(Config* c, const Args& a, std::string* err) {
    if (a[0] != "yes" && a[0] != "no") {
        *err = "partial_select takes yes or no, not \"" + a[0] + "\"";
        return false;
    }
    c->card.partial_select = a[0] == "yes";
    return true;
}
// The explicit switch matters when another transport is configured too: finish_config turns vpcd
// on by itself only if there is no other.
bool set_vpcd(Config* c, const Args&, std::string*) {
    c->vpcd.enabled = true;
    return true;
}
// Naming a host also turns the connection on, so no separate vpcd key is needed.
bool set_vpcd_host(Config* c, const Args& a, std::string*) {
    c->vpcd.host = a[0];
    c->vpcd.enabled = true;
    return true;
}
// Turns the connection on like vpcd_host. A port out of range leaves enabled set, but the parse
// fails with it.
bool set_vpcd_port(Config* c, const Args& a, std::string* err) {
    c->vpcd.enabled = true;
    return int_arg(a[0], 1, 65535, "vpcd_port", &c->vpcd.port, err);
}
// There is no enabled flag for the serial device: finish_config takes a non-empty path as the sign
// that it is in use.
bool set_serial(Config* c, const Args& a, std::string*) {
    c->serial.path = a[0];
    return true;
}
bool set_serial_empty_reply(Config* c, const Args& a, std::string*) {
    c->serial.empty_reply = a[0];
    return true;
}
// Both transports get the same path, so one file takes the card out for either.
bool set_fault_file(Config* c, const Args& a, std::string*) {
    c->vpcd.fault_file = a[0];
    c->serial.fault_file = a[0];
    return true;
}
bool set_serial_silent(Config* c, const Args&, std::string*) {
    c->serial.silent = true;
    return true;
}
bool set_serial_echo_ok_at(Config* c, const Args& a, std::string* err) {
    return int_arg(a[0], 1, 1000, "serial_echo_ok_at", &c->serial.echo_ok_at, err);
}
// Each use adds a line, where most serial keys replace their earlier value. In a configuration
// file the words arrive joined by single blanks, so a line meant to match has to be written that
// way.
bool add_serial_error(Config* c, const Args& a, std::string*) {
    c->serial.error_lines.push_back(a[0]);
    return true;
}
bool set_serial_banner(Config* c, const Args& a, std::string*) {
    c->serial.banner = a[0];
    return true;
}
bool set_serial_banner_delay(Config* c, const Args& a, std::string* err) {
    return int_arg(a[0], 0, 60000, "serial_banner_delay", &c->serial.banner_delay_ms, err);
}
bool set_serial_power_on(Config* c, const Args&, std::string*) {
    c->serial.power_on_open = true;
    return true;
}

// There is one TLS application, so a second tls_applet replaces the AID and does not add another,
// unlike applet and im_applet. enabled is set once the AID has passed, and finish_config relies on
// it when tls_tcp is used.
bool set_tls_applet(Config* c, const Args& a, std::string* err) {
    Bytes aid;
    if (!hex_arg(a[0], "AID", &aid, err)) return false;
    if (aid.size() < 5 || aid.size() > 16) {
        *err = "an AID has 5 to 16 bytes: \"" + a[0] + "\"";
        return false;
    }
    c->card.tls.aid = aid;
    c->card.tls.enabled = true;
    return true;
}
bool set_tls_identity(Config* c, const Args& a, std::string*) {
    c->card.tls.identity = a[0];
    return true;
}
// Parses into a local first, so a value of the wrong length never reaches the Config. 32 bytes are
// 64 digits.
bool set_tls_psk(Config* c, const Args& a, std::string* err) {
    Bytes psk;
    // The value itself stays out of the message: it is a secret.
    if (!parse_hex(a[0], &psk) || psk.size() != 32) {
        *err = "tls_psk takes 32 bytes in hexadecimal";
        return false;
    }
    c->card.tls.psk = psk;
    return true;
}
bool set_tls_certificate(Config* c, const Args& a, std::string* err) {
    if (a[0] != "yes" && a[0] != "no") {
        *err = "tls_certificate takes yes or no";
        return false;
    }
    c->card.tls.certificate = a[0] == "yes";
    return true;
}
bool set_tls_device_key(Config* c, const Args& a, std::string* err) {
    Bytes key;
    if (!parse_hex(a[0], &key) || key.size() != 32) {
        *err = "tls_device_key takes 32 bytes in hexadecimal";
        return false;
    }
    c->card.tls.device_key = key;
    return true;
}
// Whether a TLS application exists is not checked here but in finish_config, so tls_tcp may stand
// before tls_applet.
bool set_tls_tcp(Config* c, const Args& a, std::string* err) {
    c->tls_tcp.enabled = true;
    return int_arg(a[0], 0, 65535, "tls_tcp", &c->tls_tcp.port, err);
}
bool set_tls_answer_chunk(Config* c, const Args& a, std::string* err) {
    int n = 0;
    if (!int_arg(a[0], 1, 256, "tls_answer_chunk", &n, err)) return false;
    c->card.tls.answer_chunk = static_cast<size_t>(n);
    return true;
}

// Unlike the general applets, the identity modules have no default entry, so the list can be
// empty. The caller must test for nullptr and return false; the message is already written. The
// pointer holds until the next im_applet is appended.
ImAppletConfig* current_im(Config* c, std::string* err) {
    if (c->card.ims.empty()) {
        *err = "the im_ keys follow an im_applet line";
        return nullptr;
    }
    return &c->card.ims.back();
}
// Each im_applet line adds an application, and the im_ keys after it apply to that one. The first
// in the list has a special part: finish_config gives its AID and PIN to the serial device in the
// text modes.
bool set_im_applet(Config* c, const Args& a, std::string* err) {
    ImAppletConfig im;
    if (!hex_arg(a[0], "AID", &im.aid, err)) return false;
    if (im.aid.size() < 5 || im.aid.size() > 16) {
        *err = "an AID has 5 to 16 bytes: \"" + a[0] + "\"";
        return false;
    }
    c->card.ims.push_back(std::move(im));
    return true;
}
// The key is parsed straight into the application, so a wrong length does replace the old bytes;
// the false returned here ends the parse.
bool set_im_psk(Config* c, const Args& a, std::string* err) {
    ImAppletConfig* im = current_im(c, err);
    if (!im) return false;
    if (!parse_hex(a[0], &im->psk) || im->psk.size() != 32) {
        *err = "im_psk takes 32 bytes in hexadecimal";
        return false;
    }
    return true;
}
// The characters are stored by their codes: "1234" becomes 31 32 33 34, not the two bytes 12 34
// that a hexadecimal argument would give.
bool set_im_pin(Config* c, const Args& a, std::string* err) {
    ImAppletConfig* im = current_im(c, err);
    if (!im) return false;
    if (a[0].size() != 4 && a[0].size() != 8) {
        *err = "im_pin takes 4 or 8 characters";
        return false;
    }
    im->pin.assign(a[0].begin(), a[0].end());
    return true;
}
bool set_im_pin_tries(Config* c, const Args& a, std::string* err) {
    ImAppletConfig* im = current_im(c, err);
    return im && int_arg(a[0], 1, 15, "im_pin_tries", &im->pin_tries, err);
}
// The module is tested before the index is read, so a misplaced line is reported as misplaced. The
// range 0 to 255 lets the index fit the uint8_t cast below, and a repeated index replaces the
// earlier key.
bool set_im_key(Config* c, const Args& a, std::string* err) {
    ImAppletConfig* im = current_im(c, err);
    int index = 0;
    Bytes key;
    if (!im || !int_arg(a[0], 0, 255, "the key index", &index, err)) return false;
    if (!parse_hex(a[1], &key) || key.size() != 32) {
        *err = "im_key takes a key index and a 32-byte P-256 private key in hexadecimal";
        return false;
    }
    im->keys[static_cast<uint8_t>(index)] = key;
    return true;
}
// One word sets two flags: apdu clears both, text sets im_text alone, and syn sets both because it
// is the text mode with an addition. Both are written each time, so a later value fully replaces
// an earlier one.
bool set_serial_im(Config* c, const Args& a, std::string* err) {
    if (a[0] != "apdu" && a[0] != "text" && a[0] != "syn") {
        *err = "serial_im takes apdu, text or syn";
        return false;
    }
    c->serial.im_text = a[0] != "apdu";
    c->serial.im_syn = a[0] == "syn";
    return true;
}

// The PSK that this peer needs may come on a later line; finish_config checks for it.
bool set_plixl_tcp(Config* c, const Args& a, std::string* err) {
    c->plixl.enabled = true;
    return int_arg(a[0], 0, 65535, "plixl_tcp", &c->plixl.port, err);
}
bool set_plixl_psk(Config* c, const Args& a, std::string* err) {
    if (!parse_hex(a[0], &c->plixl.psk) || c->plixl.psk.size() != 32) {
        *err = "plixl_psk takes 32 bytes in hexadecimal";
        return false;
    }
    return true;
}
bool set_plixl_identity(Config* c, const Args& a, std::string* err) {
    if (a[0].empty() || a[0].size() > 212) {
        *err = "plixl_identity takes 1 to 212 characters";
        return false;
    }
    c->plixl.identity = a[0];
    return true;
}
// The limits run from a tenth of a second to ten minutes.
bool set_plixl_handshake_ms(Config* c, const Args& a, std::string* err) {
    return int_arg(a[0], 100, 600000, "plixl_handshake_ms", &c->plixl.handshake_ms, err);
}
bool set_plixl_line_ms(Config* c, const Args& a, std::string* err) {
    return int_arg(a[0], 100, 600000, "plixl_line_ms", &c->plixl.line_ms, err);
}

// One row per key, used for parsing, for error messages and for the help text. A new key needs a
// handler and a row; an empty usage text marks a key without a value.
struct Key {
    const char* name;
    int args;  // exact count, or kRest for one text made of the remaining words
    Handler handler;
    const char* usage;
    const char* help;
};

// The count in a row must cover every index its handler reads: add_data_chained uses a[2] and so
// needs 3. Names are written with underscores, because the command line turns dashes into them
// before the search. The help lists the rows in this order.
const Key kKeys[] = {
    {"atr", 1, set_atr, "HEX", "ATR; its TCK is appended or corrected when T=1 is announced"},
    {"atr_raw", 1, set_atr_raw, "HEX", "ATR sent exactly as given (for broken ATRs)"},
    {"name", 1, set_name, "TEXT", "historical bytes of the ATR (default sesim01)"},
    {"applet", 1, begin_applet, "AID", "start a general applet with this AID; the applet keys below it belong to it"},
    {"fixed", 2, add_fixed, "PREFIX RESPONSE", "a command starting with PREFIX gets RESPONSE (status word included)"},
    {"data", 2, add_data, "PREFIX DATA", "a command starting with PREFIX gets DATA 90 00"},
    {"data_chained", 3, add_data_chained, "PREFIX DATA CHUNK",
     "DATA served CHUNK bytes per response with 61xx and GET RESPONSE; CHUNK 0: first "
     "answer 61xx alone, each GET RESPONSE takes up to its Le"},
    {"data_exact", 2, add_data_exact, "PREFIX DATA", "a 5-byte command whose Le is not the length of DATA gets 6Cxx"},
    {"refuse", 1, add_refuse, "PREFIX", "the transport fails a command starting with PREFIX"},
    {"pin", 1, set_pin, "HEX", "PIN checked by VERIFY (00 20 00 xx)"},
    {"pin_tries", 1, set_pin_tries, "N", "wrong PINs before the PIN blocks (default 3)"},
    {"fail_exchange", 1, set_fail_exchange, "N", "the transport fails the Nth APDU exchange since start"},
    {"logical_channels", 1, set_logical_channels, "N",
     "logical channels 0 to N-1 (at most 20), opened and closed by MANAGE CHANNEL (default 1)"},
    {"partial_select", 1, set_partial_select, "yes|no",
     "SELECT by name also takes the first applet whose AID begins with the given bytes, "
     "the next one with P2 02 (default no)"},
    {"fault_file", 1, set_fault_file, "PATH",
     "while PATH exists the card is out: vpcd drops at the next APDU and stays away, "
     "the serial device answers nothing"},
    {"vpcd", 0, set_vpcd, "", "connect to the vpcd driver of pcscd"},
    {"vpcd_host", 1, set_vpcd_host, "HOST", "vpcd address (default 127.0.0.1)"},
    {"vpcd_port", 1, set_vpcd_port, "PORT", "vpcd port (default 35963)"},
    {"serial", 1, set_serial, "PATH", "serial device on a pseudo-terminal; PATH becomes a link to it"},
    {"serial_empty_reply", 1, set_serial_empty_reply, "WORD", "reply to an empty line (default Ready)"},
    {"serial_silent", 0, set_serial_silent, "", "the device never answers"},
    {"serial_echo_ok_at", 1, set_serial_echo_ok_at, "N",
     "only the Nth \"echo\" after the port opens gets OK; earlier ones no reply"},
    {"serial_error", kRest, add_serial_error, "LINE", "LINE is answered ERROR"},
    {"serial_banner", kRest, set_serial_banner, "TEXT", "line sent after the port opens"},
    {"serial_banner_delay", 1, set_serial_banner_delay, "MS", "wait before the banner (default 200)"},
    {"tls_applet", 1, set_tls_applet, "AID", "the TLS server application (INS D8 record relay), selected by AID"},
    {"tls_identity", 1, set_tls_identity, "TEXT", "PSK identity (default Client_identity)"},
    {"tls_psk", 1, set_tls_psk, "HEX", "the 32-byte PSK; without it only certificate mode"},
    {"tls_certificate", 1, set_tls_certificate, "yes|no",
     "certificate mode (generated ECDSA P-256 certificate) for clients without the PSK"},
    {"tls_device_key", 1, set_tls_device_key, "HEX", "secp256k1 device key of ?0A and ?0C (default: random per start)"},
    {"tls_answer_chunk", 1, set_tls_answer_chunk, "N", "answer bytes per response before 9F xx (default 240)"},
    {"tls_tcp", 1, set_tls_tcp, "PORT",
     "serve the TLS application on 127.0.0.1:PORT over plain TCP (0: any free port)"},
    {"serial_power_on", 0, set_serial_power_on, "", "card powered as soon as the port opens"},
    {"im_applet", 1, set_im_applet, "AID",
     "an identity-module application (PSK, P-256 keys 0 and 255, PIN), selected by AID"},
    {"im_psk", 1, set_im_psk, "HEX", "its 32-byte PSK"},
    {"im_pin", 1, set_im_pin, "TEXT", "its PIN of 4 or 8 characters"},
    {"im_pin_tries", 1, set_im_pin_tries, "N", "wrong PINs before its PIN blocks (default 3)"},
    {"im_key", 2, set_im_key, "INDEX HEX", "its P-256 private key INDEX (default: random keys 0 and 255)"},
    {"serial_im", 1, set_serial_im, "apdu|text|syn",
     "the serial device relays APDU lines (default), or speaks the identity module's text "
     "commands, with the \"syn\" start and an anonymous \"user\" for syn"},
    {"plixl_tcp", 1, set_plixl_tcp, "PORT",
     "the PLIXL peer: the serial line protocol over TLS 1.3 (PSK) on 127.0.0.1:PORT (0: any free port)"},
    {"plixl_psk", 1, set_plixl_psk, "HEX", "the PLIXL peer's 32-byte PSK (required with plixl_tcp)"},
    {"plixl_identity", 1, set_plixl_identity, "TEXT", "its PSK identity (default Client_identity)"},
    {"plixl_handshake_ms", 1, set_plixl_handshake_ms, "MS", "time limit of its TLS handshake (default 10000)"},
    {"plixl_line_ms", 1, set_plixl_line_ms, "MS",
     "time limit for the next line, and for writing its answer (default 30000)"},
};

// The name must match exactly, case included. The pointer leads into the static table, and nullptr
// means an unknown key.
const Key* find_key(const std::string& name) {
    for (const Key& k : kKeys) {
        if (name == k.name) return &k;
    }
    return nullptr;
}

// Handlers index their arguments without a check of their own, so the count is settled here first.
// A kRest key wants one argument because the callers pass its text as one; without any text it is
// refused. "data 00A4" gives "data takes PREFIX DATA".
bool apply(const Key& k, const Args& args, Config* cfg, std::string* err) {
    size_t want = k.args == kRest ? 1 : static_cast<size_t>(k.args);
    if (args.size() != want) {
        *err = std::string(k.name) + (k.usage[0] ? std::string(" takes ") + k.usage : std::string(" takes no value"));
        return false;
    }
    return k.handler(cfg, args, err);
}

}  // namespace

// This first applet has an empty AID, which makes it the default applet, and current_applet relies
// on its being there.
Config::Config() {
    card.applets.emplace_back();
}

// Lines take effect one after another, and the first bad one ends the parse with its origin and
// number in front of the message. The lines before it stay applied, so a Config is not to be used
// after a failure.
bool parse_config_text(const std::string& text, const std::string& origin, Config* cfg, std::string* err) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines count too, so the number in a message is the one an editor
        // shows.
        ++number;
        std::string where = origin + ":" + std::to_string(number) + ": ";
        if (line.size() > kLineMax) {
            *err = where + "line longer than 4096 characters";
            return false;
        }
        std::istringstream words(line);
        std::string key;
        // A # opens a comment only as the first character of the first word. Further along it is
        // an ordinary word, so "name x # y" is refused for having three values.
        if (!(words >> key) || key[0] == '#') continue;
        // Dashes are not converted here: a file must write vpcd_port, while the command line also
        // takes vpcd-port.
        const Key* k = find_key(key);
        if (!k) {
            *err = where + "unknown key \"" + key + "\"";
            return false;
        }
        Args args;
        std::string w;
        while (words >> w) args.push_back(w);
        // Runs of blanks shrink to one, so "serial_error  a   b" stores "a b". With no words the
        // list stays empty, and apply refuses the key.
        if (k->args == kRest && !args.empty()) {
            std::string joined = args[0];
            for (size_t i = 1; i < args.size(); ++i) joined += " " + args[i];
            args.assign(1, joined);
        }
        if (!apply(*k, args, cfg, err)) {
            *err = where + *err;
            return false;
        }
    }
    return true;
}

bool load_config_file(const std::string& path, Config* cfg, std::string* err) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *err = "cannot read " + path;
        return false;
    }
    // An empty file leaves this stream empty, which parses as a configuration without keys and
    // succeeds.
    std::ostringstream text;
    text << f.rdbuf();
    return parse_config_text(text.str(), path, cfg, err);
}

// Options apply from left to right, and a --config file applies at its own place among them.
// Options after it can thus replace its values, and their applet keys go to the last applet the
// file began. --help returns at once, leaving the rest unread.
CommandLine parse_command_line(int argc, char** argv, Config* cfg, std::string* err) {
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "--help" || opt == "-h") return CommandLine::help;
        if (opt.compare(0, 2, "--") != 0) {
            *err = "unexpected argument \"" + opt + "\"";
            return CommandLine::error;
        }
        std::string name = opt.substr(2);
        // Both spellings lead to the same key: --vpcd-port and --vpcd_port become vpcd_port.
        for (char& ch : name) {
            if (ch == '-') ch = '_';
        }
        // config is handled apart from the key table, so a configuration file cannot name another
        // file with it.
        if (name == "config") {
            if (i + 1 >= argc) {
                *err = "--config takes a file";
                return CommandLine::error;
            }
            if (!load_config_file(argv[++i], cfg, err)) return CommandLine::error;
            continue;
        }
        const Key* k = find_key(name);
        if (!k) {
            *err = "unknown option \"" + opt + "\"";
            return CommandLine::error;
        }
        // A kRest key takes a single argument here, so a text with blanks has to be quoted in the
        // shell; its blanks are then kept as typed.
        int want = k->args == kRest ? 1 : k->args;
        // argc - 1 - i arguments are left after the option. With argc 4 and the option at 2 that
        // is one, too few for --data.
        if (want > argc - 1 - i) {
            *err = opt + " takes " + k->usage;
            return CommandLine::error;
        }
        Args args(argv + i + 1, argv + i + 1 + want);
        // Moves to the last value, and the loop's own step then reaches the next option. A value
        // that begins with dashes is therefore taken as a value.
        i += want;
        if (!apply(*k, args, cfg, err)) {
            *err = opt + ": " + *err;
            return CommandLine::error;
        }
    }
    return CommandLine::run;
}

// Call this once after the last key and before the Config is used. The checks stand here and not
// in the handlers because keys may come in different orders and the combination is known only at
// the end.
bool finish_config(Config* cfg, std::string* err) {
    Bytes atr;
    if (cfg->atr_raw) {
        atr = cfg->atr;
    } else if (cfg->atr_set) {
        // A name given explicitly replaces the historical bytes: 3B 80 80 01 with the name abc
        // becomes 3B 83 80 01 61 62 63 and the TCK 62. Otherwise the ATR keeps its own, and just
        // the TCK is completed.
        bool ok = cfg->name_set ? atr_with_historical(cfg->atr, Bytes(cfg->name.begin(), cfg->name.end()), &atr)
                                : atr_finish(cfg->atr, &atr);
        if (!ok) {
            *err = "the ATR " + to_hex(cfg->atr) +
                   " is malformed (its interface bytes and historical bytes do not match its "
                   "length, or it passes 33 bytes)";
            return false;
        }
    } else {
        atr = atr_from_name(cfg->name);
    }
    cfg->card.atr = atr;
    // The TLS application gets the name too, even when a given ATR does not contain it.
    cfg->card.tls.server_name = cfg->name;
    if (cfg->tls_tcp.enabled && !cfg->card.tls.enabled) {
        *err = "tls_tcp needs the TLS application (tls_applet AID)";
        return false;
    }
    // The AID and PIN are copied from the first identity module. Copying them any earlier would
    // miss an im_pin that follows serial_im.
    if (cfg->serial.im_text) {
        if (cfg->card.ims.empty()) {
            *err = "serial_im text and syn need an identity-module application (im_applet AID)";
            return false;
        }
        cfg->serial.im_aid = cfg->card.ims.front().aid;
        cfg->serial.im_pin = cfg->card.ims.front().pin;
    }
    // The size test also catches a PSK that was never given.
    if (cfg->plixl.enabled && cfg->plixl.psk.size() != 32) {
        *err = "plixl_tcp needs the peer's PSK (plixl_psk HEX)";
        return false;
    }
    // With no transport chosen the program would have nothing to serve, so vpcd is the default.
    // Any other transport leaves it off unless a vpcd key turned it on.
    if (!cfg->vpcd.enabled && cfg->serial.path.empty() && !cfg->tls_tcp.enabled && !cfg->plixl.enabled)
        cfg->vpcd.enabled = true;
    return true;
}

void print_usage(FILE* out) {
    std::fprintf(out,
                 "usage: sesim [--config FILE] [--KEY VALUE ...]\n"
                 "A software secure element. Without --serial it connects to the vpcd\n"
                 "driver of pcscd; the options are the keys of the configuration file,\n"
                 "applied in order (a later value replaces an earlier one); an option\n"
                 "--some-key may also be written --some_key.\n\n"
                 "  --config FILE  read keys from FILE (\"key value ...\" per line, # comment)\n"
                 "  --help         this text\n"
                 "  --version      the program's version\n");
    // The option list comes from the key table, so a new row shows up here without further work.
    // Names appear with dashes, the other spelling the command line takes.
    for (const Key& k : kKeys) {
        std::string head = std::string("--") + k.name;
        for (char& ch : head) {
            if (ch == '_') ch = '-';
        }
        if (k.usage[0]) head = head + " " + k.usage;
        // The width pads short heads to a column; a longer one is not cut but pushes its help text
        // to the right.
        std::fprintf(out, "  %-34s %s\n", head.c_str(), k.help);
    }
}

// An empty path means that no fault file is configured. F_OK asks only whether the file exists,
// not whether it can be read, and the question is put anew on each call, so the file can come and
// go while the program runs.
bool fault_file_present(const std::string& path) {
    return !path.empty() && ::access(path.c_str(), F_OK) == 0;
}

}  // namespace sesim
