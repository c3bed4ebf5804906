// sesim: a software secure element behind the vpcd driver of pcscd and/or a serial
// device on a pseudo-terminal; its TLS application and the PLIXL peer that fronts its
// identity module optionally on TCP ports.
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "common/cli.h"
#include "sesim/config.h"
#include "sesim/engine.h"
#include "sesim/plixl_peer.h"
#include "sesim/pty_port.h"
#include "sesim/serial_device.h"
#include "sesim/tls_tcp.h"
#include "sesim/vpcd_link.h"

// Returns 0 after help or a signal, 2 for a bad command line or configuration, and 1 when a port
// cannot be set up. The error returns all come before the first thread starts, so none of them
// destroys a joinable std::thread, which would end the process.
int main(int argc, char** argv) {
    if (brix::answer_help_or_version(argc, argv, "sesim", sesim::print_usage)) return 0;
    sesim::Config cfg;
    std::string err;
    switch (sesim::parse_command_line(argc, argv, &cfg, &err)) {
        case sesim::CommandLine::help:
            sesim::print_usage(stdout);
            return 0;
        case sesim::CommandLine::error:
            std::fprintf(stderr, "sesim: %s\n", err.c_str());
            std::fprintf(stderr, "sesim: --help lists the options\n");
            return 2;
        case sesim::CommandLine::run:
            break;
    }
    if (!sesim::finish_config(&cfg, &err)) {
        std::fprintf(stderr, "sesim: %s\n", err.c_str());
        return 2;
    }

    // The signals are taken by sigwait below; every thread inherits the mask.
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGINT);
    sigaddset(&quit, SIGTERM);
    sigaddset(&quit, SIGHUP);
    // This has to precede the thread starts below: a thread with these signals unblocked could
    // receive one with its default action, ending the process before the joins and destructors
    // run, and the pty link would stay behind.
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);
    // Writing to a socket whose peer has gone would otherwise kill the process; with the signal
    // ignored the write fails with an error.
    std::signal(SIGPIPE, SIG_IGN);

    // The transports all share this one engine by reference, so it is declared before them and
    // destroyed after them.
    sesim::Engine engine(cfg.card);
    std::atomic<bool> stop{false};
    std::unique_ptr<sesim::PtyPort> pty;
    std::unique_ptr<sesim::SerialDevice> device;
    if (!cfg.serial.path.empty()) {
        pty = std::make_unique<sesim::PtyPort>();
        if (!pty->create(cfg.serial.path, &err)) {
            std::fprintf(stderr, "sesim: %s\n", err.c_str());
            return 1;
        }
        device = std::make_unique<sesim::SerialDevice>(engine, cfg.serial);
        std::printf("sesim: serial device at %s (%s)\n", pty->link_path().c_str(), pty->slave_path().c_str());
    }
    std::unique_ptr<sesim::TlsTcpServer> tls_tcp;
    if (cfg.tls_tcp.enabled) {
        tls_tcp = std::make_unique<sesim::TlsTcpServer>(engine, cfg.tls_tcp, cfg.card.tls.aid);
        if (!tls_tcp->listen(&err)) {
            std::fprintf(stderr, "sesim: %s\n", err.c_str());
            return 1;
        }
        std::printf("sesim: TLS application on 127.0.0.1:%d\n", tls_tcp->port());
    }
    std::unique_ptr<sesim::PlixlPeer> plixl;
    if (cfg.plixl.enabled) {
        plixl = std::make_unique<sesim::PlixlPeer>(engine, cfg.plixl);
        if (!plixl->listen(&err)) {
            std::fprintf(stderr, "sesim: %s\n", err.c_str());
            return 1;
        }
        std::printf("sesim: PLIXL peer on 127.0.0.1:%d\n", plixl->port());
    }
    std::printf("sesim: ATR %s\n", sesim::to_hex(engine.atr()).c_str());
    // Output to a pipe is fully buffered; without the flush a parent process waiting for these
    // lines would see nothing while main sits in sigwait.
    std::fflush(stdout);

    std::thread serial_thread, vpcd_thread, tls_tcp_thread, plixl_thread;
    if (tls_tcp) tls_tcp_thread = std::thread([&] { tls_tcp->run(stop); });
    if (plixl) plixl_thread = std::thread([&] { plixl->run(stop); });
    if (pty) serial_thread = std::thread([&] { pty->run(*device, stop); });
    std::unique_ptr<sesim::VpcdLink> vpcd;
    if (cfg.vpcd.enabled) {
        vpcd = std::make_unique<sesim::VpcdLink>(engine, cfg.vpcd);
        vpcd_thread = std::thread([&] { vpcd->run(stop); });
    }

    int sig = 0;
    // A signal that came during start-up is still pending and is taken here at once.
    sigwait(&quit, &sig);
    // The pty and PLIXL loops look at this flag between polls of 50 and 100 ms, so the joins need
    // no separate wake-up.
    stop = true;
    // A transport that was not configured has an empty thread, and joining that would throw. The
    // joins must finish before main returns, since the threads use its locals by reference.
    if (serial_thread.joinable()) serial_thread.join();
    if (vpcd_thread.joinable()) vpcd_thread.join();
    if (tls_tcp_thread.joinable()) tls_tcp_thread.join();
    if (plixl_thread.joinable()) plixl_thread.join();
    return 0;
}
