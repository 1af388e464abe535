// Items as values: taking TCP targets apart, and results kept over a reload.
#include <gtest/gtest.h>

#include "model/WatchList.h"

namespace {

TEST(TcpTarget, TakenApartOrRefusedWithAReason) {
  struct Case {
    std::string target, host, ports, reason;  // reason: a piece of the error, "" when none
  };
  const Case cases[] = {
      {"mail:25,110", "mail", "25,110", ""},
      {"mail:25,,110", "mail", "25,,110", ""},
      {"h:1,2:3", "h", "1,2", ""},  // the port list ends at a second ":"
      {"[::1]:22", "::1", "22", ""},
      {"[fe80::1%eth0]:22,80", "fe80::1%eth0", "22,80", ""},
      {"", "", "", "it is empty"},
      {"mail", "", "", "names no port"},
      {"mail:", "", "", "names no port"},
      {"mail:,,,", "", "", "names no port"},
      {":22", "", "", "names no host"},
      {"::1", "", "", "in brackets"},
      {"fe80::1:22", "", "", "in brackets"},
      {"[::1]", "", "", "names no port"},
      {"[::1]:", "", "", "names no port"},
      {"[::1", "", "", "closing"},
      {"[::1]22", "", "", "must follow"},
      {"[]:22", "", "", "names no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const TcpTarget t = parseTcpTarget(c.target);
    if (c.reason.empty()) {
      EXPECT_EQ(t.error, "");
      EXPECT_EQ(t.host, c.host);
      EXPECT_EQ(t.ports, c.ports);
    } else {
      EXPECT_NE(t.error.find(c.reason), std::string::npos) << t.error;
      EXPECT_NE(t.error.find("\"" + c.target + "\""), std::string::npos) << t.error;
      // Such an item is down from the start and names the reason.
      const WatchItem bad = makeBadTcpItem("G", "T", c.target, t.error);
      EXPECT_TRUE(isItemDown(bad));
      EXPECT_EQ(bad.message, t.error);
    }
  }
}

TEST(TcpTarget, NewItemsAreNotCheckedYet) {
  // An empty entry is no port: up from the start, so that it never holds
  // the item's state at "not checked".
  EXPECT_EQ(makeTcpItem("G", "T", "h", "1,,3").status, "?T?");
  WatchItem probed = makeTcpItem("G", "T", "h", "1,");
  probed.status[0] = 'T';
  EXPECT_EQ(itemState(probed), ItemState::Up);
  EXPECT_EQ(itemState(makeTcpItem("G", "T", "h", "1")), ItemState::Unknown);
  EXPECT_EQ(itemState(makeHttpAliveItem("G", "T", "http://h/")), ItemState::Unknown);
  EXPECT_FALSE(isItemShown(makeSensorSource("G", "http://h/s")));
}

// A reload keeps what the items that did not change already showed; a changed
// or new item starts as not checked.
TEST(ReloadResults, KeptForItemsThatDidNotChange) {
  WatchItem mail = makeTcpItem("G", "Mail", "mx", "25,143");
  mail.status = "TF";
  WatchItem web = makeHttpAliveItem("G", "Web", "http://w/");
  web.status = "F";
  web.message = "HTTP 502";
  WatchItem source = makeSensorSource("G", "http://s/");
  source.status = "T";
  WatchItem sensor;
  sensor.group = "G";
  sensor.kind = ItemKind::Sensor;
  sensor.title = "disk";
  sensor.target = "http://s/";
  sensor.status = "F";
  const std::vector<WatchItem> before{mail, web, source, sensor};

  const std::vector<WatchItem> fresh{
      makeSensorSource("G", "http://s/"),          // moved to the top: kept with its sensor
      makeTcpItem("G", "Mail", "mx", "25,143,993"),  // ports changed: not checked
      makeHttpAliveItem("G", "Web", "http://w/"),    // unchanged: kept
      makeHttpAliveItem("H", "Web", "http://w/"),    // other group: new
  };
  const auto after = keepResults(before, fresh);
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[0].status, "T");
  EXPECT_EQ(after[1], sensor);
  EXPECT_EQ(after[2].status, "???");
  EXPECT_EQ(after[3].status, "F");
  EXPECT_EQ(after[3].message, "HTTP 502");
  EXPECT_EQ(after[4].status, "?");
  // A row that is never probed (a failed include) shows this load's reason.
  const auto include = keepResults({makeFailedInclude("G", "http://i/", "HTTP 404")},
                                   {makeFailedInclude("G", "http://i/", "timed out")});
  EXPECT_EQ(include.at(0).message, "timed out");
}

}  // namespace
