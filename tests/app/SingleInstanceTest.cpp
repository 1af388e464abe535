// One running process per key, with real lock files and Unix-domain sockets
// in a private runtime folder of the test's own. A later start runs on a
// thread of its own while the first serves from the event loop, as two
// programs would.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "app/SingleInstance.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using Role = SingleInstance::Role;

namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  vxtest::TempDir m_dir;
  vxtest::ScopedEnv m_runtime{"XDG_RUNTIME_DIR", m_dir.path()};

  // A later start on a thread of its own; the event loop runs meanwhile so
  // that a first on this thread can answer.
  static std::unique_ptr<SingleInstance> startLater(const std::string& key,
                                                    std::chrono::milliseconds wait = 5s) {
    auto later = std::async(std::launch::async, [&key, wait] {
      return std::make_unique<SingleInstance>("Test", key, wait);
    });
    EXPECT_TRUE(vxtest::processEventsUntil(
        [&] { return later.wait_for(0s) == std::future_status::ready; }, 30s));
    return later.get();
  }

  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
};

TEST_F(SingleInstanceTest, LaterStartsHaveTheFirstRaisedAndEnd) {
  SingleInstance first("Test", ":1\n/home/u/Vexilor.ini");
  ASSERT_EQ(first.role(), Role::First) << first.why();
  EXPECT_TRUE(first.why().empty()) << first.why();
  EXPECT_EQ(first.socketPath().rfind(m_dir.path() + "/Test-", 0), 0u) << first.socketPath();
  int raised = 0;
  first.serve([&] { ++raised; });

  for (int n = 1; n <= 2; ++n) {
    const auto later = startLater(":1\n/home/u/Vexilor.ini");
    EXPECT_EQ(later->role(), Role::Raised);
    EXPECT_EQ(later->holderPid(), static_cast<long>(::getpid()));
    EXPECT_EQ(raised, n);
  }
}

TEST_F(SingleInstanceTest, OtherKeysAndNamesAreIndependent) {
  SingleInstance first("Test", ":1\n/a.ini");
  ASSERT_EQ(first.role(), Role::First);
  for (const auto& [name, key] : std::vector<std::pair<std::string, std::string>>{
           {"Test", ":2\n/a.ini"}, {"Test", ":1\n/b.ini"}, {"Other", ":1\n/a.ini"}}) {
    SingleInstance other(name, key, 100ms);
    EXPECT_EQ(other.role(), Role::First) << name << " " << key;
    EXPECT_NE(other.socketPath(), first.socketPath());
  }
}

TEST_F(SingleInstanceTest, TheKeyIsFreeOnceTheFirstHasEnded) {
  std::string socket;
  {
    SingleInstance first("Test", "k");
    ASSERT_EQ(first.role(), Role::First);
    socket = first.socketPath();
    EXPECT_TRUE(exists(socket));
  }
  // Nothing left behind in the runtime folder.
  EXPECT_TRUE(std::filesystem::is_empty(m_dir.path()));
  SingleInstance next("Test", "k", 100ms);
  EXPECT_EQ(next.role(), Role::First);
}

// A first that crashed leaves its socket (and its unlocked lock file): the
// next start claims the key and serves on a new socket.
TEST_F(SingleInstanceTest, ReplacesTheSocketOfAFirstThatCrashed) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SingleInstance crashed("Test", "k");
    ::_exit(crashed.role() == Role::First ? 0 : 1);  // no clean-up: as a crash
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child was not first";

  SingleInstance next("Test", "k", 100ms);
  ASSERT_EQ(next.role(), Role::First) << next.why();
  ASSERT_TRUE(exists(next.socketPath()));
  int raised = 0;
  next.serve([&] { ++raised; });
  EXPECT_EQ(startLater("k")->role(), Role::Raised);
  EXPECT_EQ(raised, 1);
}

// As in the programs, the key is claimed before any event loop runs (here on
// a plain thread) and served later from this thread's loop; a start that
// asked meanwhile waits in the socket's queue and is answered then.
TEST_F(SingleInstanceTest, ServesFromTheLoopOfTheThreadThatCallsServe) {
  auto first = std::async(std::launch::async, [] {
                 return std::make_unique<SingleInstance>("Test", "k");
               }).get();
  ASSERT_EQ(first->role(), Role::First) << first->why();
  auto later = std::async(std::launch::async,
                          [] { return std::make_unique<SingleInstance>("Test", "k", 10s); });
  std::this_thread::sleep_for(100ms);  // most often the later one has asked by now
  int raised = 0;
  first->serve([&] { ++raised; });
  ASSERT_TRUE(vxtest::processEventsUntil(
      [&] { return later.wait_for(0s) == std::future_status::ready; }, 30s));
  EXPECT_EQ(later.get()->role(), Role::Raised);
  EXPECT_EQ(raised, 1);
}

// A first that holds the key but never answers (hung, or not serving): a
// later start gives up when its wait is over instead of hanging.
TEST_F(SingleInstanceTest, GivesUpOnAFirstThatNeverAnswers) {
  SingleInstance silent("Test", "k");
  ASSERT_EQ(silent.role(), Role::First);
  const auto later = startLater("k", 300ms);
  EXPECT_EQ(later->role(), Role::NoAnswer);
  EXPECT_EQ(later->holderPid(), static_cast<long>(::getpid()));
}

// A first that ends while a later start waits for it: the later one claims
// the key then, whenever in its wait that happens.
TEST_F(SingleInstanceTest, TakesOverFromAFirstThatEnds) {
  auto first = std::make_unique<SingleInstance>("Test", "k");
  ASSERT_EQ(first->role(), Role::First);
  auto later = std::async(std::launch::async,
                          [] { return std::make_unique<SingleInstance>("Test", "k", 10s); });
  std::this_thread::sleep_for(100ms);  // most often the later one is waiting by now
  first.reset();
  EXPECT_EQ(later.get()->role(), Role::First);
}

TEST_F(SingleInstanceTest, SimultaneousStartsHaveOneFirst) {
  constexpr int kStarts = 8;
  std::latch ready(kStarts);
  std::vector<std::future<std::unique_ptr<SingleInstance>>> starts;
  for (int i = 0; i < kStarts; ++i)
    starts.push_back(std::async(std::launch::async, [&ready] {
      ready.arrive_and_wait();
      return std::make_unique<SingleInstance>("Test", "k", 300ms);
    }));
  std::vector<std::unique_ptr<SingleInstance>> instances;
  for (auto& s : starts) instances.push_back(s.get());
  int firsts = 0;
  for (const auto& i : instances) {
    if (i->role() == Role::First)
      ++firsts;
    else
      EXPECT_EQ(i->role(), Role::NoAnswer);  // the first never serves here
  }
  EXPECT_EQ(firsts, 1);
}

// Only the raise request raises; a connection that says something else, or
// nothing, is closed without effect, and the first serves on.
TEST_F(SingleInstanceTest, OnlyTheRaiseRequestRaises) {
  SingleInstance first("Test", "k");
  ASSERT_EQ(first.role(), Role::First);
  int raised = 0;
  first.serve([&] { ++raised; });
  for (const std::string& text :
       std::vector<std::string>{"hello\n", "raise", std::string(100, 'x'), ""}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, first.socketPath().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
    ::shutdown(fd, SHUT_WR);
    char answer[16];
    std::atomic<ssize_t> got{-2};
    std::thread reader([&] { got = ::recv(fd, answer, sizeof answer, 0); });
    EXPECT_TRUE(vxtest::processEventsUntil([&] { return got != -2; }));
    reader.join();
    EXPECT_LE(got, 0) << "answered \"" << text << "\"";  // closed (or reset: unread bytes)
    ::close(fd);
  }
  EXPECT_EQ(raised, 0);
  EXPECT_EQ(startLater("k")->role(), Role::Raised);
  EXPECT_EQ(raised, 1);
}

// A runtime folder that others may enter, or a link in its place, is not
// used: the start runs unguarded and says which folder is at fault.
TEST_F(SingleInstanceTest, RefusesARuntimeFolderThatIsNotPrivate) {
  const std::string open = m_dir.path() + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);  // whatever the umask
  const std::string link = m_dir.path() + "/link";
  ASSERT_EQ(::symlink(m_dir.path().c_str(), link.c_str()), 0);
  for (const auto& [folder, fault] : std::vector<std::pair<std::string, std::string>>{
           {open, "open to other users"}, {link, "is no folder"}}) {
    vxtest::ScopedEnv runtime("XDG_RUNTIME_DIR", folder);
    SingleInstance start("Test", "k", 100ms);
    EXPECT_EQ(start.role(), Role::Unguarded) << folder;
    EXPECT_NE(start.why().find("\"" + folder + "\""), std::string::npos) << start.why();
    EXPECT_NE(start.why().find(fault), std::string::npos) << start.why();
  }
}

}  // namespace
