// The acknowledge box on a real session: a down port on 127.0.0.1 and the
// history file in a temporary state folder, under Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <filesystem>

#include "board/BoardSession.h"
#include "dialogs/AckDialog.h"
#include "platform/PlatformPaths.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/TestSupport.h"

using vxtest::processEventsUntil;
using namespace std::chrono_literals;

namespace {

// An acknowledgement the file cannot take is not made: the row stays down,
// the box stays open and says why; once the file can take it, OK again
// makes it and closes the box.
TEST(AckDialog, ABoxWhoseAcknowledgementIsNotMadeSaysWhyAndStays) {
  vxtest::TempDir home;
  vxtest::ScopedEnv config{"XDG_CONFIG_HOME", home.path()};
  vxtest::ScopedEnv state{"XDG_STATE_HOME", home.path() + "/state"};
  const vxtest::ClosedPort closed;
  // No history: only the acknowledgements use the file.
  home.write("Tallomir/Vexilor/Vexilor.ini",
             "[Options]\nTimeout=200\nCheckInterval=100\nHistoryDays=0\n[G]\nServer1=Db;127.0.0.1:" +
                 closed.text() + "\n");
  const std::string file = historyFilePath();
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  home.write("state/vexilor/history.sqlite", std::string(8192, 'Z'));

  QWidget window;
  BoardSession session({}, &window);
  session.start();
  ASSERT_TRUE(processEventsUntil([&] { return session.state() == BoardState::Down; }));

  QPointer<AckDialog> box = new AckDialog(session, session.snapshot()->items[0], &window);
  box->show();
  box->okButton()->click();
  ASSERT_TRUE(processEventsUntil(
      [&] { return box && box->statusLabel()->text().contains("not a database"); }, 5s))
      << (box ? box->statusLabel()->text().toStdString() : "closed");
  EXPECT_TRUE(box->isVisible());
  EXPECT_TRUE(box->statusLabel()->text().startsWith("Not acknowledged."));
  EXPECT_TRUE(box->okButton()->isEnabled());
  const long long passes = session.passes();
  ASSERT_TRUE(processEventsUntil([&] { return session.passes() >= passes + 2; }));
  EXPECT_EQ(session.snapshot()->counts.acknowledged, 0);
  EXPECT_EQ(session.state(), BoardState::Down);
  EXPECT_TRUE(session.acknowledgements()->empty());

  std::filesystem::remove(file);
  box->okButton()->click();
  ASSERT_TRUE(processEventsUntil([&] { return !box; }, 5s));
  ASSERT_TRUE(processEventsUntil([&] { return session.snapshot()->counts.acknowledged == 1; }, 5s));
  EXPECT_EQ(session.state(), BoardState::Up);
  session.stop();
}

}  // namespace
