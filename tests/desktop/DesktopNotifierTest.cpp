// Desktop notifications against a real session bus started here, with a
// notification service of the test's own that records the calls.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <vector>

#include "model/WatchItem.h"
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

WatchItem tcp(const std::string& title, const std::string& ports, const std::string& status) {
  WatchItem i = makeTcpItem("G", title, "127.0.0.1", ports);
  i.status = status;
  return i;
}

// Every notification handed over has been delivered or given up.
bool settled(const DesktopNotifier& n) { return n.delivered() + n.dropped() == n.sent(); }

int lines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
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

TEST_F(DesktopNotifierTest, DownThenUpButNothingAtStart) {
  DesktopNotifier n(nullptr, 300ms);
  n.setEnabled(true);
  // The first pass: Disk already down is no news.
  n.update({item("G", "Mail", "T"), item("G", "Disk", "F"), item("G", "Web", "?")});
  n.update({item("G", "Mail", "F"), item("G", "Disk", "F"), item("G", "Web", "?")});
  expectCalls(1);
  ASSERT_EQ(m_recorder.calls.size(), 1u);
  const NotifyCall& down = m_recorder.calls[0];
  EXPECT_EQ(down.summary, "G/Mail down");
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
  EXPECT_EQ(m_recorder.calls[1].summary, "G/Mail up again");
  EXPECT_EQ(m_recorder.calls[1].hints["urgency"].toInt(), 1);
  EXPECT_TRUE(vxtest::processEventsUntil([&] { return n.delivered() == 2; }, 5s));
  EXPECT_EQ(n.sent(), 2);
  EXPECT_EQ(n.dropped(), 0);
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
  EXPECT_EQ(m_recorder.calls[0].summary, "G1/Mail down");
  // Within the interval: the second Mail goes down, Ftp flaps down and back.
  n.update(list("F", "F", "F"));
  n.update(list("F", "F", "T"));
  vxtest::processEventsFor(700);
  EXPECT_EQ(m_recorder.calls.size(), 1u) << "nothing before the interval has passed";
  expectCalls(2);
  ASSERT_EQ(m_recorder.calls.size(), 2u);
  EXPECT_EQ(m_recorder.calls[1].summary, "G2/Mail down");
}

// An acknowledged item is neither up nor down: acknowledging it, and its
// coming up from there, is no news; down again after an acknowledgement
// ended (up, or another reason) is.
TEST_F(DesktopNotifierTest, AcknowledgedItemsAreNoNewsUntilTheyEnd) {
  DesktopNotifier n(nullptr, 0ms);
  n.setEnabled(true);
  const auto mail = [](const char* status, const char* reason, bool acked) {
    WatchItem i = item("G", "Mail", status);
    i.message = reason;
    if (acked) i.ack = AckMark{AckScope::Item, "", "ann", 1, 0, ""};
    return std::vector<WatchItem>{i};
  };
  n.update(mail("T", "", false));
  n.update(mail("F", "HTTP 500", false));
  expectCalls(1);
  n.update(mail("F", "HTTP 500", true));  // acknowledged: no word
  n.update(mail("T", "", false));         // up from acknowledged: no word
  expectCalls(1);
  n.update(mail("F", "HTTP 502", false));  // down again: news
  expectCalls(2);
  ASSERT_EQ(m_recorder.calls.size(), 2u);
  EXPECT_EQ(m_recorder.calls[1].summary, "G/Mail down: HTTP 502");
  // Silenced while going down, then the silence ends with it still down.
  n.update(mail("F", "HTTP 502", true));
  n.update(mail("F", "timed out", true));
  expectCalls(2);
  n.update(mail("F", "timed out", false));
  expectCalls(3);
  ASSERT_EQ(m_recorder.calls.size(), 3u);
  EXPECT_EQ(m_recorder.calls[2].summary, "G/Mail down: timed out");
}

// A notification names each item by group and title with its reason, at
// most three of them, and counts the rest.
TEST_F(DesktopNotifierTest, GroupTitleAndReasonOfAtMostThree) {
  const auto withMessage = [](const char* title, const char* status, const char* message) {
    WatchItem i = item("Shop", title, status);
    i.message = message;
    return i;
  };
  DesktopNotifier n(nullptr, 300ms);
  n.setEnabled(true);
  std::vector<WatchItem> list;
  for (const char* title : {"Payments API", "Web", "Cart", "Search", "Mail"})
    list.push_back(withMessage(title, "T", "fine"));
  n.update(list);
  list[0] = withMessage("Payments API", "F", "HTTP 500");
  n.update(list);
  expectCalls(1);
  ASSERT_EQ(m_recorder.calls.size(), 1u);
  EXPECT_EQ(m_recorder.calls[0].summary, "Shop/Payments API down: HTTP 500");
  list[1] = withMessage("Web", "F", "");
  list[2] = withMessage("Cart", "F", "disk full");
  list[3] = withMessage("Search", "F", "timed out");
  list[4] = withMessage("Mail", "F", "25 refused");
  list[0] = withMessage("Payments API", "T", "fine");
  n.update(list);
  expectCalls(3);
  ASSERT_EQ(m_recorder.calls.size(), 3u);
  EXPECT_EQ(m_recorder.calls[1].summary,
            "Shop/Web down; Shop/Cart down: disk full; Shop/Search down: timed out and 1 more");
  EXPECT_EQ(m_recorder.calls[2].summary, "Shop/Payments API up again");
}

// A reload hands over a list whose kept rows are unchecked for a moment and
// whose edited rows are new: what was announced for the kept rows holds, so
// going down across the reload is news; new and edited rows begin at their
// first result.
TEST_F(DesktopNotifierTest, AReloadKeepsWhatWasAnnounced) {
  DesktopNotifier n(nullptr, 100ms);
  n.setEnabled(true);
  n.update({tcp("Mail", "25", "T"), tcp("Disk", "22", "T"), item("G", "Web", "T")});
  n.update({tcp("Mail", "25", "?"), tcp("Disk", "22,23", "??"), item("G", "Web", "?"),
            item("G", "New", "?")});
  n.update({tcp("Mail", "25", "F"), tcp("Disk", "22,23", "FF"), item("G", "Web", "T"),
            item("G", "New", "F")});
  expectCalls(1);
  ASSERT_EQ(m_recorder.calls.size(), 1u);
  EXPECT_EQ(m_recorder.calls[0].summary, "G/Mail down");
  // Web left the list and came back: it begins again at its first result.
  n.update({tcp("Mail", "25", "F")});
  n.update({tcp("Mail", "25", "F"), item("G", "Web", "F")});
  vxtest::processEventsFor(300);
  EXPECT_EQ(m_recorder.calls.size(), 1u);
}

// A change gathered within the interval is still sent when a reload comes
// before the interval has passed.
TEST_F(DesktopNotifierTest, ChangesDueStayDueOverAReload) {
  DesktopNotifier n(nullptr, 800ms);
  n.setEnabled(true);
  n.update({item("G", "Mail", "T"), item("G", "Web", "T")});
  n.update({item("G", "Mail", "F"), item("G", "Web", "T")});
  expectCalls(1);
  n.update({item("G", "Mail", "F"), item("G", "Web", "F")});  // gathered
  n.update({item("G", "Mail", "F"), item("G", "Web", "?"), item("G", "More", "?")});
  n.update({item("G", "Mail", "F"), item("G", "Web", "F"), item("G", "More", "F")});
  expectCalls(2);
  ASSERT_EQ(m_recorder.calls.size(), 2u);
  EXPECT_EQ(m_recorder.calls[1].summary, "G/Web down");
}

TEST_F(DesktopNotifierTest, WhatChangesWhileOffIsNoNews) {
  DesktopNotifier n(nullptr, 100ms);
  n.update({item("G", "Mail", "T")});
  n.update({item("G", "Mail", "F")});  // off: no news, now or later
  n.setEnabled(true);
  n.update({item("G", "Mail", "F")});
  vxtest::processEventsFor(300);
  EXPECT_EQ(m_recorder.calls.size(), 0u);
  EXPECT_EQ(n.sent(), 0);
  n.update({item("G", "Mail", "T")});
  expectCalls(1);
  ASSERT_EQ(m_recorder.calls.size(), 1u);
  EXPECT_EQ(m_recorder.calls[0].summary, "G/Mail up again");
}

// A title may be a URL with a password (a source is titled with its URL);
// the notification shows the password as "***".
TEST_F(DesktopNotifierTest, PasswordsInTitlesAreHidden) {
  DesktopNotifier n(nullptr, 0ms);
  n.setEnabled(true);
  const std::string url = "http://admin:s3cret@127.0.0.1:1/alive";
  n.update({item("G", url, "T")});
  n.update({item("G", url, "F")});
  expectCalls(1);
  ASSERT_EQ(m_recorder.calls.size(), 1u);
  EXPECT_EQ(m_recorder.calls[0].summary, "G/http://admin:***@127.0.0.1:1/alive down");
}

// A hung bus (the daemon stopped): update() returns at once and the event
// loop goes on; the notification is dropped at its deadline with one line;
// once the bus answers again, the next one is delivered.
TEST_F(DesktopNotifierTest, AStoppedBusDropsTheNotificationAndTheWindowGoesOn) {
  DesktopNotifier n(nullptr, 0ms, 500ms);
  n.setEnabled(true);
  n.update({item("G", "Mail", "T")});
  m_bus.bus.pause();
  testing::internal::CaptureStderr();
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(10);
  n.update({item("G", "Mail", "F")});
  EXPECT_EQ(n.sent(), 1);
  const bool dropped = vxtest::processEventsUntil([&] { return n.dropped() == 1; }, 10s);
  const int ticksMeanwhile = ticks;
  m_bus.bus.resume();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(dropped) << err;
  EXPECT_GT(ticksMeanwhile, 0) << "the event loop ran while the bus was stopped";
  EXPECT_EQ(lines(err), 1) << err;
  EXPECT_NE(err.find("did not answer within 500 ms"), std::string::npos) << err;

  n.update({item("G", "Mail", "T")});
  expectCalls(1);
  ASSERT_EQ(m_recorder.calls.size(), 1u);
  EXPECT_EQ(m_recorder.calls[0].summary, "G/Mail up again");
  EXPECT_TRUE(vxtest::processEventsUntil([&] { return n.delivered() == 1; }, 5s));
}

// Destroying the notifier while a notification waits on a hung bus returns
// at once: its deadline is far beyond the test's time limit.
TEST_F(DesktopNotifierTest, DestroyedWhileTheBusIsStopped) {
  auto n = std::make_unique<DesktopNotifier>(nullptr, 0ms, 10min);
  n->setEnabled(true);
  n->update({item("G", "Mail", "T")});
  m_bus.bus.pause();
  n->update({item("G", "Mail", "F")});
  vxtest::processEventsFor(200);  // the worker is in its wait by now
  EXPECT_EQ(n->dropped() + n->delivered(), 0);
  n.reset();
  m_bus.bus.resume();
}

// Several notifications to a bus address that gives none: one line per
// reason, not one per notification; a delivery in between lets the same
// reason be said again. The address is read for each notification.
TEST_F(DesktopNotifierTest, ABusThatStaysAwayIsSaidOnce) {
  vxtest::TempDir dir;
  const std::string missing = "unix:path=" + dir.path() + "/no-bus";
  DesktopNotifier n(nullptr, 0ms);
  n.setEnabled(true);
  n.update({item("G", "Mail", "T")});
  testing::internal::CaptureStderr();
  auto flip = [&, down = false](const std::string& address) mutable {
    vxtest::ScopedEnv env{"DBUS_SESSION_BUS_ADDRESS", address};
    down = !down;
    n.update({item("G", "Mail", down ? "F" : "T")});
    return vxtest::processEventsUntil([&] { return settled(n); }, 5s);
  };
  EXPECT_TRUE(flip(missing));
  EXPECT_TRUE(flip(missing));
  EXPECT_TRUE(flip(m_bus.bus.address.toStdString()));
  EXPECT_TRUE(flip(missing));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(n.delivered(), 1);
  EXPECT_EQ(n.dropped(), 3);
  EXPECT_EQ(lines(err), 2) << err;
  EXPECT_NE(err.find("vexilor: no session bus, desktop notification not shown: cannot connect to " +
                     dir.path() + "/no-bus"),
            std::string::npos)
      << err;
}

// An address that cannot be used gives one line naming why.
TEST(DesktopNotifierNoBus, OneLineWithTheReason) {
  const struct {
    std::string address, reason;
  } cases[] = {
      {"tcp:host=127.0.0.1,port=1", "transport \"tcp\""},
      {"unix:tmpdir=/tmp", "one a bus listens on"},
      {"unix:path=/nonexistent/vexilor-bus", "cannot connect to /nonexistent/vexilor-bus"},
  };
  for (const auto& c : cases) {
    vxtest::ScopedEnv env{"DBUS_SESSION_BUS_ADDRESS", c.address};
    DesktopNotifier n(nullptr, 0ms);
    n.setEnabled(true);
    testing::internal::CaptureStderr();
    n.update({item("G", "Mail", "T")});
    n.update({item("G", "Mail", "F")});
    n.update({item("G", "Mail", "T")});
    const bool done = vxtest::processEventsUntil([&] { return settled(n); }, 5s);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(done) << c.address;
    EXPECT_EQ(n.dropped(), 2) << c.address;
    EXPECT_EQ(lines(err), 1) << err;
    EXPECT_NE(err.find("no session bus"), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
  }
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
  const bool done = vxtest::processEventsUntil([&] { return n.sent() == 2 && settled(n); }, 5s);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(done);
  EXPECT_EQ(n.sent(), 2);
  EXPECT_EQ(n.dropped(), 2);
  EXPECT_EQ(lines(err), 1) << err;
  EXPECT_NE(err.find("vexilor: desktop notification not shown: "), std::string::npos) << err;
  EXPECT_NE(err.find("org.freedesktop.Notifications"), std::string::npos) << err;
}

}  // namespace
