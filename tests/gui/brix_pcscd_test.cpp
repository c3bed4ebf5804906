// The window build end to end: a real pcscd with sesim behind vpcd, an I2C slot, the
// start-up steps identifying both, the PLIX server, and a verbose session whose console
// shows the exchange.
#include <QAction>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QtTest>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/console.h"
#include "core/server.h"
#include "core/server_state.h"
#include "gui/console_window.h"
#include "gui/main_window.h"
#include "gui/session_consoles.h"
#include "gui/startup_steps.h"
#include "platform/thread.h"
#include "plix/server.h"
#include "tests/support/files.h"
#include "tests/support/pcscd_env.h"
#include "tests/support/tls_client.h"

using namespace brix;

namespace {

// Runs a single case against process-wide state, so the order of the steps matters. The rig and
// the certificates come up once, then the case writes its configuration to a temporary directory,
// loads the global settings from it, connects the console hub to a main window and lets the
// start-up sequence launch the server. A client thread talks to the TLS port while this thread
// turns the Qt event loop, and the reply and the window texts are what gets checked.
const char kSesimConfig[] = "name sesim01\napplet A0000000010203\ndata 80CA0101 48656C6C6F\n";

// A null window gives empty text, so a QTRY check can poll a console that does not exist yet.
QString shown(ConsoleWindow* w) {
    return w ? w->view()->toPlainText() : QString();
}

}  // namespace

class BrixPcscdTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void identifies_sesim_and_shows_a_verbose_session();

private:
    brix::test::PcscdRig rig_;
    std::string pki_;
    std::unique_ptr<brix::test::TempDir> dir_tmp_;
    std::string dir_;
    // The server the test starts; its PLIX thread stops when the test case ends.
    brix::ServerState* server_ = nullptr;
};

void BrixPcscdTest::initTestCase() {
    std::string err;
    QVERIFY2(rig_.start(kSesimConfig, &err), err.c_str());
    pki_ = brix::test::make_test_pki();
    QVERIFY(!pki_.empty());
    dir_tmp_ = std::make_unique<brix::test::TempDir>("/tmp/brix-gui-e2e-");
    dir_ = dir_tmp_->path();
}

void BrixPcscdTest::cleanupTestCase() {
    if (server_) server_->run.clear_running();
    rig_.stop();
    dir_tmp_.reset();
}

void BrixPcscdTest::identifies_sesim_and_shows_a_verbose_session() {
    const int port = brix::test::free_port();
    std::ofstream(dir_ + "config.txt") << "is_external_grid no\ni2c_max_devices 1\ni2c_first_adr 5\n"
                                       << "server_port 127.0.0.1:" << port << "\nenable_tls_se no\n"
                                       << "ca_file " << pki_ << "root.pem\ncert_file " << pki_
                                       << "server.pem\nkey_file " << pki_ << "serverkey.pem\n"
                                       << "trace_dir " << dir_ << "\nplix_verbose yes\nclose_session_console no\n";
    std::ofstream(dir_ + "users.txt") << "alice all\n";
    // Never freed: the PLIX server's thread runs on past this test, as in the program.
    ServerState& server = *new ServerState(kPlatformBuild);
    server_ = &server;
    settings_set_tls_defaults(server.settings);
    read_config(server, dir_.c_str());

    ConsoleHub& hub = ConsoleHub::instance();
    MainWindow frame(hub, ConsoleLooks{});
    hub.configure(server.settings.line_size, [&frame](int k, unsigned gen) { frame.post_flush(k, gen); });
    console_set_sink(console_hub_sink);
    session_consoles_install(&frame, false);
    StartupSequence* sequence = new StartupSequence(
        &frame, server, StartupChoices{},
        ServerStarters{[&server] { start_thread([&server] { plix_server_run(server); }); }, nullptr});
    QSignalSpy finished(sequence, &StartupSequence::finished);
    frame.show();
    sequence->start();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
    QVERIFY(sequence->servers_started());

    // Both slots identified: the sesim slot's console carries its SEIDs.
    int sesim_position = -1;
    for (int s = 0; s < sequence->slot_count(); ++s)
        if (std::string(server.slot_table.reader_name(server.slot_table.usable(s))).find(brix::test::kVirtualReader) ==
            0)
            sesim_position = s;
    QVERIFY(sesim_position >= 0);
    ConsoleWindow* slot_console = frame.console(kFirstSlotConsole + sesim_position);
    QVERIFY(slot_console);
    QVERIFY2(slot_console->windowTitle().startsWith("SEID: "), qPrintable(slot_console->windowTitle()));
    QTRY_VERIFY(shown(frame.console(0)).contains("PLIX server ready on port 127.0.0.1:"));

    // A PLIX client on a thread of its own, as a remote user: the GUI keeps running.
    std::atomic<bool> done{false};
    std::string reply, err;
    const std::string script =
        "BEGIN e2e\r\nPOWERON 1 APPEND\r\nAPDU 1 00A4040007A0000000010203 APPEND\r\n"
        "APDU 1 80CA010100\r\nEND\r\n";
    std::thread client([&] {
        brix::test::TlsClient c;
        if (c.connect(port, pki_ + "root.pem", pki_ + "alice.pem", pki_ + "alicekey.pem", &err) && c.send(script))
            reply = c.read_reply(10000);
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 20000);
    client.join();
    QVERIFY2(reply.find("48656C6C6F9000") != std::string::npos, (reply + err).c_str());

    // The session's console (the first number after the slot consoles) shows both sides.
    const int k = kFirstSlotConsole + sequence->slot_count();
    QTRY_VERIFY(frame.console(k));
    ConsoleWindow* session = frame.console(k);
    QVERIFY2(session->windowTitle().startsWith("Session "), qPrintable(session->windowTitle()));
    QVERIFY(session->windowTitle().contains("alice"));
    QTRY_VERIFY(shown(session).contains("APDU 1 80CA010100"));
    QTRY_VERIFY2(shown(session).contains("48656C6C6F9000"), qPrintable(shown(session)));
    QVERIFY(!frame.new_entry(kCmdNewFirst + k)->isEnabled());
    server.run.clear_running();
    session_consoles_uninstall();
}

int main(int argc, char** argv) {
    // Qt picks its platform plugin when the application object is built, so this has to come
    // first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    BrixPcscdTest test;
    int rc = QTest::qExec(&test, argc, argv);
    // The PLIX server thread may still wait on its socket: end without destructors.
    server_exit_now(rc);
}

#include "brix_pcscd_test.moc"
