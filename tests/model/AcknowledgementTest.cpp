// The rules that apply acknowledgements and silences to one item, as a table
// of cases, and the durations an operator may type.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/Acknowledgement.h"

namespace {

// A fixed "now" in milliseconds, passed to every applyAcknowledgements call so that expiry does
// not depend on the real clock; acknowledgements and silences are made a minute before it.
constexpr std::int64_t kNow = 1'800'000'000'000;
// One hour in milliseconds, 60 × 60 × 1000, used for end times and for the expected durations.
constexpr std::int64_t kHour = 3'600'000;

// The port text is parsed with std::stoi, which throws on text without leading digits, so only
// numeric ports such as "25" may be passed.
PortResult upPort(const std::string& port) { return {port, std::stoi(port), true, "", false}; }
// "refused" is the default reason, so two such ports make the item's reason read "25, 110
// refused", as the mark test checks.
PortResult downPort(const std::string& port, const std::string& reason = "refused") {
  return {port, std::stoi(port), false, reason, false};
}

// A TCP item as a finished probe leaves it.
WatchItem tcp(std::vector<PortResult> ports, const std::string& group = "G",
              const std::string& host = "127.0.0.1") {
  // Joins the port texts with commas: ports 25 and 110 give "25,110", the list makeTcpItem parses.
  std::string list;
  for (const PortResult& p : ports) list += (list.empty() ? "" : ",") + p.port;
  WatchItem item = makeTcpItem(group, "Mail", host, list);
  // The status is rebuilt as one letter per port, in port order: down 25 and up 110 give "FT".
  item.status.clear();
  for (const PortResult& p : ports) item.status += p.up ? 'T' : 'F';
  // The message is built from the ports and becomes the reason an acknowledgement of this item
  // records.
  item.message = portResultsMessage(ports);
  // The ports are moved in last because the three loops above still read them.
  item.portResults = std::move(ports);
  return item;
}

// Only its status and message are set. The rules are applied to it directly and no probe runs, so
// the URL is never contacted.
WatchItem http(const std::string& status, const std::string& message,
               const std::string& group = "G") {
  WatchItem item = makeHttpAliveItem(group, "Site", "http://127.0.0.1:9/alive");
  item.status = status;
  item.message = message;
  return item;
}

// An acknowledgement of the item (or one port) as it is now, made a minute ago.
Acknowledgement ackOf(const WatchItem& item, const std::string& port = {},
                      std::int64_t untilMs = 0) {
  // Every acknowledgement here is made at kNow − 60000 with the note "known". An untilMs of 0 is
  // the "until up" value: parseAckDuration gives 0 for "up". The table shows that an untilMs equal
  // to kNow is already expired, while kNow + 1 still holds.
  return acknowledgeItem(item, kNow - 60000, untilMs, "known", port);
}
// Overrides the recorded reason, for cases where the acknowledgement was taken against a different
// failure than the item now shows, such as port 110's "timed out after 200 ms".
Acknowledgement because(Acknowledgement ack, const std::string& reason) {
  ack.reason = reason;
  return ack;
}
// A silence runs by default until an hour past kNow. An empty group silences everything, which
// gives the Everything scope in the table.
Acknowledgement silenceOf(const std::string& group, std::int64_t untilMs = kNow + kHour) {
  return silence(group, kNow - 60000, untilMs, "maintenance");
}

// A case gives the item and the acknowledgements in effect, and the expected outcome: the scope of
// the mark, each port's flag, and which acknowledgements the item's results end. An ended entry is
// an index into acks, so {0} means the first one.
struct RuleCase {
  const char* name;
  WatchItem item;
  std::vector<Acknowledgement> acks;
  std::optional<AckScope> mark;    // the mark the item gets, if any
  std::vector<bool> portsAcked;    // each port result's `acknowledged`
  std::vector<std::size_t> ended;  // the acks (by position) that its results end
};

// The fixtures differ from the tested items in one way each. otherGroup has the same title "Site"
// in group H. otherTarget has the same group and title as mailDown but host 127.0.0.2.
std::vector<RuleCase> ruleCases() {
  const WatchItem down500 = http("F", "HTTP 500");
  const WatchItem mailDown = tcp({downPort("25"), downPort("110")});
  const WatchItem otherGroup = http("F", "HTTP 500", "H");
  const WatchItem otherTarget = tcp({downPort("25"), downPort("110")}, "G", "127.0.0.2");
  // An item not yet checked (status "?", or a TCP item without port results) decides nothing: it
  // gets no mark, ends nothing and has no port flags to compare.
  return {
      {"item ack holds while down for the same reason",
       down500,
       {ackOf(down500)},
       AckScope::Item,
       {},
       {}},
      {"item ack ends when up", http("T", ""), {ackOf(down500)}, std::nullopt, {}, {0}},
      {"item ack ends when the reason changes",
       http("F", "HTTP 503"),
       {ackOf(down500)},
       std::nullopt,
       {},
       {0}},
      {"an expired item ack is ignored, not ended",
       down500,
       {ackOf(down500, {}, kNow)},
       std::nullopt,
       {},
       {}},
      {"an item ack with time left holds",
       down500,
       {ackOf(down500, {}, kNow + 1)},
       AckScope::Item,
       {},
       {}},
      {"nothing is decided while not checked",
       http("?", ""),
       {ackOf(down500)},
       std::nullopt,
       {},
       {}},
      {"nothing is decided for a TCP item not checked",
       makeTcpItem("G", "Mail", "127.0.0.1", "25,110"),
       {ackOf(mailDown), ackOf(mailDown, "25")},
       std::nullopt,
       {},
       {}},
      {"a TCP item ack covers every down port",
       tcp({downPort("25"), upPort("110")}),
       {ackOf(tcp({downPort("25"), upPort("110")}))},
       AckScope::Item,
       {true, false},
       {}},
      {"one port acked, another down: only that port",
       mailDown,
       {ackOf(mailDown, "25")},
       std::nullopt,
       {true, false},
       {}},
      {"every down port acked: the item",
       tcp({downPort("25"), downPort("110", "timed out after 200 ms"), upPort("143")}),
       {ackOf(mailDown, "25"), because(ackOf(mailDown, "110"), "timed out after 200 ms")},
       AckScope::Item,
       {true, true, false},
       {}},
      {"a port up ends its ack; the other down port still covers the item",
       tcp({upPort("25"), downPort("110")}),
       {ackOf(mailDown, "25"), ackOf(mailDown, "110")},
       AckScope::Item,
       {false, true},
       {0}},
      {"a port's reason change ends its ack",
       tcp({downPort("25", "timed out after 200 ms")}),
       {ackOf(mailDown, "25")},
       std::nullopt,
       {false},
       {0}},
      {"a group silence covers a down item", down500, {silenceOf("G")}, AckScope::Group, {}, {}},
      {"a silence is not ended by up", http("T", ""), {silenceOf("G")}, std::nullopt, {}, {}},
      {"a silence of everything covers every down port",
       mailDown,
       {silenceOf("")},
       AckScope::Everything,
       {true, true},
       {}},
      {"a silence does not cover an item not checked",
       http("?", ""),
       {silenceOf("")},
       std::nullopt,
       {},
       {}},
      {"a silence of another group does not cover",
       down500,
       {silenceOf("H")},
       std::nullopt,
       {},
       {}},
      {"an expired silence does not cover", down500, {silenceOf("G", kNow)}, std::nullopt, {}, {}},
      {"an item ack wins over a silence",
       down500,
       {silenceOf(""), ackOf(down500)},
       AckScope::Item,
       {},
       {}},
      {"an ack of the same title in another group neither covers nor ends",
       down500,
       {ackOf(otherGroup)},
       std::nullopt,
       {},
       {}},
      {"an ack of the same title in another group is not ended by this one up",
       http("T", ""),
       {ackOf(otherGroup)},
       std::nullopt,
       {},
       {}},
      {"an ack of the same title on another target neither covers nor ends",
       mailDown,
       {ackOf(otherTarget), ackOf(otherTarget, "25")},
       std::nullopt,
       {false, false},
       {}},
      {"an item ack holds while only the numbers in its reason change",
       http("F", "no reply: The request for http://127.0.0.1:9/alive failed: Operation timed out "
                 "after 10001 milliseconds with 37 out of 100 bytes received."),
       {because(ackOf(down500),
                "no reply: The request for http://127.0.0.1:9/alive failed: Operation timed out "
                "after 10000 milliseconds with 10 out of 100 bytes received.")},
       AckScope::Item,
       {},
       {}},
      {"an item ack holds while a certificate's days count down",
       http("F", "certificate expires in 12 days (2027-01-02)"),
       {because(ackOf(down500), "certificate expires in 13 days (2027-01-02)")},
       AckScope::Item,
       {},
       {}},
      {"an item ack ends when the certificate has expired",
       http("F", "certificate expired (2027-01-02)"),
       {because(ackOf(down500), "certificate expires in 1 day (2027-01-02)")},
       std::nullopt,
       {},
       {0}},
      {"a TCP item ack holds when only the time-out changes",
       tcp({downPort("25", "timed out after 300 ms")}),
       {ackOf(tcp({downPort("25", "timed out after 200 ms")}))},
       AckScope::Item,
       {true},
       {}},
      {"a TCP item ack ends when another port is down",
       tcp({upPort("25"), downPort("110")}),
       {ackOf(tcp({downPort("25"), upPort("110")}))},
       std::nullopt,
       {false, false},
       {0}},
      {"a port ack holds when only the time-out changes",
       tcp({downPort("25", "timed out after 300 ms")}),
       {because(ackOf(mailDown, "25"), "timed out after 200 ms")},
       AckScope::Item,
       {true},
       {}},
      {"a bad TCP target is covered by an item ack",
       makeBadTcpItem("G", "Mail", "127.0.0.1", "no port"),
       {ackOf(makeBadTcpItem("G", "Mail", "127.0.0.1", "no port"))},
       AckScope::Item,
       {},
       {}},
  };
}

// Each case is applied once and checked. It is then applied a second time to check that the rules
// settle after one pass.
TEST(AcknowledgementRules, Table) {
  for (const RuleCase& c : ruleCases()) {
    // Each failure message carries the case's name, so a broken row can be found in the table.
    SCOPED_TRACE(c.name);
    // A copy, because applyAcknowledgements changes the item and the untouched c.item is needed
    // for the change check below.
    WatchItem item = c.item;
    std::vector<Acknowledgement> ended;
    // ended is an output list. It receives the acknowledgements that the item's current results
    // bring to an end.
    const bool changed = applyAcknowledgements(item, c.acks, kNow, ended);

    // An ASSERT inside the loop returns from the whole test, so one wrong mark skips every later
    // case.
    ASSERT_EQ(item.ack.has_value(), c.mark.has_value());
    if (c.mark) {
      EXPECT_EQ(item.ack->scope, *c.mark);
      EXPECT_TRUE(isItemAcknowledged(item));
      EXPECT_FALSE(isItemAlarming(item));
    }
    // The counts must match before the loop below indexes both vectors by the same position.
    ASSERT_EQ(item.portResults.size(), c.portsAcked.size());
    for (std::size_t p = 0; p < c.portsAcked.size(); ++p)
      EXPECT_EQ(item.portResults[p].acknowledged, c.portsAcked[p]) << "port " << p;
    std::vector<Acknowledgement> expectedEnded;
    // The expected list is rebuilt in the case's order, and the comparison is by value and by
    // order.
    for (std::size_t k : c.ended) expectedEnded.push_back(c.acks[k]);
    EXPECT_EQ(ended, expectedEnded);

    // Told as a change exactly when the item changed; a second look changes nothing.
    EXPECT_EQ(changed, !(item == c.item));
    // The second application starts from the already marked item, so it must return false and
    // leave the item as it is.
    WatchItem again = item;
    ended.clear();
    EXPECT_FALSE(applyAcknowledgements(again, c.acks, kNow, ended));
    EXPECT_EQ(again, item);
  }
}

// The mark carries who, when, until when and why, from the acknowledgement
// that covers the item; it goes (with the ports' marks) when that one goes.
TEST(AcknowledgementRules, TheMarkFollowsTheAcknowledgementAndGoesWithIt) {
  // Both ports are down, so an item acknowledgement marks each port result as well as the item.
  WatchItem item = tcp({downPort("25"), downPort("110")});
  // Ends an hour after kNow, so it holds at kNow and is expired at kNow + kHour.
  Acknowledgement ack = ackOf(item, "", kNow + kHour);
  std::vector<Acknowledgement> ended;
  // Returns true because the mark is new.
  ASSERT_TRUE(applyAcknowledgements(item, {ack}, kNow, ended));
  ASSERT_TRUE(item.ack);
  EXPECT_EQ(item.ack->by, ack.by);
  EXPECT_FALSE(item.ack->by.empty());
  EXPECT_EQ(item.ack->atMs, ack.atMs);
  EXPECT_EQ(item.ack->untilMs, kNow + kHour);
  EXPECT_EQ(item.ack->note, "known");
  // The recorded reason is the item's message at the time of acknowledging: "25, 110 refused".
  EXPECT_EQ(ack.reason, "25, 110 refused");

  // At its end time it no longer covers (and is not "ended": the store drops it).
  EXPECT_TRUE(applyAcknowledgements(item, {ack}, kNow + kHour, ended));
  // The call returned true because removing the mark is a change, but ended stays empty: expiry is
  // not counted as an ending.
  EXPECT_FALSE(item.ack);
  EXPECT_FALSE(item.portResults[0].acknowledged || item.portResults[1].acknowledged);
  EXPECT_TRUE(ended.empty());

  // Its marks go too when no acknowledgement is left at all.
  ASSERT_TRUE(applyAcknowledgements(item, {ack}, kNow, ended));
  // Applying it again at kNow brings back the item mark and both port marks.
  ASSERT_TRUE(item.ack && item.portResults[0].acknowledged && item.portResults[1].acknowledged);
  // An empty list removes every mark, and the next empty application returns false because nothing
  // is left to remove.
  EXPECT_TRUE(applyAcknowledgements(item, {}, kNow, ended));
  EXPECT_FALSE(item.ack);
  EXPECT_FALSE(item.portResults[0].acknowledged || item.portResults[1].acknowledged);
  EXPECT_FALSE(applyAcknowledgements(item, {}, kNow, ended));
}

// Without acknowledgements an item comes out exactly as it went in.
TEST(AcknowledgementRules, AnItemNeverAcknowledgedIsLeftAlone) {
  // Both target group "Other" only, so they must neither cover nor end anything in group G.
  const std::vector<Acknowledgement> unrelated = {ackOf(http("F", "x", "Other")),
                                                  silenceOf("Other")};
  for (const WatchItem& before :
       {http("F", "HTTP 500"), http("T", ""), http("?", ""), tcp({downPort("25"), upPort("80")}),
        makeTcpItem("G", "Mail", "127.0.0.1", "25")}) {
    // Each item is tried with the unrelated list and with the list that noAcknowledgements()
    // points to.
    for (const auto& acks : {unrelated, *noAcknowledgements()}) {
      WatchItem item = before;
      std::vector<Acknowledgement> ended;
      // No change is reported, the item compares equal, and nothing is ended.
      EXPECT_FALSE(applyAcknowledgements(item, acks, kNow, ended));
      EXPECT_EQ(item, before);
      EXPECT_TRUE(ended.empty());
    }
  }
}

// Which reasons tell the same kind of failure: the numbers that change from
// probe to probe do not count, what names the failure does.
TEST(AcknowledgementRules, FailureKinds) {
  // "same" is whether the acknowledged reason and the present one count as one failure for that
  // item kind.
  const struct {
    const char *acknowledged, *now;
    ItemKind kind;
    bool same;
  } cases[] = {
      {"Failed to connect to 127.0.0.1 port 80 after 5001 ms: Couldn't connect to server",
       "Failed to connect to 127.0.0.1 port 80 after 4998 ms: Couldn't connect to server",
       ItemKind::WebPage, true},
      {"timed out after 10 s", "timed out after 10.5 s", ItemKind::WebPage, true},
      {"no reply: The request for http://h/ failed: Operation timed out after 10001 milliseconds "
       "with 0 bytes received.",
       "no reply: The request for http://h/ failed: Operation timed out after 10000 milliseconds "
       "with 10 out of 100 bytes received.",
       ItemKind::HttpAlive, true},
      {"no reply: The request for http://h/ failed: Connection timed out after 5001 milliseconds.",
       "no reply: The request for http://h/ failed: Operation timed out after 10001 milliseconds.",
       ItemKind::HttpAlive, false},
      {"certificate expires in 13 days (2027-01-02)", "certificate expires in 1 day (2027-01-02)",
       ItemKind::SensorSource, true},
      {"certificate expires in 2 days (2027-01-02)", "certificate expired (2027-01-02)",
       ItemKind::HttpAlive, false},
      {"HTTP 500", "HTTP 503", ItemKind::HttpAlive, false},
      {"HTTP 500 at https://h:8443/x", "HTTP 500 at https://h:8443/x", ItemKind::WebPage, true},
      {"disk 91% full", "disk 92% full", ItemKind::HttpAlive, true},
      {"disk full", "database down", ItemKind::Sensor, false},
      {"error E1001", "error E1002", ItemKind::Sensor, false},
      {"TLS: certificate has expired", "TLS: the certificate is not for h", ItemKind::WebPage,
       false},
      {"refused", "timed out after 200 ms", ItemKind::TcpPorts, false},
      {"25, 110 refused", "25, 110 refused", ItemKind::TcpPorts, true},
      {"25 refused", "110 refused", ItemKind::TcpPorts, false},
      {"25, 110 refused", "25 refused", ItemKind::TcpPorts, false},
      {"25 refused; 110 timed out after 200 ms", "25 refused; 110 timed out after 500 ms",
       ItemKind::TcpPorts, true},
      {"25 no such host", "25 refused", ItemKind::TcpPorts, false},
  };
  // The rows show that counts of milliseconds, bytes, days and percent are ignored, while a status
  // code ("HTTP 500" against "HTTP 503"), an error code, a port list, or a change such as
  // connection against operation timing out makes a different failure. On a mismatch, both
  // failureKind results are printed.
  for (const auto& c : cases) {
    EXPECT_EQ(sameFailure(c.acknowledged, c.now, c.kind), c.same)
        << c.acknowledged << " | " << c.now << " -> " << failureKind(c.acknowledged, c.kind)
        << " | " << failureKind(c.now, c.kind);
  }
  // One port's reason is a reason, not a list of ports.
  EXPECT_TRUE(sameFailure("timed out after 200 ms", "timed out after 300 ms", ItemKind::TcpPorts,
                          true));
}

// nullopt means the text is rejected. 0 means until the item is up.
TEST(AcknowledgementDuration, Parses) {
  const struct {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"up", 0},
      {"until up", 0},
      {"for 1 h", kHour},
      {"for 4 h", 4 * kHour},
      {"for 1 d", 24 * kHour},
      {"30m", 30 * 60000},
      {"2h", 2 * kHour},
      {" 7d ", 7 * 24 * kHour},
      {"3650d", 3650 * 24 * kHour},
      {"3651d", std::nullopt},
      {"0h", std::nullopt},
      {"-1h", std::nullopt},
      {"+1h", std::nullopt},
      {"1.5h", std::nullopt},
      {"h", std::nullopt},
      {"1", std::nullopt},
      {"1w", std::nullopt},
      {"", std::nullopt},
      {"for", std::nullopt},
      {"until", std::nullopt},
      {"99999999999999999999h", std::nullopt},
  };
  // Worked examples: "for 4 h" is 4 × 3,600,000 = 14,400,000 ms. Spaces around the text are
  // allowed. 3650 days is the largest accepted value, and "3651d" fails. Zero, signs, fractions, a
  // missing number or unit, the unit "w", and a number too large to fit are all rejected.
  for (const auto& c : cases) EXPECT_EQ(parseAckDuration(c.text), c.ms) << '"' << c.text << '"';
}

}  // namespace
