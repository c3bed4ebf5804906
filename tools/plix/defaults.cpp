/*
 * Gathers settings from a config file and from environment variables into one Defaults, noting
 * beside each value where it came from. One table ties key names and variables to the members they
 * fill, and both readers walk it. The file has to be read first and the environment second,
 * because each reader simply overwrites what it finds set.
 */
#include "tools/plix/defaults.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace plix {

namespace {

struct Key {
    const char* name;
    const char* env;  // nullptr: the file only
    std::string Defaults::*value;
    std::string Defaults::*from;
};

// ca and cacert fill the same member, so when a file has both, the later line wins. The message
// for an unknown key names the keys by hand and has to follow changes here.
const Key kKeys[] = {
    {"host", "PLIX_HOST", &Defaults::host, &Defaults::host_from},
    {"ca", "PLIX_CA", &Defaults::ca, &Defaults::ca_from},
    {"cacert", nullptr, &Defaults::ca, &Defaults::ca_from},
    {"cert", "PLIX_CERT", &Defaults::cert, &Defaults::cert_from},
    {"key", "PLIX_KEY", &Defaults::key, &Defaults::key_from},
    {"pass-file", "PLIX_PASS_FILE", &Defaults::pass_file, &Defaults::pass_file_from},
    {"server-name", nullptr, &Defaults::server_name, &Defaults::server_name_from},
    {"timeout", nullptr, &Defaults::timeout, &Defaults::timeout_from},
};

const char* env(const char* name) {
    const char* v = std::getenv(name);
    // A variable set to nothing counts as unset, so it does not blank a value from the file.
    return v && *v ? v : nullptr;
}

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string expand_home(const std::string& path) {
    const char* home = env("HOME");
    // substr(1) drops the tilde and keeps the slash: with HOME=/home/a, ~/x becomes /home/a/x.
    // Forms such as ~user/x are left alone.
    if (home && path.compare(0, 2, "~/") == 0) return std::string(home) + path.substr(1);
    return path;
}

std::string config_path() {
    // A relative XDG_CONFIG_HOME is ignored and HOME is tried instead.
    if (const char* xdg = env("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return std::string(xdg) + "/plix/config";
    if (const char* home = env("HOME")) return std::string(home) + "/.config/plix/config";
    return "";
}

// Values are stored as the lines are read, so after a failure d still holds what the lines before
// the bad one set.
bool read_config_file(const std::string& path, Defaults* d, std::string* error) {
    if (path.empty()) return true;
    std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        if (errno == ENOENT || errno == ENOTDIR) return true;
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    // One byte more than the limit is asked for: a file of exactly 65536 bytes passes, and a
    // longer one shows itself by filling the extra byte.
    std::string text(kMaxConfigBytes + 1, '\0');
    text.resize(std::fread(&text[0], 1, text.size(), f.get()));
    if (std::ferror(f.get())) {
        *error = "cannot read " + path;
        return false;
    }
    if (text.size() > kMaxConfigBytes) {
        *error = path + " is longer than " + std::to_string(kMaxConfigBytes) + " bytes";
        return false;
    }
    int line_no = 0;
    for (size_t at = 0; at < text.size();) {
        size_t lf = text.find('\n', at);
        // The last line may lack its line feed; the end of the text then ends it.
        if (lf == std::string::npos) lf = text.size();
        std::string line = trimmed(text.substr(at, lf - at));
        at = lf + 1;
        ++line_no;
        if (line.empty() || line[0] == '#') continue;
        // "key value" or "key = value".
        size_t split = line.find_first_of(" \t=");
        std::string name = line.substr(0, split);
        // For "timeout = 5s" the split is at the first space, which leaves "= 5s" after trimming;
        // the next line drops the equals sign and trims again to "5s". "timeout=5s" and "timeout
        // 5s" give the same.
        std::string value = split == std::string::npos ? "" : trimmed(line.substr(split));
        if (!value.empty() && value[0] == '=') value = trimmed(value.substr(1));
        const std::string where = path + ":" + std::to_string(line_no);
        const Key* key = nullptr;
        for (const Key& k : kKeys) {
            if (name == k.name) key = &k;
        }
        if (!key) {
            *error = where + ": unknown key \"" + name + "\" (host, ca, cert, key, pass-file, server-name, timeout)";
            return false;
        }
        if (value.empty()) {
            *error = where + ": " + name + " has no value";
            return false;
        }
        // The tilde is expanded here because no shell has seen the file's text; values from the
        // environment are taken as they are. A key given twice keeps its last value.
        d->*key->value = expand_home(value);
        d->*key->from = where;
    }
    return true;
}

void read_environment(Defaults* d) {
    for (const Key& k : kKeys) {
        if (!k.env) continue;
        if (const char* v = env(k.env)) {
            d->*k.value = v;
            d->*k.from = k.env;
        }
    }
}

}  // namespace plix
