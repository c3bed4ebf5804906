#include "tools/serialprobe/port_links.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/port_path.h"

namespace serialprobe {

namespace {

// COM followed by a number without leading zeros: the names the port opener builds.
bool com_number(const char* name, unsigned long* n) {
    if (name[0] != 'C' || name[1] != 'O' || name[2] != 'M') return false;
    const char* digits = name + 3;
    // Refuses "COM", "COM0" and "COM07".
    if (*digits < '1' || *digits > '9') return false;
    for (const char* p = digits; *p; ++p) {
        // Ten digits pass, at offsets 0 to 9, and an eleventh is refused, which keeps the value
        // within a 64-bit unsigned long.
        if (*p < '0' || *p > '9' || p - digits > 9) return false;
    }
    *n = std::strtoul(digits, nullptr, 10);
    return true;
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

PortLinks PortLinks::scan() {
    const std::string dir = brix::port_device_dir();
    PortLinks links;
    std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
    if (!d) return links;
    while (struct dirent* e = readdir(d.get())) {
        Link link;
        if (!com_number(e->d_name, &link.number)) continue;
        link.name = e->d_name;
        std::string path = dir + "/" + link.name;
        char target[4096];
        ssize_t k = readlink(path.c_str(), target, sizeof target - 1);
        if (k > 0) {
            target[k] = 0;
            std::filesystem::path t(target);
            if (t.is_relative()) t = std::filesystem::path(dir) / t;
            link.target = t.lexically_normal().string();
        }
        struct stat st;
        link.is_char_device = stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
        link.rdev = link.is_char_device ? st.st_rdev : 0;
        if (link.is_char_device) {
            char* real = realpath(path.c_str(), nullptr);
            link.node = real ? real : path;
            std::free(real);
        }
        links.links_.push_back(link);
    }
    std::sort(links.links_.begin(), links.links_.end(),
              [](const Link& a, const Link& b) { return a.number < b.number; });
    return links;
}

bool PortLinks::names(const Link& link, const char* devnode, dev_t devnum) const {
    // The link's own text first: it names the device even where the node itself
    // cannot be reached; the device number covers chains of links and plain nodes.
    if (devnode && !link.target.empty() && link.target == devnode) return true;
    // A devnum of 0 means that the device has no number and must not match by it.
    return link.is_char_device && devnum != 0 && link.rdev == devnum;
}

std::string PortLinks::com_name(const char* devnode, dev_t devnum) const {
    for (const Link& link : links_) {
        if (names(link, devnode, devnum)) return link.name;
    }
    return "";
}

std::vector<PortLinks::Unlisted> PortLinks::unlisted(const std::vector<Listed>& listed) const {
    std::vector<Unlisted> out;
    std::vector<dev_t> taken;
    for (const Link& link : links_) {
        if (!link.is_char_device) continue;
        // Several links to one device yield one port: with COM3 and COM5 on the same
        // pseudo-terminal, only COM3 is returned.
        if (std::find(taken.begin(), taken.end(), link.rdev) != taken.end()) continue;
        bool known = false;
        for (const Listed& d : listed) known = known || names(link, d.devnode.c_str(), d.devnum);
        if (known) continue;
        taken.push_back(link.rdev);
        out.push_back({link.name, link.node});
    }
    return out;
}

}  // namespace serialprobe
