#include "gui/startup_steps.h"

#include <QCoreApplication>
#include <QPointer>
#include <string>

#include "core/console.h"
#include "core/reader.h"
#include "core/server_state.h"
#include "core/start_steps.h"
#include "gui/console_hub.h"
#include "gui/console_window.h"
#include "gui/main_window.h"
#include "platform/thread.h"

namespace brix {

std::string slot_console_title(const ServerState& server, int position) {
    const int reader = server.slot_table.usable(position);
    if (reader < 0) return std::string();
    std::string seids;
    for (int j = 0; j < server.seids.count(); ++j) {
        if (server.seids.reader(j) != reader) continue;
        seids += seids.empty() ? "SEID: " : ", ";
        seids += server.seids.text(j);
    }
    if (seids.empty()) return server.slot_table.reader_name(reader);
    return seids.substr(0, kConsoleNameMax);
}

StartupSequence::StartupSequence(MainWindow* frame, ServerState& server, const StartupChoices& choices,
                                 ServerStarters starters)
    : QObject(frame), frame_(frame), server_(server), choices_(choices), starters_(std::move(starters)) {}

// Only raises the flag and does not wait: a probe under way runs to its end, and the thread's own
// reference keeps Worker alive until then.
StartupSequence::~StartupSequence() {
    worker_->stop = true;
}

void StartupSequence::start() {
    // The system console opens first so that the enumeration lines land in it.
    post(kOpenSystemConsole);
    post(kEnumerate);
}

void StartupSequence::post(Step step, int arg) {
    // With this as the context object, Qt drops steps still queued when the sequence is destroyed.
    QMetaObject::invokeMethod(
        this, [this, step, arg] { run(step, arg); }, Qt::QueuedConnection);
}

void StartupSequence::run(Step step, int arg) {
    switch (step) {
        case kOpenSystemConsole:
            open_system_console();
            break;
        case kEnumerate:
            enumerate();
            break;
        case kOpenTlsConsole:
            open_tls_console();
            break;
        case kSlotConsole:
            slot_console(arg);
            break;
        case kSlotIdentified:
            identified(arg);
            break;
        case kStartServers:
            start_servers();
            break;
    }
}

void StartupSequence::open_system_console() {
    if (choices_.system_console && frame_->open_console(kSystemConsole)) {
        console_print(0, "%s is Ready ...\r\n", frame_->hub().name(kSystemConsole).c_str());
    }
    // Without the setting the entry stays gray for good; an open console grays it too.
    frame_->set_new_entry_enabled(kSystemConsole, false);
}

void StartupSequence::enumerate() {
    slots_ = start_enumerate_readers(server_);
    frame_->hub().set_slot_count(slots_);
    console_print(0, "%d Readers have been detected\n", slots_);
    for (int s = 0; s < slots_; ++s)
        console_print(0, "#%03d %s\n", s, server_.slot_table.reader_name(server_.slot_table.usable(s)));
    if (slots_ > kSlotConsoleMax)
        console_print(0, "Slots from #%03d on have no console: %d consoles at most\n", kSlotConsoleMax, kConsoleCount);
    post(kOpenTlsConsole);
    for (int s = 0; s < slots_; ++s) post(kSlotConsole, s);
}

void StartupSequence::open_tls_console() {
    if (choices_.system_console2 && frame_->open_console(kTlsConsole)) {
        console_print(1, "%s is Ready ...\r\n", frame_->hub().name(kTlsConsole).c_str());
    }
    frame_->set_new_entry_enabled(kTlsConsole, false);
    // With no slot the sequence ends here: nothing to identify, no server to start.
    if (slots_ == 0) emit finished();
}

void StartupSequence::slot_console(int position) {
    if (position < kSlotConsoleMax) {
        const int k = kFirstSlotConsole + position;
        frame_->hub().set_name(k, server_.slot_table.reader_name(server_.slot_table.usable(position)));
        if (choices_.reader_console) frame_->open_console(k);
    }
    if (position != slots_ - 1) return;
    frame_->command(kCmdTile);
    start_identification();
}

void StartupSequence::start_identification() {
    if (frame_->closing()) return;
    std::shared_ptr<Worker> worker = worker_;
    worker->sequence = this;
    worker->running = true;
    const int count = slots_;
    // The worker touches no widget and no pointer to one: it probes and posts one report
    // per slot to the application object, whose queued call checks the sequence on the
    // GUI thread.
    QObject* app = QCoreApplication::instance();
    ServerState* server = &server_;
    bool started = start_thread([worker, server, count, app] {
        for (int s = 0; s < count && !worker->stop.load(); ++s) {
            start_identify_slot(*server, s);
            QMetaObject::invokeMethod(
                app,
                [worker, s] {
                    if (worker->sequence) worker->sequence->identified(s);
                },
                Qt::QueuedConnection);
        }
        QMetaObject::invokeMethod(
            app,
            [worker] {
                if (worker->sequence) worker->sequence->start_servers();
            },
            Qt::QueuedConnection);
        worker->running = false;
    });
    if (!started) {
        worker->running = false;
        console_print(0, "Unable to start the identification thread\n");
    }
}

void StartupSequence::identified(int position) {
    if (position >= kSlotConsoleMax) return;
    const int k = kFirstSlotConsole + position;
    const QString title = QString::fromStdString(slot_console_title(server_, position));
    frame_->hub().set_name(k, title.toStdString());
    if (ConsoleWindow* w = frame_->console(k)) w->setWindowTitle(title);
    frame_->set_new_entry(k, title, frame_->console(k) == nullptr);
    emit slot_identified(position);
}

void StartupSequence::start_servers() {
    if (frame_->closing()) return;
    start_after_identification(server_);
    if (choices_.enable_plix && starters_.start_plix) starters_.start_plix();
    if (choices_.enable_tls_se && starters_.start_sorvane) starters_.start_sorvane();
    servers_started_ = true;
    emit finished();
}

}  // namespace brix
