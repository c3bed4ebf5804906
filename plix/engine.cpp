#include "plix/engine.h"

#include <cstring>
#include <string_view>

namespace brix {

namespace {

// A whole token compared with a keyword, inline: every line is looked at for them.
bool is(std::string_view token, std::string_view word) {
    return token.size() == word.size() && std::memcmp(token.data(), word.data(), word.size()) == 0;
}

// The length of the keyword when the line is BEGIN or END alone, ending with CR LF or
// LF, as nearly every script opens and closes; 0 otherwise. Such a line is its one
// token: what the token scan would make of it, without the scan.
size_t bare_keyword(const char* line, size_t length) {
    switch (length) {
        case 4:
            return std::memcmp(line, "END\n", 4) == 0 ? 3 : 0;
        case 5:
            return std::memcmp(line, "END\r\n", 5) == 0 ? 3 : 0;
        case 6:
            return std::memcmp(line, "BEGIN\n", 6) == 0 ? 5 : 0;
        case 7:
            return std::memcmp(line, "BEGIN\r\n", 7) == 0 ? 5 : 0;
        default:
            return 0;
    }
}

}  // namespace

LineAction ScriptEngine::feed(const char* line, size_t length, const AccessUser& user) {
    if (phase_ == ScriptPhase::kClosed) return LineAction::kClose;
    // The tokens of a bare line are its keyword alone: tokens_ keeps another line's.
    const size_t bare = bare_keyword(line, length);
    if (bare == 0) {
        plix_tokens(line, length, kMaxTokens + 1, &tokens_);
        if (tokens_.empty() || tokens_.size() > kMaxTokens) {
            phase_ = ScriptPhase::kClosed;
            return LineAction::kClose;
        }
    }
    const std::string_view first = bare != 0 ? std::string_view(line, bare) : tokens_[0];
    switch (phase_) {
        case ScriptPhase::kSkipping:
            if (is(first, "END")) phase_ = ScriptPhase::kIdle;
            return LineAction::kWait;
        case ScriptPhase::kIdle:
            if (!is(first, "BEGIN")) return after(plix_outside_script(st_, first));
            phase_ = ScriptPhase::kScript;
            number_ = 1;
            // BEGIN NAME names the script; BEGIN with more than a name names none.
            return after(plix_begin(st_, bare == 0 && tokens_.size() == 2 ? &tokens_[1] : nullptr));
        case ScriptPhase::kScript:
            if (is(first, "END")) {
                phase_ = ScriptPhase::kIdle;
                return after(plix_end(st_));
            }
            if (is(first, "BEGIN")) return after(plix_duplicate_begin(st_, number_));
            return after(plix_run_command(server_, st_, tokens_, number_++, user, sid_));
        case ScriptPhase::kClosed:
            break;
    }
    return LineAction::kClose;
}

LineAction ScriptEngine::after(int result) {
    switch (result) {
        case kPlixQueued:
            return LineAction::kWait;
        case kPlixQuit:
            quit_ = true;
            return LineAction::kWait;
        case kPlixSendReply:
            if (!quit_) return LineAction::kSend;
            phase_ = ScriptPhase::kClosed;
            return LineAction::kSendClose;
        case kPlixError:
            phase_ = ScriptPhase::kSkipping;
            return LineAction::kSend;
        default:
            phase_ = ScriptPhase::kClosed;
            return LineAction::kSendClose;
    }
}

void ScriptEngine::release_room() {
    std::vector<std::string_view>().swap(tokens_);
    st_.reply.release();
}

}  // namespace brix
