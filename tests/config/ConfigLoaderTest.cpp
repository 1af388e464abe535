#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/ConfigLoader.h"
#include "probe/HttpGet.h"
#include "config/IniDocument.h"
#include "model/WatchList.h"
#include "tests/support/ShortHttpLimits.h"
#include "tests/support/TestSupport.h"

namespace {

// One item as "kind|group|title|target|ports|status".
std::string row(const WatchItem& s) {
  return std::string(itemKindName(s.kind)) + "|" + s.group + "|" + s.title + "|" + s.target + "|" +
         s.ports + "|" + s.status;
}

std::vector<std::string> rows(const WatchList& list) {
  std::vector<std::string> out;
  for (const auto& s : list.items()) out.push_back(row(s));
  return out;
}

class LoadConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { httpGlobalInit(); }

  // Writes the file, loads it into m_list and returns the rows.
  std::vector<std::string> load(const std::string& ini) {
    m_settings = loadConfig(m_list, m_dir.write("Vexilor.ini", ini));
    return rows(m_list);
  }

  vxtest::TempDir m_dir;
  WatchList m_list;
  Settings m_settings;
};

struct LoadCase {
  const char* name;
  const char* ini;
  std::vector<std::string> rows;
};

TEST_F(LoadConfigTest, ItemsFromLines) {
  const LoadCase cases[] = {
      {"port list",
       "[G]\nServer1=Mail;mailhost:25,110,143\n",
       {"tcp|G|Mail|mailhost|25,110,143|???"}},
      {"url with port and path keeps its colon",
       "[G]\nServer=Web;http://web.example:8080/alive/x\n",
       {"http|G|Web|http://web.example:8080/alive/x||?"}},
      {"https makes an http item",
       "[G]\nServer=Sec;https://web.example/alive\n",
       {"http|G|Sec|https://web.example/alive||?"}},
      {"http:// anywhere in the target",
       "[G]\nServer=P;proxy:http://x/\n",
       {"http|G|P|proxy:http://x/||?"}},
      {"schemes ignore case",
       "[G]\nServer=P;HTTP://x:80\nServer=Q;Https://y/\n",
       {"http|G|P|HTTP://x:80||?", "http|G|Q|Https://y/||?"}},
      {"value ends at a second =", "[G]\nServer=Q;http://h/a?x=1\n", {"http|G|Q|http://h/a?x||?"}},
      {"port list ends at a second :", "[G]\nServer=Q;h:1,2:3\n", {"tcp|G|Q|h|1,2|??"}},
      // An empty entry is no port: "T" from the start, never probed.
      {"empty entries are no ports",
       "[G]\nServer=E;h:80,,443\nServer=F;h:15001,\n",
       {"tcp|G|E|h|80,,443|?T?", "tcp|G|F|h|15001,|?T"}},
      {"no ports: down", "[G]\nServer=N;h\n", {"tcp|G|N|h||F"}},
      {"no port entries: down", "[G]\nServer=N;h:,,\n", {"tcp|G|N|h:,,||F"}},
      {"bare IPv6: down", "[G]\nServer=N;::1\n", {"tcp|G|N|::1||F"}},
      {"IPv6 in brackets", "[G]\nServer=N;[::1]:22,80\n", {"tcp|G|N|::1|22,80|??"}},
      {"IPv6 without a port: down", "[G]\nServer=N;[::1]\n", {"tcp|G|N|[::1]||F"}},
      {"empty target: down", "[G]\nServer=N;\n", {"tcp|G|N|||F"}},
      {"empty host: down", "[G]\nServer=N;:80\n", {"tcp|G|N|:80||F"}},
      {"no section name group", "[Plain]\nServer=A;h:1\n", {"tcp|Plain|A|h|1|?"}},
      {"empty title gives empty group", "[G]\nTitle=\nServer=A;h:1\n", {"tcp||A|h|1|?"}},
      {"title key anywhere in the section",
       "[g]\nServer=A;h:1\ntitle = Named group\n",
       {"tcp|Named group|A|h|1|?"}},
      {"items in Options", "[Options]\nWidth=100\nServer=A;h:1\n", {"tcp|Options|A|h|1|?"}},
      {"same-named sections read the first twice",
       "[G]\nServer=A;h:1\n[g]\nServer=B;h:2\n",
       {"tcp|G|A|h|1|?", "tcp|g|A|h|1|?"}},
      {"definitions, not includes",
       "[G]\nImportStatus1=http://h/s\nimportstatus=http://h/t\n",
       {"sensor-source|G|ImportStatus|http://h/s||?",
        "sensor-source|G|ImportStatus|http://h/t||?"}},
      {"key prefix only, any case, trimmed",
       "; comment\nServer=Before;any:1\n[ G ]\n  server42  =  T ;  h : 1 "
       "\n;Server=X;h:1\nSERVERS=U;h:2\nXServer=V;h:3\n",
       {"tcp|G|T |  h | 1|?", "tcp|G|U|h|2|?"}},
      {"order of sections and lines",
       "[B]\nServer=1;h:1\n[A]\nServer=2;h:2\nServer=3;h:3\n",
       {"tcp|B|1|h|1|?", "tcp|A|2|h|2|?", "tcp|A|3|h|3|?"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load(c.ini), c.rows);
  }
}

struct OptionCase {
  const char* ini;
  const char* align;
  int width;
  bool autoHide;
  int timeout;
  int interval;
  bool notify = false;
  int historyDays = 30;
  int certWarnDays = 14;
};

TEST_F(LoadConfigTest, Options) {
  const OptionCase cases[] = {
      {"", "LEFT", 192, false, 200, 1000},
      {"[Options]\nAlign=right\nWidth=0x20\nAutoHide=1\nTimeout=$FF\nCheckInterval=-5\n", "RIGHT",
       32, true, 255, -5},
      {"[options]\nALIGN=Right\nautohide=True\nWidth=abc\nTimeout=12ms\nCheckInterval=\n", "RIGHT",
       192, false, 200, 1000},
      {"[Options]\nAutoHide=0x0\nWidth=99999999999\nTimeout=0\n", "LEFT", 192, false, 0, 1000},
      {"[Options]\nAutoHide=-1\nAlign=Gauche\xC3\xA9\n", "GAUCHE\xC3\xA9", 192, true, 200, 1000},
      {"[Options]\nNotify=1\n", "LEFT", 192, false, 200, 1000, true},
      {"[Options]\nnotify=0x0\n", "LEFT", 192, false, 200, 1000, false},
      {"[Options]\nHistoryDays=7\n", "LEFT", 192, false, 200, 1000, false, 7},
      {"[Options]\nhistorydays=0\n", "LEFT", 192, false, 200, 1000, false, 0},
      {"[Options]\nCertWarnDays=30\n", "LEFT", 192, false, 200, 1000, false, 30, 30},
      {"[Options]\ncertwarndays=0\n", "LEFT", 192, false, 200, 1000, false, 30, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    load(c.ini);
    EXPECT_EQ(m_settings.align, c.align);
    EXPECT_EQ(m_settings.width, c.width);
    EXPECT_EQ(m_settings.autoHide, c.autoHide);
    EXPECT_EQ(m_settings.timeout, c.timeout);
    EXPECT_EQ(m_settings.checkInterval, c.interval);
    EXPECT_EQ(m_settings.notify, c.notify);
    EXPECT_EQ(m_settings.historyDays, c.historyDays);
    EXPECT_EQ(m_settings.certWarnDays, c.certWarnDays);
    EXPECT_EQ(m_settings.configFile, m_dir.path() + "/Vexilor.ini");
  }
}

TEST_F(LoadConfigTest, ScaleAndMarks) {
  const struct {
    const char* ini;
    double scale;
    bool marks;
  } cases[] = {
      {"", 0, false},
      {"[Options]\nScale=1.5\nMarks=1\n", 1.5, true},
      {"[Options]\nscale = AUTO \nmarks=0\n", 0, false},
      {"[Options]\nScale=1\n", 1, false},
      // Out of range or no number: auto.
      {"[Options]\nScale=0\n", 0, false},
      {"[Options]\nScale=9\n", 0, false},
      {"[Options]\nScale=1.5x\n", 0, false},
      {"[Options]\nScale=-2\n", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    load(c.ini);
    EXPECT_EQ(m_settings.scale, c.scale);
    EXPECT_EQ(m_settings.marks, c.marks);
  }
}

TEST_F(LoadConfigTest, PageLines) {
  // "kind|title|target|status|contains|message" per item. The text to look
  // for is the rest of the line: it may hold "=" and ";".
  const auto pages = [&](const std::string& ini) {
    load("[Shop]\n" + ini);
    std::vector<std::string> out;
    for (const auto& s : m_list.items())
      out.push_back(std::string(itemKindName(s.kind)) + "|" + s.title + "|" + s.target + "|" +
                    s.status + "|" + s.contains + "|" + s.message);
    return out;
  };
  const struct {
    const char* ini;
    std::vector<std::string> rows;
  } cases[] = {
      {"Page1=Shop;https://shop.example/;contains=Add to cart\n",
       {"page|Shop|https://shop.example/|?|Add to cart|"}},
      {"page=Plain;HTTP://h/\nPages=Any;http://h/x;\n",
       {"page|Plain|HTTP://h/|?||", "page|Any|http://h/x|?||"}},
      {"Page=Odd;http://h/;CONTAINS=a=b;c\n", {"page|Odd|http://h/|?|a=b;c|"}},
      // Lines that cannot be probed are down from the start, with the reason.
      {"Page=NoUrl\n",
       {"page|NoUrl||F||The value \"NoUrl\" has no \";\" between the title and the URL (write "
        "title;URL)."}},
      {"Page=F;ftp://h/\n", {"page|F||F||The page \"ftp://h/\" is no http:// or https:// URL."}},
      {"Page=E;http://h/;expect=x\n",
       {"page|E||F||The setting \"expect=x\" after the URL is not known; known are timeout=, "
        "retries=, every= and contains= (the last one)."}},
      // Servers and imports read as before beside pages.
      {"Server=S;http://h/alive\nPage=P;http://h/\n",
       {"http|S|http://h/alive|?||", "page|P|http://h/|?||"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    EXPECT_EQ(pages(c.ini), c.rows);
  }
}

TEST_F(LoadConfigTest, RetriesAndMaxInFlight) {
  const struct {
    const char* ini;
    int retries;
    int maxInFlight;
  } cases[] = {
      {"", 0, 64},
      {"[Options]\nRetries=3\nMaxInFlight=8\n", 3, 8},
      {"[options]\nretries=10\nmaxinflight=0x1000\n", 10, 4096},
      // Out of range or no number: the default.
      {"[Options]\nRetries=11\nMaxInFlight=0\n", 0, 64},
      {"[Options]\nRetries=-1\nMaxInFlight=4097\n", 0, 64},
      {"[Options]\nRetries=two\nMaxInFlight=\n", 0, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    load(c.ini);
    EXPECT_EQ(m_settings.retries, c.retries);
    EXPECT_EQ(m_settings.maxInFlight, c.maxInFlight);
  }
}

// "kind|title|target|status|timeoutMs|retries|everyMs|contains|message" per item.
std::vector<std::string> settingRows(const WatchList& list) {
  std::vector<std::string> out;
  for (const auto& s : list.items())
    out.push_back(std::string(itemKindName(s.kind)) + "|" + s.title + "|" + s.target + "|" +
                  s.status + "|" + std::to_string(s.timeoutMs) + "|" + std::to_string(s.retries) +
                  "|" + std::to_string(s.everyMs) + "|" + s.contains + "|" + s.message);
  return out;
}

// Settings after the target: each item gets its own, or 0 / the default
// retries / -1 when it has none.
TEST_F(LoadConfigTest, ItemSettingsAfterTheTarget) {
  const struct {
    const char* name;
    const char* lines;
    std::vector<std::string> rows;
  } cases[] = {
      {"none given",
       "Server1=T;h:22\nServer2=W;http://h/alive\n",
       {"tcp|T|h|?|0|1|-1||", "http|W|http://h/alive|?|0|1|-1||"}},
      {"ports: all three, keys in any case",
       "Server1=T;h:22,80;timeout=500;RETRIES=2;Every=30s\n",
       {"tcp|T|h|??|500|2|30000||"}},
      {"alive URL, the value past a second = too",
       "Server2=W;https://h/alive?a=1;timeout=3s;retries=0\n",
       {"http|W|https://h/alive?a|?|3000|0|-1||"}},
      {"blanks and empty fields",
       "Server=S;h:1; timeout = 2m ;;every=0;\n",
       {"tcp|S|h|?|120000|1|0||"}},
      {"units and limits",
       "Server=A;h:1;timeout=10m;every=24h\nServer=B;h:1;timeout=1;every=1500ms\n"
       "Server=C;h:1;timeout=1S;every=2H\n",
       {"tcp|A|h|?|600000|1|86400000||", "tcp|B|h|?|1|1|1500||",
        "tcp|C|h|?|1000|1|7200000||"}},
      {"source",
       "ImportStatus1=https://h/sensors;every=1m\n",
       {"sensor-source|ImportStatus|https://h/sensors|?|0|1|60000||"}},
      // Only trailing known settings leave a source's URL; the rest stays in it.
      {"source URL keeps its own ;",
       "ImportStatus2=http://h/s;jsessionid;a;b;timeout=500ms; every=5s ;\n"
       "ImportStatus3=http://h/t;x;\nImportStatus4=http://h/u;every=1s;x\n",
       {"sensor-source|ImportStatus|http://h/s;jsessionid;a;b|?|500|1|5000||",
        "sensor-source|ImportStatus|http://h/t;x;|?|0|1|-1||",
        "sensor-source|ImportStatus|http://h/u;every|?|0|1|-1||"}},
      // contains= takes the rest of the line, settings in it included.
      {"page, contains last",
       "Page1=P;https://h/;timeout=5s;every=30s;contains=TEXT;timeout=1\n"
       "Page2=Q;http://h/;contains=a=b;every=5s\n",
       {"page|P|https://h/|?|5000|1|30000|TEXT;timeout=1|",
        "page|Q|http://h/|?|0|1|-1|a=b;every=5s|"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(std::string("[Options]\nRetries=1\n[G]\n") + c.lines);
    EXPECT_EQ(settingRows(m_list), c.rows);
  }
}

// A setting that cannot be used: the item is made, down with what is wrong,
// and never probed (no target).
TEST_F(LoadConfigTest, BadItemSettingsAreDownRows) {
  const std::string unknown =
      " after the target is not known; known are timeout=, retries= and every=.";
  const std::string noDuration =
      " after the target is no duration: write digits with ms, s, m or h (none: ms), such as "
      "500, 3s or 1m.";
  const std::string timeoutRange =
      " after the target is out of range: a time-out is more than 0 and at most 10 min.";
  const std::string everyRange =
      " after the target is out of range: an interval is from 0 to 24 h.";
  const struct {
    const char* line;
    std::string row;
  } cases[] = {
      {"Server=T;h:22;timout=5", "tcp|T||F|The setting \"timout=5\"" + unknown},
      {"Server=T;http://h/a;b", "http|T||F|The setting \"b\"" + unknown},
      {"Server=T;h:22;contains=x", "tcp|T||F|The setting \"contains=x\"" + unknown},
      {"Server=T;h:22;timeout=5x", "tcp|T||F|The setting \"timeout=5x\"" + noDuration},
      {"Server=T;h:22;timeout=", "tcp|T||F|The setting \"timeout=\"" + noDuration},
      {"Server=T;h:22;timeout=-5", "tcp|T||F|The setting \"timeout=-5\"" + noDuration},
      {"Server=T;h:22;every=2 s", "tcp|T||F|The setting \"every=2 s\"" + noDuration},
      {"Server=T;h:22;every=1d", "tcp|T||F|The setting \"every=1d\"" + noDuration},
      {"Server=T;h:22;timeout=0", "tcp|T||F|The setting \"timeout=0\"" + timeoutRange},
      {"Server=T;h:22;timeout=600001", "tcp|T||F|The setting \"timeout=600001\"" + timeoutRange},
      {"Server=T;h:22;every=1441m", "tcp|T||F|The setting \"every=1441m\"" + everyRange},
      {"Server=T;h:22;every=99999999999999999999h",
       "tcp|T||F|The setting \"every=99999999999999999999h\"" + everyRange},
      {"Server=T;h:22;retries=11",
       "tcp|T||F|The setting \"retries=11\" after the target is out of range: from 0 to 10 "
       "tries again."},
      {"Server=T;h:22;retries=-1",
       "tcp|T||F|The setting \"retries=-1\" after the target is out of range: from 0 to 10 "
       "tries again."},
      {"Server=T;h:22;retries=2x",
       "tcp|T||F|The setting \"retries=2x\" after the target is no whole number; write a number "
       "of tries from 0 to 10."},
      {"Server=T;h:22;every=1s;retries=1;EVERY=2s",
       "tcp|T||F|The setting \"EVERY=2s\" after the target gives every= a second time; give each "
       "setting once."},
      {"Page=P;http://h/;timeout=1s;expect=x",
       "page|P||F|The setting \"expect=x\" after the URL is not known; known are timeout=, "
       "retries=, every= and contains= (the last one)."},
      // A source whose settings cannot be used is a down row titled with its URL.
      {"ImportStatus=http://h/s;every=2d",
       "http|http://h/s||F|The setting \"every=2d\" after the URL is no duration: write digits "
       "with ms, s, m or h (none: ms), such as 500, 3s or 1m."},
      // A target that cannot be probed says so first.
      {"Server=T;h;timout=5",
       "tcp|T|h|F|The target \"h\" cannot be probed: it names no port (write host:port)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    load(std::string("[G]\n") + c.line + "\n");
    const auto items = m_list.items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::string(itemKindName(items[0].kind)) + "|" + items[0].title + "|" +
                  items[0].target + "|" + items[0].status + "|" + items[0].message,
              c.row);
    EXPECT_TRUE(isItemDown(items[0]) && isItemShown(items[0]));
  }
}

// A reload that keeps an item's results must not keep a bad setting's old
// message: such rows have no target, so each load's reason stands.
TEST_F(LoadConfigTest, ReloadShowsTheNewReasonOfABadSetting) {
  load("[G]\nServer=T;h:22;timout=5\n");
  const std::vector<WatchItem> before = m_list.items();
  load("[G]\nServer=T;h:22;timeout=0\n");
  const std::vector<WatchItem> kept = keepResults(before, m_list.items());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept[0].message.find("timeout=0"), std::string::npos) << kept[0].message;
}

TEST_F(LoadConfigTest, EncodingsByByteOrderMark) {
  const std::string text = "[G\xC3\xA9]\r\nServer=Caf\xC3\xA9;h:1\r\n";
  EXPECT_EQ(load("\xEF\xBB\xBF" + text),
            std::vector<std::string>{"tcp|G\xC3\xA9|Caf\xC3\xA9|h|1|?"});
  std::string u16 = "\xFF\xFE";
  for (char c : std::string("[G]\nServer=A;h:1\n")) u16 += std::string{c, '\0'};
  EXPECT_EQ(load(u16), std::vector<std::string>{"tcp|G|A|h|1|?"});
}

TEST_F(LoadConfigTest, MissingNamedFileIsAnError) {
  // A file named by the caller that is missing, or a dangling link, is an
  // error naming it, and the list stays.
  load("[G]\nServer=A;h:1\n");
  const std::string dangling = m_dir.path() + "/dangling.ini";
  std::filesystem::create_symlink(m_dir.path() + "/gone.ini", dangling);
  for (const std::string& named : {m_dir.path() + "/absent.ini", dangling}) {
    try {
      loadConfig(m_list, named);
      ADD_FAILURE() << "no error for " << named;
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
    }
    EXPECT_EQ(rows(m_list), std::vector<std::string>{"tcp|G|A|h|1|?"});
  }
}

TEST_F(LoadConfigTest, UnreadableFileKeepsTheList) {
  load("[Options]\nWidth=50\n[G]\nServer=A;h:1\n");
  const std::string folder = m_dir.path() + "/folder.ini";
  std::filesystem::create_directory(folder);
  try {
    loadConfig(m_list, folder);
    FAIL() << "no error for a folder";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find(folder), std::string::npos) << e.what();
  }
  EXPECT_EQ(rows(m_list), std::vector<std::string>{"tcp|G|A|h|1|?"});
}

TEST_F(LoadConfigTest, IncludesAreFollowedInOrder) {
  vxtest::HttpServer http;
  int port = 0;
  http.get("/a", [&](const httplib::Request&, httplib::Response& rs) {
    rs.set_content("Server1=A;ha:1\nImport2=http://127.0.0.1:" + std::to_string(port) + "/b\n",
                   "text/plain");
  });
  // Included lines are not trimmed and comments are not dropped; a Title in
  // them changes nothing.
  http.serve("/b", "Server=B;hb:2\r\n Server=Indented;hx:3\r\nTitle=Ignored\r\n;Server=C;hc:1", 200,
             "text/plain");
  http.start();
  port = http.port();
  const vxtest::ClosedPort closed;
  const std::string refused = "http://127.0.0.1:" + closed.text() + "/";
  EXPECT_EQ(load("[G]\nImport1=" + http.url("/a") + "\nServer=Own;ho:9\nImport9=" + refused +
                 "\nServer=Own2;ho:8\n"),
            (std::vector<std::string>{"tcp|G|Own|ho|9|?", "http|G|" + refused + "|||F",
                                      "tcp|G|Own2|ho|8|?", "tcp|G|A|ha|1|?", "tcp|G|B|hb|2|?"}));
}

// An include that fails is one down row in its group, never probed: its URL
// (password hidden) and why. The body of a reply that is not 2xx is no list.
TEST_F(LoadConfigTest, FailedIncludesAreDownRowsWithTheReason) {
  const vxtest::ShortHttpLimits shortLimits;
  vxtest::HttpServer http;
  const std::string lines = "Server=FromBody;hb:1\n";
  http.serve("/404", lines, 404, "text/plain");
  http.serve("/301", lines, 301, "text/plain");
  http.serve("/500", lines, 500, "text/plain");
  http.serve("/199", lines, 199, "text/plain");
  http.stall("/stall");
  std::string authorization;
  http.get("/auth", [&](const httplib::Request& rq, httplib::Response& rs) {
    authorization = rq.get_header_value("Authorization");
    rs.status = 403;
  });
  http.serve("/good", "Server=Good;hg:1\n", 200, "text/plain");
  http.start();
  const vxtest::ClosedPort closed;
  const std::string refused = "http://127.0.0.1:" + closed.text() + "/list";
  const std::string withPassword =
      "http://monitor:S3cretPw@127.0.0.1:" + std::to_string(http.port()) + "/auth";
  struct Case {
    std::string url, title, reason;
  } cases[] = {
      {http.url("/404"), http.url("/404"), "HTTP 404"},
      {http.url("/301"), http.url("/301"), "HTTP 301"},
      {http.url("/500"), http.url("/500"), "HTTP 500"},
      {http.url("/199"), http.url("/199"), "HTTP 199"},
      {refused, refused, "onnect"},
      {http.url("/stall"), http.url("/stall"), "timed out"},
      {withPassword, "http://monitor:***@127.0.0.1:" + std::to_string(http.port()) + "/auth",
       "HTTP 403"},
      {"no url at all", "no url at all", "no valid URL"},
  };
  std::string ini = "[G]\nTitle=Group\nServer=Own;ho:1\n";
  for (const auto& c : cases) ini += "Import=" + c.url + "\n";
  ini += "Import=" + http.url("/good") + "\n";
  load(ini);
  const auto items = m_list.items();
  ASSERT_EQ(items.size(), std::size(cases) + 2);
  EXPECT_EQ(items.front().title, "Own");
  EXPECT_EQ(items.back().title, "Good");  // a good include is read as before
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const WatchItem& row = items[i + 1];
    SCOPED_TRACE(cases[i].url);
    EXPECT_EQ(row.group, "Group");
    EXPECT_EQ(row.kind, ItemKind::HttpAlive);
    EXPECT_EQ(row.title, cases[i].title);
    EXPECT_EQ(row.target, "");  // never probed
    EXPECT_TRUE(isItemDown(row) && isItemShown(row));
    EXPECT_NE(row.message.find(cases[i].reason), std::string::npos) << row.message;
    EXPECT_EQ(row.message.find("S3cretPw"), std::string::npos) << row.message;
  }
  // The password is still sent with the request.
  EXPECT_EQ(authorization, "Basic bW9uaXRvcjpTM2NyZXRQdw==");  // monitor:S3cretPw
}

TEST_F(LoadConfigTest, BadServerLinesSayWhy) {
  struct Case {
    const char* line;
    const char* reason;
  } cases[] = {
      {"Server=Mail mailhost:25", "no \";\" between the title and the target"},
      {"Server=Mail;", "it is empty"},
      {"Server=Mail;mailhost", "it names no port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    load(std::string("[G]\n") + c.line + "\n");
    const auto items = m_list.items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(isItemDown(items[0]));
    EXPECT_NE(items[0].message.find(c.reason), std::string::npos) << items[0].message;
  }
}

TEST_F(LoadConfigTest, SelfIncludingListsEnd) {
  vxtest::HttpServer http;
  int port = 0;
  http.get("/self", [&](const httplib::Request&, httplib::Response& rs) {
    rs.set_content("Server=S;hs:1\nImport=http://127.0.0.1:" + std::to_string(port) + "/self\n",
                   "text/plain");
  });
  // Each reply names a new URL: only the per-section cap ends this one.
  http.get(R"(/chain/(\d+))", [&](const httplib::Request& rq, httplib::Response& rs) {
    const int n = std::stoi(rq.matches[1]);
    rs.set_content("Import=http://127.0.0.1:" + std::to_string(port) + "/chain/" +
                       std::to_string(n + 1) + "\n",
                   "text/plain");
  });
  http.start();
  port = http.port();
  const auto loaded =
      load("[A]\nImport=" + http.url("/self") + "\n[B]\nImport=" + http.url("/self") +
           "\n[C]\nImport=" + http.url("/chain/0") + "\n");
  // The include past the cap is not fetched, and says so.
  EXPECT_EQ(loaded, (std::vector<std::string>{"tcp|A|S|hs|1|?", "tcp|B|S|hs|1|?",
                                              "http|C|" + http.url("/chain/64") + "|||F"}));
  EXPECT_NE(m_list.items().back().message.find("more than 64 includes"), std::string::npos);
  EXPECT_EQ(http.hits("/self"), 2);  // once per section
  EXPECT_EQ(http.hits(R"(/chain/(\d+))"), kMaxIncludesPerSection);
}

TEST_F(LoadConfigTest, FirstRunCopyFromTheTemplate) {
  vxtest::ScopedEnv env("XDG_CONFIG_HOME", m_dir.path());
  const std::string perUser = m_dir.path() + "/Tallomir/Vexilor/Vexilor.ini";
  ASSERT_TRUE(std::filesystem::exists(templateFileName())) << templateFileName();
  auto read = [](const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  EXPECT_EQ(perUserConfigFile(), perUser);
  EXPECT_EQ(read(perUser), read(templateFileName()));
  EXPECT_EQ(std::filesystem::status(m_dir.path() + "/Tallomir").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // Edited by the user: kept. Deleted later: copied again at the next load.
  m_dir.write("Tallomir/Vexilor/Vexilor.ini", "[Mine]\nServer=M;hm:1\n");
  EXPECT_EQ(loadConfig(m_list).configFile, perUser);
  EXPECT_EQ(rows(m_list), std::vector<std::string>{"tcp|Mine|M|hm|1|?"});
  std::filesystem::remove(perUser);
  loadConfig(m_list);
  EXPECT_EQ(read(perUser), read(templateFileName()));
}

// For callers that must not show a missing file as an empty board: a per-user
// file that cannot be had is an error naming it, with the reason.
TEST_F(LoadConfigTest, PerUserFileThatCannotBeHadIsAnError) {
  vxtest::ScopedEnv env("XDG_CONFIG_HOME", m_dir.path() + "/home");
  const std::string perUser = m_dir.path() + "/home/Tallomir/Vexilor/Vexilor.ini";
  auto errorOf = [] {
    try {
      existingPerUserConfigFile();
    } catch (const ConfigError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // A file where the folder should be: the template cannot be copied.
  m_dir.write("home/Tallomir", "not a folder");
  std::string error = errorOf();
  EXPECT_NE(error.find("\"" + perUser + "\" does not exist"), std::string::npos) << error;
  EXPECT_NE(error.find("cannot be made"), std::string::npos) << error;
  // A link to nothing is no file either, and is not replaced by a copy.
  std::filesystem::remove(m_dir.path() + "/home/Tallomir");
  std::filesystem::create_directories(m_dir.path() + "/home/Tallomir/Vexilor");
  std::filesystem::create_symlink(m_dir.path() + "/gone.ini", perUser);
  error = errorOf();
  EXPECT_NE(error.find(perUser), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::is_symlink(perUser));
  // Made from the template: no error.
  std::filesystem::remove(perUser);
  EXPECT_EQ(existingPerUserConfigFile(), perUser);
  EXPECT_TRUE(std::filesystem::is_regular_file(perUser));
}

TEST(CopyToFreeName, RenamesOnCollision) {
  vxtest::TempDir dir;
  const std::string src = dir.write("src.ini", "new");
  const std::string dst = dir.write("dst.ini", "old");
  EXPECT_TRUE(copyToFreeName(src, dst));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/dst (2).ini"));
  EXPECT_FALSE(copyToFreeName(dir.path() + "/nope", dir.path() + "/x"));
}

TEST(IniReader, IntegersAndLookups) {
  IniDocument ini(
      "[S]\nA=12\nB=0x1f\nC=$1F\nD=-7\nE=1 2\nF=\nG=$FFFFFFFF\nH=-$80000000\n"
      "noequals\n[s]\nA=99\n");
  EXPECT_EQ(ini.readInteger("s", "a", 0), 12);
  EXPECT_EQ(ini.readInteger("S", "B", 0), 31);
  EXPECT_EQ(ini.readInteger("S", "C", 0), 31);
  EXPECT_EQ(ini.readInteger("S", "D", 0), -7);
  EXPECT_EQ(ini.readInteger("S", "E", 5), 5);
  EXPECT_EQ(ini.readInteger("S", "F", 5), 5);
  EXPECT_EQ(ini.readInteger("S", "G", 5), -1);
  EXPECT_EQ(ini.readInteger("S", "H", 5), -2147483648LL);  // stays within 32 bits
  EXPECT_EQ(ini.readInteger("S", "missing", 5), 5);
  EXPECT_EQ(ini.sections(), (std::vector<std::string>{"S", "s"}));
  EXPECT_EQ(ini.sectionLines("s").back(), "noequals");
}

}  // namespace
