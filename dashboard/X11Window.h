// What the dashboard needs of the X11 desktop beyond Qt.
#pragma once

class QWidget;

// Keeps a top-level window off the task bar and pager (_NET_WM_STATE_SKIP_*):
// sets the state property before the window is mapped and asks the window
// manager again afterwards. Does nothing off X11.
void setSkipTaskbar(QWidget* window);

// True when a display can be opened the way Qt would open it. Checked before
// QApplication exists, so that a missing display gives a message, not an abort.
bool displayAvailable();
