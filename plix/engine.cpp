#include "plix/engine.h"

#include <cstring>
#include <string_view>

namespace brix {

namespace {

// A whole token compared with a keyword, inline: every line is looked at for them.
bool is(std::string_view token, std::string_view word) {
    return token.size() == word.size() && std::memcmp(token.data(), word.data(), word.size()) == 0;
}

}  // namespace

LineAction ScriptEngine::feed(const char* line, size_t length, const AccessUser& user) {
    if (phase_ == ScriptPhase::kClosed) return LineAction::kClose;
    plix_tokens(line, length, kMaxTokens + 1, &tokens_);
    if (tokens_.empty() || tokens_.size() > kMaxTokens) {
        phase_ = ScriptPhase::kClosed;
        return LineAction::kClose;
    }
    const std::string_view first = tokens_[0];
    switch (phase_) {
        case ScriptPhase::kSkipping:
            if (is(first, "END")) phase_ = ScriptPhase::kIdle;
            return LineAction::kWait;
        case ScriptPhase::kIdle:
            if (!is(first, "BEGIN")) return after(plix_outside_script(st_, first));
            phase_ = ScriptPhase::kScript;
            number_ = 1;
            return after(plix_begin(st_, tokens_));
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
    st_.reply.shrink_to_fit();
}

}  // namespace brix
