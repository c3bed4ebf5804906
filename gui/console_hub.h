// The window build's consoles as every thread sees them: 64 numbered consoles, each a
// line store behind its own mutex and an atomic open/closed state. Printing threads only
// feed the store and ask for one queued flush; the widgets belong to the GUI thread,
// which takes the accumulated change when the flush arrives.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "gui/line_store.h"

namespace brix {

constexpr int kConsoleCount = 64;
constexpr int kSystemConsole = 0;
constexpr int kTlsConsole = 1;
constexpr int kFirstSlotConsole = 2;
// Slots from this position on have no console: console numbers end at 63.
constexpr int kSlotConsoleMax = kConsoleCount - kFirstSlotConsole;
constexpr size_t kConsoleNameMax = 127;

enum ConsoleState : int { kConsoleClosed = 0, kConsoleReserved = -1, kConsoleOpen = 1 };

class ConsoleHub {
public:
    // Called on a printing thread, under the console's mutex, when a console has new
    // text and no flush is outstanding. Must only post (never wait for the GUI thread).
    using FlushPoster = std::function<void(int console, unsigned generation)>;

    ConsoleHub();
    static ConsoleHub& instance();

    // Before any print: the line size and how to reach the GUI thread.
    void configure(int line_size, FlushPoster poster);
    // After enumeration: how many slots have consoles.
    void set_slot_count(int slots);
    int slot_console_count() const { return slot_consoles_.load(); }

    // The console that a channel of console_print reaches, or -1.
    int console_for_channel(int channel) const;
    // The console sink: any thread. Output for a console that is not open is dropped.
    // False when the text was dropped.
    bool print(int channel, const char* text, int len);

    // Console states (GUI thread changes them; every thread may read).
    ConsoleState state(int k) const;
    // Marks k open with an empty store; returns its new generation.
    unsigned open(int k);
    void close(int k);
    unsigned generation(int k) const;

    // GUI thread, on a flush: the change of console k if its generation still matches.
    bool take_change(int k, unsigned generation, ConsoleLines::ViewChange* out);

    void set_name(int k, const std::string& name);
    std::string name(int k) const;

    // Session consoles: the lowest closed number from `first` to 63 is reserved and
    // given to the channel; -1 when every number is taken.
    int reserve_session(int channel, int first);
    // The session of `channel` ended: its number may be given out again.
    void release_session(int channel);
    int session_console(int channel) const;
    // Changes with every reservation of k: a queued call made for one session checks it
    // so that it never acts on the window of a later session with the same number.
    unsigned session_serial(int k) const;

private:
    struct Console {
        mutable std::mutex mu;
        ConsoleLines lines;
        std::string name;
        bool flush_posted = false;
        std::atomic<int> state{kConsoleClosed};
        std::atomic<unsigned> generation{0};
        // A session owns this number until it ends, whether or not its window is open.
        std::atomic<bool> session_owned{false};
        std::atomic<unsigned> session_serial{0};
    };
    Console* get(int k) { return k >= 0 && k < kConsoleCount ? &consoles_[k] : nullptr; }
    const Console* get(int k) const { return k >= 0 && k < kConsoleCount ? &consoles_[k] : nullptr; }

    Console consoles_[kConsoleCount];
    std::atomic<int> slot_consoles_{0};
    std::atomic<int> line_size_{ConsoleLines::kLineRoom};
    FlushPoster poster_;
    mutable std::mutex sessions_mu_;
    static constexpr int kSessionChannels = 64;
    std::atomic<int> session_consoles_[kSessionChannels];
};

// The sink that core's console_print calls in the window build.
bool console_hub_sink(int channel, const char* text, int len);

}  // namespace brix
