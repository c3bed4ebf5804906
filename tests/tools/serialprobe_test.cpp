// serialprobe over faked devices: umockdev-run gives the program a made-up sysfs and
// udev database, and a port directory of the test's own names the COM ports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/tools/tool_run.h"

using namespace brix::test;

namespace {

struct FakeTty {
    std::string syspath;  // under /devices, ending in the kernel name
    std::string props;    // udev database lines "E: KEY=value\n"
    std::string com;      // port link name, or empty
    std::string parent;   // a whole device block for the USB device above, or empty
};

// A pseudo-terminal held open for the test.
class Pty {
public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0 &&
            ptsname_r(master_, name, sizeof name) == 0)
            slave_path_ = name;
    }
    ~Pty() {
        if (master_ >= 0) close(master_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    bool ok() const { return !slave_path_.empty(); }
    const std::string& slave_path() const { return slave_path_; }

private:
    int master_ = -1;
    std::string slave_path_;
};

std::string kernel_name(const FakeTty& t) {
    return t.syspath.substr(t.syspath.rfind('/') + 1);
}

FakeTty usb_tty(const std::string& port, const std::string& name, const std::string& com, const std::string& props) {
    return {"/devices/pci0000:00/0000:00:14.0/usb1/" + port + "/" + port + ":1.0/" + name + "/tty/" + name, props, com,
            ""};
}

const std::string kFtdiProps =
    "E: ID_BUS=usb\nE: ID_VENDOR_ENC=FTDI\nE: ID_MODEL_ENC=USB\\x20Serial\\x20Port\n"
    "E: ID_VENDOR_ID=0403\nE: ID_MODEL_ID=6001\nE: ID_SERIAL_SHORT=A12345\n";

class SerialProbe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access(UMOCKDEV_RUN, X_OK), 0)
            << "umockdev-run is needed (Debian package umockdev): '" << UMOCKDEV_RUN << "'";
        ASSERT_EQ(mkdir_ports(), 0);
    }
    int mkdir_ports() { return std::system(("mkdir -p " + dir_.file("ports")).c_str()); }

    // Writes the device description and the port links, then runs serialprobe.
    RunResult probe(const std::vector<FakeTty>& ttys, const std::vector<std::string>& args = {}) {
        std::string desc;
        int minor = 0;
        for (const FakeTty& t : ttys) {
            std::string name = kernel_name(t);
            desc += "P: " + t.syspath + "\nN: " + name + "\nE: DEVNAME=/dev/" + name +
                    "\nE: MAJOR=188\nE: MINOR=" + std::to_string(minor++) + "\nE: SUBSYSTEM=tty\n" + t.props + "\n" +
                    t.parent;
            if (!t.com.empty()) {
                // Relative links, as udev makes them: ports/COMn -> ../../../dev/ttyX
                std::string link = dir_.file("ports/" + t.com);
                EXPECT_EQ(symlink(("../../../dev/" + name).c_str(), link.c_str()), 0) << link;
            }
        }
        write_file(dir_.file("devices.umockdev"), desc);
        std::vector<std::string> argv = {UMOCKDEV_RUN, "-d", dir_.file("devices.umockdev"), "--", SERIALPROBE_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        // umockdev works by preloading; a sanitizer build would insist on coming first.
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::string asan_options = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0";
        return run(argv, "", {"BRIX_PORT_DIR=" + dir_.file("ports"), asan_options});
    }

    TempDir dir_;
};

TEST_F(SerialProbe, UsbAdapterOnCom12IsListedAsOnePort) {
    RunResult r = probe({usb_tty("1-1", "ttyUSB0", "COM12", kFtdiProps)});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Searching for COM ports...\n\n"
              "name= 'USB Serial Port (COM12)'.\n"
              "com= COM12\n"
              "manufacturer= 'FTDI'\n"
              "pid= USB\\VID_0403&PID_6001\\A12345\n\n"
              "Found 1 port\n");
}

TEST_F(SerialProbe, ListsOnlyNamedPortsWithWhatUdevKnowsOfThem) {
    // An Arduino known only by its USB device's attributes (no udev database entry),
    // a built-in port with nothing known but its kernel name, and a device that has
    // no port link: it is neither listed nor counted.
    FakeTty arduino = usb_tty("1-2", "ttyACM0", "COM3", "");
    arduino.parent =
        "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
        "A: idVendor=2341\nA: idProduct=0043\nA: manufacturer=Arduino (www.arduino.cc)\nA: product=Uno R3\n\n";
    FakeTty unnamed = usb_tty("1-3", "ttyACM1", "", "E: ID_VENDOR=Acme\nE: ID_MODEL=Serial_Modem\n");
    FakeTty builtin = {"/devices/platform/serial8250/tty/ttyS0", "", "COM1", ""};
    RunResult r = probe({usb_tty("1-1", "ttyUSB0", "COM12", kFtdiProps), arduino, unnamed, builtin});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "Searching for COM ports...\n\n"
              "name= 'USB Serial Port (COM12)'.\ncom= COM12\nmanufacturer= 'FTDI'\n"
              "pid= USB\\VID_0403&PID_6001\\A12345\n\n"
              "name= 'Uno R3 (COM3)'.\ncom= COM3\nmanufacturer= 'Arduino (www.arduino.cc)'\n"
              "pid= USB\\VID_2341&PID_0043\n\n"
              "name= 'ttyS0 (COM1)'.\ncom= COM1\nmanufacturer= ''\n"
              "pid= /devices/platform/serial8250/tty/ttyS0\n\n"
              "Found 3 ports\n");
}

TEST_F(SerialProbe, SearchMatchesWholeWordsOfNameOrManufacturer) {
    // The modem's manufacturer and model match some words, but it has no COM name.
    const std::vector<FakeTty> ttys = {
        usb_tty("1-1", "ttyUSB0", "COM12", kFtdiProps),
        usb_tty("1-3", "ttyACM1", "", "E: ID_VENDOR_ENC=FTDI\\x20Acme\nE: ID_MODEL=Serial_Modem\n")};
    // "2" is printed when nothing matched: only the exit code tells that from COM2.
    struct {
        const char* word;
        const char* out;
        int exit_code;
    } rows[] = {
        {"Serial", "12", 0}, {"Port", "12", 0}, {"(COM12)", "12", 0}, {"FTDI", "12", 0},
        {"serial", "2", 1},  {"ftdi", "2", 1},  {"Seria", "2", 1},    {"USB Serial", "2", 1},
        {"COM12", "2", 1},   {"Acme", "2", 1},  {"Modem", "2", 1},
    };
    for (const auto& row : rows) {
        // Further arguments are ignored.
        RunResult r = probe(ttys, {row.word, "Acme"});
        EXPECT_EQ(r.code, row.exit_code) << row.word;
        EXPECT_EQ(r.out, row.out) << row.word;
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(std::system(("rm -rf " + dir_.file("ports") + " && mkdir " + dir_.file("ports")).c_str()), 0);
    }
}

TEST_F(SerialProbe, TwoMatchingPortsPrintTheirNumbersTogether) {
    const std::string prolific = "E: ID_VENDOR=Prolific\nE: ID_MODEL=USB-Serial_Controller\n";
    const std::vector<FakeTty> ttys = {usb_tty("1-1", "ttyUSB0", "COM3", prolific),
                                       usb_tty("1-2", "ttyUSB1", "COM5", kFtdiProps),
                                       usb_tty("1-3", "ttyUSB2", "COM7", prolific)};
    RunResult r = probe(ttys, {"Prolific"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "37");
}

TEST_F(SerialProbe, PortTwoAndNoMatchPrintTheSameButExitDifferently) {
    const std::vector<FakeTty> ttys = {usb_tty("1-1", "ttyUSB0", "COM2", kFtdiProps)};
    RunResult found = probe(ttys, {"FTDI"});
    ASSERT_EQ(std::system(("rm -rf " + dir_.file("ports") + " && mkdir " + dir_.file("ports")).c_str()), 0);
    RunResult none = probe(ttys, {"Prolific"});
    EXPECT_EQ(found.out, "2");
    EXPECT_EQ(none.out, "2");
    EXPECT_EQ(found.code, 0);
    EXPECT_EQ(none.code, 1);
}

TEST_F(SerialProbe, NoPortsAtAll) {
    const std::vector<FakeTty> ttys = {usb_tty("1-1", "ttyUSB0", "", kFtdiProps)};
    RunResult r = probe(ttys);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Searching for COM ports...\n\nFound 0 ports\n");
    r = probe({}, {"FTDI"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "2");
}

// A pseudo-terminal, as sesim makes for a simulated device, has no place in udev;
// its COM link still makes it a port, next to udev's own.
TEST_F(SerialProbe, LinksToDevicesUdevDoesNotListAreListedByTheirLink) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const std::string node = pty.slave_path();
    ASSERT_EQ(symlink(node.c_str(), dir_.file("ports/COM5").c_str()), 0);
    // A second link to the same device is the same port; a dangling one is none.
    ASSERT_EQ(symlink(node.c_str(), dir_.file("ports/COM6").c_str()), 0);
    ASSERT_EQ(symlink("/dev/nonexistent-tty", dir_.file("ports/COM8").c_str()), 0);
    RunResult r = probe({usb_tty("1-1", "ttyUSB0", "COM12", kFtdiProps)});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "Searching for COM ports...\n\n"
              "name= 'USB Serial Port (COM12)'.\ncom= COM12\nmanufacturer= 'FTDI'\n"
              "pid= USB\\VID_0403&PID_6001\\A12345\n\n"
              "name= '" +
                  node.substr(5) + " (COM5)'.\ncom= COM5\nmanufacturer= ''\npid= " + node +
                  "\n\n"
                  "Found 2 ports\n");

    // Without any faked udev devices: this machine's udev does not list it either.
    r = run({SERIALPROBE_PROGRAM, "(COM5)"}, "", {"BRIX_PORT_DIR=" + dir_.file("ports")});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "5");
}

// This machine's own devices, with a port directory that names none of them.
TEST(SerialProbeHere, ListsThisMachineWithoutFakes) {
    TempDir ports;
    RunResult r = run({SERIALPROBE_PROGRAM}, "", {"BRIX_PORT_DIR=" + ports.dir()});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Searching for COM ports...\n\nFound 0 ports\n");
    r = run({SERIALPROBE_PROGRAM, "Serial"}, "", {"BRIX_PORT_DIR=" + ports.dir()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "2");
    // With the default port directory the list has whatever /dev names; its frame is fixed.
    r = run({SERIALPROBE_PROGRAM}, "", {"BRIX_PORT_DIR="});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("Searching for COM ports...\n\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Found "), std::string::npos) << r.out;
}

}  // namespace
