/*
 * Pumps the Qt event loop while a test waits, and finds the message boxes a window is showing.
 */
#include "tests/support/QtTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QWidget>

#include "tests/support/TestSupport.h"

namespace vxtest {

bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // Each processEvents call spends at most 5 ms handling events.
  return waitUntil(done, timeout, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
}

void processEventsFor(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

std::vector<QMessageBox*> openBoxes(const QWidget& window) {
  std::vector<QMessageBox*> boxes;
  // findChildren searches the whole object tree below the window; hidden boxes are skipped.
  for (QMessageBox* box : window.findChildren<QMessageBox*>())
    if (box->isVisible()) boxes.push_back(box);
  return boxes;
}

}  // namespace vxtest
