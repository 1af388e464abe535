// The dashboard window never waits on the configuration: the first load runs
// off the main thread, error boxes are non-modal, and a close always ends it.
// Real files in a temporary configuration home, a real HTTP server on
// 127.0.0.1, the window on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QWindow>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/CheckThread.h"
#include "config/ConfigLoader.h"
#include "dashboard/DashboardWindow.h"
#include "desktop/ConfigFileWatcher.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using vxtest::processEventsFor;
using vxtest::processEventsUntil;

namespace {

class DashboardRobustness : public ::testing::Test {
 protected:
  vxtest::TempDir home;
  vxtest::ScopedEnv env{"XDG_CONFIG_HOME", home.path()};
  const std::string conf = home.path() + "/Tallomir/Vexilor/Vexilor.ini";

  void writeConf(const std::string& text) { home.write("Tallomir/Vexilor/Vexilor.ini", text); }

  // The visible error box of a window, if any.
  static QMessageBox* openBox(const QWidget& w) {
    const auto boxes = vxtest::openBoxes(w);
    return boxes.empty() ? nullptr : boxes.front();
  }
};

// Three includes that hang would hold a load on the main thread for their
// full time limit (10 s each): the window shows and paints an empty board at
// once instead, and a close during the load ends it well before any limit.
TEST_F(DashboardRobustness, FirstLoadNeitherDelaysNorHoldsTheWindow) {
  vxtest::HttpServer server;
  server.stall("/hang");
  server.start();
  writeConf("[A]\nImport1=" + server.url("/hang") + "\n[B]\nImport1=" + server.url("/hang") +
            "\n[C]\nImport1=" + server.url("/hang") + "\n");

  QElapsedTimer clock;
  clock.start();
  auto w = std::make_unique<DashboardWindow>();
  w->show();
  // Far below one include's limit: the constructor did not wait for the load.
  EXPECT_LT(clock.elapsed(), 5000);
  ASSERT_TRUE(processEventsUntil([&] { return server.hits("/hang") >= 1; }));
  EXPECT_FALSE(w->session().firstLoadFinished());
  EXPECT_TRUE(w->isVisible());
  // It paints: an empty board with the grey state bar (nothing checked yet).
  const QImage shot = w->grab().toImage();
  EXPECT_EQ(shot.pixelColor(5, 300), QColor(0x80, 0x80, 0x80));
  EXPECT_EQ(w->session().checkThread(), nullptr) << "no probing before the list is loaded";

  clock.restart();
  w->close();
  EXPECT_LT(clock.elapsed(), 2000) << "the close waited for the hanging include";
  EXPECT_FALSE(w->isVisible());
  processEventsFor(300);  // a late result of the load finds nothing to do
  EXPECT_FALSE(w->session().firstLoadFinished());
  EXPECT_EQ(w->session().checkThread(), nullptr);
  EXPECT_EQ(w->session().snapshot()->items.size(), 0u);
}

// What the first load leaves behind, for a readable file, a first run and an
// unreadable file: the list, the check thread, the watched folder and, for
// the unreadable file, a non-modal error box naming it.
TEST_F(DashboardRobustness, FirstLoadResults) {
  vxtest::TcpListener listener;
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::size_t items;
    bool errorBox;
  } cases[] = {
      {"readable", [&] { writeConf("[G]\nServer1=Up;127.0.0.1:" + listener.portText() + "\n"); }, 1,
       false},
      {"first run", [&] { fs::remove_all(home.path() + "/Tallomir"); }, 0, false},
      {"unreadable", [&] { fs::create_directories(conf); }, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.path() + "/Tallomir");
    c.prepare();
    DashboardWindow w;
    w.show();
    ASSERT_TRUE(processEventsUntil([&] { return w.session().firstLoadFinished(); }));
    ASSERT_TRUE(processEventsUntil([&] { return w.session().checkThread() != nullptr; }))
        << "the first paint and the load start the thread";
    if (c.items > 0) {
      EXPECT_EQ(w.session().snapshot()->items.size(), c.items);
    }
    if (std::string(c.name) == "first run") {
      EXPECT_TRUE(fs::is_regular_file(conf)) << "the sample was not copied";
      // The sample watches nothing; the foot says which file to edit.
      EXPECT_TRUE(w.session().snapshot()->items.empty());
      EXPECT_EQ(w.session().footNote().toStdString(), "Edit the configuration: " + std::string(conf));
      // A pass over nothing claims nothing: the bar stays grey, never lime.
      ASSERT_TRUE(processEventsUntil([&] { return w.session().snapshot()->passes > 0; }));
      processEventsFor(100);
      EXPECT_EQ(w.session().state(), BoardState::Checking);
    }
    // The product folder is watched once it exists: an edit asks for a reload.
    EXPECT_EQ(w.session().configWatcher()->folder(), productFolder());
    ASSERT_TRUE(processEventsUntil([&] { return w.session().configWatcher()->isWatchingFolder(); }));
    QMessageBox* box = openBox(w);
    EXPECT_EQ(box != nullptr, c.errorBox);
    if (box) {
      EXPECT_EQ(box->windowModality(), Qt::NonModal);
      EXPECT_TRUE(box->text().contains(QString::fromStdString(conf))) << box->text().toStdString();
    }
    w.close();
    EXPECT_EQ(openBox(w), nullptr);
  }
}

// A reload that fails shows a box; a close request from the window system
// (which Qt refuses for a window that a modal box blocks) still ends the
// window at once, closes the box and joins the check thread.
TEST_F(DashboardRobustness, CloseWithTheReloadErrorBoxOpen) {
  vxtest::TcpListener listener;
  writeConf("[Options]\nCheckInterval=100\n[G]\nServer1=Up;127.0.0.1:" + listener.portText() +
            "\n");
  DashboardWindow w;
  w.show();
  ASSERT_TRUE(processEventsUntil([&] { return w.session().checkThread() != nullptr; }));
  ASSERT_TRUE(processEventsUntil([&] { return w.session().checkThread()->passes() > 0; }));

  fs::remove(conf);
  fs::create_directory(conf);               // unreadable now: the reload fails
  home.write("Tallomir/Vexilor/poke", "");  // a folder made is no file-name change
  ASSERT_TRUE(processEventsUntil([&] { return openBox(w) != nullptr; }));
  QWindow* handle = w.windowHandle();
  ASSERT_NE(handle, nullptr);
  handle->close();
  EXPECT_TRUE(processEventsUntil([&] { return !w.isVisible(); }, std::chrono::seconds(1)))
      << "the close request was ignored";
  EXPECT_EQ(w.session().checkThread(), nullptr);
  EXPECT_EQ(openBox(w), nullptr);
  for (QWidget* top : QApplication::topLevelWidgets()) EXPECT_FALSE(top->isVisible());
}

}  // namespace
