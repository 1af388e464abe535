// Both windows through Qt's accessibility interfaces, as a screen reader
// walks them: one child per row with its name and value, the buttons by
// name, the row walked to as the focus, and changes announced.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QGuiApplication>
#include <QTest>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "board/BoardAccessible.h"
#include "dashboard/DashboardWindow.h"
#include "sidebar/SideBarWindow.h"
#include "tests/engine/CheckThreadFixture.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/TestSupport.h"

using vxtest::processEventsUntil;

namespace {

struct Heard {
  QAccessible::Event type;
  QString name, value;
};
std::vector<Heard>* g_heard = nullptr;

// What a screen reader would be told, while it lives.
class Listener {
 public:
  Listener() {
    g_heard = &heard;
    // As when a reader is running: Qt then passes the events on.
    QAccessible::setActive(true);
    m_old = QAccessible::installUpdateHandler([](QAccessibleEvent* e) {
      QAccessibleInterface* iface = e->accessibleInterface();
      if (g_heard && iface)
        g_heard->push_back({e->type(), iface->text(QAccessible::Name),
                            iface->text(QAccessible::Value)});
    });
  }
  ~Listener() {
    QAccessible::installUpdateHandler(m_old);
    QAccessible::setActive(false);
    g_heard = nullptr;
  }
  std::vector<Heard> heard;

 private:
  QAccessible::UpdateHandler m_old = nullptr;
};

// Every name in the tree below iface.
void namesBelow(QAccessibleInterface* iface, QStringList& names, int depth = 0) {
  if (!iface || depth > 8) return;
  for (int i = 0; i < iface->childCount(); ++i) {
    QAccessibleInterface* c = iface->child(i);
    if (!c) continue;
    names << c->text(QAccessible::Name);
    namesBelow(c, names, depth + 1);
  }
}

class BoardAccessibility : public ::testing::Test {
 protected:
  void SetUp() override {
    m_http.route("/alive", R"({"status":"OK","message":"ready"})");
    m_http.start();
    m_dir.write("Tallomir/Vexilor/Vexilor.ini",
                "[Options]\nCheckInterval=50\n[Shop]\nServer1=Web;" + m_http.url("/alive") +
                    "\nServer2=Payments API;127.0.0.1:" + m_closed.text() + "\n");
  }
  // The board's interface once both rows are checked and painted.
  BoardAccessible* boardOf(QWidget& w, BoardSession& session, BoardLayout layout) {
    EXPECT_TRUE(processEventsUntil([&] {
      const auto& p = session.painted(layout);
      return p.snapshot && p.snapshot->counts.up == 1 && p.snapshot->counts.down == 1 &&
             p.rows.size() == 2;
    }));
    return dynamic_cast<BoardAccessible*>(QAccessible::queryAccessibleInterface(&w));
  }
  // The rows walk and announce as they should.
  void expectRows(QWidget& w, BoardSession& session, BoardLayout layout) {
    Listener listener;
    BoardAccessible* board = boardOf(w, session, layout);
    ASSERT_NE(board, nullptr);
    ASSERT_GE(board->childCount(), 2);
    QAccessibleInterface* web = board->child(0);
    QAccessibleInterface* payments = board->child(1);
    ASSERT_TRUE(web && payments);
    EXPECT_EQ(web->role(), QAccessible::ListItem);
    EXPECT_EQ(web->text(QAccessible::Name), "Shop, Web");
    EXPECT_EQ(web->text(QAccessible::Value), "up: ready");
    EXPECT_EQ(payments->text(QAccessible::Name), "Shop, Payments API");
    EXPECT_TRUE(payments->text(QAccessible::Value).startsWith("down: ")) 
        << payments->text(QAccessible::Value).toStdString();
    EXPECT_TRUE(payments->text(QAccessible::Description).startsWith("down: "));
    EXPECT_TRUE(payments->text(QAccessible::Description).contains("127.0.0.1"));
    EXPECT_EQ(web->parent(), board);
    EXPECT_EQ(board->indexOfChild(payments), 1);
    EXPECT_EQ(board->child(1), payments) << "the same interface each time";
    // Where the row is painted, on the screen.
    const BoardRow painted = session.painted(layout).rows[1];
    EXPECT_EQ(payments->rect().topLeft(), w.mapToGlobal(QPoint(painted.rect.left, painted.rect.top)));
    EXPECT_EQ(board->childAt(payments->rect().center().x(), payments->rect().center().y()),
              payments);

    // Qt tells readers only while its bridge to them is on: on an AT-SPI
    // bus (a11y_e2e.sh runs these tests so), not on the offscreen platform.
    const bool told =
        QGuiApplication::platformName() == QStringLiteral("xcb") &&
        processEventsUntil([] { return QAccessible::isActive(); }, std::chrono::seconds(3));
    if (qEnvironmentVariableIsSet("QT_LINUX_ACCESSIBILITY_ALWAYS_ON")) {
      ASSERT_TRUE(told) << "Qt's bridge to the AT-SPI bus did not come on";
    }

    // The row walked to is the focus, and readers are told.
    w.setFocus();
    QTest::keyClick(&w, Qt::Key_End);
    EXPECT_EQ(board->focusChild(), payments);
    EXPECT_TRUE(payments->state().selected);
    EXPECT_FALSE(web->state().selected);
    const auto heard = [&](QAccessible::Event type, const QString& name) {
      return std::any_of(listener.heard.begin(), listener.heard.end(),
                         [&](const Heard& h) { return h.type == type && h.name == name; });
    };
    if (told) {
      EXPECT_TRUE(heard(QAccessible::Focus, "Shop, Payments API"));
    }
    QTest::keyClick(&w, Qt::Key_Escape);

    // A row going down is announced with its new value.
    m_http.set("/alive", R"({"status":"DOWN","message":"disk full"})");
    ASSERT_TRUE(processEventsUntil(
        [&] { return web->text(QAccessible::Value) == "down: disk full"; }));
    if (told) {
      EXPECT_TRUE(processEventsUntil([&] {
        return std::any_of(listener.heard.begin(), listener.heard.end(), [](const Heard& h) {
          return h.type == QAccessible::ValueChanged && h.name == "Shop, Web" &&
                 h.value == "down: disk full";
        });
      }));
    }
    m_http.set("/alive", R"({"status":"OK","message":"ready"})");
  }

  vxtest::TempDir m_dir;
  vxtest::ScopedEnv m_env{"XDG_CONFIG_HOME", m_dir.path()};
  vxtest::TempDir m_state;
  vxtest::ScopedEnv m_stateEnv{"XDG_STATE_HOME", m_state.path()};
  vxtest::DocServer m_http;
  const vxtest::ClosedPort m_closed;
};

TEST_F(BoardAccessibility, DashboardRowsAndTheCloseButton) {
  DashboardWindow w;
  w.show();
  expectRows(w, w.session(), BoardLayout::Dashboard);
  QStringList names;
  namesBelow(QAccessible::queryAccessibleInterface(&w), names);
  EXPECT_TRUE(names.contains("Close")) << names.join(" | ").toStdString();
}

TEST_F(BoardAccessibility, SideBarRowsAndItsButtons) {
  SideBarWindow w;
  w.showWhenPlaced();
  expectRows(w, w.session(), BoardLayout::SideBar);
  QStringList names;
  namesBelow(QAccessible::queryAccessibleInterface(&w), names);
  for (const char* button : {"Settings", "About", "Close"})
    EXPECT_TRUE(names.contains(button)) << button << " in " << names.join(" | ").toStdString();
}

TEST(AccessibleRowText, NamesAndValuesPerState) {
  WatchItem acked;
  acked.group = "Shop";
  acked.title = "Payments";
  acked.kind = ItemKind::HttpAlive;
  acked.status = "F";
  acked.message = "HTTP 500";
  acked.ack = AckMark{AckScope::Item, "", "ann", 1, 0, ""};
  WatchItem fresh = acked;
  fresh.ack.reset();
  fresh.status = "?";
  WatchItem source = makeSensorSource("Team", "http://u:secret@checker/sensors");
  source.status = "F";
  source.message = "not JSON";
  EXPECT_EQ(accessibleRowName(acked), "Shop, Payments");
  EXPECT_EQ(accessibleRowValue(acked), "acknowledged: ack: HTTP 500");
  EXPECT_EQ(accessibleRowValue(fresh), "not checked");
  EXPECT_EQ(accessibleRowName(source), "Team, http://u:***@checker/sensors");
  EXPECT_EQ(accessibleRowValue(source), "down: not JSON");
}

}  // namespace
