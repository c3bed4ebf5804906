#include "tools/plix/interactive.h"

#include <histedit.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/plix/script_source.h"

namespace plix {

namespace {

struct Command {
    const char* name;
    const char* usage;
};

// What the server knows; anything else would be its -900 answer, which ends the
// session, so a typing slip is caught here.
const Command kCommands[] = {
    {"POWERON", "POWERON seid"},
    {"SHUTDOWN", "SHUTDOWN seid"},
    {"RESET", "RESET seid [WARM]"},
    {"APDU", "APDU seid hex [CONTINUE=sw] [MORE=sw1] [FETCH=cla-ins-p1-p2]"},
    {"SEN", "SEN seid [sen [aid]]"},
    {"GET-SEN", "GET-SEN seid"},
    {"LIST", "LIST"},
    {"ECHO", "ECHO word"},
    {"GET-VERSION", "GET-VERSION"},
    {"SET-VERSION", "SET-VERSION version"},
    {"XEND", "XEND (ends the session)"},
    {"QUIT", "QUIT (ends the session)"},
};

bool is_command(const std::string& word) {
    for (const Command& c : kCommands) {
        if (word == c.name) return true;
    }
    return false;
}

void print_help() {
    std::printf("Each line is sent as a script of its own (BEGIN %s, the line, END).\nCommands:\n", kCommandScriptName);
    for (const Command& c : kCommands) std::printf("  %s\n", c.usage);
    std::printf(".help  this text\n.quit  end (so does Ctrl-D)\n");
    std::fflush(stdout);
}

const char* prompt(EditLine*) {
    return "plix> ";
}

struct EditLineFree {
    void operator()(EditLine* e) const { el_end(e); }
};
struct HistoryFree {
    void operator()(History* h) const { history_end(h); }
};

}  // namespace

int run_interactive(Session& session, bool quiet) {
    // Line editing counts characters in the terminal's encoding.
    std::setlocale(LC_CTYPE, "");
    if (!session.open()) return 2;
    std::unique_ptr<EditLine, EditLineFree> el(el_init("plix", stdin, stdout, stderr));
    std::unique_ptr<History, HistoryFree> hist(history_init());
    if (!el || !hist) {
        tell("cannot set up line editing on this terminal");
        return 2;
    }
    HistEvent ev;
    history(hist.get(), &ev, H_SETSIZE, 1000);
    history(hist.get(), &ev, H_SETUNIQUE, 1);
    el_set(el.get(), EL_HIST, history, hist.get());
    el_set(el.get(), EL_PROMPT, prompt);
    el_set(el.get(), EL_EDITOR, "emacs");
    el_set(el.get(), EL_SIGNAL, 1);
    el_source(el.get(), nullptr);  // the user's ~/.editrc
    if (!quiet) {
        std::printf("Each line is sent as a script of one command; .help lists the commands, .quit ends.\n");
        std::fflush(stdout);
    }

    int status = 0;
    for (;;) {
        int count = 0;
        const char* got = el_gets(el.get(), &count);
        if (!got || count <= 0) {
            std::printf("\n");
            break;
        }
        // count is in characters; the line is its bytes up to the zero.
        std::string line(got);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        Words w = split_words(line);
        if (w.count == 0) continue;
        history(hist.get(), &ev, H_ENTER, line.c_str());
        if (w.first == ".quit") break;
        if (w.first == ".help") {
            print_help();
            continue;
        }
        std::string why = check_line(line);
        if (!why.empty()) {
            why = "the line " + why;
        } else if (w.first == "BEGIN" || w.first == "END") {
            why = std::string("type the command alone: each line is sent between BEGIN ") + kCommandScriptName +
                  " and END";
        } else if (!is_command(w.first)) {
            why = "\"" + printable(w.first) + "\" is not a command (.help lists them)";
        }
        if (!why.empty()) {
            tell(why);
            continue;
        }
        if (session.is_open() && !session.still_open()) tell("the server ended the session");
        if (!session.is_open()) {
            tell("a new session opens: the secure elements powered on in the last one are off");
            if (!session.open()) {
                status = 2;
                continue;
            }
        }
        std::string script = std::string("BEGIN ") + kCommandScriptName + "\r\n" + line + "\r\nEND\r\n";
        Outcome o = session.run(script, w.first);
        if (exit_status(o) > status) status = exit_status(o);
        if (session.ended_by_script()) break;
    }
    return status;
}

}  // namespace plix
