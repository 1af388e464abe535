// Vexilor: the side bar.
#include <QApplication>

#include "Version.h"
#include "app/AboutDialog.h"
#include "app/WindowProgram.h"
#include "desktop/UpdateCheck.h"
#include "sidebar/DockPanel.h"
#include "sidebar/SideBarWindow.h"

int main(int argc, char** argv) {
  WindowProgram program(
      argc, argv,
      {"Vexilor", "A side bar along a screen edge showing the watched ports and HTTP endpoints.",
       "no display to show the side bar on. Start it from a desktop session (DISPLAY must be "
       "set; on Wayland, XWayland must be running).",
       true});
  if (program.earlyExit() >= 0) return program.earlyExit();

  // The program's windows in their order: the side bar, its dock panel (owned
  // by it, hidden), the about window. Only the side bar is shown.
  SideBarWindow window(nullptr, program.configFile());
  window.setDockPanel(new DockPanel(&window));
  AboutDialog about(&window);
  window.setAboutDialog(&about);
  window.setUpdateCheck([&window] { checkForNewVersion(&window, kVersionText); });
  window.showWhenPlaced();
  return program.exec(window);  // the window's close runs the orderly stop
}
