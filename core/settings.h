// The settings of the server programs, read from config.txt once at start-up into the
// server's state (core/server_state.h) and read everywhere else as const, without locks.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace brix {

constexpr int kMaxGridSlots = 16;
constexpr int kMaxI2cDevices = 200;
constexpr int kMaxI2cPins = 16;
constexpr int kGridAtrRoom = 64;
constexpr size_t kConfigDirMax = 127;
// The port of a listening address that names only an address: the PLIX service's,
// the relay service's and the status listener's (their default addresses carry 8888
// and 8889 instead).
constexpr unsigned kDefaultPlixPort = 443;
constexpr unsigned kDefaultRelayPort = 444;
constexpr unsigned kDefaultStatusPort = 8890;

// What differs between the builds of the one server core. Chosen once by main().
struct BuildProfile {
    // Readers are the project's virtual reader library (placeholder contexts, handle
    // range check, no attribute requests) rather than the platform's PC/SC service.
    bool virtual_readers;
    // Default of is_external_grid.
    bool external_grid_default;
};
constexpr BuildProfile kConsoleBuild{true, true};
constexpr BuildProfile kPlatformBuild{false, false};

struct GridSlotConfig {
    int32_t remote_slot = 0;
    uint8_t atr[kGridAtrRoom] = {};
    int32_t atr_len = 0;
};

// Every key of config.txt has a row in the key table of settings.cpp, which gives its
// form, its default and its bounds; the members of the keys take their defaults from
// there, not from initialisers here. A key that is accepted and changes nothing has no
// member: what it was set to is kept by its row, for the dump alone.
struct Settings {
    std::string ca_file, ca_dir, cert_file, key_file, trace_dir;
    // Revocation list of client certificates (PEM); empty: none.
    std::string crl_file;
    int32_t start_delay;
    std::string password, cipher_list, server_port, server_port2;
    // Where password is read from instead; empty: password itself.
    std::string password_file;
    // The operator's control socket (a Unix socket path); empty: none.
    std::string control_socket;
    // Listening address of the status listener (metrics, status document and page);
    // empty: nothing listens.
    std::string status_port;
    int32_t server_timeout;
    // Longest TLS handshake of a PLIX connection (ms), and the most connections that may
    // be in their handshake at once (more wait in the listen backlog).
    int32_t handshake_timeout;
    int32_t max_handshakes;
    // Of those, the most from one client address (an IPv4 address or an IPv6 /64; 0 or
    // less: no limit of its own).
    int32_t max_handshakes_per_address;
    // Open PLIX sessions of one listed user, and of all users that users.txt does not
    // list together (0 or less: no limit).
    int32_t max_sessions_per_user;
    int32_t max_sessions_unknown_user;
    int32_t server_timeout2;
    int32_t server_cnx_timeout2;
    int32_t sorvane_wait_end_time;
    int32_t double_wait_time;
    bool se_default_access;
    bool restricted_seid_list;
    bool use_sen_as_cardsn;
    bool enable_plix;
    bool enable_tls_se;
    // Listeners on "[::]" take IPv4 clients too.
    bool ipv6_dual_stack;
    bool session_console_tile;
    std::string grid_server;
    int32_t grid_port;
    // Time limit of the grid client's connect, handshake, send and each answer, in ms
    // (values of 0 or less take the default).
    int32_t grid_timeout;
    std::string grid_board;
    int32_t grid_max_slots;
    std::string gridaid;
    int32_t grid_first_slot;
    int32_t nb_session_per_sec;
    int32_t nb_session_max;
    // Open relay connections from one client address (0 or less: no limit).
    int32_t max_relay_per_address;
    int32_t i2c_max_devices;
    bool plix_verbose;
    bool is_external_grid;
    bool secure_element_index;
    bool reader_verbose;
    bool reader_console;
    bool system_console;
    bool system_console2;
    int32_t line_size;
    int32_t font_size;
    uint32_t bg_color;
    uint32_t pen_color;
    bool close_session_console;
    int32_t close_session_delay;
    bool plix_log;
    // Most session logs of each service kept in trace_dir, the oldest of that service
    // removed first (0 or less: no limit).
    int32_t trace_max_files;
    // Most bytes one session log holds before its last line says it was cut: for a PLIX
    // user of users.txt, and for an unlisted CN or a relay client (0 or less: no bound).
    int32_t trace_max_bytes;
    int32_t trace_max_bytes_unknown_user;

    // The keys that are accepted and change nothing, as the dump shows them, one text
    // per row of the key table (empty for the rows of the members above).
    std::vector<std::string> no_effect_values;

    // Grid slots (list keys grid_first_slot and gridhist).
    GridSlotConfig grid[kMaxGridSlots];

    // I2C devices (list keys i2c_first_adr, i2c_reset_pins, i2c_decoder_pins, i2c_E_pins).
    int32_t i2c_address[kMaxI2cDevices] = {};
    int32_t i2c_device_of_address[256];
    int32_t i2c_reset_pin[256] = {};
    int32_t i2c_decoder_pin[kMaxI2cPins] = {};
    int32_t i2c_e_pin[kMaxI2cPins] = {};
    int32_t i2c_e_pin_count = 0;

    // Key password of the grid client (config.txt key grid_password).
    std::string grid_client_password;

    Settings();
};

// The defaults of every setting for the given build.
Settings settings_for_build(const BuildProfile& build);

// The grid slots and the I2C devices that s asks for, within the tables' bounds.
int grid_slot_count(const Settings& s);
int i2c_device_count(const Settings& s);

// The PLIX server's TLS defaults (start-up step "set the server TLS defaults").
void settings_set_tls_defaults(Settings& s);

// Only config.txt, without the identifier files (the whole reading is read_config of
// core/server_state.h).
void read_config_file(Settings& s, const std::string& path);

// The settings s holds, one "key value" line each in the order of the keys, for an
// operator to see what the files amount to; pass phrases are not shown.
std::string settings_dump(const Settings& s);

}  // namespace brix
