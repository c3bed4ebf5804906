#include "gui/session_consoles.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>
#include <memory>

#include "core/console.h"
#include "gui/console_hub.h"
#include "gui/console_window.h"
#include "gui/main_window.h"

namespace brix {

namespace {

// Set on the GUI thread before the sessions start; dereferenced only on the GUI thread.
MainWindow* g_frame = nullptr;
bool g_tile = false;

bool on_gui_thread() {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Runs fn on the GUI thread. Session threads post it to the application object, which
// outlives every window, and the call finds the frame there.
template <typename Fn>
void post_to_gui(Fn fn) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

void open_on_gui(int k, unsigned serial, const QString& title) {
    MainWindow* frame = g_frame;
    if (!frame || frame->closing()) return;
    ConsoleHub& hub = frame->hub();
    if (hub.session_serial(k) != serial) return;
    frame->open_console(k);
    frame->set_new_entry(k, title, frame->console(k) == nullptr);
    if (g_tile) frame->command(kCmdTile);
}

void session_open(int channel, const char* title) {
    ConsoleHub& hub = ConsoleHub::instance();
    const int k = hub.reserve_session(channel, kFirstSlotConsole + hub.slot_console_count());
    if (k < 0) return;
    hub.set_name(k, title);
    const unsigned serial = hub.session_serial(k);
    const QString text = QString::fromStdString(hub.name(k));
    if (on_gui_thread()) {
        // A blocking call from the GUI thread to itself would never return.
        open_on_gui(k, serial, text);
        return;
    }
    // The session prints into its console right after this: wait until it is open, but
    // not for ever (the GUI may be closing).
    auto done = std::make_shared<QSemaphore>();
    post_to_gui([k, serial, text, done] {
        open_on_gui(k, serial, text);
        done->release();
    });
    done->tryAcquire(1, kSessionConsoleOpenWaitMs);
}

void session_retitle(int channel, const char* title) {
    ConsoleHub& hub = ConsoleHub::instance();
    const int k = hub.session_console(channel);
    if (k < 0) return;
    const unsigned serial = hub.session_serial(k);
    hub.set_name(k, title);
    const QString text = QString::fromStdString(hub.name(k));
    post_to_gui([k, serial, text] {
        MainWindow* frame = g_frame;
        if (!frame || frame->hub().session_serial(k) != serial) return;
        if (ConsoleWindow* w = frame->console(k)) w->setWindowTitle(text);
        if (QAction* entry = frame->new_entry(kCmdNewFirst + k)) entry->setText(text);
    });
}

void session_end(int channel, bool close_window) {
    ConsoleHub& hub = ConsoleHub::instance();
    const int k = hub.session_console(channel);
    if (k < 0) return;
    const unsigned serial = hub.session_serial(k);
    // The number is free again once its window is closed; an open window keeps it.
    hub.release_session(channel);
    if (!close_window) return;
    post_to_gui([k, serial] {
        MainWindow* frame = g_frame;
        // A person closed it already (the entry stays), or a later session owns it.
        if (!frame || frame->hub().session_serial(k) != serial) return;
        ConsoleWindow* w = frame->console(k);
        if (!w) return;
        w->close();
        frame->remove_new_entry(k);
    });
}

const SessionConsoleHooks kHooks{session_open, session_retitle, session_end};

}  // namespace

void session_consoles_install(MainWindow* frame, bool tile) {
    g_frame = frame;
    g_tile = tile;
    console_set_session_hooks(&kHooks);
}

void session_consoles_uninstall() {
    console_set_session_hooks(nullptr);
    g_frame = nullptr;
}

}  // namespace brix
