// COM port names on Linux: the links $BRIX_PORT_DIR/COMn (default /dev/COMn) that
// name a tty device, as a udev rule or a symbolic link made by hand would.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace serialprobe {

class PortLinks {
public:
    // Reads the port directory once; an unreadable directory names no port.
    static PortLinks scan();

    // "COMn" for the tty whose device node is devnode (with device number devnum),
    // or empty. With several links to one device the lowest number wins.
    std::string com_name(const char* devnode, dev_t devnum) const;

    // A device udev listed: its node and number.
    struct Listed {
        std::string devnode;
        dev_t devnum = 0;
    };
    // A port whose link leads to a character device that udev does not list, such as
    // a pseudo-terminal: its name and the node the link finally leads to.
    struct Unlisted {
        std::string com;
        std::string node;
    };
    // The ports whose devices are none of `listed`, in port order; again one port per
    // device, the lowest number.
    std::vector<Unlisted> unlisted(const std::vector<Listed>& listed) const;

private:
    struct Link {
        unsigned long number;
        std::string name;     // COMn
        std::string target;   // the link's target, as a path
        bool is_char_device;  // what the name finally leads to
        dev_t rdev;
        std::string node;  // the path the name finally leads to
    };
    bool names(const Link& link, const char* devnode, dev_t devnum) const;
    std::vector<Link> links_;
};

}  // namespace serialprobe
