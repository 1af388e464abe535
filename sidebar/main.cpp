// Vexilor: the side bar.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "Version.h"
#include "core/HttpGet.h"
#include "shared/AboutDialog.h"
#include "shared/UpdateCheck.h"
#include "shared/WindowProgramArguments.h"
#include "shared/X11Window.h"
#include "sidebar/DockPanel.h"
#include "sidebar/SideBarWindow.h"

int main(int argc, char** argv) {
  const WindowProgramArguments args = parseWindowProgramArguments(
      argc, argv, "Vexilor",
      "A side bar along a screen edge showing the watched ports and HTTP endpoints.");
  if (args.exitCode >= 0) return args.exitCode;
  // The side bar needs X11 window properties: on a Wayland desktop it runs
  // through XWayland unless the user chose a platform.
  if (xcbWantedOnWayland(std::getenv("QT_QPA_PLATFORM"), std::getenv("WAYLAND_DISPLAY"),
                         std::getenv("XDG_SESSION_TYPE")))
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  if (!displayAvailable()) {
    std::fprintf(stderr,
                 "Vexilor: no display to show the side bar on. Start it from a desktop session "
                 "(DISPLAY must be set; on Wayland, XWayland must be running).\n");
    return 1;
  }
  httpGlobalInit();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Vexilor"));
  QApplication::setApplicationDisplayName(QStringLiteral("Vexilor"));

  // The program's windows in their order: the side bar, its dock panel (owned
  // by it, hidden), the about window. Only the side bar is shown.
  SideBarWindow window(nullptr, args.configFile);
  window.setDockPanel(new DockPanel(&window));
  AboutDialog about(&window);
  window.setAboutDialog(&about);
  window.setUpdateCheck([&window] { checkForNewVersion(&window, kVersionText); });
  window.show();
  return QApplication::exec();  // the window's close runs the orderly stop
}
