// Fixtures for tests: temporary folders, environment overrides, TCP listeners
// and an HTTP server, all on this machine (127.0.0.1 only).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vxtest {

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return m_path; }  // no trailing "/"
  // Writes (or replaces) a file below the folder; returns its full path.
  std::string write(const std::string& relative, const std::string& content) const;

 private:
  std::string m_path;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string m_name, m_old;
  bool m_had = false;
};

// A TCP listener on 127.0.0.1. Connections complete in the kernel; nothing is accepted.
class TcpListener {
 public:
  TcpListener();
  // On a given port; raises std::runtime_error when it cannot be bound.
  explicit TcpListener(int port);
  ~TcpListener();
  int port() const { return m_port; }
  std::string portText() const { return std::to_string(m_port); }
  // Fills the accept queue so that later connection attempts get no answer
  // (their SYNs are dropped) until the listener closes.
  void stopAnswering();
  void close();

 private:
  int m_fd = -1;
  int m_port = 0;
  std::vector<int> m_fillers;
};

// A listener on 127.0.0.1 that accepts and closes every connection on a
// thread of its own, so that its queue never fills (for long runs of probes).
class AcceptingListener {
 public:
  AcceptingListener();
  ~AcceptingListener();
  int port() const { return m_port; }

 private:
  int m_fd = -1, m_port = 0;
  std::thread m_thread;
};

// A port on 127.0.0.1 that stays closed while the object lives: a socket is
// bound to it and never listens, so connections are refused, and no other
// test running at the same time can take the port.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return m_port; }
  std::string text() const { return std::to_string(m_port); }

 private:
  int m_fd = -1;
  int m_port = 0;
};

// Runs a program without a shell and waits for it; its output is captured.
struct ProgramRun {
  int exitCode = -1;  // -1 when it did not start or did not exit normally
  std::string out, err;
};
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args);
// The same with standard output going to a file of the caller's (such as
// /dev/full); `out` stays empty.
ProgramRun runProgramWithOutput(const std::string& program, const std::vector<std::string>& args,
                                const std::string& outputFile);
// Full path of a program or tool of this build (in the build's bin folder).
std::string buildProgram(const std::string& name);

// Polls done() until it holds or the time is up; true when it held. Between
// polls it sleeps briefly, or runs betweenPolls (a Qt test processes events).
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10),
               const std::function<void()>& betweenPolls = {});

// An HTTP server on 127.0.0.1 on a free port, serving from its own thread.
class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  HttpServer();
  ~HttpServer();  // releases stalled requests, then stops

  void get(const std::string& path, Handler h);
  // Serves a fixed body with a status and content type.
  void serve(const std::string& path, const std::string& body, int status = 200,
             const std::string& type = "application/json");
  // Accepts the request and never answers until the server is stopped.
  void stall(const std::string& path);
  // Answers with an endless chunked body.
  void endless(const std::string& path);
  void start();  // after the routes are set
  int port() const { return m_port; }
  std::string url(const std::string& path) const;
  int hits(const std::string& path) const;

 private:
  std::unique_ptr<httplib::Server> m_server;
  std::thread m_thread;
  int m_port = 0;
  mutable std::mutex m_lock;
  std::condition_variable m_cond;
  bool m_stopping = false;
  std::vector<std::pair<std::string, int>> m_hits;
  void count(const std::string& path);
};

}  // namespace vxtest
