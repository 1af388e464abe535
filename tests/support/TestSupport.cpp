/*
 * Provides the fixtures behind the tests: throwaway folders, environment overrides, loopback TCP
 * sockets in three states (listening without accepting, accepting and dropping, bound and
 * refusing), a runner for programs of the build and an HTTP server with counted routes.
 * runProgramWithOutput ties TempDir to spawnProgram, giving the child's output and error files a
 * folder that disappears once they are read back. Every HttpServer route goes through get, which
 * counts hits under m_lock. stall, endless and the destructor share that mutex with m_stopping and
 * m_cond. Routes must be added before start, and the destructor raises m_stopping before stopping
 * the server so that held requests return.
 */
#include "tests/support/TestSupport.h"

#include "tests/support/Spawn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vxtest {

// mkdtemp rewrites the six X's in place, which is why it is handed the writable buffer of a
// non-const string; the folder is created with access for the owner only.
TempDir::TempDir() {
  std::string tmpl = "/tmp/vexilor-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = tmpl;
}

TempDir::~TempDir() {
  // Every call below uses the error_code overloads, so a destructor never throws and any failure
  // during cleanup is silently ignored.
  std::error_code ec;
  // Make everything removable again, whatever a test did to the permissions.
  for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  // Runs only after the permissions pass, so files and folders a test made read-only do not stop
  // the removal.
  std::filesystem::remove_all(m_path, ec);
}

// relative may name subfolders, which create_directories makes first; trunc replaces an existing
// file and binary keeps the content's bytes as given.
std::string TempDir::write(const std::string& relative, const std::string& content) const {
  const std::filesystem::path p = std::filesystem::path(m_path) / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  return p.string();
}

// The old value is copied out of getenv before setenv runs, since setenv may replace the storage
// that getenv pointed at.
ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : m_name(name) {
  // m_had tells "unset" apart from "set to an empty string", so the destructor restores the exact
  // earlier state.
  if (const char* old = std::getenv(name.c_str())) {
    m_had = true;
    m_old = old;
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (m_had) ::setenv(m_name.c_str(), m_old.c_str(), 1);
  else ::unsetenv(m_name.c_str());
}

namespace {
// Port 0 leaves the choice of port to the kernel at bind time.
sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Returns the bound socket and writes the kernel-chosen port back through port by asking
// getsockname; SOCK_CLOEXEC keeps the socket out of programs started with spawnProgram.
int BoundSocket(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a = Loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}
}  // namespace

// Nothing ever accepts, so up to the backlog of 64 connections complete in the kernel and then
// hear nothing.
TcpListener::TcpListener() {
  m_fd = BoundSocket(m_port);
  if (::listen(m_fd, 64) != 0) throw std::runtime_error("listen failed");
}

// The socket is closed before throwing because a destructor does not run for an object whose
// constructor threw.
TcpListener::TcpListener(int port) : m_port(port) {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a = Loopback(port);
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 64) != 0) {
    ::close(m_fd);
    m_fd = -1;
    throw std::runtime_error("port " + std::to_string(port) + " cannot be bound");
  }
}

TcpListener::~TcpListener() { close(); }

// Can be called again, and is called again by the destructor: the fillers are emptied and m_fd
// becomes -1, so a second call closes nothing.
void TcpListener::close() {
  for (int f : m_fillers) ::close(f);
  m_fillers.clear();
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

// Needs an open listener. The fillers stay open until close, which keeps the queue full; the
// connect results are not examined.
void TcpListener::stopAnswering() {
  // A backlog of 0 still queues one connection; fill the queue with blocking
  // connects that complete, then further SYNs are dropped.
  ::listen(m_fd, 0);
  for (int i = 0; i < 8; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = Loopback(m_port);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    m_fillers.push_back(c);
  }
  // Give the kernel a moment to settle the queued handshakes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The large backlog and the thread that accepts and closes at once keep long runs of connection
// attempts from ever being left unanswered.
AcceptingListener::AcceptingListener() {
  m_fd = BoundSocket(m_port);
  if (::listen(m_fd, 4096) != 0) throw std::runtime_error("listen failed");
  m_thread = std::thread([this] {
    // The loop ends as soon as accept fails, which is how the destructor stops it.
    for (int c; (c = ::accept(m_fd, nullptr, nullptr)) >= 0;) ::close(c);
  });
}

AcceptingListener::~AcceptingListener() {
  ::shutdown(m_fd, SHUT_RDWR);  // ends the accept loop
  // Joining before close means the thread never calls accept on a descriptor number that may
  // already have been reused.
  m_thread.join();
  ::close(m_fd);
}

// Bound but never listening, so connections to the port are refused while the port stays taken.
ClosedPort::ClosedPort() { m_fd = BoundSocket(m_port); }

ClosedPort::~ClosedPort() { ::close(m_fd); }

// The file actions run in the child before the program starts: descriptor 0 reads /dev/null, and 1
// and 2 are created or truncated with mode 0600. posix_spawn does not search PATH, so program must
// be a path; it returns an error number instead of setting errno, and any nonzero result gives -1.
pid_t spawnProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& outFile, const std::string& errFile) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // argv[0] is the program path itself; the c_str pointers remain valid because program and args
  // outlive the call.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Passing environ hands the child this process's environment, including any ScopedEnv overrides.
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args) {
  return runProgramWithOutput(program, args, {});
}

// Standard output goes to the caller's file when one is given, otherwise into the temporary
// folder; errors always go there. If the start fails, the result keeps exitCode -1 and empty
// texts.
ProgramRun runProgramWithOutput(const std::string& program, const std::vector<std::string>& args,
                                const std::string& outputFile) {
  ProgramRun r;
  TempDir dir;
  const std::string out = outputFile.empty() ? dir.path() + "/out" : outputFile;
  const std::string err = dir.path() + "/err";
  const pid_t pid = spawnProgram(program, args, out, err);
  if (pid < 0) return r;
  int status = 0;
  // A wait interrupted by a signal is retried; any other failure leaves status at 0.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal reports -1, not a status.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto slurp = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  };
  // A caller's file such as /dev/full is not read back.
  if (outputFile.empty()) r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// Four worker threads, so one request held in stall does not stop the others from being answered.
HttpServer::HttpServer() : m_server(std::make_unique<httplib::Server>()) {
  m_server->new_task_queue = [] { return new httplib::ThreadPool(4); };
}

// m_stopping is set and waiters are woken before stop, so handlers held in stall or endless return
// and stop can finish.
HttpServer::~HttpServer() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_stopping = true;
  }
  m_cond.notify_all();
  if (m_server) m_server->stop();
  if (m_thread.joinable()) m_thread.join();
}

// Linear search over (path, count) pairs kept in the order of first hit.
void HttpServer::count(const std::string& path) {
  std::lock_guard<std::mutex> g(m_lock);
  for (auto& h : m_hits)
    if (h.first == path) {
      ++h.second;
      return;
    }
  m_hits.emplace_back(path, 1);
}

int HttpServer::hits(const std::string& path) const {
  std::lock_guard<std::mutex> g(m_lock);
  for (const auto& h : m_hits)
    if (h.first == path) return h.second;
  return 0;
}

void HttpServer::get(const std::string& path, Handler h) {
  // Hits are counted under the route's pattern string as registered, not the request path, and
  // before the handler runs, so a stalled request already counts.
  m_server->Get(path, [this, path, h](const httplib::Request& rq, httplib::Response& rs) {
    count(path);
    h(rq, rs);
  });
}

void HttpServer::serve(const std::string& path, const std::string& body, int status,
                        const std::string& type) {
  get(path, [body, status, type](const httplib::Request&, httplib::Response& rs) {
    rs.status = status;
    rs.set_content(body, type.c_str());
  });
}

// The handler waits until the server stops, or 30 s at most, and then answers 503; wait_for
// releases m_lock while waiting, so count and hits are not blocked.
void HttpServer::stall(const std::string& path) {
  get(path, [this](const httplib::Request&, httplib::Response& rs) {
    std::unique_lock<std::mutex> g(m_lock);
    m_cond.wait_for(g, std::chrono::seconds(30), [this] { return m_stopping; });
    rs.status = 503;
  });
}

void HttpServer::endless(const std::string& path) {
  get(path, [this](const httplib::Request&, httplib::Response& rs) {
    // The provider is called again for each further piece: it writes 64 KiB each time until
    // m_stopping is set, or until a write fails when the client has gone.
    rs.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
      // A single static buffer serves every call and every server.
      static const std::string chunk(64 * 1024, 'x');
      {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_stopping) return false;
      }
      return sink.write(chunk.data(), chunk.size());
    });
  });
}

// bind_to_any_port gives the chosen port, or a non-positive value on failure; the thread then
// blocks in listen_after_bind, and start waits in 1 ms steps until the server runs.
void HttpServer::start() {
  m_port = m_server->bind_to_any_port("127.0.0.1");
  if (m_port <= 0) throw std::runtime_error("HTTP test server could not bind");
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
  while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

// VEXILOR_BIN_DIR is a macro that comes from the build.
std::string buildProgram(const std::string& name) { return std::string(VEXILOR_BIN_DIR) + "/" + name; }

// done is checked before the deadline, so even a zero timeout polls once. Example: with a 10 ms
// timeout and no betweenPolls, done runs about every 2 ms, and a last time at or after the
// deadline.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               const std::function<void()>& betweenPolls) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    if (betweenPolls) betweenPolls();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace vxtest
