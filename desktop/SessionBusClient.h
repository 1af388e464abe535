// A small client of the session bus for one worker thread, on sd-bus: it
// connects to an address list, lets sd-bus authenticate and say Hello, and
// calls methods asynchronously, waiting in a poll of its own that ends at the
// call's deadline or at once when the stop descriptor becomes readable. It
// never blocks beyond either, so whoever owns the thread can always stop and
// join it.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One entry of a bus address list: a Unix socket to connect to, or why the
// entry cannot be used.
struct BusEndpoint {
  std::string path;       // file name, or the abstract name
  bool abstract = false;  // in the abstract namespace (unix:abstract=)
  std::string error;      // not empty: this entry cannot be used
};

// Reads a D-Bus address list: entries separated by ';', each
// "transport:key=value,..." with values %xx-escaped. unix:path= and
// unix:abstract= are used; other transports and keys that only a server can
// use give an entry with an error that names them. An empty text gives one
// entry with an error. The client hands sd-bus one usable entry at a time, so
// that it can say why each one failed.
std::vector<BusEndpoint> parseBusAddress(std::string_view address);

// DBUS_SESSION_BUS_ADDRESS, or unix:path=$XDG_RUNTIME_DIR/bus when it is
// unset or empty; empty when neither is set. After hideHangingSessionBus()
// has hidden it, the address it hid.
std::string sessionBusAddress();

// For a program's start, before any thread and before Qt: asks the session
// bus for its id within `limit`. When the bus takes a connection but does
// not answer in time (its daemon stopped or stuck), the address is kept for
// our own client and hidden from the rest of the process
// (DBUS_SESSION_BUS_ADDRESS becomes "disabled:"): Qt's accessibility bridge
// and desktop theme connect to the session bus on the GUI thread and would
// wait there without limit. Says so on stderr and returns false then; true
// when the bus answered or there is none to wait for.
bool hideHangingSessionBus(std::chrono::milliseconds limit);

// A method to call: where it goes, and what writes its arguments.
struct BusCall {
  std::string destination, path, interface, member;
  // Appends the arguments (sd_bus_message_append); returns a negative errno
  // when they cannot be written. Empty: the call has none.
  std::function<int(sd_bus_message*)> arguments;
};

struct BusMessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusMessage = std::unique_ptr<sd_bus_message, BusMessageUnref>;

class SessionBusClient {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  struct Result {
    enum class Kind {
      Reply,     // the method returned
      Error,     // the method answered with an error, or its arguments could not be written
      NoBus,     // no bus to be had at the address (or it refused us)
      Broken,    // the connection failed or the bus closed it
      TimedOut,  // the deadline passed first
      Stopped,   // the stop descriptor became readable
    };
    Kind kind;
    // The reason for NoBus and Broken; the error's message (or its name)
    // for Error; empty otherwise.
    std::string text;
    std::string errorName;  // for an error answer
    BusMessage message;     // the reply or error, for Reply and Error
  };

  // stopFd: a descriptor that becomes readable when every wait must end
  // (an eventfd); it is polled, never read, and stays the caller's.
  explicit SessionBusClient(int stopFd);
  ~SessionBusClient();
  SessionBusClient(const SessionBusClient&) = delete;
  SessionBusClient& operator=(const SessionBusClient&) = delete;

  // Calls a method on the bus at `address` and waits for its answer,
  // connecting first when not connected to that address. Whatever ends
  // otherwise than with a reply or an error reply closes the connection,
  // so the next call connects anew.
  Result call(const std::string& address, const BusCall& method, Deadline deadline);
  void disconnect();
  bool connected() const { return m_bus != nullptr; }
  // The name the bus gave us in its answer to Hello; empty before.
  std::string uniqueName() const;

 private:
  Result connect(const std::string& address, Deadline deadline);
  // Starts a connection to one entry of the list; NoBus adds the reason to why.
  Result open(const BusEndpoint& endpoint, Deadline deadline, std::string& why);
  Result exchange(const BusCall& method, Deadline deadline);
  // Runs the connection until `done`, the deadline or a stop; Reply when done.
  Result runUntil(const bool& done, Deadline deadline);
  // Waits until the connection has work, its own timer or the deadline
  // passes, or the stop descriptor is readable; false for the stop.
  bool wait(Deadline deadline);
  // Handles what arrived while idle; false when the bus has gone meanwhile.
  bool stillConnected();
  Result failure(Result::Kind kind, std::string text);

  int m_stopFd;
  sd_bus* m_bus = nullptr;
  std::string m_address;  // what m_bus is connected to
};
