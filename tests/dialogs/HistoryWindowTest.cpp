// The history window on the offscreen platform, reading history files that
// the real HistoryStore filled with passes at chosen times.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <filesystem>
#include <memory>

#include "dialogs/HistoryChart.h"
#include "dialogs/HistoryWindow.h"
#include "tests/store/HistoryFixture.h"
#include "tests/support/QtTestSupport.h"

namespace {

using vxtest::kDayMs;
using vxtest::kHourMs;
using vxtest::kMinuteMs;

const WatchItem kMail = makeTcpItem("Servers", "Mail", "mailhost", "25");
const WatchItem kPayments =
    makeHttpAliveItem("Shop", "Payments API", "https://user:secret@pay.example/alive");
const WatchItem kNeverSeen = makeTcpItem("Servers", "Backup", "backuphost", "22");

// Lime pixels (the chart's average line) inside the chart's plot area.
int linePixels(HistoryChart& chart) {
  const QImage image = chart.grab().toImage();
  const QRect plot = chart.plotArea();
  int n = 0;
  for (int y = plot.top(); y <= plot.bottom(); ++y)
    for (int x = plot.left(); x <= plot.right(); ++x)
      n += image.pixelColor(x, y) == QColor(0x00, 0xFF, 0x00);
  return n;
}

// Whether this process has the file open: a reader on the worker thread
// holds the history file open for as long as its query runs.
bool fileIsOpen(const std::string& path) {
  std::error_code ec;
  const auto file = std::filesystem::weakly_canonical(path, ec);
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code e;
    if (std::filesystem::read_symlink(fd.path(), e) == file) return true;
  }
  return false;
}

class HistoryWindowTest : public vxtest::HistoryTest {
 protected:
  // Mail: up for 8 days, down for a day and a half ("Connection refused"),
  // up again for the last 12 hours with response times; Payments: down for
  // the last 3 hours without any time. The program ends a minute ago: both
  // become unknown then.
  void fillHistory() {
    HistoryStore store(m_path, 60, vxtest::quickOptions());
    const HistoryKey mail = historyKeyOf(kMail), pay = historyKeyOf(kPayments);
    using vxtest::seen;
    const auto pass = [&](HistoryTime ago, std::vector<HistoryObservation> observations) {
      store.record(vxtest::at(m_now - ago), observations);
    };
    pass(10 * kDayMs, {seen(mail, ItemState::Up, {}, 5.0)});
    pass(2 * kDayMs, {seen(mail, ItemState::Down, "Connection refused")});
    pass(12 * kHourMs, {seen(mail, ItemState::Up, {}, 4.0)});
    pass(6 * kHourMs, {seen(mail, ItemState::Up, {}, 8.0)});
    pass(3 * kHourMs, {seen(mail, ItemState::Up, {}, 6.0), seen(pay, ItemState::Down, "HTTP 500")});
    pass(kMinuteMs, {seen(mail, ItemState::Up, {}, 5.0), seen(pay, ItemState::Down, "HTTP 500")});
    ASSERT_TRUE(store.flush(std::chrono::seconds(10)));
    store.stop();
  }

  std::function<HistorySource()> fileSource() const {
    return [path = m_path] { return HistorySource{path, {}, {}}; };
  }

  static void waitLoaded(HistoryWindow& w) {
    ASSERT_TRUE(vxtest::processEventsUntil([&] { return !w.isLoading(); }));
  }

  const HistoryTime m_now = vxtest::nowMs();
};

struct ExpectedChange {
  HistoryTime ago;
  const char* state;
  const char* reason;
  const char* lasted;
};
struct ExpectedHistory {
  const WatchItem* item;
  const char* target;
  std::array<const char*, 3> uptime;  // 24 h, 7 d, 30 d
  std::vector<ExpectedChange> changes;
  bool chartHasLine;
  const char* message;
};

TEST_F(HistoryWindowTest, ShowsUptimeChangesAndResponseTimesOfTheItemChosen) {
  fillHistory();
  const std::vector<ExpectedHistory> cases = {
      // Unknown time is not up: 11 h 59 min of 24 h, 5 d 11 h 59 min of 7 d,
      // 8 d 11 h 59 min of 30 d.
      {&kMail,
       "mailhost ports 25",
       {"49.9 %", "78.6 %", "28.3 %"},
       {{kMinuteMs, "unknown", "Vexilor stopped.", "1 min so far"},
        {12 * kHourMs, "up", "", "11 h 59 min"},
        {2 * kDayMs, "down", "Connection refused", "1 d 12 h"},
        {10 * kDayMs, "up", "", "8 d"}},
       true,
       ""},
      {&kPayments,
       "https://user:***@pay.example/alive",
       {"0.0 %", "0.0 %", "0.0 %"},
       {{kMinuteMs, "unknown", "Vexilor stopped.", "1 min so far"},
        {3 * kHourMs, "down", "HTTP 500", "2 h 59 min"}},
       false,
       ""},
      {&kNeverSeen,
       "backuphost ports 22",
       {"no record", "no record", "no record"},
       {},
       false,
       "Nothing has been recorded for this item yet."},
  };
  HistoryWindow w(fileSource());
  for (const ExpectedHistory& c : cases) {
    SCOPED_TRACE(c.item->title);
    w.showItem(*c.item);
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.titleLabel()->text().toStdString(), c.item->group + " / " + c.item->title);
    EXPECT_EQ(w.targetLabel()->text().toStdString(), c.target);
    waitLoaded(w);
    EXPECT_TRUE(w.figures()->isVisible());
    EXPECT_EQ(w.messageLabel()->text().toStdString(), c.message);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(w.uptimeLabel(i)->text(), c.uptime[i]) << i;

    QTableWidget* table = w.changesTable();
    ASSERT_EQ(table->rowCount(), static_cast<int>(c.changes.size()));
    for (int row = 0; row < table->rowCount(); ++row) {
      const ExpectedChange& e = c.changes[static_cast<std::size_t>(row)];
      const QString when = QDateTime::fromMSecsSinceEpoch(m_now - e.ago)
                               .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
      EXPECT_EQ(table->item(row, 0)->text(), when) << row;
      EXPECT_EQ(table->item(row, 1)->text(), e.state) << row;
      EXPECT_EQ(table->item(row, 2)->text(), e.reason) << row;
      EXPECT_EQ(table->item(row, 3)->text(), e.lasted) << row;
    }
    EXPECT_EQ(linePixels(*w.chart()) > 0, c.chartHasLine) << linePixels(*w.chart());
  }
}

TEST_F(HistoryWindowTest, TheChartFollowsTheTimesOnItsScale) {
  // Two minutes side by side, 10 and 40 ms on average: the line is drawn at
  // their heights on a scale up to 50 ms (the highest time, 45, rounded up).
  const HistoryTime from = 0, to = 60 * kMinuteMs;
  std::vector<HistorySamplePoint> points(2);
  points[0] = {30 * kMinuteMs, 31 * kMinuteMs, 10, 0, 5.0, 15.0, 10.0};
  points[1] = {31 * kMinuteMs, 32 * kMinuteMs, 10, 0, 35.0, 45.0, 40.0};
  QImage image(600, 200, QImage::Format_RGB32);
  QPainter painter(&image);
  paintResponseChart(painter, image.rect(), points, from, to);
  painter.end();
  const QRect plot = responsePlotArea(image.rect());
  const auto limeRowsIn = [&](int x0, int x1) {
    std::vector<int> rows;
    for (int y = plot.top(); y <= plot.bottom(); ++y)
      for (int x = x0; x <= x1; ++x)
        if (image.pixelColor(x, y) == QColor(0x00, 0xFF, 0x00)) {
          rows.push_back(y);
          break;
        }
    return rows;
  };
  const int x10 = plot.left() + plot.width() * 30 / 60 + 2;  // inside the first minute
  const int x40 = plot.left() + plot.width() * 31 / 60 + 3;  // inside the second
  const int y10 = plot.bottom() - (plot.height() - 1) * 10 / 50;
  const int y40 = plot.bottom() - (plot.height() - 1) * 40 / 50;
  const auto first = limeRowsIn(x10, x10), second = limeRowsIn(x40, x40);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_LE(std::abs(first.front() - y10), 2) << first.front() << " vs " << y10;
  EXPECT_LE(std::abs(second.front() - y40), 2) << second.front() << " vs " << y40;
  // Nothing lime where there were no samples.
  EXPECT_TRUE(limeRowsIn(plot.left(), plot.left() + plot.width() / 4).empty());
}

TEST_F(HistoryWindowTest, AHistoryThatIsOffFailedOrUnreadableSaysSoInsteadOfFigures) {
  const HistoryStore off;
  vxtest::TempDir dir;
  const std::string notAFolder = dir.write("file", "x");
  HistoryStore failed(notAFolder + "/vexilor/history.sqlite", 30, vxtest::quickOptions());
  ASSERT_TRUE(
      vxtest::waitUntil([&] { return failed.status().state == HistoryStatus::State::Failed; }));
  const std::string damaged = dir.write("damaged.sqlite", std::string(4096, 'x'));

  struct Case {
    const char* name;
    std::function<HistorySource()> source;
    std::string expected;  // the message begins so
  };
  const std::vector<Case> cases = {
      {"off", [&] { return historySourceOf(off); }, "History is off (HistoryDays=0)."},
      {"failed", [&] { return historySourceOf(failed); },
       "The history folder " + notAFolder + "/vexilor cannot be made"},
      {"unreadable",
       [&] {
         return HistorySource{damaged, {}, {}};
       },
       "The history file " + damaged + " cannot be read"},
      {"missing",
       [&] {
         return HistorySource{dir.path() + "/none.sqlite", {}, {}};
       },
       "There is no history file at " + dir.path() + "/none.sqlite."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryWindow w(c.source);
    w.showItem(kMail);
    waitLoaded(w);
    EXPECT_TRUE(w.messageLabel()->isVisible());
    EXPECT_TRUE(w.messageLabel()->text().startsWith(QString::fromStdString(c.expected)))
        << w.messageLabel()->text().toStdString();
    EXPECT_FALSE(w.figures()->isVisible());
  }
}

TEST_F(HistoryWindowTest, EscapeClosesItAndTheNextItemReusesIt) {
  fillHistory();
  HistoryWindow w(fileSource());
  w.showItem(kMail);
  waitLoaded(w);
  QTest::keyClick(&w, Qt::Key_Escape);
  EXPECT_FALSE(w.isVisible());

  w.showItem(kPayments);
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(w.shownKey(), historyKeyOf(kPayments));
  waitLoaded(w);
  EXPECT_EQ(w.changesTable()->rowCount(), 2);
  w.close();  // the close button
  EXPECT_FALSE(w.isVisible());
}

// The worker's reader looks whether a program records the history by opening
// its lock file; a FIFO there holds that open until someone opens its other
// end: a disk that does not answer, for as long as the test wants.
class HistoryOnAHungDisk : public HistoryWindowTest {
 protected:
  void SetUp() override {
    fillHistory();
    const std::string lock = m_path + ".lock";
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    m_lock = lock;
  }
  void TearDown() override {
    release();
    // The abandoned worker ends by itself once the disk answers.
    EXPECT_TRUE(vxtest::processEventsUntil([&] { return !fileIsOpen(m_path); }));
    if (m_release >= 0) ::close(m_release);
  }
  void release() {
    if (m_release < 0) m_release = ::open(m_lock.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(m_release, 0);
  }
  bool queryInFlight() {
    return vxtest::processEventsUntil([&] { return fileIsOpen(m_path); });
  }

  std::string m_lock;
  int m_release = -1;
};

TEST_F(HistoryOnAHungDisk, ClosingWithAQueryInFlightDoesNotWaitForIt) {
  auto w = std::make_unique<HistoryWindow>(fileSource());
  w->showItem(kMail);
  ASSERT_TRUE(queryInFlight());
  EXPECT_TRUE(w->isLoading());
  w->close();
  EXPECT_FALSE(w->isLoading());
  w.reset();  // a wait for the query would hang here
  release();
  vxtest::processEventsFor(50);  // its result, dropped, reaches nobody
}

TEST_F(HistoryOnAHungDisk, ALaterChoiceReplacesTheQueryInFlight) {
  HistoryWindow w(fileSource());
  QSignalSpy loaded(&w, &HistoryWindow::loaded);
  w.showItem(kMail);
  ASSERT_TRUE(queryInFlight());
  w.showItem(kPayments);
  EXPECT_EQ(w.messageLabel()->text(), QStringLiteral("Loading…"));
  EXPECT_FALSE(w.figures()->isVisible());
  release();
  waitLoaded(w);
  // Only the last choice arrives: Mail's figures were dropped on the way.
  EXPECT_EQ(loaded.count(), 1);
  EXPECT_EQ(w.titleLabel()->text(), QStringLiteral("Shop / Payments API"));
  ASSERT_EQ(w.changesTable()->rowCount(), 2);
  EXPECT_EQ(w.changesTable()->item(1, 2)->text(), QStringLiteral("HTTP 500"));
}

}  // namespace
