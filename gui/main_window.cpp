/*
 * Runs the server's main frame: an MDI area with a logo behind it, the menus, and a table of at
 * most one window per console number. The fixed menu actions carry ids that arrive in command(),
 * which opens, closes or restyles consoles. open_console() and console_closed() keep the window
 * table, the hub's open state and the New menu in step. Text comes the other way: post_flush()
 * queues a call to the GUI thread, where flush() moves the hub's change into the window.
 */
#include "gui/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QVBoxLayout>
#include <vector>

#include "core/console.h"
#include "gui/bmp_check.h"
#include "gui/console_window.h"

// The logo and icon live in this static library: its resource table must be registered
// by hand, the linker would drop an unreferenced initialiser.
static void register_resources() {
    // Q_INIT_RESOURCE must not be used inside a namespace, which is why this function stands
    // outside brix.
    Q_INIT_RESOURCE(resources);
}

namespace brix {

void LogoArea::set_logo(const QImage& logo) {
    logo_ = logo;
    viewport()->update();
}

void LogoArea::paintEvent(QPaintEvent* event) {
    if (logo_.isNull()) {
        QMdiArea::paintEvent(event);
        return;
    }
    QPainter painter(viewport());
    painter.drawImage(viewport()->rect(), logo_);
}

QImage load_logo(const char* path) {
    std::vector<uint8_t> file;
    BmpLogo info;
    if (bmp_read_file(path, &file) == 0 && bmp_check(file.data(), file.size(), &info) == 0) {
        // Only the bytes counted by the header go to the decoder; the vector may hold trailing
        // ones. The size fits an int because bmp_read_file() stops at kBmpFileMax.
        QImage image = QImage::fromData(file.data(), static_cast<int>(info.file_size), "BMP");
        if (!image.isNull()) return image;
    }
    register_resources();
    return QImage(QStringLiteral(":/brix/logo.png"));
}

MainWindow::MainWindow(ConsoleHub& hub, const ConsoleLooks& looks) : hub_(hub), looks_(looks), area_(new LogoArea) {
    register_resources();
    setWindowTitle(QStringLiteral("SORVANE Server"));
    setWindowIcon(QIcon(QStringLiteral(":/brix/icon.png")));
    area_->setObjectName(QStringLiteral("mdi"));
    area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setCentralWidget(area_);
    // Names go into the hub before any console opens, since open_console() takes the window title
    // from there.
    hub_.set_name(kSystemConsole, "PLIX Console");
    hub_.set_name(kTlsConsole, "TLS Console");
    build_menus();
    resize(1024, 720);
}

MainWindow::~MainWindow() {
    // The child windows go with the area, without their close events.
    for (int k = 0; k < kConsoleCount; ++k) {
        if (!consoles_[k]) continue;
        // Cut off first, so no late signal from the window reaches this object during destruction;
        // hub_.close() then makes print() drop text and leaves queued flushes stale.
        disconnect(consoles_[k], nullptr, this, nullptr);
        consoles_[k] = nullptr;
        hub_.close(k);
    }
}

void MainWindow::build_menus() {
    auto add = [this](QMenu* menu, const QString& text, int id) {
        QAction* a = menu ? menu->addAction(text) : menuBar()->addAction(text);
        a->setData(id);
        connect(a, &QAction::triggered, this, [this, id] { command(id); });
        actions_.insert(id, a);
        return a;
    };
    QMenu* console = menuBar()->addMenu(QStringLiteral("Console"));
    console->addSeparator();
    add(console, QStringLiteral("Font"), kCmdFont);
    add(console, QStringLiteral("Color"), kCmdColor);
    add(console, QStringLiteral("Background"), kCmdBackground);
    add(console, QStringLiteral("QUIT"), kCmdQuitConsole);

    windows_menu_ = menuBar()->addMenu(QStringLiteral("Windows"));
    add(windows_menu_, QStringLiteral("Tile"), kCmdTile);
    add(windows_menu_, QStringLiteral("Cascade"), kCmdCascade);
    windows_menu_->addSeparator();
    add(windows_menu_, QStringLiteral("Close"), kCmdClose);
    add(windows_menu_, QStringLiteral("CloseAll"), kCmdCloseAll);
    windows_menu_->addSeparator();
    add(windows_menu_, QStringLiteral("Quit"), kCmdQuit);
    connect(windows_menu_, &QMenu::aboutToShow, this, &MainWindow::rebuild_windows_menu);

    new_menu_ = menuBar()->addMenu(QStringLiteral("New"));
    // These two entries go into new_entries_ as well, so set_new_entry() changes them instead of
    // adding a second one.
    new_entries_.insert(kCmdNewFirst + kTlsConsole, add(new_menu_, QStringLiteral("Console_Sorvane"), 301));
    new_entries_.insert(kCmdNewFirst + kSystemConsole, add(new_menu_, QStringLiteral("Console_PLIX"), 300));
    new_menu_->addSeparator();

    add(nullptr, QStringLiteral("About"), kCmdAbout);
    add(nullptr, QStringLiteral("StartServer"), kCmdStartServer)->setEnabled(false);
}

void MainWindow::rebuild_windows_menu() {
    // The fixed commands stay; the list of open consoles is made anew each time.
    for (QAction* a : windows_menu_->actions()) {
        // actions() returned a copy, so removing entries does not disturb the loop. Fixed commands
        // lack the property, which reads as false.
        if (a->property("console_entry").toBool()) {
            windows_menu_->removeAction(a);
            a->deleteLater();
        }
    }
    QMdiSubWindow* active = area_->currentSubWindow();
    const QList<QMdiSubWindow*> list = area_->subWindowList();
    if (!list.isEmpty()) {
        QAction* sep = windows_menu_->addSeparator();
        sep->setProperty("console_entry", true);
    }
    int n = 0;
    for (QMdiSubWindow* w : list) {
        // The number goes in first, so a % sequence in a title is not taken as a place marker. A
        // first window titled PLIX Console reads "&1 PLIX Console", with 1 as its shortcut key.
        QAction* a = windows_menu_->addAction(QStringLiteral("&%1 %2").arg(++n).arg(w->windowTitle()));
        a->setProperty("console_entry", true);
        a->setCheckable(true);
        a->setChecked(w == active);
        QPointer<QMdiSubWindow> target(w);
        connect(a, &QAction::triggered, this, [this, target] {
            if (target) area_->setActiveSubWindow(target);
        });
    }
}

ConsoleWindow* MainWindow::console(int k) const {
    return k >= 0 && k < kConsoleCount ? consoles_[k] : nullptr;
}

// A second call for the same number only brings the existing window forward and keeps its text.
// Returns null for a number out of range, or for a new window while the frame is closing.
ConsoleWindow* MainWindow::open_console(int k) {
    if (k < 0 || k >= kConsoleCount) return nullptr;
    if (consoles_[k]) {
        area_->setActiveSubWindow(consoles_[k]);
        return consoles_[k];
    }
    if (closing_) return nullptr;
    auto* w =
        new ConsoleWindow(k, QString::fromStdString(hub_.name(k)), looks_.pen_bgr, looks_.bg_bgr, looks_.font_size);
    consoles_[k] = w;
    connect(w, &ConsoleWindow::console_closed, this, &MainWindow::console_closed);
    area_->addSubWindow(w);
    hub_.open(k);
    w->show();
    set_new_entry_enabled(k, false);
    return w;
}

void MainWindow::console_closed(int k) {
    if (k < 0 || k >= kConsoleCount || !consoles_[k]) return;
    // The window deletes itself after its close event, so the pointer goes first; the hub then
    // refuses text, and the New entry becomes usable again.
    consoles_[k] = nullptr;
    hub_.close(k);
    set_new_entry_enabled(k, true);
}

void MainWindow::set_new_entry(int k, const QString& title, bool enabled) {
    const int id = kCmdNewFirst + k;
    if (id > kCmdNewLast) return;
    QAction* a = new_entries_.value(id, nullptr);
    if (!a) {
        a = new_menu_->addAction(title);
        a->setData(id);
        connect(a, &QAction::triggered, this, [this, id] { command(id); });
        new_entries_.insert(id, a);
    }
    a->setText(title);
    a->setEnabled(enabled);
}

void MainWindow::set_new_entry_enabled(int k, bool enabled) {
    if (QAction* a = new_entry(kCmdNewFirst + k)) a->setEnabled(enabled);
}

void MainWindow::remove_new_entry(int k) {
    QAction* a = new_entries_.take(kCmdNewFirst + k);
    if (!a) return;
    new_menu_->removeAction(a);
    a->deleteLater();
}

void MainWindow::command(int id) {
    // The active console is the current one: with the application inactive (a dialog
    // elsewhere, offscreen tests) Qt reports no active subwindow.
    auto* active = qobject_cast<ConsoleWindow*>(area_->currentSubWindow());
    switch (id) {
        case kCmdFont:
            if (active) active->choose_font();
            return;
        case kCmdColor:
            if (active) active->choose_text_color();
            return;
        case kCmdBackground:
            if (active) active->choose_background();
            return;
        case kCmdClose:
            if (active) active->close();
            return;
        case kCmdQuit:
        // The Console menu's QUIT closes the whole frame, not just the active console;
        // closeEvent() decides whether it may close.
        case kCmdQuitConsole:
            close();
            return;
        case kCmdTile:
            area_->tileSubWindows();
            return;
        case kCmdCascade:
            area_->cascadeSubWindows();
            return;
        case kCmdCloseAll:
            close_all_consoles();
            return;
        case kCmdAbout:
            show_about();
            return;
        default:
            break;
    }
    if (id >= kCmdNewFirst && id <= kCmdNewLast) {
        const int k = id - kCmdNewFirst;
        const bool was_open = console(k) != nullptr;
        if (!open_console(k)) return;
        // Printed after opening, since print() drops text for a closed console, and skipped when
        // the window was only brought forward.
        if (k == kSystemConsole && !was_open)
            console_print(0, "%s is Ready ...\r\n", hub_.name(kSystemConsole).c_str());
    }
}

bool MainWindow::close_all_consoles() {
    // Works on a copy of the list, since closing changes it. The first window that refuses stops
    // the loop; those closed before stay closed.
    for (QMdiSubWindow* w : area_->subWindowList()) {
        w->showNormal();
        if (!w->close()) return false;
    }
    return area_->subWindowList().isEmpty();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // While set, open_console() makes no new window, so none appears while the others are closing;
    // a refused close lifts it.
    closing_ = true;
    if (!close_all_consoles()) {
        closing_ = false;
        event->ignore();
        return;
    }
    event->accept();
    emit frame_closed();
}

void MainWindow::post_flush(int k, unsigned generation) {
    // Queued, never direct: the hub calls its poster while holding the console's mutex, and
    // flush() takes the same mutex in take_change(), which would deadlock. Qt discards calls still
    // queued when this object is destroyed.
    QMetaObject::invokeMethod(
        this, [this, k, generation] { flush(k, generation); }, Qt::QueuedConnection);
}

void MainWindow::flush(int k, unsigned generation) {
    ConsoleLines::ViewChange change;
    // Fails when console k was closed or reopened after the flush was posted; the text then
    // belongs to no current window.
    if (!hub_.take_change(k, generation, &change)) return;
    if (ConsoleWindow* w = console(k)) w->apply(change);
}

void MainWindow::show_about() {
    QDialog box(this);
    box.setWindowTitle(QStringLiteral("About"));
    auto* layout = new QVBoxLayout(&box);
    // The labels become children of box through its layout and go with it, so nothing is deleted
    // by hand.
    for (const char* line : {"SORVANE Server (brix)", "Secure elements on the network.",
                             "Free software; see the package for its licence.", "brix developers"})
        layout->addWidget(new QLabel(QString::fromLatin1(line)));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
    layout->addWidget(buttons);
    box.exec();
}

}  // namespace brix
