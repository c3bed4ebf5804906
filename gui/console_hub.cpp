/*
 * Routes printed text from any thread into numbered consoles and hands the accumulated changes to
 * the GUI thread. print() maps a channel to a console, appends under that console's mutex and
 * posts one flush; take_change() answers that flush and allows the next. A generation number,
 * raised by open() and close(), makes flushes from an earlier opening fail to match. Session
 * channels find their console through a separate table, filled by reserve_session() and emptied by
 * release_session().
 */
#include "gui/console_hub.h"

#include "core/console.h"

namespace brix {

namespace {
// Core channels: 0 system, 1 TLS, 2 + slot position, then the verbose sessions.
constexpr int kSessionChannelBase = 202;
}  // namespace

ConsoleHub::ConsoleHub() {
    // -1 marks a channel without a console; 0 would send its text to the system console.
    for (auto& s : session_consoles_) s = -1;
}

ConsoleHub& ConsoleHub::instance() {
    static ConsoleHub hub;
    return hub;
}

// poster_ is read by print() without a lock that covers this write, so set it before printing
// threads start. The line size takes effect at a console's next open().
void ConsoleHub::configure(int line_size, FlushPoster poster) {
    line_size_ = line_size;
    poster_ = std::move(poster);
}

void ConsoleHub::set_slot_count(int slots) {
    slot_consoles_ = slots < 0 ? 0 : (slots > kSlotConsoleMax ? kSlotConsoleMax : slots);
}

int ConsoleHub::console_for_channel(int channel) const {
    if (channel == kSystemConsole || channel == kTlsConsole) return channel;
    // Channels 2 to 201 are slots and keep their number as console number: with 3 slot consoles,
    // channel 4 passes and channel 5 gives -1.
    if (channel >= kFirstSlotConsole && channel < kSessionChannelBase)
        return channel - kFirstSlotConsole < slot_consoles_.load() ? channel : -1;
    return session_console(channel);
}

bool ConsoleHub::print(int channel, const char* text, int len) {
    const int k = console_for_channel(channel);
    Console* c = get(k);
    if (!c || len <= 0) return false;
    // A first look without the mutex, so text for a console that is not open is dropped without
    // waiting.
    if (c->state.load() != kConsoleOpen) return false;
    std::lock_guard<std::mutex> lock(c->mu);
    // Re-checked under the mutex: the GUI thread closes and reopens under it too.
    if (c->state.load() != kConsoleOpen) return false;
    c->lines.append(text, static_cast<size_t>(len));
    // An unfinished line alone is no change for the view, so no flush is posted for it until the
    // line ends.
    if (c->flush_posted || !c->lines.has_change() || !poster_) return true;
    c->flush_posted = true;
    poster_(k, c->generation.load());
    return true;
}

ConsoleState ConsoleHub::state(int k) const {
    const Console* c = get(k);
    return c ? static_cast<ConsoleState>(c->state.load()) : kConsoleClosed;
}

unsigned ConsoleHub::open(int k) {
    Console* c = get(k);
    if (!c) return 0;
    std::lock_guard<std::mutex> lock(c->mu);
    c->lines = ConsoleLines(line_size_.load());
    c->flush_posted = false;
    unsigned gen = ++c->generation;
    c->state = kConsoleOpen;
    return gen;
}

void ConsoleHub::close(int k) {
    Console* c = get(k);
    if (!c) return;
    std::lock_guard<std::mutex> lock(c->mu);
    // A number still owned by a session goes back to reserved, so reserve_session() does not hand
    // it to another.
    c->state = c->session_owned.load() ? kConsoleReserved : kConsoleClosed;
    c->lines.clear();
    c->flush_posted = false;
    ++c->generation;
}

unsigned ConsoleHub::generation(int k) const {
    const Console* c = get(k);
    return c ? c->generation.load() : 0;
}

bool ConsoleHub::take_change(int k, unsigned generation, ConsoleLines::ViewChange* out) {
    Console* c = get(k);
    if (!c) return false;
    std::lock_guard<std::mutex> lock(c->mu);
    // A flush posted for an earlier opening of this number belongs to a window that is
    // gone: the current window has its own flush coming.
    if (generation != c->generation.load()) return false;
    // Cleared in the same locked step that takes the change, so text appended afterwards can post
    // a new flush.
    c->flush_posted = false;
    *out = c->lines.take_change();
    return true;
}

void ConsoleHub::set_name(int k, const std::string& name) {
    Console* c = get(k);
    if (!c) return;
    std::lock_guard<std::mutex> lock(c->mu);
    c->name = name.substr(0, kConsoleNameMax);
}

std::string ConsoleHub::name(int k) const {
    const Console* c = get(k);
    if (!c) return std::string();
    std::lock_guard<std::mutex> lock(c->mu);
    return c->name;
}

int ConsoleHub::reserve_session(int channel, int first) {
    const int index = channel - kSessionChannelBase;
    if (index < 0 || index >= kSessionChannels) return -1;
    std::lock_guard<std::mutex> lock(sessions_mu_);
    // Two live sessions whose sids share a channel: the later one runs without console.
    if (session_consoles_[index].load() >= 0) return -1;
    if (first < kFirstSlotConsole) first = kFirstSlotConsole;
    for (int k = first; k < kConsoleCount; ++k) {
        Console& c = consoles_[k];
        if (c.state.load() != kConsoleClosed || c.session_owned.load()) continue;
        c.session_owned = true;
        ++c.session_serial;
        c.state = kConsoleReserved;
        session_consoles_[index] = k;
        return k;
    }
    return -1;
}

void ConsoleHub::release_session(int channel) {
    const int index = channel - kSessionChannelBase;
    if (index < 0 || index >= kSessionChannels) return;
    std::lock_guard<std::mutex> lock(sessions_mu_);
    const int k = session_consoles_[index].exchange(-1);
    Console* c = get(k);
    if (!c) return;
    c->session_owned = false;
    int reserved = kConsoleReserved;
    // Only a reserved number becomes closed here; an open window stays open with its text after
    // the session ends.
    c->state.compare_exchange_strong(reserved, kConsoleClosed);
}

int ConsoleHub::session_console(int channel) const {
    const int index = channel - kSessionChannelBase;
    if (index < 0 || index >= kSessionChannels) return -1;
    return session_consoles_[index].load();
}

unsigned ConsoleHub::session_serial(int k) const {
    const Console* c = get(k);
    return c ? c->session_serial.load() : 0;
}

bool console_hub_sink(int channel, const char* text, int len) {
    return ConsoleHub::instance().print(channel, text, len);
}

}  // namespace brix
