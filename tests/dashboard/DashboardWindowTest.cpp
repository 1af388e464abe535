#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "core/UnitLibCheckThread.h"
#include "core/UnitLoadConfig.h"
#include "metro/UnitFrmMainMetro.h"
#include "render/UnitRender.h"
#include "shared/NFileWatcher.h"
#include "tests/support/TestSupport.h"

namespace {

// One QApplication for the whole run, on the offscreen platform.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "metro_tests";
    static char* argv[] = {name, nullptr};
    App = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override { App.reset(); }
  std::unique_ptr<QApplication> App;
};
const auto* const gEnv = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Runs the event loop until pred holds or ms pass.
template <class P>
bool WaitFor(P pred, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(10);
  }
  return true;
}

class MetroWindow : public ::testing::Test {
 protected:
  void SetUp() override { Conf = Dir.write("Tallomir/Vexilor/Vexilor.ini", ""); }
  void WriteConf(const std::string& text) { Dir.write("Tallomir/Vexilor/Vexilor.ini", text); }

  vxtest::TempDir Dir;
  vxtest::ScopedEnv Env{"XDG_CONFIG_HOME", Dir.path()};
  std::string Conf;
};

TEST_F(MetroWindow, KeysAndTheBottomBar) {
  TFrmMainMetro w;
  w.show();
  EXPECT_FALSE(w.AppBarShown());
  QTest::keyClick(&w, Qt::Key_Escape);
  EXPECT_TRUE(w.AppBarShown());
  QTest::keyClick(&w, Qt::Key_Escape);
  EXPECT_FALSE(w.AppBarShown());
  QTest::keyClick(&w, Qt::Key_Escape);
  QTest::keyPress(&w, Qt::Key_Control);  // a modifier alone hides it too
  EXPECT_FALSE(w.AppBarShown());
  QTest::keyClick(&w, Qt::Key_Escape);
  QTest::keyClick(&w, Qt::Key_A);
  EXPECT_FALSE(w.AppBarShown());
  // An upward mouse stroke toggles it; a short or sideways one does nothing.
  QTest::mousePress(&w, Qt::LeftButton, {}, QPoint(600, 700));
  QTest::mouseRelease(&w, Qt::LeftButton, {}, QPoint(610, 400));
  EXPECT_TRUE(w.AppBarShown());
  QTest::mousePress(&w, Qt::LeftButton, {}, QPoint(600, 700));
  QTest::mouseRelease(&w, Qt::LeftButton, {}, QPoint(900, 600));
  EXPECT_TRUE(w.AppBarShown());
  // The bar stays along the bottom edge, 75 pixels high, the close button at its right end.
  w.resize(1000, 600);
  EXPECT_EQ(w.AppBar->geometry(), QRect(0, 525, 1000, 75));
  EXPECT_EQ(w.CloseButton->geometry().right(), 999);
}

TEST(NextMonitor, NearestThenNextWrapping) {
  const QList<QRect> three{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024),
                           QRect(-1024, 0, 1024, 768)};
  struct Case {
    QPoint Corner;
    int Next;
  } cases[] = {
      {{0, 0}, 1},         {{1920, 0}, 2},     {{-1024, 0}, 0},  // on each monitor
      {{5000, 10}, 2},                                          // right of all: nearest is index 1
      {{-3000, 500}, 0},                                        // left of all: index 2, wraps
      {{100, 2000}, 1},                                         // below the first
  };
  for (const auto& c : cases)
    EXPECT_EQ(NextMonitorIndex(c.Corner, three), c.Next) << c.Corner.x() << "," << c.Corner.y();
  EXPECT_EQ(NextMonitorIndex({0, 0}, {QRect(0, 0, 800, 600)}), -1);
  EXPECT_EQ(NextMonitorIndex({0, 0}, {}), -1);
}

TEST_F(MetroWindow, StateIndicationFollowsTheBoard) {
  vxtest::TcpListener open;
  const int closed = vxtest::closedPort();
  WriteConf("[Options]\nTimeout=200\nCheckInterval=100\n[G]\nServer=Up;127.0.0.1:" +
            open.portText() + "\n");
  TFrmMainMetro w;
  EXPECT_EQ(BoardTop.load(), 140);
  w.show();
  ASSERT_TRUE(WaitFor([&] { return w.CheckThread() != nullptr; })) << "the first paint starts the thread";
  ASSERT_TRUE(WaitFor([&] { return w.BackgroundColor() == QColor(Qt::black); }));
  EXPECT_EQ(w.ColorShapeColor(), QColor(0, 255, 0));
  // A second item that is down turns the bar red and the background dark red.
  WriteConf("[Options]\nTimeout=200\nCheckInterval=100\n[G]\nServer=Up;127.0.0.1:" +
            open.portText() + "\nServer=Down;127.0.0.1:" + std::to_string(closed) + "\n");
  ASSERT_TRUE(WaitFor([&] { return w.ColorShapeColor() == QColor(255, 0, 0); }, 8000));
  EXPECT_EQ(w.BackgroundColor(), QColor(0x40, 0, 0));
  const QImage shot = w.grab().toImage();
  EXPECT_EQ(shot.pixelColor(5, 300), QColor(255, 0, 0));
  EXPECT_EQ(shot.pixelColor(800, 20), QColor(0x40, 0, 0));
}

TEST_F(MetroWindow, CloseStopsTheThreadAndFreesTheList) {
  WriteConf("[Options]\nCheckInterval=5000\n[G]\nServer=A;127.0.0.1:" +
            std::to_string(vxtest::closedPort()) + "\n");
  TFrmMainMetro w;
  w.show();
  ASSERT_TRUE(WaitFor([&] { return w.CheckThread() != nullptr && LoopCounter.load() >= 1; }));
  QElapsedTimer t;
  t.start();
  w.close();  // falls into the long pause between passes
  EXPECT_LT(t.elapsed(), 1000);
  EXPECT_EQ(w.CheckThread(), nullptr);
  EXPECT_EQ(ServiceList, nullptr);
  EXPECT_EQ(w.ConfigWatcher(), nullptr);
  EXPECT_TRUE(AppClosing.load());
  AppClosing = false;
}

TEST_F(MetroWindow, FirstRunWatchesTheNewFolder) {
  std::filesystem::remove_all(Dir.path() + "/Tallomir");
  TFrmMainMetro w;
  ASSERT_TRUE(std::filesystem::exists(Conf)) << "the first run copies the sample";
  EXPECT_EQ(w.ConfigWatcher()->MonitoredDirectory(), GetProductFolder());
  EXPECT_TRUE(w.ConfigWatcher()->Active());
  // An edit before the first paint is not lost: the thread reloads once started.
  WriteConf("[G]\nServer=Edited;127.0.0.1:1\n");
  QTest::qWait(400);  // the watcher's report arrives before any paint
  EXPECT_NE(ServiceList->Snapshot()[0].Title, "Edited");
  w.show();
  ASSERT_TRUE(WaitFor([&] {
    return ServiceList && ServiceList->Count() == 1 && ServiceList->Snapshot()[0].Title == "Edited";
  })) << (w.CheckThread() ? "thread" : "no thread") << " items " << ServiceList->Count() << " first "
      << ServiceList->Snapshot()[0].Title << " loops " << LoopCounter.load();
}

TEST_F(MetroWindow, UnreadableConfigurationIsReportedAndTheProgramGoesOn) {
  std::filesystem::remove(Conf);
  std::filesystem::create_directory(Conf);  // a folder where the file should be
  QString shown;
  QTimer::singleShot(0, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      shown = box->text();
      box->accept();
    }
  });
  TFrmMainMetro w;
  EXPECT_TRUE(shown.contains(QString::fromStdString(Conf))) << shown.toStdString();
  EXPECT_EQ(BoardTop.load(), 140);
  EXPECT_NE(ServiceList, nullptr);
}

}  // namespace
