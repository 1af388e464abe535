// What the windows need of an X11 desktop beyond Qt.
#pragma once

class QWidget;

// Keeps a top-level window off the task bar and pager (_NET_WM_STATE_SKIP_*):
// sets the state property while the window is not mapped (in a show event at
// the latest: the window manager drops it on every unmap) and asks the window
// manager otherwise. Does nothing off X11.
void setSkipTaskbar(QWidget* window);

// True when a display can be opened the way Qt would open it. Checked before
// QApplication exists, so that a missing display gives a message, not an abort.
bool displayAvailable();

// True when Qt should be asked for its xcb platform (XWayland) before
// QApplication exists: no platform was chosen (qpaPlatform unset or empty)
// and a Wayland session runs (waylandDisplay set, or sessionType "wayland").
// Windows that rely on X11 window properties need this on Wayland desktops.
bool xcbWantedOnWayland(const char* qpaPlatform, const char* waylandDisplay,
                        const char* sessionType);
