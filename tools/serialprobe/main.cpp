// serialprobe: lists the machine's COM ports, or prints the number of the one whose
// name or manufacturer holds a given word.
#include <cstdio>
#include <vector>

#include "common/cli.h"
#include "tools/serialprobe/pnp_entities.h"
#include "tools/serialprobe/port_links.h"
#include "tools/serialprobe/probe.h"

namespace {

const char kUsage[] =
    "Usage: serialprobe [WORD]\n"
    "\n"
    "Without WORD: lists every serial (COM) port with its name, manufacturer and device\n"
    "identifier. With WORD: prints, with no line end, the number of each port whose name\n"
    "or manufacturer has WORD as one of its words, or 2 (exit status 1) when none has.\n"
    "A port is a COM port when a link $BRIX_PORT_DIR/COMn (default /dev/COMn) leads to\n"
    "its device node. --help and --version are never search words.\n";

}  // namespace

int main(int argc, char** argv) {
    if (brix::answer_help_or_version(argc, argv, "serialprobe", kUsage)) return 0;
    bool search = argc > 1;
    if (!search) std::printf("Searching for COM ports...\n\n");
    std::fflush(stdout);

    // When udev cannot be asked the list stays empty: no ports, or 2 in search mode.
    std::vector<serialprobe::PnpEntity> entities;
    serialprobe::enumerate_pnp_entities(serialprobe::PortLinks::scan(), &entities);

    // "2" is also what COM2 prints: the exit code tells a script that nothing matched.
    int status = 0;
    if (search) {
        if (serialprobe::search_ports(entities, argv[1], stdout) == 0) status = 1;
    } else {
        serialprobe::list_ports(entities, stdout);
    }
    std::fflush(stdout);
    return status;
}
