/*
 * Turns udev's tty devices into PnpEntity records and adds the ports that only a COM link makes
 * known. enumerate_pnp_entities has describe build one record per device, with the text taken from
 * the first source that has any. It also notes each device's node and number, which
 * PortLinks::unlisted needs afterwards to find the links that no udev device accounts for.
 */
#include "tools/serialprobe/pnp_entities.h"

#include <libudev.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "common/hex.h"

namespace serialprobe {

namespace {

// One deleter for the three udev types; the overload picks the matching unref, so each UdevPtr
// drops exactly the reference it holds.
struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// udev's *_ENC properties escape unsafe bytes as \xNN; the text itself is UTF-8.
std::string decode_udev_text(const char* enc) {
    std::string out;
    for (const char* p = enc; *p; ++p) {
        if (p[0] == '\\' && p[1] == 'x') {
            int high = brix::hex_digit(p[2]);
            // The second digit is read only after a valid first one, so text ending in "\x" is not
            // read past its terminating zero.
            int low = high < 0 ? -1 : brix::hex_digit(p[3]);
            if (low >= 0) {
                // "\x20" gives 2 << 4 | 0 = 32, a blank. The 3 added here and the loop's own step
                // pass all four characters; an incomplete escape is copied as it stands.
                out.push_back(static_cast<char>(high << 4 | low));
                p += 3;
                continue;
            }
        }
        out.push_back(*p);
    }
    return out;
}

// The plain property form has its blanks turned into underscores.
std::string plain_udev_text(const char* text) {
    std::string out = text;
    // A genuine underscore cannot be told from a replaced blank, so it is changed too; this is why
    // descriptive_text tries the other properties first.
    for (char& c : out) {
        if (c == '_') c = ' ';
    }
    return out;
}

// An empty value counts as absent, so that callers go on to their next source. The text belongs to
// the device and must be copied before the device is released.
const char* property(udev_device* d, const char* key) {
    const char* v = udev_device_get_property_value(d, key);
    return v && v[0] ? v : nullptr;
}

// Accepts a null device, which is what describe passes for a tty without a USB parent.
const char* sysattr(udev_device* d, const char* key) {
    if (!d) return nullptr;
    const char* v = udev_device_get_sysattr_value(d, key);
    return v && v[0] ? v : nullptr;
}

// The device's own string first, then the hardware database's, then the plain
// property; without a udev database (no udevd) the USB device's attributes remain.
bool descriptive_text(udev_device* dev, udev_device* usb, const char* enc_key, const char* db_key,
                      const char* plain_key, const char* attr, std::string* out) {
    if (const char* v = property(dev, enc_key)) {
        *out = decode_udev_text(v);
    } else if (const char* v = property(dev, db_key)) {
        *out = v;
    } else if (const char* v = property(dev, plain_key)) {
        *out = plain_udev_text(v);
    } else if (const char* v = sysattr(usb, attr)) {
        *out = v;
    } else {
        return false;
    }
    return true;
}

std::string upper(const char* s) {
    std::string out = s;
    // The cast is needed because toupper is undefined for negative values, which bytes above 0x7F
    // have where char is signed.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string pnp_device_id(udev_device* dev, udev_device* usb) {
    const char* vid = property(dev, "ID_VENDOR_ID");
    const char* pid = property(dev, "ID_MODEL_ID");
    const char* serial = property(dev, "ID_SERIAL_SHORT");
    // If either number is missing, all three values are taken from the USB device instead, so that
    // the identifier never mixes two sources.
    if (!vid || !pid) {
        vid = sysattr(usb, "idVendor");
        pid = sysattr(usb, "idProduct");
        serial = sysattr(usb, "serial");
    }
    if (vid && pid) {
        // Vendor "1a2b", product "00ff" and serial "s7" give USB\VID_1A2B&PID_00FF\s7: the numbers
        // become upper case, the serial keeps its case.
        std::string id = "USB\\VID_" + upper(vid) + "&PID_" + upper(pid);
        if (serial) id += std::string("\\") + serial;
        return id;
    }
    // Without both USB numbers, the device's path in sysfs serves as the identifier.
    const char* path = udev_device_get_devpath(dev);
    return path ? path : "";
}

PnpEntity describe(udev_device* dev, const PortLinks& links) {
    // Not owned: a parent lives as long as its child.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
    PnpEntity e;
    std::string model;
    if (!descriptive_text(dev, usb, "ID_MODEL_ENC", "ID_MODEL_FROM_DATABASE", "ID_MODEL", "product", &model)) {
        // A port without any descriptive text is named after its kernel name, so a plain "ttyS0"
        // that COM1 leads to becomes "ttyS0 (COM1)".
        const char* sysname = udev_device_get_sysname(dev);
        model = sysname ? sysname : "";
    }
    std::string com = links.com_name(udev_device_get_devnode(dev), udev_device_get_devnum(dev));
    e.has_name = !model.empty() || !com.empty();
    e.name = com.empty() ? model : model + " (" + com + ")";
    e.has_manufacturer = descriptive_text(dev, usb, "ID_VENDOR_ENC", "ID_VENDOR_FROM_DATABASE", "ID_VENDOR",
                                          "manufacturer", &e.manufacturer);
    e.pnp_device_id = pnp_device_id(dev, usb);
    return e;
}

}  // namespace

bool enumerate_pnp_entities(const PortLinks& links, std::vector<PnpEntity>* out) {
    out->clear();
    // Declared before the enumeration and the devices, so the context's reference is released
    // last.
    UdevPtr<udev> u(udev_new());
    if (!u) return false;
    UdevPtr<udev_enumerate> en(udev_enumerate_new(u.get()));
    if (!en || udev_enumerate_add_match_subsystem(en.get(), "tty") < 0 || udev_enumerate_scan_devices(en.get()) < 0)
        return false;
    std::vector<PortLinks::Listed> listed;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get())) {
        const char* syspath = udev_list_entry_get_name(entry);
        UdevPtr<udev_device> dev(syspath ? udev_device_new_from_syspath(u.get(), syspath) : nullptr);
        // A device that vanished between listing and reading is not there any more.
        if (!dev) continue;
        out->push_back(describe(dev.get(), links));
        const char* node = udev_device_get_devnode(dev.get());
        // A missing node is stored as "", because a std::string must not be built from a null
        // pointer; such a device can still be matched by its number.
        listed.push_back({node ? node : "", udev_device_get_devnum(dev.get())});
    }
    // Pseudo-terminals (a simulated device, a serial line over the network) have no
    // place in udev, yet a COM link makes them ports like any other.
    for (const PortLinks::Unlisted& port : links.unlisted(listed)) {
        PnpEntity e;
        // A link COM7 to /dev/pts/4 gives the name "pts/4 (COM7)"; a node outside /dev keeps its
        // full path. The manufacturer stays unset.
        std::string model = port.node.rfind("/dev/", 0) == 0 ? port.node.substr(5) : port.node;
        e.has_name = true;
        e.name = model + " (" + port.com + ")";
        e.pnp_device_id = port.node;
        out->push_back(e);
    }
    return true;
}

}  // namespace serialprobe
