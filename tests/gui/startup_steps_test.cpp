// The window program's start-up steps on the GUI thread, offscreen, over the fake PC/SC
// readers and an I2C slot: which consoles open, what they show first, which New entries
// are gray, and when the servers start.
#include "gui/startup_steps.h"

#include <QAction>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QtTest>

#include "core/console.h"
#include "core/server_state.h"
#include "gui/console_window.h"
#include "gui/main_window.h"
#include "tests/core/core_fixture.h"
#include "tests/core/fake_pcsc.h"

using namespace brix;

namespace {

// Gives the window's text as lines without the empty string that split leaves after a final
// newline: "a\nb\n" yields two lines, and an empty view yields an empty list instead of one blank
// line. The window must exist, so callers check or ensure that first.
QStringList shown_lines(ConsoleWindow* w) {
    QStringList lines = w->view()->toPlainText().split('\n');
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    return lines;
}

const char* yes_no(bool b) {
    return b ? "yes" : "no";
}

}  // namespace

// Every test row gets its own directory, core, frame and sequence. The sequence is built on the
// frame and refers to the core, so the frame is deleted first, and the old core is replaced only
// by the next start().
class StartupStepsTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void steps_data();
    void steps();
    void no_slot_stops_after_tls_console();
    void closing_frame_starts_no_server();

private:
    // Loads the core on config.txt and starts the sequence on a new frame.
    void start(const std::string& config, const std::vector<brix::test::FakeReader>& readers);

    brix::test::TempDir* dir_ = nullptr;
    std::unique_ptr<brix::ServerState> server_;
    MainWindow* frame_ = nullptr;
    StartupSequence* sequence_ = nullptr;
    int plix_starts_ = 0;
    int sorvane_starts_ = 0;
};

// QtTest calls this before each data row as well as each test, so the start counters compared with
// 1 or 0 cover a single run.
void StartupStepsTest::init() {
    dir_ = new brix::test::TempDir;
    plix_starts_ = sorvane_starts_ = 0;
}

void StartupStepsTest::cleanup() {
    // Identification has to be over before the frame goes. QTRY_VERIFY keeps handling events while
    // it waits, so reports still on their way can be delivered.
    QTRY_VERIFY(!sequence_ || !sequence_->identification_running());
    delete frame_;
    frame_ = nullptr;
    sequence_ = nullptr;
    // The hub is shared by the whole process, and its flush callback holds a raw pointer to the
    // frame just deleted, so the callback is dropped here.
    ConsoleHub::instance().configure(140, nullptr);
    delete dir_;
}

void StartupStepsTest::start(const std::string& config, const std::vector<brix::test::FakeReader>& readers) {
    // Detaches the hub sink an earlier row left behind, so loading the core does not print into a
    // hub that has no frame yet.
    console_set_sink(nullptr);
    brix::test::reset_fake_readers(readers);
    server_ = brix::test::load_core(*dir_, {{"config.txt", config}});
    const brix::Settings& settings = server_->settings;
    ConsoleHub& hub = ConsoleHub::instance();
    frame_ = new MainWindow(hub, ConsoleLooks{});
    // Needs the loaded settings for the line size and comes before the hub sink is attached. The
    // frame pointer is captured by value, which ties the callback to this frame until cleanup()
    // clears it.
    hub.configure(settings.line_size, [frame = frame_](int k, unsigned gen) { frame->post_flush(k, gen); });
    console_set_sink(console_hub_sink);
    StartupChoices choices;
    choices.system_console = settings.system_console != 0;
    choices.system_console2 = settings.system_console2 != 0;
    choices.reader_console = settings.reader_console != 0;
    // The starters only count their calls, so no server runs and a test can tell whether the
    // sequence reached that step.
    sequence_ = new StartupSequence(frame_, *server_, choices,
                                    ServerStarters{[this] { ++plix_starts_; }, [this] { ++sorvane_starts_; }});
    frame_->show();
    sequence_->start();
}

// Covers everything on, each switch off by itself, and everything off.
void StartupStepsTest::steps_data() {
    QTest::addColumn<bool>("system_console");
    QTest::addColumn<bool>("system_console2");
    QTest::addColumn<bool>("reader_console");
    QTest::newRow("all consoles") << true << true << true;
    QTest::newRow("no system console") << false << true << true;
    QTest::newRow("no TLS console") << true << false << true;
    QTest::newRow("no reader consoles") << true << true << false;
    QTest::newRow("none") << false << false << false;
}

void StartupStepsTest::steps() {
    QFETCH(bool, system_console);
    QFETCH(bool, system_console2);
    QFETCH(bool, reader_console);
    brix::test::FakeReader reader;
    reader.name = "Fake Reader 00 00";
    start(std::string("is_external_grid no\ni2c_max_devices 1\ni2c_first_adr 5\n") + "system_console " +
              yes_no(system_console) + "\nsystem_console2 " + yes_no(system_console2) + "\nreader_console " +
              yes_no(reader_console) + "\n",
          {reader});
    // The spies are attached after start() has returned, so the test relies on these signals
    // coming from the event loop, which QTRY_COMPARE runs.
    QSignalSpy finished(sequence_, &StartupSequence::finished);
    QSignalSpy identified(sequence_, &StartupSequence::slot_identified);
    QTRY_COMPARE(finished.count(), 1);
    // One report for the I2C slot and one for the fake reader.
    QCOMPARE(identified.count(), 2);
    QCOMPARE(sequence_->slot_count(), 2);
    QCOMPARE(plix_starts_, 1);
    QCOMPARE(sorvane_starts_, 1);
    QCoreApplication::processEvents();

    // Console 0 opens before enumeration, so that the reader list lands in it.
    QCOMPARE(frame_->console(0) != nullptr, system_console);
    if (system_console) {
        const QStringList lines = shown_lines(frame_->console(0));
        QVERIFY(lines.size() >= 4);
        QCOMPARE(lines[0], QString("PLIX Console is Ready ..."));
        const int detected = lines.indexOf("2 Readers have been detected");
        // indexOf gives -1 when the line is missing, and index 0 is already taken by the ready
        // line, so a valid position is above 0.
        QVERIFY2(detected > 0, qPrintable(lines.join('|')));
        QCOMPARE(lines[detected + 1], QString("#000 i2c005"));
        QCOMPARE(lines[detected + 2], QString("#001 Fake Reader 00 00"));
    }
    QCOMPARE(frame_->console(1) != nullptr, system_console2);
    if (system_console2) QCOMPARE(shown_lines(frame_->console(1)).front(), QString("TLS Console is Ready ..."));
    // Entries of the system consoles are gray whether or not they opened.
    QVERIFY(!frame_->new_entry(300)->isEnabled());
    QVERIFY(!frame_->new_entry(301)->isEnabled());

    // Slot 0 belongs to console 2 and New entry 302, slot 1 to console 3 and entry 303.
    for (int s = 0; s < 2; ++s) {
        const int k = kFirstSlotConsole + s;
        const QString title = QString::fromStdString(slot_console_title(*server_, s));
        QVERIFY(!title.isEmpty());
        QCOMPARE(frame_->console(k) != nullptr, reader_console);
        if (reader_console) QCOMPARE(frame_->console(k)->windowTitle(), title);
        QAction* entry = frame_->new_entry(kCmdNewFirst + k);
        QVERIFY(entry);
        QCOMPARE(entry->text(), title);
        // An entry is enabled exactly while its console is not open, so with reader consoles off
        // both can be chosen.
        QCOMPARE(entry->isEnabled(), !reader_console);
    }
    // The I2C slot was identified: its console carries its SEIDs.
    QVERIFY2(slot_console_title(*server_, 0).rfind("SEID: ", 0) == 0, slot_console_title(*server_, 0).c_str());

    // A slot console opened later through New has its identified title and shows output.
    const int k = kFirstSlotConsole + 1;
    // Where the steps opened no slot console, the New command opens it at once, so console k
    // exists on every row before the print below.
    if (!reader_console) {
        frame_->command(kCmdNewFirst + k);
        QVERIFY(frame_->console(k));
        QCOMPARE(frame_->console(k)->windowTitle(), frame_->new_entry(kCmdNewFirst + k)->text());
        QVERIFY(!frame_->new_entry(kCmdNewFirst + k)->isEnabled());
    }
    console_print(k, "slot line\n");
    // Printed text reaches the window through a flush posted to the frame, hence the retry instead
    // of a direct comparison.
    QTRY_VERIFY(shown_lines(frame_->console(k)).contains("slot line"));
}

// With no slot the sequence still emits finished, but without starting a server. The configuration
// names no console switches, so both system consoles open by default.
void StartupStepsTest::no_slot_stops_after_tls_console() {
    start("is_external_grid no\ni2c_max_devices 0\n", {});
    QSignalSpy finished(sequence_, &StartupSequence::finished);
    QTRY_COMPARE(finished.count(), 1);
    // Leaves time for a late server start to show up in the counters before they are compared with
    // 0.
    QTest::qWait(100);
    QCOMPARE(sequence_->slot_count(), 0);
    QVERIFY(frame_->console(0) && frame_->console(1));
    QVERIFY(shown_lines(frame_->console(0)).contains("0 Readers have been detected"));
    QCOMPARE(plix_starts_ + sorvane_starts_, 0);
    QVERIFY(!sequence_->servers_started());
}

void StartupStepsTest::closing_frame_starts_no_server() {
    // A single I2C slot makes the first identification report also the last one.
    start("is_external_grid no\ni2c_max_devices 1\ni2c_first_adr 5\n", {});
    // The frame closes while the last report is handled, before the servers' step runs.
    connect(sequence_, &StartupSequence::slot_identified, frame_, [this] { frame_->close(); });
    // Connected after the closing handler. Qt calls slots in connection order, so once the count
    // is 1 the frame has already been told to close.
    QSignalSpy identified(sequence_, &StartupSequence::slot_identified);
    QTRY_COMPARE(identified.count(), 1);
    QTRY_VERIFY(!sequence_->identification_running());
    QTest::qWait(100);
    QCOMPARE(plix_starts_ + sorvane_starts_, 0);
    QVERIFY(frame_->area()->subWindowList().isEmpty());
    // Nothing opens again on a closing frame, even through New.
    frame_->command(kCmdNewFirst + kSystemConsole);
    QVERIFY(frame_->area()->subWindowList().isEmpty());
}

int main(int argc, char** argv) {
    // The fake readers stand in for PC/SC; no pcscd is ever reached.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt picks its platform plugin while constructing the application, so the offscreen setting
    // must already be in the environment.
    QApplication app(argc, argv);
    StartupStepsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "startup_steps_test.moc"
