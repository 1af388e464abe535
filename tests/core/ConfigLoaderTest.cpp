/*
 * Checks what LoadConfig leaves in the global service list and option values after reading an INI
 * file. Each fixture test writes its text to a temporary file, points the loader at it with
 * SetConfigFileOverride and calls LoadConfig. It then flattens ServiceList->Snapshot() into one
 * "type|group|title|server|port|status" string per item, so a whole list compares in one
 * EXPECT_EQ. Included lists come from a local HTTP server, so HttpGlobalInit runs once for the
 * suite. The last two tests call ShellCopyFile and TIniDocument directly.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/HttpGet.h"
#include "core/UnitLibCheckThread.h"
#include "core/UnitLibUtils.h"
#include "core/UnitLoadConfig.h"
#include "tests/support/TestSupport.h"

namespace {

// One item as "type|group|title|server|port|status".
std::string Row(const TServiceData& s) {
  // Port is empty for URL items, which is why http rows show "||" before their status; Status
  // holds one letter per port entry.
  return std::string(ServiceTypeName(s.ServiceType)) + "|" + s.Group + "|" + s.Title + "|" +
         s.Server + "|" + s.Port + "|" + s.Status;
}

// Each test gets a fresh global ServiceList and its own TempDir; TearDown clears the override so a
// later test resolves the normal per-user path.
class LoadConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { HttpGlobalInit(); }
  void SetUp() override { ServiceList = std::make_unique<TServiceList>(); }
  void TearDown() override {
    SetConfigFileOverride("");
    ServiceList.reset();
  }

  // The file name is fixed, so each call replaces the previous text; ItemsFromLines compares each
  // case's rows alone, so LoadConfig must replace the list rather than append to it.
  std::vector<std::string> Load(const std::string& ini) {
    SetConfigFileOverride(Dir.write("Vexilor.ini", ini));
    LoadConfig();
    std::vector<std::string> rows;
    for (const auto& s : ServiceList->Snapshot()) rows.push_back(Row(s));
    return rows;
  }

  vxtest::TempDir Dir;
};

struct LoadCase {
  const char* Name;
  const char* Ini;
  std::vector<std::string> Rows;
};

TEST_F(LoadConfigTest, ItemsFromLines) {
  const LoadCase cases[] = {
      {"port list", "[G]\nServer1=Mail;mailhost:25,110,143\n",
       {"tstPortScanner|G|Mail|mailhost|25,110,143|TTT"}},
      {"url with port and path keeps its colon",
       "[G]\nServer=Web;http://web.example:8080/alive/x\n",
       {"tstHttpAlive|G|Web|http://web.example:8080/alive/x||T"}},
      {"https makes an http item", "[G]\nServer=Sec;https://web.example/alive\n",
       {"tstHttpAlive|G|Sec|https://web.example/alive||T"}},
      {"http:// anywhere in the target", "[G]\nServer=P;proxy:http://x/\n",
       {"tstHttpAlive|G|P|proxy:http://x/||T"}},
      {"scheme is case-sensitive", "[G]\nServer=P;HTTP://x:80\n",
       {"tstPortScanner|G|P|HTTP|//x|T"}},
      {"value ends at a second =", "[G]\nServer=Q;http://h/a?x=1\n",
       {"tstHttpAlive|G|Q|http://h/a?x||T"}},
      {"target ends at a second ;", "[G]\nServer=Q;http://h/a;b\n",
       {"tstHttpAlive|G|Q|http://h/a||T"}},
      {"port list ends at a second :", "[G]\nServer=Q;h:1,2:3\n", {"tstPortScanner|G|Q|h|1,2|TT"}},
      {"empty entry counts", "[G]\nServer=E;h:80,,443\n", {"tstPortScanner|G|E|h|80,,443|TTT"}},
      {"no ports", "[G]\nServer=N;h\n", {"tstPortScanner|G|N|h||"}},
      {"empty host", "[G]\nServer=N;:80\n", {"tstPortScanner|G|N||80|T"}},
      {"no section name group", "[Plain]\nServer=A;h:1\n", {"tstPortScanner|Plain|A|h|1|T"}},
      {"empty title gives empty group", "[G]\nTitle=\nServer=A;h:1\n",
       {"tstPortScanner||A|h|1|T"}},
      {"title key anywhere in the section", "[g]\nServer=A;h:1\ntitle = Named group\n",
       {"tstPortScanner|Named group|A|h|1|T"}},
      {"items in Options", "[Options]\nWidth=100\nServer=A;h:1\n",
       {"tstPortScanner|Options|A|h|1|T"}},
      {"same-named sections read the first twice",
       "[G]\nServer=A;h:1\n[g]\nServer=B;h:2\n",
       {"tstPortScanner|G|A|h|1|T", "tstPortScanner|g|A|h|1|T"}},
      {"definitions, not includes", "[G]\nImportStatus1=http://h/s\nimportstatus=http://h/t\n",
       {"tstImportStatusDef|G|ImportStatus|http://h/s||T",
        "tstImportStatusDef|G|ImportStatus|http://h/t||T"}},
      {"key prefix only, any case, trimmed",
       "; comment\nServer=Before;any:1\n[ G ]\n  server42  =  T ;  h : 1 \n;Server=X;h:1\nSERVERS=U;h:2\nXServer=V;h:3\n",
       {"tstPortScanner|G|T |  h | 1|T", "tstPortScanner|G|U|h|2|T"}},
      {"order of sections and lines", "[B]\nServer=1;h:1\n[A]\nServer=2;h:2\nServer=3;h:3\n",
       {"tstPortScanner|B|1|h|1|T", "tstPortScanner|A|2|h|2|T", "tstPortScanner|A|3|h|3|T"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Load(c.Ini), c.Rows);
  }
}

struct OptionCase {
  const char* Ini;
  const char* Align;
  int Width;
  bool AutoHide;
  int Timeout;
  int Interval;
};

TEST_F(LoadConfigTest, Options) {
  // Empty text gives the first row's defaults. Integers take "0x" or "$" hex (0x20 is 32, $FF is
  // 255) and keep negatives. Text that is not a whole integer ("abc", "12ms", empty, "True") or
  // that overflows int keeps the default. Any nonzero AutoHide is true, so -1 turns it on. Align
  // is upper-cased with non-ASCII bytes left as they were, and section and key names match in any
  // case.
  const OptionCase cases[] = {
      {"", "LEFT", 192, false, 200, 1000},
      {"[Options]\nAlign=right\nWidth=0x20\nAutoHide=1\nTimeout=$FF\nCheckInterval=-5\n", "RIGHT",
       32, true, 255, -5},
      {"[options]\nALIGN=Right\nautohide=True\nWidth=abc\nTimeout=12ms\nCheckInterval=\n", "RIGHT",
       192, false, 200, 1000},
      {"[Options]\nAutoHide=0x0\nWidth=99999999999\nTimeout=0\n", "LEFT", 192, false, 0, 1000},
      {"[Options]\nAutoHide=-1\nAlign=Gauche\xC3\xA9\n", "GAUCHE\xC3\xA9", 192, true, 200, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Ini);
    // Options absent from a case go back to their defaults, as the third row shows after the
    // second row set them.
    Load(c.Ini);
    EXPECT_EQ(OptionAlign.Get(), c.Align);
    EXPECT_EQ(OptionWidth.load(), c.Width);
    EXPECT_EQ(OptionAutoHide.load(), c.AutoHide);
    EXPECT_EQ(OptionTimeout.load(), c.Timeout);
    EXPECT_EQ(OptionCheckInterval.load(), c.Interval);
  }
}

// The first text has a UTF-8 byte order mark and CRLF line ends, and neither the mark nor a CR
// reaches any value. The second is UTF-16 little-endian with its mark, built by adding a zero byte
// after each ASCII byte.
TEST_F(LoadConfigTest, EncodingsByByteOrderMark) {
  const std::string text = "[G\xC3\xA9]\r\nServer=Caf\xC3\xA9;h:1\r\n";
  EXPECT_EQ(Load("\xEF\xBB\xBF" + text), std::vector<std::string>{"tstPortScanner|G\xC3\xA9|Caf\xC3\xA9|h|1|T"});
  std::string u16 = "\xFF\xFE";
  for (char c : std::string("[G]\nServer=A;h:1\n")) u16 += std::string{c, '\0'};
  EXPECT_EQ(Load(u16), std::vector<std::string>{"tstPortScanner|G|A|h|1|T"});
}

// A missing file is not an error: it empties the list and resets options to their defaults, while
// ConfigFileName still records the missing path.
TEST_F(LoadConfigTest, MissingFileLoadsEmptyWithDefaults) {
  Load("[Options]\nWidth=50\n[G]\nServer=A;h:1\n");
  SetConfigFileOverride(Dir.path() + "/absent.ini");
  LoadConfig();
  EXPECT_EQ(ServiceList->Count(), 0u);
  EXPECT_EQ(OptionWidth.load(), 192);
  EXPECT_EQ(ConfigFileName.Get(), Dir.path() + "/absent.ini");
}

// Unlike a missing file, a folder at the path makes LoadConfig throw an EConfigError naming the
// path, and the previous list and options stay.
TEST_F(LoadConfigTest, UnreadableFileKeepsListAndOptions) {
  Load("[Options]\nWidth=50\n[G]\nServer=A;h:1\n");
  std::filesystem::create_directory(Dir.path() + "/folder.ini");
  SetConfigFileOverride(Dir.path() + "/folder.ini");
  try {
    LoadConfig();
    FAIL() << "no error for a folder";
  } catch (const EConfigError& e) {
    EXPECT_NE(std::string(e.what()).find(Dir.path() + "/folder.ini"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ServiceList->Count(), 1u);
  EXPECT_EQ(OptionWidth.load(), 50);
}

// A section's own lines come first (Own, Own2), then items from its Import keys in order,
// following nested imports too (/a names /b). A refused URL adds nothing and does not stop the
// load. In /b, the indented line has the key " Server", so it is not an item.
TEST_F(LoadConfigTest, IncludesAreFollowedInOrder) {
  vxtest::HttpServer http;
  // Captured by reference and set after start, so each reply names the port that was actually
  // bound.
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
  const std::string refused = "http://127.0.0.1:" + std::to_string(vxtest::closedPort()) + "/";
  EXPECT_EQ(Load("[G]\nImport1=" + http.url("/a") + "\nServer=Own;ho:9\nImport9=" + refused +
                 "\nServer=Own2;ho:8\n"),
            (std::vector<std::string>{"tstPortScanner|G|Own|ho|9|T", "tstPortScanner|G|Own2|ho|8|T",
                                      "tstPortScanner|G|A|ha|1|T", "tstPortScanner|G|B|hb|2|T"}));
}

// A URL already fetched in a section is not fetched again there, so /self is requested once in A
// and once in B. C's chain only imports, so it yields no rows; with a cap of N, /chain/0 through
// /chain/N-1 are fetched.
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
  const auto rows = Load("[A]\nImport=" + http.url("/self") + "\n[B]\nImport=" + http.url("/self") +
                         "\n[C]\nImport=" + http.url("/chain/0") + "\n");
  EXPECT_EQ(rows, (std::vector<std::string>{"tstPortScanner|A|S|hs|1|T", "tstPortScanner|B|S|hs|1|T"}));
  EXPECT_EQ(http.hits("/self"), 2);  // once per section
  EXPECT_EQ(http.hits(R"(/chain/(\d+))"), kMaxIncludesPerSection);
}

// With no override and XDG_CONFIG_HOME set to the temp dir, GetConfigFileName copies the template
// to a per-user path under it and returns that path.
TEST_F(LoadConfigTest, FirstRunCopyFromTheTemplate) {
  SetConfigFileOverride("");
  vxtest::ScopedEnv env("XDG_CONFIG_HOME", Dir.path());
  const std::string perUser = Dir.path() + "/Tallomir/Vexilor/Vexilor.ini";
  ASSERT_TRUE(std::filesystem::exists(GetTemplateFileName())) << GetTemplateFileName();
  auto read = [](const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  EXPECT_EQ(GetConfigFileName(), perUser);
  EXPECT_EQ(read(perUser), read(GetTemplateFileName()));
  // Masking with perms::all drops the special bits; the top folder it creates must be owner-only.
  EXPECT_EQ(std::filesystem::status(Dir.path() + "/Tallomir").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // Edited by the user: kept. Deleted later: copied again at the next load.
  Dir.write("Tallomir/Vexilor/Vexilor.ini", "[Mine]\nServer=M;hm:1\n");
  // The edited file is loaded, not replaced by the template: its single item is counted.
  LoadConfig();
  EXPECT_EQ(ConfigFileName.Get(), perUser);
  EXPECT_EQ(ServiceList->Count(), 1u);
  std::filesystem::remove(perUser);
  LoadConfig();
  EXPECT_EQ(read(perUser), read(GetTemplateFileName()));
}

// Copying onto an existing file succeeds by writing a renamed copy, "dst (2).ini"; a missing
// source returns false.
TEST(ShellCopyFile, RenamesOnCollision) {
  vxtest::TempDir dir;
  const std::string src = dir.write("src.ini", "new");
  const std::string dst = dir.write("dst.ini", "old");
  EXPECT_TRUE(ShellCopyFile(src, dst));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/dst (2).ini"));
  EXPECT_FALSE(ShellCopyFile(dir.path() + "/nope", dir.path() + "/x"));
}

// Lookups ignore case and take the first match, so ("s","a") reads 12 from [S], not 99 from [s],
// and SectionLines("s") returns [S]'s lines, including the one without '='. "0x1f" and "$1F" are
// 31, and "$FFFFFFFF" wraps to -1. "1 2", empty and missing keys keep the default.
TEST(IniReader, IntegersAndLookups) {
  TIniDocument ini("[S]\nA=12\nB=0x1f\nC=$1F\nD=-7\nE=1 2\nF=\nG=$FFFFFFFF\nnoequals\n[s]\nA=99\n");
  EXPECT_EQ(ini.ReadInteger("s", "a", 0), 12);
  EXPECT_EQ(ini.ReadInteger("S", "B", 0), 31);
  EXPECT_EQ(ini.ReadInteger("S", "C", 0), 31);
  EXPECT_EQ(ini.ReadInteger("S", "D", 0), -7);
  EXPECT_EQ(ini.ReadInteger("S", "E", 5), 5);
  EXPECT_EQ(ini.ReadInteger("S", "F", 5), 5);
  EXPECT_EQ(ini.ReadInteger("S", "G", 5), -1);
  EXPECT_EQ(ini.ReadInteger("S", "missing", 5), 5);
  EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"S", "s"}));
  EXPECT_EQ(ini.SectionLines("s").back(), "noequals");
}

}  // namespace
