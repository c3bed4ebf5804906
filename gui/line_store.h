// The text of one console window: the last few hundred complete lines and the line
// still being filled. Kept apart from the widget so that any thread can feed it under
// the console's lock while only the GUI thread touches the view.
#pragma once
#include <string>
#include <vector>

namespace brix {

class ConsoleLines {
public:
    static constexpr int kMaxLines = 600;
    static constexpr int kKeptLines = 300;
    static constexpr int kLineRoom = 140;

    // line_size outside 1..kLineRoom is clamped: 0 would never end a line, more would
    // overrun the designed line room.
    explicit ConsoleLines(int line_size = kLineRoom);

    // Forgets every line, the partial line and the pending view change (a console that
    // opens starts empty).
    void clear();

    // Feeds printed text. A line feed ends a line (a carriage return right before it is
    // dropped, even when the two arrive in different prints); a line longer than the
    // line size is broken at that size; text after the last line feed waits.
    void append(const char* text, size_t len);

    // What the view must do to show the store: either add `text` at its end, or, after
    // the oldest lines were dropped, replace its whole content by `text`.
    struct ViewChange {
        bool replace = false;
        std::string text;
    };
    // Returns the change accumulated since the last call and forgets it.
    ViewChange take_change();
    bool has_change() const { return change_.replace || !change_.text.empty(); }

    // The complete lines (without line ends) and the partial line, for the view and tests.
    const std::vector<std::string>& lines() const { return lines_; }
    const std::string& partial() const { return partial_; }
    int line_size() const { return line_size_; }
    // The whole view text as it stands after every change was applied.
    std::string view_text() const;

private:
    void end_line();

    int line_size_;
    std::vector<std::string> lines_;
    std::string partial_;
    ViewChange change_;
};

}  // namespace brix
