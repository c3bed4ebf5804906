// One console on screen: an MDI child holding a read-only text view with the console's
// own font and colours. It shows what the console hub has accumulated, one flush at a
// time, on the GUI thread.
#pragma once
#include <QColor>
#include <QFont>
#include <QMdiSubWindow>

#include "gui/line_store.h"

class QPlainTextEdit;

namespace brix {

// A colour stored as 00BBGGRR (the configuration's form).
QColor color_from_bgr(uint32_t bgr);

class ConsoleWindow : public QMdiSubWindow {
    Q_OBJECT
public:
    ConsoleWindow(int number, const QString& title, uint32_t pen_bgr, uint32_t bg_bgr, int font_size);

    int number() const { return number_; }
    QPlainTextEdit* view() const { return view_; }
    void apply(const ConsoleLines::ViewChange& change);

    QColor text_color() const { return text_; }
    QColor background() const { return background_; }
    void set_text_color(const QColor& c);
    void set_background(const QColor& c);
    void set_console_font(const QFont& f);

    // The console menu's commands; each dialog runs its own event loop.
    void choose_font();
    void choose_text_color();
    void choose_background();

signals:
    void console_closed(int number);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void apply_colors();

    int number_;
    QPlainTextEdit* view_;
    QColor text_;
    QColor background_;
};

}  // namespace brix
