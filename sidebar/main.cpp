// Vexilor: the side bar.
#include <QApplication>

#include "Version.h"
#include "dialogs/AboutDialog.h"
#include "app/WindowProgram.h"
#include "desktop/UpdateCheck.h"
#include "platform/PlatformPaths.h"
#include "sidebar/DockPanel.h"
#include "sidebar/SideBarWindow.h"

int main(int argc, char** argv) {
  WindowProgram program(
      argc, argv,
      {.name = "Vexilor",
       .title = "Vexilor",
       .description =
           "A side bar along a screen edge showing the watched ports and HTTP endpoints.",
       .noDisplay = "no display to show the side bar on. Start it from a desktop session (DISPLAY "
                    "must be set; on Wayland, XWayland must be running).",
       .needsX11 = true,
       // A second start (autostart and a manual one) raises the first.
       .singleInstance = true});
  if (program.earlyExit() >= 0) return program.earlyExit();

  // The program's windows in their order: the side bar, its dock panel (owned
  // by it, hidden), the about window. Only the side bar is shown.
  SideBarWindow window(nullptr, program.configFile());
  window.setDockPanel(new DockPanel(&window));
  AboutDialog about(&window);
  window.setAboutDialog(&about);
  // The check asks the update service off the GUI thread; its messages are
  // boxes over the side bar.
  MessageBoxPrompt updatePrompt(&window);
  DescriptorLauncher updaterLauncher;
  UpdateCheck updateCheck(kVersionText, selfExeFolder(), updatePrompt, updaterLauncher);
  window.setUpdateCheck([&updateCheck] { updateCheck.start(); });
  window.showWhenPlaced();
  // The window's close runs the orderly stop.
  return program.exec(window, [&window] { window.bringToFront(); });
}
