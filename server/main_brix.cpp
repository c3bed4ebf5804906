// brix: the window server (Qt), readers through pcsc-lite. The frame drives the second
// half of the start-up; closing it closes every console, then the services stop as in
// the console programs and the slots still powered are powered off.
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/console.h"
#include "core/reader.h"
#include "core/server.h"
#include "core/server_state.h"
#include "gui/console_hub.h"
#include "gui/main_window.h"
#include "gui/session_consoles.h"
#include "gui/startup_steps.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "plix/server.h"
#include "relay/sorvane.h"
#include "server/command_line.h"
#include "server/startup.h"
#include "status/status_server.h"

namespace {

using namespace brix;

// Longest wait for sessions and the identification thread at shutdown, and for the
// slots still powered to be powered off: a window closes within seconds.
constexpr int kSessionWaitMaxMs = 5000;
constexpr int kPowerOffWaitMs = 5000;

int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
    // Only async-signal-safe work here: the GUI thread reads the pipe and closes the frame.
    const char c = 's';
    ssize_t ignored = write(g_stop_pipe[1], &c, 1);
    (void)ignored;
}

void install_stop_signals() {
    server_ignore_write_signals();
    if (pipe(g_stop_pipe) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Powers off every usable slot still powered, each under its slot lock, on a thread of
// its own so that a slot held by a hung session cannot hold the exit.
void power_off_remaining_slots(ServerState& server) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    bool started = start_thread([done, &server] {
        for (int s = 0; s < server.slot_table.usable_count(); ++s) {
            const int reader = server.slot_table.usable(s);
            int powered = 0, owner = -1;
            if (!slot_with_lock(server, reader, [&](const Slot& slot) {
                    powered = slot.powered;
                    owner = slot.owner;
                }))
                continue;
            if (powered) slot_power_off(server, reader, owner);
        }
        done->store(true);
    });
    for (int waited = 0; started && !done->load() && waited < kPowerOffWaitMs; waited += 10) sleep_ms(10);
}

void start_plix_thread(ServerState& server) {
    if (!start_thread([&server] { plix_server_run(server); }))
        console_print(0, "PLIX Server error, unable to start its thread\n");
}

}  // namespace

int main(int argc, char** argv) {
    // --help, --version and -t need no display: answered before Qt starts.
    int status = 0;
    if (server_answer_without_starting(argc, argv, "brix", kPlatformBuild, &status)) return status;
    QApplication app(argc, argv);
    install_stop_signals();
    // Qt took its own options out of argv: what is left is the prefix.
    std::string dir;
    if (int refused = server_config_prefix(argc, argv, "brix", &dir)) return refused;

    // Never freed: session threads that outlive the shutdown wait may still use it.
    ServerState& server = *new ServerState(kPlatformBuild);
    const Settings& settings = server.settings;

    server_read_configuration(server, dir);
    if (settings.start_delay > 0) sleep_ms(settings.start_delay);
    server_start_tls_library();

    ConsoleHub& hub = ConsoleHub::instance();
    ConsoleLooks looks{settings.pen_color, settings.bg_color, settings.font_size};
    MainWindow frame(hub, looks);
    hub.configure(settings.line_size, [&frame](int k, unsigned generation) { frame.post_flush(k, generation); });
    console_set_sink(console_hub_sink);
    frame.area()->set_logo(load_logo());
    session_consoles_install(&frame, settings.session_console_tile != 0);

    StartupChoices choices;
    choices.system_console = settings.system_console != 0;
    choices.system_console2 = settings.system_console2 != 0;
    choices.reader_console = settings.reader_console != 0;
    choices.enable_plix = settings.enable_plix != 0;
    choices.enable_tls_se = settings.enable_tls_se != 0;
    auto* sequence = new StartupSequence(
        &frame, server, choices,
        ServerStarters{[&server] { start_plix_thread(server); }, [&server] { sorvane_server_start(server); }});

    if (g_stop_pipe[0] >= 0) {
        auto* notifier = new QSocketNotifier(g_stop_pipe[0], QSocketNotifier::Read, &frame);
        QObject::connect(notifier, &QSocketNotifier::activated, &frame, [&frame, notifier] {
            char c;
            ssize_t ignored = read(g_stop_pipe[0], &c, 1);
            (void)ignored;
            notifier->setEnabled(false);
            frame.close();
        });
    }
    // A picture of the frame for the documentation: BRIX_SCREENSHOT names the PNG file,
    // taken BRIX_SCREENSHOT_DELAY ms (default 2000) after the start-up steps ended.
    if (const char* shot = std::getenv("BRIX_SCREENSHOT")) {
        const char* delay_text = std::getenv("BRIX_SCREENSHOT_DELAY");
        const int delay = delay_text ? std::atoi(delay_text) : 2000;
        QString path = QString::fromLocal8Bit(shot);
        QObject::connect(sequence, &StartupSequence::finished, &frame, [&frame, path, delay] {
            QTimer::singleShot(delay < 0 ? 0 : delay, &frame, [&frame, path] {
                if (!frame.grab().save(path, "PNG")) std::fprintf(stderr, "Unable to save %s\n", qPrintable(path));
            });
        });
    }
    // The status shows the bank once every slot is identified, with the services.
    QObject::connect(sequence, &StartupSequence::finished, &frame, [&server] { status_server_start(server); });
    QObject::connect(&frame, &MainWindow::frame_closed, &app, &QApplication::quit);
    frame.show();
    sequence->start();
    app.exec();

    // The frame and every console are closed: nothing opens or starts any more.
    server.run.request_stop();
    const int wait_ms =
        settings.sorvane_wait_end_time < kSessionWaitMaxMs ? settings.sorvane_wait_end_time : kSessionWaitMaxMs;
    server_drain(server, wait_ms);
    status_server_stop();
    for (int waited = 0; sequence->identification_running() && waited < kSessionWaitMaxMs; waited += 10) sleep_ms(10);
    power_off_remaining_slots(server);
    // Session and server threads may still run: end without destructors.
    server_exit_now(server.run.exit_status());
}
