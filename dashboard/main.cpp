// VexilorMetro: the full-screen dashboard.
#include <QApplication>
#include <QStyleFactory>

#include "app/WindowProgram.h"
#include "dashboard/DashboardWindow.h"
#include "render/BoardFrame.h"

namespace {
// The dark theme: Fusion with a dark palette.
void applyDarkTheme(QApplication& app) {
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);
  app.setPalette(darkPalette());
}

}  // namespace

int main(int argc, char** argv) {
  WindowProgram program(
      argc, argv,
      {"VexilorMetro", "Vexilor Metro", "A full-screen dashboard of the watched ports and HTTP endpoints.",
       "no display to show the dashboard on. Start it from a desktop session (DISPLAY or "
       "WAYLAND_DISPLAY must be set)."});
  if (program.earlyExit() >= 0) return program.earlyExit();
  QApplication::setAttribute(Qt::AA_SynthesizeMouseForUnhandledTouchEvents);
  applyDarkTheme(program.application());

  DashboardWindow window(nullptr, program.configFile());
  window.showFullScreen();
  return program.exec(window);  // the window's close runs the orderly stop
}
