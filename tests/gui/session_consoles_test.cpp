// Session consoles, opened by session threads through queued calls: the number stays
// the session's until it ends, a person may close the window meanwhile, and a later
// session never prints into or closes an earlier one's window.
#include "gui/session_consoles.h"

#include <QAction>
#include <QPlainTextEdit>
#include <QtTest>
#include <atomic>
#include <thread>

#include "core/console.h"
#include "core/settings.h"
#include "gui/console_window.h"
#include "gui/main_window.h"

using namespace brix;

namespace {

QStringList shown_lines(ConsoleWindow* w) {
    QStringList lines = w->view()->toPlainText().split('\n');
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    return lines;
}

// Runs fn on a thread of its own, as a session does, while the GUI thread keeps
// handling events; returns once fn returned.
template <typename Fn>
void on_session_thread(Fn fn) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        fn();
        done = true;
    });
    QTRY_VERIFY(done.load());
    t.join();
}

}  // namespace

class SessionConsolesTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void session_opens_prints_and_closes_at_its_end();
    void closed_by_a_person_keeps_the_number_and_entry();
    void no_console_when_all_numbers_taken();

private:
    MainWindow* frame_ = nullptr;
};

void SessionConsolesTest::init() {
    ConsoleHub& hub = ConsoleHub::instance();
    frame_ = new MainWindow(hub, ConsoleLooks{});
    hub.configure(140, [frame = frame_](int k, unsigned gen) { frame->post_flush(k, gen); });
    hub.set_slot_count(1);  // slot console 2; sessions from 3 on
    console_set_sink(console_hub_sink);
    session_consoles_install(frame_, false);
    frame_->show();
}

void SessionConsolesTest::cleanup() {
    QCoreApplication::processEvents();
    session_consoles_uninstall();
    for (int c = 0; c < 64; ++c) ConsoleHub::instance().release_session(session_channel(c));
    delete frame_;
    frame_ = nullptr;
    ConsoleHub::instance().configure(140, nullptr);
    ConsoleHub::instance().set_slot_count(0);
}

void SessionConsolesTest::session_opens_prints_and_closes_at_its_end() {
    const int channel = session_channel(7);
    on_session_thread([&] {
        console_session_open(channel, "Session 7 Users alice");
        console_print(channel, "received line\n");
    });
    ConsoleWindow* w = frame_->console(3);
    QVERIFY(w);
    QCOMPARE(w->windowTitle(), QString("Session 7 Users alice"));
    QVERIFY(frame_->new_entry(303));
    QVERIFY(!frame_->new_entry(303)->isEnabled());
    QTRY_COMPARE(shown_lines(w), QStringList{"received line"});

    on_session_thread([&] { console_session_title(channel, "Session 7 Users alice time 3"); });
    QTRY_COMPARE(w->windowTitle(), QString("Session 7 Users alice time 3"));
    QCOMPARE(frame_->new_entry(303)->text(), QString("Session 7 Users alice time 3"));

    console_configure(Settings());  // close_session_console yes
    on_session_thread([&] { console_session_end(channel); });
    QTRY_VERIFY(!frame_->console(3));
    QVERIFY(!frame_->new_entry(303));
    // The number is free for the next session.
    on_session_thread([&] { console_session_open(session_channel(8), "Session 8 Users bob"); });
    QVERIFY(frame_->console(3));
}

void SessionConsolesTest::closed_by_a_person_keeps_the_number_and_entry() {
    const int first = session_channel(1), second = session_channel(2);
    on_session_thread([&] { console_session_open(first, "Session 1 Users alice"); });
    QVERIFY(frame_->console(3));
    frame_->console(3)->close();
    QCoreApplication::processEvents();
    QVERIFY(frame_->new_entry(303)->isEnabled());
    // Output of the session after the close is dropped, and a second session does not
    // get the number while the first one runs.
    on_session_thread([&] {
        console_print(first, "dropped\n");
        console_session_open(second, "Session 2 Users bob");
        console_print(second, "second's line\n");
    });
    QVERIFY(!frame_->console(3));
    ConsoleWindow* w2 = frame_->console(4);
    QVERIFY(w2);
    QTRY_COMPARE(shown_lines(w2), QStringList{"second's line"});

    // At the end of the first session nothing is left to close; its entry stays.
    console_configure(Settings());  // close_session_console yes
    on_session_thread([&] { console_session_end(first); });
    QCoreApplication::processEvents();
    QVERIFY(frame_->new_entry(303) && frame_->new_entry(303)->isEnabled());
    QVERIFY(frame_->console(4));

    // A third session takes number 3 again; a late close meant for the first session's
    // window must not touch it.
    on_session_thread([&] { console_session_open(session_channel(3), "Session 3 Users carol"); });
    ConsoleWindow* w3 = frame_->console(3);
    QVERIFY(w3);
    QCOMPARE(w3->windowTitle(), QString("Session 3 Users carol"));
    on_session_thread([&] { console_session_end(first); });
    QCoreApplication::processEvents();
    QCOMPARE(frame_->console(3), w3);
}

void SessionConsolesTest::no_console_when_all_numbers_taken() {
    ConsoleHub& hub = ConsoleHub::instance();
    hub.set_slot_count(61);  // slot consoles 2..62: one number left for sessions
    on_session_thread([&] {
        console_session_open(session_channel(10), "Session 10 ");
        console_session_open(session_channel(11), "Session 11 ");
        console_print(session_channel(11), "nowhere\n");
    });
    QVERIFY(frame_->console(63));
    QCOMPARE(hub.session_console(session_channel(11)), -1);
    QCOMPARE(frame_->area()->subWindowList().size(), 1);
}

QTEST_MAIN(SessionConsolesTest)
#include "session_consoles_test.moc"
