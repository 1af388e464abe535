// The session-bus client: bus addresses, the wire format in both byte
// orders, and calls against real dbus-daemons started here (also stopped
// ones).
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "desktop/DBusWire.h"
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

// An error reply in big-endian order, written out byte by byte: serial 7,
// in reply to 3, with an error name, a signature and a string message.
TEST(DBusWire, ReadsBigEndianMessages) {
  std::string m;
  const auto u32be = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) m += static_cast<char>((v >> shift) & 0xFF);
  };
  const auto pad8 = [&] { m.append((8 - m.size() % 8) % 8, '\0'); };
  const std::string body = std::string("\0\0\0\x04", 4) + "gone" + '\0';
  m += "B";
  m += '\x03';  // error
  m += '\x00';
  m += '\x01';
  u32be(static_cast<std::uint32_t>(body.size()));
  u32be(7);
  const std::size_t fieldsLength = m.size();
  u32be(0);  // filled in below
  const std::size_t fieldsStart = m.size();
  m += std::string("\x04\x01s\0", 4);  // ERROR_NAME
  u32be(20);
  m += std::string("org.example.Err.Gone") + '\0';
  pad8();
  m += std::string("\x05\x01u\0", 4);  // REPLY_SERIAL
  u32be(3);
  m += std::string("\x08\x01g\0", 4);  // SIGNATURE
  m += std::string("\x01s\0", 3);
  const auto fields = static_cast<std::uint32_t>(m.size() - fieldsStart);
  for (int i = 0; i < 4; ++i)
    m[fieldsLength + i] = static_cast<char>((fields >> (24 - 8 * i)) & 0xFF);
  pad8();
  m += body;

  const dbus::FrameSize size = dbus::frameSize(m);
  EXPECT_EQ(size.error, "");
  ASSERT_EQ(size.bytes, m.size());
  EXPECT_EQ(dbus::frameSize(std::string_view(m).substr(0, 15)).bytes, 0u) << "more is needed";
  std::string error;
  const auto parsed = dbus::parseMessage(m, &error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(parsed->type, dbus::MessageType::Error);
  EXPECT_EQ(parsed->serial, 7u);
  EXPECT_EQ(parsed->replySerial, 3u);
  EXPECT_EQ(parsed->errorName, "org.example.Err.Gone");
  EXPECT_EQ(dbus::firstString(*parsed), "gone");

  // An error name longer than the message is refused, not read past its end.
  std::string bad = m;
  bad[fieldsStart + 7] = static_cast<char>(200);
  EXPECT_FALSE(dbus::parseMessage(bad, &error));
}

TEST(DBusWire, RefusesWhatNoBusSends) {
  std::string big = std::string("l\x02\x00\x01", 4) + std::string("\0\0\x20\0", 4) +
                    std::string("\x01\0\0\0", 4) + std::string(4, '\0');  // a 2 MiB body
  EXPECT_NE(dbus::frameSize(big).error.find("more than"), std::string::npos);
  EXPECT_NE(dbus::frameSize("X").error, "");
  std::string version = big;
  version[3] = 2;
  EXPECT_NE(dbus::frameSize(version).error, "");
}

// What we marshal reads back as written (the daemon and the recording
// service check it against real D-Bus in the notifier's tests).
TEST(DBusWire, MethodCallsReadBack) {
  dbus::Writer body;
  body.string("hello");
  const std::string bytes = dbus::marshalMethodCall(
      {"org.example.Dest", "/org/example", "org.example.Iface", "Greet", "s", body.bytes()}, 42);
  const dbus::FrameSize size = dbus::frameSize(bytes);
  ASSERT_EQ(size.bytes, bytes.size()) << size.error;
  std::string error;
  const auto parsed = dbus::parseMessage(bytes, &error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(parsed->type, dbus::MessageType::MethodCall);
  EXPECT_EQ(parsed->serial, 42u);
  EXPECT_EQ(parsed->signature, "s");
  EXPECT_EQ(dbus::firstString(*parsed), "hello");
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

dbus::MethodCall busCall(const std::string& member) {
  return {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", member, {}, {}};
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
  EXPECT_EQ(dbus::firstString(r.message).value_or("").size(), 32u) << "the bus's id";
  EXPECT_EQ(client.uniqueName().rfind(":1.", 0), 0u) << client.uniqueName();
  // The same connection goes on; NameAcquired, sent after Hello, is passed over.
  const std::string name = client.uniqueName();
  r = client.call(address, busCall("NoSuchMethod"), in(5s));
  EXPECT_EQ(r.kind, Kind::Error);
  EXPECT_EQ(r.message.errorName, "org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_NE(r.text.find("NoSuchMethod"), std::string::npos) << r.text;
  r = client.call(address, {"org.example.Nobody", "/", "org.example.Nobody", "Hi", {}, {}}, in(5s));
  EXPECT_EQ(r.kind, Kind::Error);
  EXPECT_EQ(r.message.errorName, "org.freedesktop.DBus.Error.ServiceUnknown");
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

// The stop descriptor ends a wait on a stopped bus whose deadline lies far
// beyond the test's time limit.
TEST(SessionBusClient, TheStopDescriptorEndsEveryWait) {
  vxtest::SessionBus bus;
  ASSERT_FALSE(bus.address.isEmpty());
  const std::string address = bus.address.toStdString();
  bus.pause();
  StopFd stop;
  SessionBusClient::Result result{Kind::Reply, {}, {}};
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
