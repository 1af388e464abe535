// Fixtures for tests: temporary folders, environment overrides, TCP listeners
// and an HTTP server, all on this machine (127.0.0.1 only).
#pragma once

#include <atomic>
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
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  const std::string& Path() const { return FPath; }  // no trailing "/"
  // Writes (or replaces) a file below the folder; returns its full path.
  std::string Write(const std::string& relative, const std::string& content) const;

 private:
  std::string FPath;
};

// Sets an environment variable for the life of the object, then restores it.
class TScopedEnv {
 public:
  TScopedEnv(const std::string& name, const std::string& value);
  ~TScopedEnv();

 private:
  std::string FName, FOld;
  bool FHad = false;
};

// A TCP listener on 127.0.0.1. Connections complete in the kernel; nothing is accepted.
class TTcpListener {
 public:
  TTcpListener();
  // On a given port; raises std::runtime_error when it cannot be bound.
  explicit TTcpListener(int port);
  ~TTcpListener();
  int Port() const { return FPort; }
  std::string PortText() const { return std::to_string(FPort); }
  // Fills the accept queue so that later connection attempts get no answer
  // (their SYNs are dropped) until the listener closes.
  void StopAnswering();
  void Close();

 private:
  int FFd = -1;
  int FPort = 0;
  std::vector<int> FFillers;
};

// A listener on 127.0.0.1 that accepts and closes every connection on a
// thread of its own, so that its queue never fills (for long runs of probes).
class TAcceptingListener {
 public:
  TAcceptingListener();
  ~TAcceptingListener();
  int Port() const { return FPort; }

 private:
  int FFd = -1, FPort = 0;
  std::thread FThread;
};

// A port on 127.0.0.1 with nothing listening (connections are refused).
int ClosedPort();

// Runs a program without a shell and waits for it; its output is captured.
struct TProgramRun {
  int Exit = -1;  // -1 when it did not start or did not exit normally
  std::string Out, Err;
};
TProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args);

// An HTTP server on 127.0.0.1 on a free port, serving from its own thread.
class THttpServer {
 public:
  using THandler = std::function<void(const httplib::Request&, httplib::Response&)>;
  THttpServer();
  ~THttpServer();  // releases stalled requests, then stops

  void Get(const std::string& path, THandler h);
  // Serves a fixed body with a status and content type.
  void Serve(const std::string& path, const std::string& body, int status = 200,
             const std::string& type = "application/json");
  // Accepts the request and never answers until the server is stopped.
  void Stall(const std::string& path);
  // Answers with an endless chunked body.
  void Endless(const std::string& path);
  void Start();  // after the routes are set
  int Port() const { return FPort; }
  std::string Url(const std::string& path) const;
  int Hits(const std::string& path) const;

 private:
  std::unique_ptr<httplib::Server> FServer;
  std::thread FThread;
  int FPort = 0;
  mutable std::mutex FLock;
  std::condition_variable FCond;
  bool FStopping = false;
  std::vector<std::pair<std::string, int>> FHits;
  void Count(const std::string& path);
};

}  // namespace vxtest
