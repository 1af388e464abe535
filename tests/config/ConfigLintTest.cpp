// The lines a configuration holds that the loader does not use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ConfigLint.h"
#include "config/ConfigLoader.h"
#include "config/IniDocument.h"
#include "model/WatchList.h"
#include "tests/support/TestSupport.h"

namespace {

// "number|suggestion" per unused line.
std::vector<std::string> found(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& u : findUnusedLines(text))
    out.push_back(std::to_string(u.number) + "|" + u.suggestion);
  return out;
}

TEST(ConfigLint, NamesEveryLineTheLoaderDoesNotUse) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> unused;
  } cases[] = {
      {"all used",
       "; comment\n\n[Options]\nAlign=Right\nWidth=$20\nAutoHide=1\nTimeout=200\n"
       "CheckInterval=1000\nNotify=0\nHistoryDays=7\nRetries=10\nMaxInFlight=4096\nServer=X;h:1\n"
       "[G]\nTitle=Mine\nServer1=A;h:1;timeout=5s;retries=1;every=1m\n"
       "serverX = B;h:2\nImport=http://h/l\nImportStatus2=http://h/s\nServer3 no equals\n",
       {}},
      {"misspelt section and keys",
       "[Option]\nCheckIntervall=500\n[G]\nTimout=3\nSever8=A;h:1\nImprt=http://h/\nTitel=T\n",
       // [G] too: nothing in it is used.
       {"1|[Options]", "2|CheckInterval in [Options]", "3|", "4|Timeout in [Options]",
        "5|Server8", "6|Import", "7|Title"}},
      {"known prefix", "[Options]\nTimeoutMs=5\nCheck=5\n", {"2|Timeout", "3|CheckInterval"}},
      // Page lines and the certificate option are understood; near misses are named.
      {"pages and certificates",
       "[Options]\nCertWarnDays=7\nCertWarnDay=3\nCertWarnDays=8\n[Shop]\n"
       "Page1=Shop;https://h/;contains=a=b\npage=P;http://h/\nPgae2=Q;http://h/\n",
       {"3|CertWarnDays", "4|", "8|Page2"}},
      {"certificate option is an integer", "[Options]\nCertWarnDays=two weeks\n", {"2|"}},
      {"scale and marks", "[Options]\nScale=auto\nMarks=1\n", {}},
      {"scale that is neither auto nor a number", "[Options]\nScale=big\nMarks=yes\nScal=2\n",
       {"2|", "3|", "4|Scale"}},
      {"nothing close", "[G]\nServer=A;h:1\nColour=red\nplain words\n=x\n", {"3|", "4|", "5|"}},
      {"options elsewhere", "[G]\nServer=A;h:1\nWidth=100\n", {"3|[Options]"}},
      {"before any section", "Server=A;h:1\n[G]\nServer=B;h:1\n", {"1|"}},
      {"first of two keys counts",
       "[Options]\nWidth=100\nwidth=200\n[G]\nTitle=A\nTitle=B\nServer=A;h:1\n",
       {"3|", "6|"}},
      {"value that is no integer", "[Options]\nTimeout=12ms\nAutoHide=True\nAlign=x\n",
       {"2|", "3|"}},
      {"repeated section is never read",
       "[G]\nServer=A;h:1\n[g]\nServer=B;h:2\n\n[Options]\n[options]\nWidth=1\n",
       {"3|", "4|", "7|", "8|"}},
      {"empty group", "[Empty]\n; nothing\n[G]\nServer=A;h:1\n", {"1|"}},
      {"line ends of every kind", "[G]\r\nSevrer=A;h:1\rServer=B;h:2\n", {"2|Server"}},
      {"retries and probes in flight out of range", "[Options]\nRetries=11\nMaxInFlight=0\n",
       {"2|", "3|"}},
      // Settings after a target: a misspelt key suggests the one meant; an
      // unknown key after an import-status URL is part of the URL.
      {"item settings",
       "[G]\nServer1=A;h:1;timout=5\nServer2=B;http://h/;every=1x\nPage1=P;http://h/;conatins=x\n"
       "Page2=Q;http://h/;contains=x;timout=1\nImportStatus1=http://h/s;a=b;every=25h\n"
       "ImportStatus2=http://h/s;tmeout=5\nServer3=C;h:1;retries=1;Retries=2\n",
       {"2|timeout=5", "3|", "4|contains=x", "6|", "8|"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(c.text), c.unused);
  }
}

// The lint agrees with the loader: each line it names changes nothing when
// removed. (A repeated section's header, which it names too, repeats the
// first one's items.)
TEST(ConfigLint, AgreesWithTheLoader) {
  const std::string text =
      "[Options]\nWidth=100\nWidht=300\nwidth=7\n[Servers]\nServer1=A;h:1\nSever2=B;h:2\n"
      "CheckInterval=5\n[Spare]\n";
  vxtest::TempDir dir;
  WatchList full, trimmed;
  const Settings a = loadConfig(full, dir.write("full.ini", text));
  std::string kept;
  const auto unused = findUnusedLines(text);
  ASSERT_EQ(unused.size(), 5u);
  std::size_t number = 0, next = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    ++number;
    if (next < unused.size() && unused[next].number == number)
      ++next;
    else
      kept += text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  const Settings b = loadConfig(trimmed, dir.write("trimmed.ini", kept));
  // Each load counts the lines it did not use, for the windows' foot line.
  EXPECT_EQ(a.unusedLines, 5u);
  EXPECT_EQ(b.unusedLines, 0u);
  EXPECT_EQ(full.items(), trimmed.items());
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.checkInterval, b.checkInterval);
}

// A line whose settings the lint names is one the loader shows down for
// them, and the other way round; the reason is the loader's.
TEST(ConfigLint, NamesTheItemsDownForTheirSettings) {
  const std::string text =
      "[G]\nServer1=A;h:1;timout=5\nServer2=B;h:1;timeout=1s\nPage1=P;http://h/;every=1x\n"
      "Page2=Q;http://h/;contains=a;every=1x\nImportStatus1=http://h/s;every=25h\n"
      "ImportStatus2=http://h/s;evry=1\nServer3=C;http://h/a;retries=1;retries=2\n";
  vxtest::TempDir dir;
  WatchList list;
  loadConfig(list, dir.write("v.ini", text));
  std::vector<std::size_t> down;
  for (std::size_t i = 0; i < list.items().size(); ++i)
    if (list.items()[i].message.rfind("The setting", 0) == 0) down.push_back(i + 2);
  std::vector<std::size_t> named;
  for (const auto& u : findUnusedLines(text)) named.push_back(u.number);
  EXPECT_EQ(named, (std::vector<std::size_t>{2, 4, 6, 8}));
  EXPECT_EQ(down, named);
  EXPECT_EQ(describeUnusedLine(findUnusedLines(text).front()),
            "2: Server1=A;h:1;timout=5 - the item shows down: the setting \"timout=5\" after the "
            "target is not known; known are timeout=, retries= and every=; did you mean "
            "timeout=5?");
}

// A page's text runs to the end of the line: a comment after it is text the
// page must hold, so the page never matches. The lint points at one that
// looks like a comment (blanks, then ";") and leaves other ";" alone.
TEST(ConfigLint, NamesACommentAfterAPageText) {
  const std::string text =
      "[G]\nPage1=Shop;https://shop.example/;contains=Add to cart   ; a web page\n"
      "Page2=P;http://h/;timeout=5s;contains=x\t;note\nPage3=P;http://h/;contains=a;b&amp;c\n"
      "Page4=P;http://h/;contains=Add to cart\n";
  EXPECT_EQ(found(text), (std::vector<std::string>{"2|contains=Add to cart", "3|contains=x"}));
  EXPECT_EQ(describeUnusedLine(findUnusedLines(text).front()),
            "2: Page1=Shop;https://shop.example/;contains=Add to cart   ; a web page - the text "
            "after contains= ends in what looks like a comment (\"; a web page\"), but the text "
            "runs to the end of the line, so the page must hold that too; put a comment on a "
            "line of its own; did you mean contains=Add to cart?");
  // The loader keeps the whole rest of the line as the text, as the lint says.
  vxtest::TempDir dir;
  WatchList list;
  loadConfig(list, dir.write("v.ini", text));
  ASSERT_GE(list.items().size(), 1u);
  EXPECT_EQ(list.items()[0].contains, "Add to cart   ; a web page");
}

TEST(ConfigLint, FileAsTheLoaderReadsIt) {
  vxtest::TempDir dir;
  // UTF-16 with a byte-order mark, as the loader reads it.
  std::string u16 = "\xFF\xFE";
  for (char c : std::string("[G]\nServer=B;h:1\nSevrer=A;h:1\n")) u16 += std::string{c, '\0'};
  const auto unused = lintConfigFile(dir.write("v.ini", u16));
  ASSERT_EQ(unused.size(), 1u);
  EXPECT_EQ(describeUnusedLine(unused[0]),
            "3: Sevrer=A;h:1 - the key is not known; did you mean Server?");
  // Lines are shown as written, trimmed.
  const auto header = findUnusedLines("[ Option ]\nWidth=1\n");
  ASSERT_EQ(header.size(), 2u);
  EXPECT_EQ(header[0].text, "[ Option ]");
  EXPECT_EQ(header[0].suggestion, "[Options]");
  EXPECT_THROW(lintConfigFile(dir.path() + "/absent.ini"), ConfigError);
  EXPECT_THROW(lintConfigFile(dir.path()), ConfigError);
}

}  // namespace
