// Loads that must neither wait on what they read nor grow without bound:
// files that are no regular files, and the size and line limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigLoader.h"
#include "probe/HttpGet.h"
#include "config/IniDocument.h"
#include "model/WatchList.h"
#include "tests/support/TestSupport.h"

namespace {

std::vector<std::string> titles(const WatchList& list) {
  std::vector<std::string> out;
  for (const auto& item : list.items()) out.push_back(item.title);
  return out;
}

// A reader stuck opening the FIFO would hang the test: after a grace period
// this opens it for writing, which lets such a reader go, and notes that it
// had to.
class FifoReleaser {
 public:
  explicit FifoReleaser(const std::string& path)
      : m_thread([this, path](std::stop_token stop) {
          const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (!stop.stop_requested()) {
            if (std::chrono::steady_clock::now() >= grace) {
              const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
              if (fd >= 0) {
                m_released = true;
                ::close(fd);
              }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  bool released() const { return m_released; }

 private:
  std::atomic<bool> m_released{false};
  std::jthread m_thread;
};

class ConfigLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { httpGlobalInit(); }

  void SetUp() override {
    m_fifo = m_dir.path() + "/fifo.ini";
    ASSERT_EQ(::mkfifo(m_fifo.c_str(), 0600), 0);
    // Something to keep when a load fails.
    loadConfig(m_list, m_dir.write("good.ini", "[G]\nServer=Kept;h:1\n"));
  }

  // Loads path; the error's text, or "" when it loaded.
  std::string loadError(const std::string& path) {
    try {
      loadConfig(m_list, path);
    } catch (const ConfigError& e) {
      return e.what();
    }
    return {};
  }

  vxtest::TempDir m_dir;
  std::string m_fifo;
  WatchList m_list;
};

TEST_F(ConfigLimitsTest, OnlyRegularFilesAreRead) {
  const std::string folder = m_dir.path() + "/folder.ini";
  std::filesystem::create_directory(folder);
  const std::string link = m_dir.path() + "/link.ini";
  std::filesystem::create_symlink(m_fifo, link);
  struct Case {
    std::string path, why;
  };
  const Case cases[] = {
      {m_fifo, "is not a regular file"},
      {link, "is not a regular file"},
      {"/dev/zero", "is not a regular file"},
      {folder, "is a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FifoReleaser releaser(m_fifo);
    const std::string error = loadError(c.path);
    EXPECT_FALSE(releaser.released()) << "the load waited on the FIFO";
    EXPECT_NE(error.find("\"" + c.path + "\""), std::string::npos) << error;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    EXPECT_EQ(titles(m_list), std::vector<std::string>{"Kept"});
  }
}

TEST_F(ConfigLimitsTest, CheckerRefusesAFifo) {
  FifoReleaser releaser(m_fifo);
  const auto run = vxtest::runProgram(vxtest::buildProgram("vexilor-check"),
                                      {"--config", m_fifo, "--passes", "0"});
  EXPECT_FALSE(releaser.released()) << "the checker waited on the FIFO";
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_NE(run.err.find(m_fifo + "\" cannot be read: it is not a regular file"), std::string::npos)
      << run.err;
}

TEST_F(ConfigLimitsTest, FileSizeLimit) {
  // The rest of the file is one long line of zero bytes, which adds nothing.
  const std::string path = m_dir.write("big.ini", "[G]\nServer=Big;h:1\n");
  std::filesystem::resize_file(path, kMaxConfigFileBytes);
  EXPECT_EQ(loadError(path), "");
  EXPECT_EQ(titles(m_list), std::vector<std::string>{"Big"});

  std::filesystem::resize_file(path, kMaxConfigFileBytes + 1);
  EXPECT_EQ(loadError(path),
            "The configuration file \"" + path + "\" cannot be read: it is larger than 16 MiB.");
  EXPECT_EQ(titles(m_list), std::vector<std::string>{"Big"});
}

TEST_F(ConfigLimitsTest, LineLimitOfTheFile) {
  const std::string head = "[G]\nServer=Many;h:1\n";  // two lines
  const std::string atLimit = head + std::string(kMaxConfigLines - 2, '\n');
  // 500,000 lines in [G], read again for [g].
  std::string repeatedLines = "[G]\n";
  for (int i = 0; i < 500'000; ++i) repeatedLines += "x\n";
  repeatedLines += "[g]\n";
  struct Case {
    const char* name;
    std::string text;
    const char* why;  // "" when it loads
  };
  const Case cases[] = {
      {"at the limit", atLimit, ""},
      {"at the limit, CR LF", head + std::string(kMaxConfigLines - 3, '\r') + "\r\n", ""},
      {"one line more", atLimit + "\n", "it has more than 1,000,000 lines."},
      {"a last line without a break", atLimit + "x", "it has more than 1,000,000 lines."},
      {"a section read twice", repeatedLines,
       "with the lines its sections of repeated names read again, it has more than 1,000,000 "
       "lines."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = m_dir.write("lines.ini", c.text);
    const std::string error = loadError(path);
    if (*c.why) {
      EXPECT_EQ(error, "The configuration file \"" + path + "\" cannot be read: " + c.why);
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(titles(m_list), std::vector<std::string>{"Many"});
    }
  }
}

TEST_F(ConfigLimitsTest, IncludesShareTheLineLimit) {
  // The file has four lines: the first include would pass the limit by one
  // and adds no lines; the second reaches it exactly; nothing fits after it.
  // The two that fail are down rows saying why.
  auto reply = [](const std::string& title, std::size_t lines) {
    return "Server=" + title + ";h:1\n" + std::string(lines - 1, '\n');
  };
  vxtest::HttpServer http;
  http.serve("/over", reply("Over", kMaxConfigLines - 3), 200, "text/plain");
  http.serve("/exact", reply("Exact", kMaxConfigLines - 4), 200, "text/plain");
  http.serve("/small", reply("Small", 1), 200, "text/plain");
  http.start();
  const std::string path = m_dir.write("inc.ini", "[G]\nImport1=" + http.url("/over") +
                                                      "\nImport2=" + http.url("/exact") +
                                                      "\nImport3=" + http.url("/small") + "\n");
  EXPECT_EQ(loadError(path), "");
  EXPECT_EQ(titles(m_list),
            (std::vector<std::string>{http.url("/over"), http.url("/small"), "Exact"}));
  for (std::size_t i : {0, 1})
    EXPECT_NE(m_list.items()[i].message.find("past 1,000,000 lines"), std::string::npos);
  EXPECT_EQ(http.hits("/small"), 1);
}

TEST_F(ConfigLimitsTest, OversizedIncludesAddNoLines) {
  const std::string server = "Server=Own;h:1\n";
  vxtest::HttpServer http;
  // One byte more than a reply may hold, in two lines.
  http.serve("/large", server + std::string(kHttpMaxBodyBytes + 1 - server.size(), ' '), 200,
             "text/plain");
  // As much as a reply may hold, of empty lines: more lines than a load reads.
  http.serve("/lines", server + std::string(kHttpMaxBodyBytes - server.size(), '\n'), 200,
             "text/plain");
  http.serve("/fine", "Server=Fine;h:1\n", 200, "text/plain");
  http.start();
  const std::string path = m_dir.write("inc.ini", "[G]\nImport1=" + http.url("/large") +
                                                      "\nImport2=" + http.url("/lines") +
                                                      "\nImport3=" + http.url("/fine") + "\n");
  EXPECT_EQ(loadError(path), "");
  EXPECT_EQ(titles(m_list),
            (std::vector<std::string>{http.url("/large"), http.url("/lines"), "Fine"}));
  const auto items = m_list.items();
  EXPECT_NE(items[0].message.find("larger than 8 MiB"), std::string::npos) << items[0].message;
  EXPECT_NE(items[1].message.find("past 1,000,000 lines"), std::string::npos) << items[1].message;
}

}  // namespace
