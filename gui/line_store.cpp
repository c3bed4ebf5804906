#include "gui/line_store.h"

#include <algorithm>
#include <cstring>

namespace brix {

ConsoleLines::ConsoleLines(int line_size) : line_size_(std::clamp(line_size, 1, kLineRoom)) {
    lines_.reserve(kMaxLines);
}

void ConsoleLines::clear() {
    lines_.clear();
    partial_.clear();
    change_ = ViewChange{};
}

void ConsoleLines::end_line() {
    lines_.push_back(partial_);
    partial_.clear();
    if (static_cast<int>(lines_.size()) < kMaxLines) {
        if (!change_.replace) {
            change_.text += lines_.back();
            change_.text += '\n';
        }
        return;
    }
    // One rebuild per 300 lines instead of trimming the oldest line on every print.
    lines_.erase(lines_.begin(), lines_.end() - kKeptLines);
    change_.replace = true;
}

void ConsoleLines::append(const char* text, size_t len) {
    size_t pos = 0;
    while (pos < len) {
        const char* lf = static_cast<const char*>(std::memchr(text + pos, '\n', len - pos));
        size_t seg_end = lf ? static_cast<size_t>(lf - text) : len;
        size_t seg_len = seg_end - pos;
        if (lf) {
            // CR LF ends a line like LF alone; the CR may have come in the previous print.
            if (seg_len > 0 && text[seg_end - 1] == '\r') {
                --seg_len;
            } else if (seg_len == 0 && !partial_.empty() && partial_.back() == '\r') {
                partial_.pop_back();
            }
        }
        const char* seg = text + pos;
        // Break only where the line would grow past the line size.
        while (partial_.size() + seg_len > static_cast<size_t>(line_size_)) {
            size_t take = static_cast<size_t>(line_size_) - partial_.size();
            partial_.append(seg, take);
            seg += take;
            seg_len -= take;
            end_line();
        }
        partial_.append(seg, seg_len);
        if (!lf) break;
        end_line();
        pos = seg_end + 1;
    }
}

ConsoleLines::ViewChange ConsoleLines::take_change() {
    ViewChange out = std::move(change_);
    change_ = ViewChange{};
    // Built once here rather than on every print until the view catches up.
    if (out.replace) out.text = view_text();
    return out;
}

std::string ConsoleLines::view_text() const {
    std::string out;
    out.reserve(lines_.size() * 32);
    for (const std::string& line : lines_) {
        out += line;
        out += '\n';
    }
    return out;
}

}  // namespace brix
