/*
 * Runs the prompt: reads a line with libedit, checks it here, wraps it in BEGIN and END and hands
 * it to the Session, which runs it as one script. Lines that fail a check are explained and not
 * sent. The loop carries on after a failed script or a lost session, opening a new session when
 * the next command needs one, and remembers the worst status for the exit. History is optional:
 * when its file cannot be prepared, the prompt works without saving.
 */
#include "tools/plix/interactive.h"

#include <histedit.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/plix/commands.h"
#include "tools/plix/history.h"
#include "tools/plix/script_source.h"

namespace plix {

namespace {

void print_help() {
    std::printf("Each line is sent as a script of its own (BEGIN %s, the line, END).\nCommands:\n", kCommandScriptName);
    for (const CommandInfo* c = command_table(); c->name; ++c) std::printf("  %s\n", c->usage);
    std::printf(".help  this text\n.quit  end (so does Ctrl-D)\n");
    std::fflush(stdout);
}

const char* prompt(EditLine*) {
    return "plix> ";
}

// Tab: the command word that the first word begins with, completed; with several, the
// part they share, and a list of them on a second Tab.
unsigned char complete_command(EditLine* el, int) {
    const LineInfo* li = el_line(el);
    // Only the text left of the cursor is completed. The buffer is not zero-terminated, so the
    // length comes from the cursor.
    const std::string before(li->buffer, static_cast<size_t>(li->cursor - li->buffer));
    // A blank before the cursor means that the command word is finished; arguments are not
    // completed.
    if (before.find_first_of(" \t") != std::string::npos) return CC_ERROR;
    std::vector<const char*> matches;
    for (const CommandInfo* c = command_table(); c->name; ++c) {
        if (std::strncmp(c->name, before.c_str(), before.size()) == 0) matches.push_back(c->name);
    }
    if (matches.empty()) return CC_ERROR;
    // Starts with the first match and is cut back to what each match shares: GET matches GET-SEN
    // and GET-VERSION, which leaves "GET-".
    std::string shared = matches[0];
    for (const char* m : matches) {
        size_t n = 0;
        while (n < shared.size() && m[n] == shared[n]) ++n;
        shared.resize(n);
    }
    // A single match is complete, so the space that leads to its arguments is added too.
    if (matches.size() == 1) shared += ' ';
    // Text is inserted while the shared part is longer than what was typed. For GET- it is not, so
    // the matches are listed instead.
    if (shared.size() > before.size()) {
        el_insertstr(el, shared.c_str() + before.size());
        return CC_REFRESH;
    }
    std::string list = "\n";
    for (const char* m : matches) list += std::string(m) + "  ";
    std::printf("%s\n", list.c_str());
    return CC_REDISPLAY;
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
    // Opened before the prompt is set up, so a server that cannot be reached ends the command at
    // once with 2.
    if (!session.open()) return 2;
    std::unique_ptr<EditLine, EditLineFree> el(el_init("plix", stdin, stdout, stderr));
    std::unique_ptr<History, HistoryFree> hist(history_init());
    if (!el || !hist) {
        tell("cannot set up line editing on this terminal");
        return 2;
    }
    HistEvent ev;
    history(hist.get(), &ev, H_SETSIZE, kHistoryLines);
    // A line equal to the one before it is not stored again.
    history(hist.get(), &ev, H_SETUNIQUE, 1);
    el_set(el.get(), EL_HIST, history, hist.get());
    el_set(el.get(), EL_PROMPT, prompt);
    el_set(el.get(), EL_EDITOR, "emacs");
    el_set(el.get(), EL_SIGNAL, 1);
    // The function has to be added under its name before a key can be bound to that name.
    el_set(el.get(), EL_ADDFN, "plix-complete", "complete a PLIX command", complete_command);
    el_set(el.get(), EL_BIND, "^I", "plix-complete", nullptr);
    // Read after the settings above, so that the user's own editor choice and key bindings win.
    el_source(el.get(), nullptr);  // the user's ~/.editrc

    const std::string history_file = history_path();
    std::string why_no_history;
    const bool keep_history = prepare_history_file(history_file, &why_no_history);
    if (keep_history) {
        history(hist.get(), &ev, H_LOAD, history_file.c_str());
    } else {
        tell("the history is not kept: " + why_no_history);
    }
    if (!quiet) {
        const std::string server_cn = session.server_cn(), client_cn = session.client_cn();
        std::printf("Connected to %s (%s) as %s.\n", session.host_port().c_str(),
                    server_cn.empty() ? "server certificate without CN" : ("CN=" + printable(server_cn)).c_str(),
                    client_cn.empty() ? "a certificate without CN" : ("CN=" + printable(client_cn)).c_str());
        std::printf(
            "Each line is sent as a script of one command; .help lists the commands, Tab completes them, "
            ".quit ends.\n");
        std::fflush(stdout);
    }

    int status = 0;
    for (;;) {
        int count = 0;
        const char* got = el_gets(el.get(), &count);
        // Ctrl-D or the end of input; the line feed keeps the shell's prompt from landing behind
        // this one.
        if (!got || count <= 0) {
            std::printf("\n");
            break;
        }
        // count is in characters; the line is its bytes up to the zero.
        std::string line(got);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        Words w = split_words(line);
        if (w.count == 0) continue;
        // Stored before the checks, so a mistyped line can be called back and corrected. Only the
        // masked form goes in, both in memory and in the file, so a recalled VERIFY lacks its real
        // data.
        history(hist.get(), &ev, H_ENTER, history_line(line).c_str());
        if (keep_history) history(hist.get(), &ev, H_SAVE, history_file.c_str());
        if (w.first == ".quit") break;
        if (w.first == ".help") {
            print_help();
            continue;
        }
        // The checks run from the general to the particular, and the first reason found is the one
        // shown. case_error comes before the table lookup, so "atr" is told about upper case
        // instead of being called no command.
        std::string why = check_line(line);
        if (why.empty()) why = case_error(w.first);
        if (!why.empty()) {
            why = "the line " + why;
        } else if (w.first == "BEGIN" || w.first == "END") {
            why = std::string("type the command alone: each line is sent between BEGIN ") + kCommandScriptName +
                  " and END";
        } else if (!find_command(w.first)) {
            why = "\"" + printable(w.first) + "\" is not a command (.help lists them)";
        }
        if (!why.empty()) {
            tell(why);
            continue;
        }
        if (session.is_open() && !session.still_open()) tell("the server ended the session");
        // With no session open, a new one is opened and this same line is then sent in it. When
        // that fails the line is dropped and the prompt returns, but the exit status stays 2.
        if (!session.is_open()) {
            tell("a new session opens: the secure elements powered on in the last one are off");
            if (!session.open()) {
                status = 2;
                continue;
            }
        }
        // For ATR 0 this makes three lines: BEGIN with the fixed script name, ATR 0, and END.
        std::string script = std::string("BEGIN ") + kCommandScriptName + "\r\n" + line + "\r\nEND\r\n";
        Outcome o = session.run(script, w.first);
        // The status only rises: an error answer (1) followed by successes still exits with 1.
        if (exit_status(o) > status) status = exit_status(o);
        // After XEND or QUIT the prompt ends too, instead of opening another session.
        if (session.ended_by_script()) break;
    }
    return status;
}

}  // namespace plix
