// VexilorMetro: the full-screen dashboard.
#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

#include "app/WindowProgram.h"
#include "dashboard/DashboardWindow.h"

namespace {
// The dark theme: Fusion with a dark palette.
void applyDarkTheme(QApplication& app) {
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);
  QPalette p;
  const QColor window(0x1F, 0x1F, 0x1F), base(0x2B, 0x2B, 0x2B), text(0xF0, 0xF0, 0xF0);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(0x33, 0x33, 0x33));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::red);
  p.setColor(QPalette::Link, QColor(0x4C, 0xA8, 0xFF));
  p.setColor(QPalette::Highlight, QColor(0x26, 0x7D, 0xD4));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
  app.setPalette(p);
}

}  // namespace

int main(int argc, char** argv) {
  WindowProgram program(
      argc, argv,
      {"VexilorMetro", "A full-screen dashboard of the watched ports and HTTP endpoints.",
       "no display to show the dashboard on. Start it from a desktop session (DISPLAY or "
       "WAYLAND_DISPLAY must be set)."});
  if (program.earlyExit() >= 0) return program.earlyExit();
  QApplication::setAttribute(Qt::AA_SynthesizeMouseForUnhandledTouchEvents);
  applyDarkTheme(program.application());

  DashboardWindow window(nullptr, program.configFile());
  window.showFullScreen();
  return program.exec(window);  // the window's close runs the orderly stop
}
