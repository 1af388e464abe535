// The session-bus client: bus addresses, and calls against real
// dbus-daemons started here (also stopped ones).
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/SessionBusClient.h"
#include "tests/support/NotificationBus.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using Kind = SessionBusClient::Result::Kind;

namespace {

TEST(BusAddress, EntriesAndTheirErrors) {
  const struct {
    const char* address;
    std::string path;
    bool abstract;
    const char* error;  // a part of the entry's error; empty: usable
  } cases[] = {
      {"unix:path=/tmp/dbus-x,guid=91e7", "/tmp/dbus-x", false, ""},
      {"unix:abstract=/tmp/dbus-y", "/tmp/dbus-y", true, ""},
      {"unix:guid=1,path=/run/user/1000%2fbus", "/run/user/1000/bus", false, ""},
      {"unix:path=/a%20b%3bc", "/a b;c", false, ""},
      {"unix:path=/a%2", "", false, "bad %-escape"},
      {"unix:path=/a%zz", "", false, "bad %-escape"},
      {"unix:guid=1", "", false, "names no socket"},
      {"unix:path=/a,abstract=b", "", false, "more than one socket"},
      {"unix:runtime=yes", "", false, "one a bus listens on"},
      {"tcp:host=localhost,port=1", "", false, "transport \"tcp\""},
      {"/tmp/bus", "", false, "names no transport"},
      {"", "", false, "empty"},
  };
  for (const auto& c : cases) {
    const std::vector<BusEndpoint> e = parseBusAddress(c.address);
    ASSERT_EQ(e.size(), 1u) << c.address;
    EXPECT_NE(e[0].error.find(c.error), std::string::npos) << c.address << ": " << e[0].error;
    if (*c.error) continue;
    EXPECT_EQ(e[0].error, "") << c.address;
    EXPECT_EQ(e[0].path, c.path) << c.address;
    EXPECT_EQ(e[0].abstract, c.abstract) << c.address;
  }
  // A list keeps its order; empty entries are none.
  const auto list = parseBusAddress("tcp:host=h;;unix:path=/p;unix:abstract=q;");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_FALSE(list[0].error.empty());
  EXPECT_EQ(list[1].path, "/p");
  EXPECT_EQ(list[2].path, "q");
}

TEST(BusAddress, WithoutTheVariableTheRuntimeFolderIsUsed) {
  vxtest::ScopedEnv runtime{"XDG_RUNTIME_DIR", "/run/user/1000 x;y"};
  {
    vxtest::ScopedEnv empty{"DBUS_SESSION_BUS_ADDRESS", ""};
    const std::string address = sessionBusAddress();
    const auto e = parseBusAddress(address);
    ASSERT_EQ(e.size(), 1u) << address;
    EXPECT_EQ(e[0].path, "/run/user/1000 x;y/bus") << address;
  }
  vxtest::ScopedEnv set{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/elsewhere"};
  EXPECT_EQ(sessionBusAddress(), "unix:path=/elsewhere");
}

class StopFd {
 public:
  StopFd() : fd(::eventfd(0, EFD_CLOEXEC)) {}
  ~StopFd() { ::close(fd); }
  void signal() const {
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(fd, &one, sizeof one), 8);
  }
  int fd;
};

BusCall busCall(const std::string& member) {
  return {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", member, {}};
}

SessionBusClient::Deadline in(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

TEST(SessionBusClient, CallsAndErrorsOnARealBus) {
  vxtest::SessionBus bus;
  ASSERT_FALSE(bus.address.isEmpty());
  const std::string address = bus.address.toStdString();
  StopFd stop;
  SessionBusClient client(stop.fd);
  auto r = client.call(address, busCall("GetId"), in(5s));
  ASSERT_EQ(r.kind, Kind::Reply) << r.text;
  const char* id = "";
  EXPECT_GE(sd_bus_message_read(r.message.get(), "s", &id), 0);
  EXPECT_EQ(std::strlen(id), 32u) << "the bus's id";
  EXPECT_EQ(client.uniqueName().rfind(":1.", 0), 0u) << client.uniqueName();
  // The same connection goes on; NameAcquired, sent after Hello, is passed over.
  const std::string name = client.uniqueName();
  r = client.call(address, busCall("NoSuchMethod"), in(5s));
  EXPECT_EQ(r.kind, Kind::Error);
  EXPECT_EQ(r.errorName, "org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_NE(r.text.find("NoSuchMethod"), std::string::npos) << r.text;
  r = client.call(address, {"org.example.Nobody", "/", "org.example.Nobody", "Hi", {}}, in(5s));
  EXPECT_EQ(r.kind, Kind::Error);
  EXPECT_EQ(r.errorName, "org.freedesktop.DBus.Error.ServiceUnknown");
  EXPECT_EQ(client.uniqueName(), name);
}

// Entries are tried in order: ones that cannot be used or do not connect
// are passed over, and an abstract socket serves as well as a file.
TEST(SessionBusClient, TheFirstEntryThatConnectsIsUsed) {
  vxtest::TempDir dir;
  const std::string abstractName = dir.path() + "/abstract-bus";
  vxtest::SessionBus bus("unix:abstract=" + abstractName);
  ASSERT_FALSE(bus.address.isEmpty());
  StopFd stop;
  SessionBusClient client(stop.fd);
  const std::string address = "tcp:host=127.0.0.1,port=1;unix:path=" + dir.path() +
                              "/missing;unix:abstract=" + abstractName;
  const auto r = client.call(address, busCall("GetId"), in(5s));
  EXPECT_EQ(r.kind, Kind::Reply) << r.text;

  const auto none =
      client.call("tcp:host=h;unix:path=" + dir.path() + "/missing", busCall("GetId"), in(5s));
  EXPECT_EQ(none.kind, Kind::NoBus);
  EXPECT_NE(none.text.find("transport \"tcp\""), std::string::npos) << none.text;
  EXPECT_NE(none.text.find("missing: No such file"), std::string::npos) << none.text;
  EXPECT_FALSE(client.connected());
}

// A stopped bus: the call ends at its deadline, the connection is closed,
// and once the bus goes on a new one works.
TEST(SessionBusClient, AStoppedBusTimesOutThenRecovers) {
  vxtest::SessionBus bus;
  ASSERT_FALSE(bus.address.isEmpty());
  const std::string address = bus.address.toStdString();
  StopFd stop;
  SessionBusClient client(stop.fd);
  ASSERT_EQ(client.call(address, busCall("GetId"), in(5s)).kind, Kind::Reply);
  bus.pause();
  EXPECT_EQ(client.call(address, busCall("GetId"), in(300ms)).kind, Kind::TimedOut);
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(client.call(address, busCall("GetId"), in(300ms)).kind, Kind::TimedOut)
      << "connecting anew to a stopped bus";
  bus.resume();
  EXPECT_EQ(client.call(address, busCall("GetId"), in(5s)).kind, Kind::Reply);
}

// A connection whose bus went away while idle is made anew for the next call.
TEST(SessionBusClient, ABusThatRestartedIsConnectedAnew) {
  vxtest::TempDir dir;
  const std::string address = "unix:abstract=" + dir.path() + "/restarting-bus";
  auto bus = std::make_unique<vxtest::SessionBus>(address);
  ASSERT_FALSE(bus->address.isEmpty());
  StopFd stop;
  SessionBusClient client(stop.fd);
  ASSERT_EQ(client.call(address, busCall("GetId"), in(5s)).kind, Kind::Reply);
  bus.reset();
  bus = std::make_unique<vxtest::SessionBus>(address);
  ASSERT_FALSE(bus->address.isEmpty());
  const auto r = client.call(address, busCall("GetId"), in(5s));
  EXPECT_EQ(r.kind, Kind::Reply) << r.text;
}

// A Unix socket that listens and accepts nothing (a queue of one), at a
// path below a temporary folder.
class Listener {
 public:
  explicit Listener(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ok = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
         ::listen(fd, 0) == 0;
  }
  ~Listener() { ::close(fd); }
  int fd;
  bool ok;
};

// A peer that takes the connection and hangs up in the middle of the
// authentication: the call ends then with the reason, not at its deadline
// far beyond the test's time limit, and the connection is closed.
TEST(SessionBusClient, APeerThatHangsUpEndsTheCall) {
  vxtest::TempDir dir;
  const std::string path = dir.path() + "/hangs-up";
  Listener listener(path);
  ASSERT_TRUE(listener.ok);
  std::thread peer([fd = listener.fd] {
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    char buf[256];
    [[maybe_unused]] const ssize_t n = ::read(conn, buf, sizeof buf);  // the client began
    ::close(conn);
  });
  StopFd stop;
  SessionBusClient client(stop.fd);
  const auto start = std::chrono::steady_clock::now();
  const auto r = client.call("unix:path=" + path, busCall("GetId"), in(10min));
  peer.join();
  EXPECT_EQ(r.kind, Kind::Broken) << r.text;
  EXPECT_NE(r.text.find("closed the connection"), std::string::npos) << r.text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(client.connected());
}

// A bus whose queue of connections to accept is full (busy or stopped)
// refuses new ones for the moment: they are tried again until the deadline,
// which is a time-out, not "no bus"; a stop ends the trying at once.
TEST(SessionBusClient, AFullQueueOfConnectionsIsTriedUntilTheDeadline) {
  vxtest::TempDir dir;
  const std::string path = dir.path() + "/full";
  Listener listener(path);
  ASSERT_TRUE(listener.ok);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  std::vector<int> waiting;  // fill the queue
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    waiting.push_back(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) break;
  }
  ASSERT_EQ(errno, EAGAIN) << "the queue did not fill";
  StopFd stop;
  SessionBusClient client(stop.fd);
  const auto start = std::chrono::steady_clock::now();
  auto r = client.call("unix:path=" + path, busCall("GetId"), in(300ms));
  EXPECT_EQ(r.kind, Kind::TimedOut) << r.text;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.signal();
  });
  r = client.call("unix:path=" + path, busCall("GetId"), in(10min));
  stopper.join();
  EXPECT_EQ(r.kind, Kind::Stopped);
  for (const int fd : waiting) ::close(fd);
}

// The stop descriptor ends a wait on a stopped bus whose deadline lies far
// beyond the test's time limit.
TEST(SessionBusClient, TheStopDescriptorEndsEveryWait) {
  vxtest::SessionBus bus;
  ASSERT_FALSE(bus.address.isEmpty());
  const std::string address = bus.address.toStdString();
  bus.pause();
  StopFd stop;
  SessionBusClient::Result result{Kind::Reply, {}, {}, {}};
  std::thread caller([&] {
    SessionBusClient client(stop.fd);
    result = client.call(address, busCall("GetId"), in(10min));
  });
  std::this_thread::sleep_for(200ms);  // the caller is in its wait by now
  stop.signal();
  caller.join();
  bus.resume();
  EXPECT_EQ(result.kind, Kind::Stopped);
}

}  // namespace
