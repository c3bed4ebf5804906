// The frame and its consoles, offscreen: menus, New entries, closing and reopening,
// and printing from many threads through the queued flushes only.
#include "gui/main_window.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QtTest>
#include <atomic>
#include <thread>
#include <vector>

#include "core/console.h"
#include "gui/console_window.h"

using namespace brix;

namespace {

// Splitting "a\n" yields "a" and an empty string, and that one empty tail is dropped, so a
// finished last line counts once. An empty view yields an empty list, on which front() and back()
// must not be called.
QStringList shown_lines(ConsoleWindow* w) {
    QStringList lines = w->view()->toPlainText().split('\n');
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    return lines;
}

}  // namespace

// Qt Test runs init() and cleanup() around every test and every data row, so each gets a new
// frame. The ConsoleHub is one instance for the whole process: a slot count set in it outlasts the
// frame, which is why the tests that raise it put it back to 0 at their end.
class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void frame_and_menus();
    void new_entries_follow_open_state();
    void reopen_keeps_title_and_starts_empty();
    void output_to_closed_console_dropped();
    void close_all_and_quit_data();
    void close_all_and_quit();
    void view_keeps_last_300_lines();
    void printing_threads_never_touch_the_view();
    void stale_flush_of_a_closed_console_ignored();
    void colours_from_configuration_data();
    void colours_from_configuration();
    void logo_choice();

private:
    MainWindow* frame_ = nullptr;
};

void MainWindowTest::init() {
    ConsoleHub& hub = ConsoleHub::instance();
    frame_ = new MainWindow(hub, ConsoleLooks{});
    // Prints may come from any thread, so the callback only posts a flush for the GUI thread to
    // run later. It keeps a raw pointer to this frame and is valid only until cleanup() deletes
    // the frame.
    hub.configure(140, [frame = frame_](int k, unsigned gen) { frame->post_flush(k, gen); });
    console_set_sink(console_hub_sink);
    frame_->show();
}

void MainWindowTest::cleanup() {
    // Flushes still queued are delivered while the frame they were posted to exists.
    QCoreApplication::processEvents();
    delete frame_;
    frame_ = nullptr;
    // The hub outlives the frame, so the callback that captured the deleted frame is replaced
    // here. Nothing may print between the delete and this call.
    ConsoleHub::instance().configure(140, nullptr);
}

void MainWindowTest::frame_and_menus() {
    QCOMPARE(frame_->windowTitle(), QString("SORVANE Server"));
    QStringList top;
    for (QAction* a : frame_->menuBar()->actions()) top << a->text();
    QCOMPARE(top, (QStringList{"Console", "Windows", "New", "About", "StartServer"}));
    QVERIFY(!frame_->action(kCmdStartServer)->isEnabled());
    QStringList fresh;
    for (QAction* a : frame_->new_menu()->actions())
        if (!a->isSeparator()) fresh << a->text();
    QCOMPARE(fresh, (QStringList{"Console_Sorvane", "Console_PLIX"}));
    for (int id : {kCmdFont, kCmdColor, kCmdBackground, kCmdQuitConsole, kCmdTile, kCmdCascade, kCmdClose, kCmdCloseAll,
                   kCmdQuit, kCmdAbout})
        QVERIFY2(frame_->action(id), qPrintable(QString::number(id)));
    // Without a console the console commands have nothing to act on.
    frame_->command(kCmdFont);
    frame_->command(kCmdClose);
}

void MainWindowTest::new_entries_follow_open_state() {
    // A New entry's command id is 300 plus the console number: 300 and 301 for the two system
    // consoles, 305 for console 5.
    frame_->command(kCmdNewFirst + kSystemConsole);
    ConsoleWindow* w = frame_->console(kSystemConsole);
    QVERIFY(w);
    QCOMPARE(w->windowTitle(), QString("PLIX Console"));
    QVERIFY(!frame_->new_entry(300)->isEnabled());
    QVERIFY(frame_->new_entry(301)->isEnabled());
    // The ready line reaches the view through a queued flush, so the check has to keep the event
    // loop running until the text arrives.
    QTRY_COMPARE(shown_lines(w), QStringList{"PLIX Console is Ready ..."});
    // Choosing the entry of an open console only activates it: no second window, no
    // second ready line.
    frame_->command(kCmdNewFirst + kSystemConsole);
    QCoreApplication::processEvents();
    QCOMPARE(frame_->area()->subWindowList().size(), 1);
    QCOMPARE(shown_lines(w), QStringList{"PLIX Console is Ready ..."});

    frame_->set_new_entry(5, "SEID: A1, B2", false);
    frame_->open_console(5);
    QCOMPARE(frame_->area()->subWindowList().size(), 2);
    // The close command acts on the active console, so console 5 is made active first; the system
    // console must survive, and its entry must stay gray.
    frame_->area()->setActiveSubWindow(frame_->console(5));
    frame_->command(kCmdClose);
    QCoreApplication::processEvents();
    QVERIFY(!frame_->console(5));
    QVERIFY(frame_->new_entry(305)->isEnabled());
    QVERIFY(!frame_->new_entry(300)->isEnabled());
}

void MainWindowTest::reopen_keeps_title_and_starts_empty() {
    ConsoleHub& hub = ConsoleHub::instance();
    hub.set_name(7, "SEID: CARD7");
    frame_->set_new_entry(7, "SEID: CARD7", false);
    // Slot consoles start at number 2, so ten slots cover consoles 2 to 11 and channel 7 may
    // print.
    hub.set_slot_count(10);
    ConsoleWindow* w = frame_->open_console(7);
    console_print(7, "first life\npartial");
    // "partial" has no line feed yet, so it is held back and only the finished line is shown.
    QTRY_COMPARE(shown_lines(w), QStringList{"first life"});
    w->close();
    QCoreApplication::processEvents();
    QVERIFY(frame_->new_entry(307)->isEnabled());
    frame_->command(307);
    w = frame_->console(7);
    QVERIFY(w);
    QCOMPARE(w->windowTitle(), QString("SEID: CARD7"));
    QVERIFY(!frame_->new_entry(307)->isEnabled());
    // The old text and the old partial line are gone.
    console_print(7, " second\n");
    QTRY_COMPARE(shown_lines(w), QStringList{" second"});
    // The slot count lives in the shared hub, and the next test expects none.
    hub.set_slot_count(0);
}

void MainWindowTest::output_to_closed_console_dropped() {
    ConsoleHub& hub = ConsoleHub::instance();
    // Two slots are consoles 2 and 3, so channel 3 is valid here and channel 4 is not.
    hub.set_slot_count(2);
    // console_print returns the number of characters taken, and 0 when the console is closed.
    QCOMPARE(console_print(3, "never shown\n"), 0);
    ConsoleWindow* w = frame_->open_console(3);
    QCoreApplication::processEvents();
    QCOMPARE(w->view()->toPlainText(), QString());
    // Five letters and the line feed make 6.
    QCOMPARE(console_print(3, "shown\n"), 6);
    w->close();
    // No events are handled between the close and this print: closing must cut off the output at
    // once, not when the event loop next runs.
    QCOMPARE(console_print(3, "closed again\n"), 0);
    // A slot without a console (past the slot count) prints nowhere.
    QCOMPARE(hub.console_for_channel(2 + 2), -1);
    QCOMPARE(hub.console_for_channel(3), 3);
    // Console numbers end at 63 whatever the slot count, so 200 slots still leave channel 64
    // without a console.
    hub.set_slot_count(200);
    QCOMPARE(hub.console_for_channel(63), 63);
    QCOMPARE(hub.console_for_channel(64), -1);
    hub.set_slot_count(0);
}

void MainWindowTest::close_all_and_quit_data() {
    QTest::addColumn<int>("command");
    QTest::addColumn<bool>("frame_closes");
    // QTest checks a value's type against its column, so the command ids are cast to the int the
    // column declares.
    QTest::newRow("CloseAll") << int(kCmdCloseAll) << false;
    QTest::newRow("QUIT") << int(kCmdQuitConsole) << true;
    QTest::newRow("Quit") << int(kCmdQuit) << true;
}

void MainWindowTest::close_all_and_quit() {
    QFETCH(int, command);
    QFETCH(bool, frame_closes);
    // The spy has to be connected before the command runs, or it would miss the signal.
    QSignalSpy closed(frame_, &MainWindow::frame_closed);
    frame_->open_console(0);
    frame_->open_console(1);
    frame_->command(kCmdTile);
    frame_->command(command);
    QCoreApplication::processEvents();
    QVERIFY(frame_->area()->subWindowList().isEmpty());
    QVERIFY(!frame_->console(0) && !frame_->console(1));
    QVERIFY(frame_->new_entry(300)->isEnabled() && frame_->new_entry(301)->isEnabled());
    QCOMPARE(closed.count(), frame_closes ? 1 : 0);
    QCOMPARE(frame_->isVisible(), !frame_closes);
    // A closing frame opens nothing more.
    QCOMPARE(frame_->open_console(0) == nullptr, frame_closes);
}

void MainWindowTest::view_keeps_last_300_lines() {
    ConsoleWindow* w = frame_->open_console(1);
    for (int i = 0; i < 599; ++i) console_print(1, "line %d\n", i);
    QCoreApplication::processEvents();
    QCOMPARE(shown_lines(w).size(), 599);
    console_print(1, "line 599\n");
    QCoreApplication::processEvents();
    QStringList lines = shown_lines(w);
    QCOMPARE(lines.size(), 300);
    QCOMPARE(lines.front(), QString("line 300"));
    QCOMPARE(lines.back(), QString("line 599"));
    console_print(1, "line 600\n");
    QCoreApplication::processEvents();
    QCOMPARE(shown_lines(w).back(), QString("line 600"));
}

void MainWindowTest::printing_threads_never_touch_the_view() {
    ConsoleWindow* sys = frame_->open_console(0);
    ConsoleWindow* tls = frame_->open_console(1);
    QCoreApplication::processEvents();
    // Four threads print to each console, 4 * 30 = 120 lines, which stays below the 600 at which a
    // view is trimmed, so no line is lost to trimming.
    constexpr int kThreads = 8, kLines = 30;
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &go] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kLines; ++i) {
                // Whole lines in two prints each: no line may mix two threads' text.
                console_print(t % 2, "thread %d ", t);
                console_print(t % 2, "line %d\n", i);
            }
        });
    }
    go = 1;
    // The GUI thread blocks here without handling events. A print that waited for the GUI thread
    // would deadlock, and one that wrote to the widget directly would show up in the checks below.
    for (std::thread& th : threads) th.join();
    // Nothing reached the widgets before the GUI thread ran the queued flushes.
    QCOMPARE(sys->view()->toPlainText(), QString());
    QCOMPARE(tls->view()->toPlainText(), QString());
    QCoreApplication::processEvents();
    int total = 0;
    for (ConsoleWindow* w : {sys, tls}) {
        const QStringList lines = shown_lines(w);
        total += lines.size();
        // Lines of one thread may interleave with another's between two prints.
        for (const QString& line : lines) QVERIFY2(line.contains("thread") || line.contains("line"), qPrintable(line));
    }
    // Each thread ends a line only with its second print, so however the halves interleave there
    // are 8 * 30 = 240 line feeds in all.
    QCOMPARE(total, kThreads * kLines);
}

// Every opening of a console has its own generation number, and a posted flush carries the one it
// was posted for. After close and reopen, the flush queued for "old" no longer matches, so it must
// neither show that text nor take the new opening's output.
void MainWindowTest::stale_flush_of_a_closed_console_ignored() {
    ConsoleHub& hub = ConsoleHub::instance();
    ConsoleWindow* w = frame_->open_console(1);
    console_print(1, "old\n");  // posts a flush for this opening
    w->close();
    w = frame_->open_console(1);
    console_print(1, "new\n");
    QCoreApplication::processEvents();
    QCOMPARE(shown_lines(w), QStringList{"new"});
    ConsoleLines::ViewChange change;
    // Asking with the previous opening's number must be refused even though the console is open
    // again.
    QVERIFY(!hub.take_change(1, hub.generation(1) - 1, &change));
}

void MainWindowTest::colours_from_configuration_data() {
    QTest::addColumn<uint>("bgr");
    QTest::addColumn<QColor>("color");
    QTest::newRow("red") << 0x0000FFu << QColor(255, 0, 0);
    QTest::newRow("blue") << 0xFF0000u << QColor(0, 0, 255);
    // The lowest byte is red and the highest of the three is blue: 0x123456 gives red 0x56, green
    // 0x34, blue 0x12. Three different bytes catch a swap that pure red or blue could hide.
    QTest::newRow("mixed") << 0x123456u << QColor(0x56, 0x34, 0x12);
}

void MainWindowTest::colours_from_configuration() {
    QFETCH(uint, bgr);
    QFETCH(QColor, color);
    QCOMPARE(color_from_bgr(bgr), color);
    ConsoleWindow* a = frame_->open_console(0);
    ConsoleWindow* b = frame_->open_console(1);
    a->set_background(color_from_bgr(bgr));
    QCOMPARE(a->view()->palette().color(QPalette::Base), color);
    // The background belongs to one window, so the other console keeps its white.
    QCOMPARE(b->view()->palette().color(QPalette::Base), QColor(255, 255, 255));
}

void MainWindowTest::logo_choice() {
    QTemporaryDir dir;
    const QString path = dir.filePath("smartlogo.bmp");
    // No file, then a file without "BM": the built-in logo.
    QImage builtin = load_logo(qPrintable(path));
    QVERIFY(!builtin.isNull());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // These 55 bytes cover the 14-byte file header and the 40-byte info header of a BMP, so the
    // file is not refused for being short; the wrong first two bytes are what counts.
    f.write("PM not a bitmap at all, but long enough for the headers");
    f.close();
    QCOMPARE(load_logo(qPrintable(path)).size(), builtin.size());
    // Seven RGB pixels take 21 bytes, which BMP pads to 24 per row, so an odd width also exercises
    // the row padding.
    QImage small(7, 5, QImage::Format_RGB888);
    small.fill(Qt::red);
    QVERIFY(small.save(path, "BMP"));
    QImage logo = load_logo(qPrintable(path));
    QCOMPARE(logo.size(), QSize(7, 5));
    frame_->area()->set_logo(logo);
    // No console is open, so the centre of the area shows the logo itself.
    QImage shot = frame_->area()->viewport()->grab().toImage();
    QCOMPARE(QColor(shot.pixel(shot.width() / 2, shot.height() / 2)), QColor(Qt::red));
}

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
