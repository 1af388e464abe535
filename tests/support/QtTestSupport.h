// The Qt side of the test fixtures: every window test runs in one QApplication
// on the offscreen platform (unless QT_QPA_PLATFORM says otherwise), made by
// the main() of QtTestMain.cpp.
#pragma once

#include <QEvent>
#include <QObject>
#include <QUrl>
#include <chrono>
#include <functional>
#include <vector>

class QMessageBox;
class QWidget;

namespace vxtest {

// Processes Qt events until done() holds or the time is up; true when it held.
bool processEventsUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Processes the events that are due now, for about ms milliseconds.
void processEventsFor(int ms);

// The message boxes of a window that are shown now.
std::vector<QMessageBox*> openBoxes(const QWidget& window);

// Counts the paint events a widget receives (install it as an event filter).
class PaintCounter : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// Receives the URLs that a window asks the desktop to open (install it with
// QDesktopServices::setUrlHandler(scheme, &catcher, "open")).
class UrlCatcher : public QObject {
  Q_OBJECT

 public:
  std::vector<QUrl> urls;

 public slots:
  void open(const QUrl& url) { urls.push_back(url); }
};

}  // namespace vxtest
