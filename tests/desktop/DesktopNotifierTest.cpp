// Desktop notifications against a real session bus started here, with a
// notification service of the test's own that records the calls.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>
#include <vector>

#include "core/WatchItem.h"
#include "desktop/DesktopNotifier.h"
#include "tests/support/NotificationBus.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

using vxtest::NotifyCall;
using vxtest::SessionBus;

WatchItem item(const std::string& group, const std::string& title, const std::string& status) {
  WatchItem i = makeHttpAliveItem(group, title, "http://127.0.0.1:1/" + title);
  i.status = status;
  return i;
}

class DesktopNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_bus.error().isEmpty()) << m_bus.error().toStdString(); }

  // Waits until n calls have arrived; then a little more, to see none follows.
  void expectCalls(std::size_t n) {
    EXPECT_TRUE(vxtest::processEventsUntil([&] { return m_recorder.calls.size() >= n; }, 5s));
    vxtest::processEventsFor(100);
    EXPECT_EQ(m_recorder.calls.size(), n);
  }

  vxtest::NotificationBus m_bus;
  vxtest::ScopedEnv m_env{"DBUS_SESSION_BUS_ADDRESS", m_bus.bus.address.toStdString()};
  vxtest::NotificationService& m_recorder = m_bus.service;
};

TEST_F(DesktopNotifierTest, DownThenUpAfterTheBaseline) {
  DesktopNotifier n(nullptr, 300ms);
  n.setEnabled(true);
  // The first pass: Disk already down is no news.
  n.update({item("G", "Mail", "T"), item("G", "Disk", "F"), item("G", "Web", "?")});
  n.update({item("G", "Mail", "F"), item("G", "Disk", "F"), item("G", "Web", "?")});
  expectCalls(1);
  ASSERT_EQ(m_recorder.calls.size(), 1u);
  const NotifyCall& down = m_recorder.calls[0];
  EXPECT_EQ(down.summary, "Mail down");
  EXPECT_EQ(down.app, "Vexilor");
  EXPECT_EQ(down.icon, "vexilor");
  EXPECT_EQ(down.replaces, 0u);
  ASSERT_TRUE(down.hints.contains("urgency"));
  EXPECT_EQ(down.hints["urgency"].metaType().id(), QMetaType::UChar);
  EXPECT_EQ(down.hints["urgency"].toInt(), 2);

  // Back up, and Web, first checked now, begins up without a word.
  n.update({item("G", "Mail", "T"), item("G", "Disk", "F"), item("G", "Web", "T")});
  expectCalls(2);
  ASSERT_EQ(m_recorder.calls.size(), 2u);
  EXPECT_EQ(m_recorder.calls[1].summary, "Mail up again");
  EXPECT_EQ(m_recorder.calls[1].hints["urgency"].toInt(), 1);
}

TEST_F(DesktopNotifierTest, ChangesWithinTheIntervalAreGathered) {
  DesktopNotifier n(nullptr, 1500ms);
  n.setEnabled(true);
  const auto list = [](const char* mail, const char* web, const char* ftp) {
    return std::vector<WatchItem>{item("G1", "Mail", mail), item("G2", "Mail", web),
                                  item("G2", "Ftp", ftp)};
  };
  n.update(list("T", "T", "T"));
  n.update(list("F", "T", "T"));
  expectCalls(1);
  ASSERT_EQ(m_recorder.calls.size(), 1u);
  EXPECT_EQ(m_recorder.calls[0].summary, "G1/Mail down");  // the title repeats: group names
  // Within the interval: the second Mail goes down, Ftp flaps down and back.
  n.update(list("F", "F", "F"));
  n.update(list("F", "F", "T"));
  vxtest::processEventsFor(700);
  EXPECT_EQ(m_recorder.calls.size(), 1u) << "nothing before the interval has passed";
  expectCalls(2);
  ASSERT_EQ(m_recorder.calls.size(), 2u);
  EXPECT_EQ(m_recorder.calls[1].summary, "G2/Mail down");
}

TEST_F(DesktopNotifierTest, BaselineAgainAfterReloadAndNothingWhileOff) {
  DesktopNotifier n(nullptr, 100ms);
  n.update({item("G", "Mail", "T")});
  n.update({item("G", "Mail", "F")});  // off: no news, now or later
  n.setEnabled(true);
  n.update({item("G", "Mail", "F")});
  // A reload: what is down in the reloaded list is the new baseline.
  n.resetBaseline();
  n.update({item("G", "Mail", "F"), item("G", "Web", "F")});
  n.update({item("G", "Mail", "F"), item("G", "Web", "F")});
  vxtest::processEventsFor(300);
  EXPECT_EQ(m_recorder.calls.size(), 0u);
  EXPECT_EQ(n.sent(), 0);
  n.update({item("G", "Mail", "T"), item("G", "Web", "F")});
  expectCalls(1);
  ASSERT_EQ(m_recorder.calls.size(), 1u);
  EXPECT_EQ(m_recorder.calls[0].summary, "Mail up again");
}

TEST(DesktopNotifierNoBus, OneLineAndTheBoardGoesOn) {
  vxtest::TempDir dir;
  vxtest::ScopedEnv env{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.path() + "/no-bus"};
  DesktopNotifier n(nullptr, 50ms);
  n.setEnabled(true);
  testing::internal::CaptureStderr();
  n.update({item("G", "Mail", "T")});
  n.update({item("G", "Mail", "F")});
  vxtest::processEventsFor(100);
  n.update({item("G", "Mail", "T")});
  vxtest::processEventsFor(100);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("no session bus"), std::string::npos) << err;
}

TEST(DesktopNotifierNoService, OneLineAndTheBoardGoesOn) {
  SessionBus bus;
  ASSERT_FALSE(bus.address.isEmpty());
  vxtest::ScopedEnv env{"DBUS_SESSION_BUS_ADDRESS", bus.address.toStdString()};
  DesktopNotifier n(nullptr, 50ms);
  n.setEnabled(true);
  testing::internal::CaptureStderr();
  n.update({item("G", "Mail", "T")});
  n.update({item("G", "Mail", "F")});
  vxtest::processEventsFor(300);
  n.update({item("G", "Mail", "T")});
  vxtest::processEventsFor(300);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(n.sent(), 2);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("notification not shown"), std::string::npos) << err;
}

}  // namespace
