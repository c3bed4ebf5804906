// The frame of the window build: "SORVANE Server" with its MDI area of consoles, the
// logo behind them and the menus. Everything here runs on the GUI thread; other threads
// reach it through the console hub's queued flushes and the queued calls below.
#pragma once
#include <QImage>
#include <QMainWindow>
#include <QMap>
#include <QMdiArea>

#include "gui/console_hub.h"

class QAction;
class QMenu;

namespace brix {

class ConsoleWindow;

// Menu commands, numbered as the frame's commands always were.
enum Command : int {
    kCmdFont = 5,
    kCmdColor = 6,
    kCmdBackground = 7,
    kCmdClose = 12,
    kCmdQuit = 13,
    kCmdTile = 30,
    kCmdCascade = 31,
    kCmdCloseAll = 33,
    kCmdNewFirst = 300,  // 300 + console number reopens that console
    kCmdNewLast = 428,
    kCmdAbout = 1234,
    kCmdQuitConsole = 1235,
    kCmdStartServer = 1939,
};

// The MDI area with the logo stretched over its viewport (a tiled background brush
// would not stretch).
class LogoArea : public QMdiArea {
public:
    void set_logo(const QImage& logo);
    const QImage& logo() const { return logo_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage logo_;
};

// "smartlogo.bmp" in the working directory when it passes the check, else the built-in
// logo; a null image when neither exists.
QImage load_logo(const char* path = "smartlogo.bmp");

struct ConsoleLooks {
    uint32_t pen_bgr = 0;
    uint32_t bg_bgr = 0xFFFFFF;
    int font_size = 18;
};

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(ConsoleHub& hub, const ConsoleLooks& looks);
    ~MainWindow() override;

    ConsoleHub& hub() { return hub_; }
    LogoArea* area() const { return area_; }
    ConsoleWindow* console(int k) const;
    QAction* new_entry(int command) const { return new_entries_.value(command, nullptr); }
    QMenu* new_menu() const { return new_menu_; }
    QMenu* windows_menu() const { return windows_menu_; }
    QAction* action(int command) const { return actions_.value(command, nullptr); }

    // Opens console k under its current name, or only activates it when it is open.
    // Nothing opens while the frame is closing. Returns the window or nullptr.
    ConsoleWindow* open_console(int k);
    // A New entry for console k: added once, retitled afterwards.
    void set_new_entry(int k, const QString& title, bool enabled);
    void set_new_entry_enabled(int k, bool enabled);
    void remove_new_entry(int k);
    // Runs a menu command by its number.
    void command(int id);
    // Closes every console; false when one refused.
    bool close_all_consoles();
    bool closing() const { return closing_; }

    // A console's flush, from any thread: posts the queued call.
    void post_flush(int k, unsigned generation);

signals:
    // The frame closed: the program's shutdown may begin.
    void frame_closed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build_menus();
    void rebuild_windows_menu();
    void flush(int k, unsigned generation);
    void console_closed(int k);
    void show_about();

    ConsoleHub& hub_;
    ConsoleLooks looks_;
    LogoArea* area_;
    QMenu* windows_menu_ = nullptr;
    QMenu* new_menu_ = nullptr;
    QMap<int, QAction*> actions_;
    QMap<int, QAction*> new_entries_;
    ConsoleWindow* consoles_[kConsoleCount] = {};
    bool closing_ = false;
};

}  // namespace brix
