// The second half of the window program's start-up, run by the frame as queued steps
// on the GUI thread: the first consoles, reader enumeration, the slot consoles, the
// identification of every slot on a worker thread, and last the servers.
#pragma once
#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>

namespace brix {

class MainWindow;
struct ServerState;

// The services, passed in by the program that links them.
struct ServerStarters {
    std::function<void()> start_plix;     // runs the PLIX server on a thread of its own
    std::function<void()> start_sorvane;  // starts the Sorvane server
};

// Settings that steer the steps (read once, when the sequence starts).
struct StartupChoices {
    bool system_console = true;
    bool system_console2 = true;
    bool reader_console = true;
    bool enable_plix = true;
    bool enable_tls_se = true;
};

class StartupSequence : public QObject {
    Q_OBJECT
public:
    // The steps in the order they run. Values are not the designed message numbers:
    // those overlap when there is no slot.
    enum Step { kOpenSystemConsole, kEnumerate, kOpenTlsConsole, kSlotConsole, kSlotIdentified, kStartServers };

    // server: the state the start-up builds; it outlives the sequence.
    StartupSequence(MainWindow* frame, ServerState& server, const StartupChoices& choices, ServerStarters starters);
    ~StartupSequence() override;

    // Posts the first steps; the rest follow as queued calls.
    void start();
    int slot_count() const { return slots_; }
    bool identification_running() const { return worker_->running.load(); }
    bool servers_started() const { return servers_started_; }

signals:
    // Every slot was identified and the servers were started (or not, as configured).
    void finished();
    // A slot's identification was reported (its console and New entry are retitled).
    void slot_identified(int position);

private:
    void post(Step step, int arg = 0);
    void run(Step step, int arg);
    void open_system_console();
    void enumerate();
    void open_tls_console();
    void slot_console(int position);
    void identified(int position);
    void start_servers();
    void start_identification();

    MainWindow* frame_;
    ServerState& server_;
    StartupChoices choices_;
    ServerStarters starters_;
    int slots_ = 0;
    bool servers_started_ = false;
    // Shared with the identification thread, which may outlive this object.
    struct Worker {
        std::atomic<bool> running{false};
        std::atomic<bool> stop{false};
        // Read and written on the GUI thread only.
        QPointer<StartupSequence> sequence;
    };
    std::shared_ptr<Worker> worker_ = std::make_shared<Worker>();
};

// The title of slot position s once identified: "SEID: " and its SEIDs, or its reader
// name when it has none.
std::string slot_console_title(const ServerState& server, int position);

}  // namespace brix
