#include "core/settings.h"

#include <cstdio>
#include <cstring>

#include "core/config_report.h"
#include "core/console.h"
#include "core/text.h"
#include "platform/file_path.h"
#include "platform/net.h"
#include "platform/pass_file.h"

namespace brix {

namespace {

// Int: a plain number; Millis: a time in milliseconds, which may also be written
// with a unit (500ms, 5s, 10m).
enum class Form { Text, Int, Millis, Hex, Flag, List };

// What a row is besides its form.
enum Mark : unsigned {
    // Accepted and checked like any other key, and read by nothing: the row has no
    // member and keeps the value for the dump.
    kNoEffect = 1,
    // A pass phrase: the dump tells only whether one is set.
    kSecret = 2,
    // Put back to its default by the start-up step that sets the server TLS defaults.
    kTls = 4,
};

using ListReader = void (*)(Settings& s, const std::vector<std::string>& tokens);

struct KeyRow {
    const char* name;
    Form form;
    // The member that holds the value, of the row's form (none with kNoEffect).
    std::string Settings::*text;
    int32_t Settings::*integer;  // Int and Millis; the first number of a List
    uint32_t Settings::*hex;
    bool Settings::*flag;
    ListReader list;
    // The default: a text's, or the number of the other forms (a flag's 0 or 1).
    const char* text_default;
    int64_t number_default;
    size_t limit;  // longest text a text setting holds
    int32_t min;   // the range of a number setting
    int32_t max;
    // The port of a listening address that names only an address; 0: no address.
    unsigned listen_port;
    unsigned marks;

    bool is(Mark m) const { return (marks & m) != 0; }
};

constexpr KeyRow text_key(const char* n, std::string Settings::*p, const char* def, size_t limit, unsigned marks = 0) {
    return {n, Form::Text, p, nullptr, nullptr, nullptr, nullptr, def, 0, limit, 0, 0, 0, marks};
}
// A listening address: a text that must parse as one, port taken when it names none.
constexpr KeyRow address_key(const char* n, std::string Settings::*p, const char* def, unsigned port,
                             unsigned marks = 0) {
    return {n, Form::Text, p, nullptr, nullptr, nullptr, nullptr, def, 0, 127, 0, 0, port, marks};
}
constexpr KeyRow int_key(const char* n, int32_t Settings::*p, int32_t def, int32_t min = 0, int32_t max = INT32_MAX) {
    return {n, Form::Int, nullptr, p, nullptr, nullptr, nullptr, "", def, 0, min, max, 0, 0};
}
constexpr KeyRow ms_key(const char* n, int32_t Settings::*p, int32_t def, int32_t min = 0, int32_t max = INT32_MAX) {
    return {n, Form::Millis, nullptr, p, nullptr, nullptr, nullptr, "", def, 0, min, max, 0, 0};
}
constexpr KeyRow hex_key(const char* n, uint32_t Settings::*p, uint32_t def) {
    return {n, Form::Hex, nullptr, nullptr, p, nullptr, nullptr, "", def, 0, 0, 0, 0, 0};
}
constexpr KeyRow flag_key(const char* n, bool Settings::*p, bool def) {
    return {n, Form::Flag, nullptr, nullptr, nullptr, p, nullptr, "", def ? 1 : 0, 0, 0, 0, 0, 0};
}
// A list key; first, when given, is the member of its first number and def its default.
constexpr KeyRow list_key(const char* n, ListReader r, int32_t Settings::*first = nullptr, int32_t def = 0) {
    return {n, Form::List, nullptr, first, nullptr, nullptr, r, "", def, 0, 0, 0, 0, 0};
}
// The row of a key that is accepted and changes nothing (made without a member).
constexpr KeyRow no_effect(KeyRow row) {
    row.marks |= kNoEffect;
    return row;
}

// A time: a number of milliseconds, or a number followed by ms, s or m.
bool parse_millis(const std::string& text, int32_t* out) {
    // The order matters: "500ms" also ends in "s", and with "s" tried first it would leave "500m",
    // which is no number. So "ms" has to come before "s".
    static const struct {
        const char* suffix;
        int64_t factor;
    } kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60000}};
    for (const auto& u : kUnits) {
        const size_t n = std::strlen(u.suffix);
        // Something must stand before the suffix; a bare "s" falls through to the plain number at
        // the end.
        if (text.size() <= n || text.compare(text.size() - n, n, u.suffix) != 0) continue;
        int32_t v;
        if (!parse_int32(text.substr(0, text.size() - n), &v)) return false;
        // Multiplied in 64 bits, so the range check sees the true product: "5s" gives 5000, while
        // "40000m" gives 2400000000, above INT32_MAX, and is refused.
        const int64_t ms = static_cast<int64_t>(v) * u.factor;
        if (ms < INT32_MIN || ms > INT32_MAX) return false;
        *out = static_cast<int32_t>(ms);
        return true;
    }
    return parse_int32(text, out);
}

void read_grid_first_slot(Settings& s, const std::vector<std::string>& t) {
    int32_t n;
    bool numeric = parse_int32(t[1], &n);
    // A first token that is no number keeps the previous setting.
    if (numeric) s.grid_first_slot = n;
    for (int k = 0; k < grid_slot_count(s); ++k) {
        // Numbers past the 32-bit range wrap rather than overflow.
        s.grid[k].remote_slot =
            static_cast<int32_t>(static_cast<uint32_t>(s.grid_first_slot) + static_cast<uint32_t>(k));
        char hist[16];
        std::snprintf(hist, sizeof hist, "PLIX%03d", k + 1);
        s.grid[k].atr[0] = 0x3B;
        s.grid[k].atr[1] = 0x07;
        std::memcpy(s.grid[k].atr + 2, hist, 7);
        s.grid[k].atr_len = 9;
    }
    if (!numeric) return;
    for (size_t i = 2, k = 1; i < t.size() && k < static_cast<size_t>(kMaxGridSlots); ++i, ++k) {
        int32_t v;
        if (!parse_int32(t[i], &v)) break;
        s.grid[k].remote_slot = v;
    }
}

void read_gridhist(Settings& s, const std::vector<std::string>& t) {
    for (size_t i = 1, k = 0; i < t.size() && k < static_cast<size_t>(kMaxGridSlots); ++i, ++k) {
        GridSlotConfig& g = s.grid[k];
        size_t c = t[i].size() % 16;
        g.atr[0] = 0x3B;
        g.atr[1] = static_cast<uint8_t>(c);
        std::memcpy(g.atr + 2, t[i].data(), c);
        g.atr_len = static_cast<int32_t>(c + 2);
    }
}

void set_i2c_address(Settings& s, int k, int32_t a) {
    s.i2c_address[k] = a & 0xFF;
    s.i2c_device_of_address[a & 0xFF] = k;
}

void read_i2c_first_adr(Settings& s, const std::vector<std::string>& t) {
    int32_t a;
    bool numeric = parse_int32(t[1], &a);
    int32_t base = numeric ? a : s.i2c_address[0];
    // Modulo 256 from any first address, without passing the 32-bit range on the way.
    for (int k = 0; k < i2c_device_count(s); ++k) set_i2c_address(s, k, static_cast<int32_t>((base & 0xFF) + k));
    if (!numeric) return;
    for (size_t i = 1, k = 0; i < t.size() && k < static_cast<size_t>(kMaxI2cDevices); ++i, ++k) {
        int32_t v;
        if (!parse_int32(t[i], &v)) break;
        set_i2c_address(s, static_cast<int>(k), v);
    }
}

void read_i2c_reset_pins(Settings& s, const std::vector<std::string>& t) {
    for (size_t i = 1, k = 0; i < t.size() && k < static_cast<size_t>(kMaxI2cDevices); ++i, ++k) {
        int32_t v;
        if (!parse_int32(t[i], &v)) break;
        s.i2c_reset_pin[s.i2c_address[k] & 0xFF] = v;
    }
}

void read_i2c_decoder_pins(Settings& s, const std::vector<std::string>& t) {
    for (size_t i = 1, k = 0; i < t.size() && k < static_cast<size_t>(kMaxI2cPins); ++i, ++k) {
        int32_t v;
        if (!parse_int32(t[i], &v)) break;
        s.i2c_decoder_pin[k] = v;
        if (k == 0) s.i2c_e_pin[0] = v;
    }
}

void read_i2c_e_pins(Settings& s, const std::vector<std::string>& t) {
    size_t k = 0;
    for (size_t i = 1; i < t.size() && k < static_cast<size_t>(kMaxI2cPins); ++i, ++k) {
        int32_t v;
        if (!parse_int32(t[i], &v)) break;
        s.i2c_e_pin[k] = v;
    }
    s.i2c_e_pin_count = static_cast<int32_t>(k);
}

// The keys in the order they are compared; the first match applies.
const KeyRow kKeys[] = {
    text_key("ca_file", &Settings::ca_file, "root.pem", 127, kTls),
    // A directory of hashed CA names is trusted only where the operator names one: a
    // certificate dropped under its hash name into the working folder vouches for nobody.
    text_key("ca_dir", &Settings::ca_dir, "", 127, kTls),
    // Revoked client certificates; empty: none are checked.
    text_key("crl_file", &Settings::crl_file, "", 127, kTls),
    text_key("cert_file", &Settings::cert_file, "server.pem", 127, kTls),
    text_key("key_file", &Settings::key_file, "serverkey.pem", 127, kTls),
    no_effect(text_key("cache_dir", nullptr, "./", 127)),
    text_key("trace_dir", &Settings::trace_dir, "./", 127),
    ms_key("start_delay", &Settings::start_delay, 0, 0, 3600000),
    text_key("password", &Settings::password, "vimbor", 127, kSecret | kTls),
    // The key's pass phrase from a file of its own, which only its owner may read.
    text_key("password_file", &Settings::password_file, "", 127),
    text_key("cipher_list", &Settings::cipher_list, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH", 127, kTls),
    // Both services listen by default; one address for both could never bind twice.
    address_key("server_port", &Settings::server_port, "0.0.0.0:8888", kDefaultPlixPort, kTls),
    address_key("server_port2", &Settings::server_port2, "0.0.0.0:8889", kDefaultRelayPort, kTls),
    address_key("status_port", &Settings::status_port, "", kDefaultStatusPort),
    // A Unix socket for brixctl; off unless set.
    text_key("control_socket", &Settings::control_socket, "", 107),
    ms_key("server_timeout", &Settings::server_timeout, 600000, 1),
    ms_key("handshake_timeout", &Settings::handshake_timeout, 5000, 1),
    int_key("max_handshakes", &Settings::max_handshakes, 64, 1, 100000),
    int_key("max_handshakes_per_address", &Settings::max_handshakes_per_address, 8, 0, 100000),
    int_key("max_sessions_per_user", &Settings::max_sessions_per_user, 100, 0, 1000000),
    int_key("max_sessions_unknown_user", &Settings::max_sessions_unknown_user, 8, 0, 1000000),
    ms_key("server_timeout2", &Settings::server_timeout2, 30000, 1),
    ms_key("server_cnx_timeout2", &Settings::server_cnx_timeout2, 10000, 1),
    ms_key("sorvane_wait_end_time", &Settings::sorvane_wait_end_time, 60000),
    ms_key("double_wait_time", &Settings::double_wait_time, 1000),
    no_effect(flag_key("auto_restart", nullptr, false)),
    flag_key("se_default_access", &Settings::se_default_access, true),
    flag_key("restricted_seid_list", &Settings::restricted_seid_list, false),
    flag_key("use_sen_as_cardsn", &Settings::use_sen_as_cardsn, false),
    flag_key("enable_plix", &Settings::enable_plix, true),
    flag_key("enable_tls_se", &Settings::enable_tls_se, true),
    flag_key("ipv6_dual_stack", &Settings::ipv6_dual_stack, false),
    flag_key("session_console_tile", &Settings::session_console_tile, false),
    // No real host: an operator names the grid server in config.txt.
    text_key("grid_server", &Settings::grid_server, "grid.invalid", 127),
    int_key("grid_port", &Settings::grid_port, 7785, 1, 65535),
    ms_key("grid_timeout", &Settings::grid_timeout, 10000),
    text_key("grid_board", &Settings::grid_board, "Vekt9", 31),
    int_key("grid_max_slots", &Settings::grid_max_slots, 1),
    text_key("gridaid", &Settings::gridaid, "010203040500", 35),
    list_key("grid_first_slot", read_grid_first_slot, &Settings::grid_first_slot, 1010),
    list_key("gridhist", read_gridhist),
    int_key("nb_session_per_sec", &Settings::nb_session_per_sec, 1000),
    int_key("nb_session_max", &Settings::nb_session_max, 1000),
    int_key("max_relay_per_address", &Settings::max_relay_per_address, 32),
    no_effect(ms_key("wait_time_out", nullptr, 0)),
    no_effect(flag_key("i2c_verbose", nullptr, false)),
    int_key("i2c_max_devices", &Settings::i2c_max_devices, 0),
    no_effect(int_key("i2c_size", nullptr, 128, 1, 65536)),
    list_key("i2c_first_adr", read_i2c_first_adr),
    list_key("i2c_reset_pins", read_i2c_reset_pins),
    no_effect(flag_key("i2c_decoder", nullptr, false)),
    list_key("i2c_decoder_pins", read_i2c_decoder_pins),
    list_key("i2c_E_pins", read_i2c_e_pins),
    flag_key("plix_verbose", &Settings::plix_verbose, false),
    // The build decides in the end: settings_for_build takes its default.
    flag_key("is_external_grid", &Settings::is_external_grid, true),
    // Pass phrase of ./cert/clientkey.pem, the grid client's key.
    text_key("grid_password", &Settings::grid_client_password, "vimbor", 127, kSecret),
    flag_key("secure_element_index", &Settings::secure_element_index, true),
    flag_key("reader_verbose", &Settings::reader_verbose, true),
    flag_key("reader_console", &Settings::reader_console, true),
    flag_key("system_console", &Settings::system_console, true),
    flag_key("system_console2", &Settings::system_console2, true),
    int_key("line_size", &Settings::line_size, 140, 1, 100000),
    int_key("font_size", &Settings::font_size, 18, 1, 1000),
    hex_key("bg_color", &Settings::bg_color, 0xFFFFFF),
    hex_key("pen_color", &Settings::pen_color, 0),
    flag_key("close_session_console", &Settings::close_session_console, true),
    ms_key("close_session_delay", &Settings::close_session_delay, 0),
    flag_key("plix_log", &Settings::plix_log, true),
    int_key("trace_max_files", &Settings::trace_max_files, 10000),
    int_key("trace_max_bytes", &Settings::trace_max_bytes, 16 * 1024 * 1024),
    int_key("trace_max_bytes_unknown_user", &Settings::trace_max_bytes_unknown_user, 1024 * 1024),
    no_effect(flag_key("cache_enable", nullptr, true)),
    no_effect(int_key("cache_timeout", nullptr, 300)),
    no_effect(int_key("cache_nb_digits", nullptr, 3, 1, 9)),
    no_effect(flag_key("cache_for_ever", nullptr, false)),
};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

size_t index_of(const KeyRow& row) {
    return static_cast<size_t>(&row - kKeys);
}

// The value as the dump shows it.
std::string shown_text(const KeyRow& row, const std::string& v) {
    if (v.empty()) return "(empty)";
    // Pass phrases are secrets: only whether one is set.
    return row.is(kSecret) ? "(set, not shown)" : v;
}
std::string shown_hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%06X", static_cast<unsigned>(v));
    return text;
}
std::string shown_flag(bool v) {
    return v ? "yes" : "no";
}

// A value read for a row goes to its member; for a key that changes nothing, the text
// the dump shows is all that is kept.
void store_text(Settings& s, const KeyRow& row, const std::string& v) {
    if (row.is(kNoEffect))
        s.no_effect_values[index_of(row)] = shown_text(row, v);
    else
        s.*row.text = v;
}
void store_integer(Settings& s, const KeyRow& row, int32_t v) {
    if (row.is(kNoEffect))
        s.no_effect_values[index_of(row)] = std::to_string(v);
    else
        s.*row.integer = v;
}
void store_hex(Settings& s, const KeyRow& row, uint32_t v) {
    if (row.is(kNoEffect))
        s.no_effect_values[index_of(row)] = shown_hex(v);
    else
        s.*row.hex = v;
}
void store_flag(Settings& s, const KeyRow& row, bool v) {
    if (row.is(kNoEffect))
        s.no_effect_values[index_of(row)] = shown_flag(v);
    else
        s.*row.flag = v;
}

void set_default(Settings& s, const KeyRow& row) {
    switch (row.form) {
        case Form::Text:
            store_text(s, row, row.text_default);
            return;
        case Form::Int:
        case Form::Millis:
            store_integer(s, row, static_cast<int32_t>(row.number_default));
            return;
        case Form::Hex:
            store_hex(s, row, static_cast<uint32_t>(row.number_default));
            return;
        case Form::Flag:
            store_flag(s, row, row.number_default != 0);
            return;
        case Form::List:
            if (row.integer) s.*row.integer = static_cast<int32_t>(row.number_default);
            return;
    }
}

// The listening addresses are checked where they are written, so that the line that
// would stop the start is named; the listener checks them again when it binds.
void check_listen_address(const KeyRow& row, const std::string& value, const std::string& path, int line_no) {
    if (row.listen_port == 0 || value.empty()) return;
    NetAddress addr;
    unsigned port;
    std::string why;
    if (parse_listen_address(value, row.listen_port, &addr, &port, &why) != 0)
        config_error(path, line_no, "%s %s: %s", row.name, value.c_str(), why.c_str());
}

void apply_key(Settings& s, const KeyRow& row, const std::vector<std::string>& t, const std::string& path,
               int line_no) {
    const std::string& value = t[1];
    switch (row.form) {
        case Form::Text:
            if (value.size() > row.limit) {
                config_warning(path, line_no, "%s longer than %d characters, ignored", row.name,
                               static_cast<int>(row.limit));
                return;
            }
            store_text(s, row, value);
            check_listen_address(row, value, path, line_no);
            return;
        case Form::Int:
        case Form::Millis: {
            // A value the server would misread (600s as 600 ms, -5 handshakes) is an
            // error, and the setting keeps its default.
            int32_t v;
            const bool millis = row.form == Form::Millis;
            if (!(millis ? parse_millis(value, &v) : parse_int32(value, &v))) {
                config_error(path, line_no, "%s %s is not a %s, ignored", row.name, value.c_str(),
                             millis ? "time (milliseconds, or a number with ms, s or m)" : "whole number");
            } else if (v < row.min || v > row.max) {
                config_error(path, line_no, "%s %s is out of range (%d to %d%s), ignored", row.name, value.c_str(),
                             static_cast<int>(row.min), static_cast<int>(row.max), millis ? " ms" : "");
            } else {
                store_integer(s, row, v);
            }
            return;
        }
        case Form::Hex: {
            uint32_t v;
            if (parse_hex32(value, &v))
                store_hex(s, row, v);
            else
                config_warning(path, line_no, "%s %s is not a hexadecimal number, ignored", row.name, value.c_str());
            return;
        }
        case Form::Flag:
            store_flag(s, row, value == "yes");
            // Only the exact word is true: "YES" or "1" turn a setting off.
            if (value != "yes" && value != "no")
                config_warning(path, line_no, "%s %s is read as no (only yes is true)", row.name, value.c_str());
            return;
        case Form::List:
            row.list(s, t);
            return;
    }
}

}  // namespace

Settings::Settings() : no_effect_values(kKeyCount) {
    for (const KeyRow& row : kKeys) set_default(*this, row);
    for (auto& d : i2c_device_of_address) d = -1;
    // The first grid slot has the remote slot that grid_first_slot starts from.
    grid[0].remote_slot = grid_first_slot;
}

Settings settings_for_build(const BuildProfile& build) {
    Settings s;
    s.is_external_grid = build.external_grid_default;
    return s;
}

int grid_slot_count(const Settings& s) {
    const int g = s.grid_max_slots;
    return g < 0 ? 0 : g > kMaxGridSlots ? kMaxGridSlots : g;
}

int i2c_device_count(const Settings& s) {
    const int n = s.i2c_max_devices;
    return n < 0 ? 0 : n > kMaxI2cDevices ? kMaxI2cDevices : n;
}

void settings_set_tls_defaults(Settings& s) {
    for (const KeyRow& row : kKeys)
        if (row.is(kTls)) set_default(s, row);
}

void read_config_file(Settings& s, const std::string& path) {
    LineFile file(path, 1024);
    if (!file.is_open()) return;
    // The line of each key's first setting: a key given twice is usually a mistake in
    // one of the two places.
    int first_line[kKeyCount] = {};
    // The line that named the pass-phrase file in force, for its problems.
    int pass_line = 0;
    std::string line;
    // Lines that change nothing keep their effect but say so: an operator must be able
    // to see why a setting did not apply.
    while (file.next(&line)) {
        const int line_no = file.line_number();
        std::vector<std::string> t = split_tokens(line);
        if (is_comment(t)) continue;
        bool tab = t[0].find('\t') != std::string::npos;
        if (t.size() < 2) {
            if (tab) {
                config_error(path, line_no, "tab between key and value (use blanks), the rest of the file is not read");
            } else {
                config_error(path, line_no, "%s without a value, the rest of the file is not read", t[0].c_str());
            }
            break;
        }
        const KeyRow* match = nullptr;
        for (const KeyRow& row : kKeys) {
            if (t[0] == row.name) {
                match = &row;
                break;
            }
        }
        if (match) {
            if (match->text == &Settings::password_file) pass_line = line_no;
            int& first = first_line[index_of(*match)];
            if (first != 0)
                config_warning(path, line_no, "%s given again (first on line %d): this line wins", match->name, first);
            else
                first = line_no;
            apply_key(s, *match, t, path, line_no);
        } else if (tab) {
            config_warning(path, line_no, "tab between key and value (use blanks), line ignored");
        } else {
            config_warning(path, line_no, "unknown key %s ignored", t[0].c_str());
        }
    }
    // The server opens these when it starts, when a reload re-reads them and when -t
    // checks them: taken whole now, a relative name means one file for all three and
    // every message names that file.
    for (std::string* file : {&s.ca_file, &s.ca_dir, &s.crl_file, &s.cert_file, &s.key_file, &s.password_file})
        *file = absolute_path(*file);
    if (pass_line != 0 && !s.password_file.empty()) {
        std::string pass, why;
        if (read_pass_file(s.password_file, &pass, &why))
            s.password = pass;
        else
            config_error(path, pass_line, "password_file: %s", why.c_str());
        forget_pass(&pass);
    }
    if (!s.is_external_grid) s.grid_max_slots = 0;
    // The reader list has room for 16 grid names; more grid slots would have none.
    if (s.grid_max_slots > kMaxGridSlots) s.grid_max_slots = kMaxGridSlots;
    if (s.grid_max_slots < 0) s.grid_max_slots = 0;
    if (s.i2c_max_devices > kMaxI2cDevices) s.i2c_max_devices = kMaxI2cDevices;
    if (s.i2c_max_devices < 0) s.i2c_max_devices = 0;
}

std::string settings_dump(const Settings& s) {
    std::string out;
    auto add = [&out](const char* name, const std::string& value) {
        out += name;
        out += ' ';
        out += value;
        out += '\n';
    };
    for (const KeyRow& row : kKeys) {
        if (row.is(kNoEffect)) {
            add(row.name, s.no_effect_values[index_of(row)]);
            continue;
        }
        switch (row.form) {
            case Form::Text:
                add(row.name, shown_text(row, s.*row.text));
                break;
            case Form::Int:
            case Form::Millis:
                add(row.name, std::to_string(s.*row.integer));
                break;
            case Form::Hex:
                add(row.name, shown_hex(s.*row.hex));
                break;
            case Form::Flag:
                add(row.name, shown_flag(s.*row.flag));
                break;
            case Form::List:
                break;
        }
    }
    std::string grid;
    for (int k = 0; k < grid_slot_count(s); ++k) grid += (k ? " " : "") + std::to_string(s.grid[k].remote_slot);
    add("grid_first_slot", grid.empty() ? "(no grid slot)" : grid);
    std::string i2c;
    for (int k = 0; k < i2c_device_count(s); ++k) i2c += (k ? " " : "") + std::to_string(s.i2c_address[k]);
    add("i2c_first_adr", i2c.empty() ? "(no I2C device)" : i2c);
    return out;
}

}  // namespace brix
