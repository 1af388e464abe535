// The history across processes (history-helper records like a window
// program): two programs at once, a program that ends without a word, and
// a history folder or file that cannot be written or a disk that fills up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/store/HistoryFixture.h"

using namespace vxtest;
using S = ItemState;
using State = HistoryStatus::State;
namespace fs = std::filesystem;

namespace {

ProgramRun runHelper(const std::vector<std::string>& args) {
  return runProgram(buildProgram("history-helper"), args);
}

// The states the helper went through, after its start.
std::vector<std::string> statesAfterStart(const std::string& out) {
  std::vector<std::string> states;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("state ") && line != "state starting") states.push_back(line.substr(6));
  return states;
}

// Lines of the helper's output that start with word.
std::vector<std::string> linesStarting(const std::string& out, const std::string& word) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(word, 0) == 0) lines.push_back(line);
  return lines;
}

using HistoryProcessTest = HistoryTest;

// Both programs record the same items at once: one history, no change
// twice, and only the program that stops last ends the items.
TEST_F(HistoryProcessTest, TwoProgramsAtOnceWriteOneHistory) {
  fs::create_directories(fs::path(m_path).parent_path());
  const std::string ready = m_dir.path() + "/first-records";
  const std::vector<std::string> common{"--db",          m_path, "--items",    "10",
                                        "--ports",       "2",    "--flip-ms",  "100",
                                        "--interval-ms", "10",   "--retry-ms", "50"};
  auto args = [&](const char* passes, std::vector<std::string> more) {
    more.insert(more.begin(), common.begin(), common.end());
    more.insert(more.end(), {"--passes", passes});
    return more;
  };
  ProgramRun first, second;
  std::thread a([&] { first = runHelper(args("150", {"--ready", ready})); });
  ASSERT_TRUE(waitUntil([&] { return fs::exists(ready); }, std::chrono::seconds(30)));
  std::thread b([&] { second = runHelper(args("300", {})); });
  a.join();
  b.join();
  ASSERT_EQ(first.exitCode, 0) << first.err;
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(statesAfterStart(first.out), (std::vector<std::string>{"recording"})) << first.out;
  EXPECT_EQ(statesAfterStart(second.out), (std::vector<std::string>{"recording"})) << second.out;

  const auto rows = changeRows(m_path);
  EXPECT_EQ(countRows(m_path, "SELECT count(*) FROM keys"), 30);
  std::map<std::string, int> stops;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].reason == "Vexilor stopped.") ++stops[rows[i].title + ":" + rows[i].port];
    if (i == 0 || rows[i].title != rows[i - 1].title || rows[i].port != rows[i - 1].port) continue;
    EXPECT_NE(rows[i].state, rows[i - 1].state) << rows[i - 1] << " then " << rows[i];
  }
  // The first to stop left the keys to the other, which stopped them.
  EXPECT_EQ(stops.size(), 30u);
  for (const auto& [key, n] : stops) EXPECT_EQ(n, 1) << key;
}

// A program that ends without stopping its store (killed, crashed): readers
// count nothing after its last pass, and the next writer records the gap.
TEST_F(HistoryProcessTest, AProgramThatEndsWithoutAWordLeavesItsItemsUnknown) {
  const HistoryTime t0 = nowMs() - kHourMs;
  const ProgramRun run = runHelper({"--db", m_path, "--items", "2", "--passes", "10", "--start-ms",
                                    std::to_string(t0), "--crash"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  {
    auto reader = openReader(m_path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->knownUntil(t0 + kHourMs), t0 + 9000);
    const auto u = reader->uptime(keyId(*reader, itemKey("item0")), t0, t0 + 20000);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->upMs, 9000);
    EXPECT_EQ(u->unknownMs, 11000);
    const auto last = reader->lastChanges(keyId(*reader, itemKey("item0")), 1, t0 + 20000);
    ASSERT_TRUE(last && last->size() == 1u);
    EXPECT_EQ(last->front().lastedMs, 9000);  // up, as far as anybody knows
  }
  HistoryStore store(m_path, 30, quickOptions());
  ASSERT_TRUE(waitUntil([&] { return store.status().state == State::Recording; }));
  EXPECT_EQ(changeRows(m_path),
            (std::vector<ChangeRow>{
                {"item0", "", t0, S::Up, ""},
                {"item0", "", t0 + 9000, S::Unknown, "Vexilor stopped without a word."},
                {"item1", "", t0, S::Up, ""},
                {"item1", "", t0 + 9000, S::Unknown, "Vexilor stopped without a word."},
            }));
}

// As root, permissions bind nobody: the helper runs as an ordinary user then.
class Unprivileged {
 public:
  static constexpr int kUid = 65534;
  static bool asRoot() { return ::geteuid() == 0; }
  // Hands the folder tree to that user and opens the way to it.
  static void handOver(const std::string& top, const std::string& tree) {
    if (!asRoot()) return;
    ::chmod(top.c_str(), 0711);
    for (const auto& e : fs::recursive_directory_iterator(tree))
      ASSERT_EQ(::lchown(e.path().c_str(), kUid, kUid), 0) << e.path();
    ASSERT_EQ(::chown(tree.c_str(), kUid, kUid), 0);
  }
  static std::vector<std::string> args() {
    return asRoot() ? std::vector<std::string>{"--user", std::to_string(kUid)}
                    : std::vector<std::string>{};
  }
};

// A history that cannot be written turns itself off with one message; the
// passes go on.
TEST_F(HistoryProcessTest, AHistoryThatCannotBeWrittenTurnsItselfOff) {
  const std::string folder = fs::path(m_path).parent_path().string();
  struct Case {
    const char* what;
    bool ranBefore;  // the file, its folder and its lock exist
    const char* readOnly;
    const char* says;
  } cases[] = {
      {"a read-only file", true, "file", "cannot be written"},
      {"a read-only folder after a run", true, "folder", "cannot be written"},
      {"a read-only folder before any run", false, "folder", "cannot be written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(m_dir.path() + "/state");
    fs::create_directories(folder);
    if (c.ranBefore) {
      HistoryStore store(m_path, 30, quickOptions());
      store.record(SysClock::now(), {seen(itemKey("A"), S::Up)});
    }
    Unprivileged::handOver(m_dir.path(), m_dir.path() + "/state");
    ASSERT_EQ(
        ::chmod(std::string(c.readOnly) == std::string("file") ? m_path.c_str() : folder.c_str(),
                std::string(c.readOnly) == "file" ? 0444 : 0555),
        0);
    std::vector<std::string> args{"--db", m_path, "--passes", "5"};
    for (const auto& a : Unprivileged::args()) args.push_back(a);
    const ProgramRun run = runHelper(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(linesStarting(run.out, "passes "), std::vector<std::string>{"passes 5"});
    const auto final = linesStarting(run.out, "final ");
    ASSERT_EQ(final.size(), 1u) << run.out;
    EXPECT_EQ(final[0].rfind("final failed ", 0), 0u) << final[0];
    EXPECT_NE(final[0].find(c.says), std::string::npos) << final[0];
    EXPECT_EQ(linesStarting(run.err, "vexilor: "),
              std::vector<std::string>{"vexilor: " + final[0].substr(13)})
        << run.err;
    ::chmod(folder.c_str(), 0700);
  }
}

// A disk that fills up while recording (a small tmpfs of the helper's own).
TEST_F(HistoryProcessTest, AFullDiskTurnsHistoryOff) {
  fs::create_directories(fs::path(m_path).parent_path());
  const ProgramRun run =
      runHelper({"--db", m_path, "--tmpfs", "262144", "--new-keys", "20", "--passes", "200"});
  if (run.exitCode == 77) GTEST_SKIP() << "no mount namespace here: " << run.out;
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(linesStarting(run.out, "passes "), std::vector<std::string>{"passes 200"});
  const auto final = linesStarting(run.out, "final ");
  ASSERT_EQ(final.size(), 1u) << run.out;
  EXPECT_EQ(final[0].rfind("final failed The disk that holds the history file " + m_path +
                               " is full; history is off.",
                           0),
            0u)
      << final[0];
  EXPECT_EQ(linesStarting(run.err, "vexilor: ").size(), 1u) << run.err;
}

}  // namespace
