/*
 * Shows one console's text in a read-only Qt view and lets the user change its font and colours.
 * apply() puts a change taken from the line store on screen, either adding at the end or
 * rebuilding the whole text. The choose_ methods run a dialog, remember the choice for the next
 * dialog of any console, and apply it through the setters. Closing emits console_closed and the
 * window then deletes itself, so holders of a pointer must drop it on that signal.
 */
#include "gui/console_window.h"

#include <QCloseEvent>
#include <QColorDialog>
#include <QFontDialog>
#include <QIcon>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTextCursor>

namespace brix {

// For example, 0x00FF8000 gives red 0, green 128 and blue 255.
QColor color_from_bgr(uint32_t bgr) {
    // QColor(QRgb) reads 00RRGGBB: take the components one by one.
    return QColor(static_cast<int>(bgr & 0xFF), static_cast<int>((bgr >> 8) & 0xFF),
                  static_cast<int>((bgr >> 16) & 0xFF));
}

namespace {
// Shared by every console, as the dialogs start from the last choice.
QFont g_last_font;
bool g_have_last_font = false;
QColor g_last_color = Qt::black;
}  // namespace

ConsoleWindow::ConsoleWindow(int number, const QString& title, uint32_t pen_bgr, uint32_t bg_bgr, int font_size)
    : number_(number), view_(new QPlainTextEdit) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(title);
    setWindowIcon(QIcon(QStringLiteral(":/brix/icon.png")));
    setObjectName(QStringLiteral("console%1").arg(number));
    view_->setReadOnly(true);
    // The line store already breaks lines at the console's line size, so the view need not wrap
    // them.
    view_->setLineWrapMode(QPlainTextEdit::NoWrap);
    view_->setUndoRedoEnabled(false);
    view_->setFocusPolicy(Qt::ClickFocus);
    setWidget(view_);
    QFont font(QStringLiteral("Courier New"));
    font.setStyleHint(QFont::TypeWriter);
    font.setBold(true);
    // Sizes outside 1 to 200 fall back to 18 points.
    font.setPointSize(font_size > 0 && font_size <= 200 ? font_size : 18);
    view_->setFont(font);
    text_ = color_from_bgr(pen_bgr);
    background_ = color_from_bgr(bg_bgr);
    apply_colors();
    resize(640, 320);
}

void ConsoleWindow::apply(const ConsoleLines::ViewChange& change) {
    if (!change.replace && change.text.empty()) return;
    QScrollBar* bar = view_->verticalScrollBar();
    // Latin-1 maps each byte to one character, so no byte sequence is invalid.
    const QString text = QString::fromLatin1(change.text.data(), static_cast<int>(change.text.size()));
    if (change.replace) {
        view_->setPlainText(text);
    } else {
        // Lines go at the end, whatever the person selected or where the caret stands.
        QTextCursor cursor(view_->document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(text);
    }
    bar->setValue(bar->maximum());
}

void ConsoleWindow::apply_colors() {
    QPalette pal = view_->palette();
    pal.setColor(QPalette::Base, background_);
    pal.setColor(QPalette::Text, text_);
    view_->setPalette(pal);
    view_->viewport()->update();
}

void ConsoleWindow::set_text_color(const QColor& c) {
    text_ = c;
    apply_colors();
}

void ConsoleWindow::set_background(const QColor& c) {
    background_ = c;
    apply_colors();
}

void ConsoleWindow::set_console_font(const QFont& f) {
    view_->setFont(f);
}

void ConsoleWindow::choose_font() {
    // The QPointer turns null if this window is destroyed while the dialog is open; members may be
    // touched only after testing it.
    QPointer<ConsoleWindow> self(this);
    bool ok = false;
    QFont chosen = QFontDialog::getFont(&ok, g_have_last_font ? g_last_font : view_->font(), this);
    // The dialog ran its own event loop: the console may have closed meanwhile.
    if (!ok || !self) return;
    g_last_font = chosen;
    g_have_last_font = true;
    set_console_font(chosen);
}

void ConsoleWindow::choose_text_color() {
    QPointer<ConsoleWindow> self(this);
    // Text and background dialogs share g_last_color, so one starts from the colour last chosen in
    // the other.
    QColor c = QColorDialog::getColor(g_last_color, this);
    if (!c.isValid() || !self) return;
    g_last_color = c;
    set_text_color(c);
}

void ConsoleWindow::choose_background() {
    QPointer<ConsoleWindow> self(this);
    QColor c = QColorDialog::getColor(g_last_color, this);
    if (!c.isValid() || !self) return;
    g_last_color = c;
    set_background(c);
}

void ConsoleWindow::closeEvent(QCloseEvent* event) {
    // Emitted before the base class handles the event, while the window still exists.
    emit console_closed(number_);
    QMdiSubWindow::closeEvent(event);
}

}  // namespace brix
