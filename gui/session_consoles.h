// The consoles of verbose sessions in the window build: session threads open, retitle
// and let go of them through queued calls to the GUI thread, never touching a widget.
#pragma once

namespace brix {

class MainWindow;

// Longest wait of a session thread for its console to open.
constexpr int kSessionConsoleOpenWaitMs = 5000;

// Installs the hooks of core's session consoles for frame. Call on the GUI thread
// before any session starts; frame must outlive the sessions. tile: tile the consoles
// after each session console opens (session_console_tile).
void session_consoles_install(MainWindow* frame, bool tile);
void session_consoles_uninstall();

}  // namespace brix
