#include "tests/support/TestSupport.h"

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

TTempDir::TTempDir() {
  std::string tmpl = "/tmp/vexilor-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  FPath = tmpl;
}

TTempDir::~TTempDir() {
  std::error_code ec;
  // Make everything removable again, whatever a test did to the permissions.
  for (auto it = std::filesystem::recursive_directory_iterator(FPath, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(FPath, ec);
}

std::string TTempDir::Write(const std::string& relative, const std::string& content) const {
  const std::filesystem::path p = std::filesystem::path(FPath) / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  return p.string();
}

TScopedEnv::TScopedEnv(const std::string& name, const std::string& value) : FName(name) {
  if (const char* old = std::getenv(name.c_str())) {
    FHad = true;
    FOld = old;
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

TScopedEnv::~TScopedEnv() {
  if (FHad) ::setenv(FName.c_str(), FOld.c_str(), 1);
  else ::unsetenv(FName.c_str());
}

namespace {
sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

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

TTcpListener::TTcpListener() {
  FFd = BoundSocket(FPort);
  if (::listen(FFd, 64) != 0) throw std::runtime_error("listen failed");
}

TTcpListener::TTcpListener(int port) : FPort(port) {
  FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FFd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a = Loopback(port);
  if (::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FFd, 64) != 0) {
    ::close(FFd);
    FFd = -1;
    throw std::runtime_error("port " + std::to_string(port) + " cannot be bound");
  }
}

TTcpListener::~TTcpListener() { Close(); }

void TTcpListener::Close() {
  for (int f : FFillers) ::close(f);
  FFillers.clear();
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

void TTcpListener::StopAnswering() {
  // A backlog of 0 still queues one connection; fill the queue with blocking
  // connects that complete, then further SYNs are dropped.
  ::listen(FFd, 0);
  for (int i = 0; i < 8; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = Loopback(FPort);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    FFillers.push_back(c);
  }
  // Give the kernel a moment to settle the queued handshakes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TAcceptingListener::TAcceptingListener() {
  FFd = BoundSocket(FPort);
  if (::listen(FFd, 4096) != 0) throw std::runtime_error("listen failed");
  FThread = std::thread([this] {
    for (int c; (c = ::accept(FFd, nullptr, nullptr)) >= 0;) ::close(c);
  });
}

TAcceptingListener::~TAcceptingListener() {
  ::shutdown(FFd, SHUT_RDWR);  // ends the accept loop
  FThread.join();
  ::close(FFd);
}

int ClosedPort() {
  int port = 0;
  int fd = BoundSocket(port);
  ::close(fd);
  return port;
}

TProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args) {
  TProgramRun r;
  TTempDir dir;
  const std::string out = dir.Path() + "/out", err = dir.Path() + "/err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto slurp = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  };
  r.Out = slurp(out);
  r.Err = slurp(err);
  return r;
}

THttpServer::THttpServer() : FServer(std::make_unique<httplib::Server>()) {
  FServer->new_task_queue = [] { return new httplib::ThreadPool(4); };
}

THttpServer::~THttpServer() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FStopping = true;
  }
  FCond.notify_all();
  if (FServer) FServer->stop();
  if (FThread.joinable()) FThread.join();
}

void THttpServer::Count(const std::string& path) {
  std::lock_guard<std::mutex> g(FLock);
  for (auto& h : FHits)
    if (h.first == path) {
      ++h.second;
      return;
    }
  FHits.emplace_back(path, 1);
}

int THttpServer::Hits(const std::string& path) const {
  std::lock_guard<std::mutex> g(FLock);
  for (const auto& h : FHits)
    if (h.first == path) return h.second;
  return 0;
}

void THttpServer::Get(const std::string& path, THandler h) {
  FServer->Get(path, [this, path, h](const httplib::Request& rq, httplib::Response& rs) {
    Count(path);
    h(rq, rs);
  });
}

void THttpServer::Serve(const std::string& path, const std::string& body, int status,
                        const std::string& type) {
  Get(path, [body, status, type](const httplib::Request&, httplib::Response& rs) {
    rs.status = status;
    rs.set_content(body, type.c_str());
  });
}

void THttpServer::Stall(const std::string& path) {
  Get(path, [this](const httplib::Request&, httplib::Response& rs) {
    std::unique_lock<std::mutex> g(FLock);
    FCond.wait_for(g, std::chrono::seconds(30), [this] { return FStopping; });
    rs.status = 503;
  });
}

void THttpServer::Endless(const std::string& path) {
  Get(path, [this](const httplib::Request&, httplib::Response& rs) {
    rs.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
      static const std::string chunk(64 * 1024, 'x');
      {
        std::lock_guard<std::mutex> g(FLock);
        if (FStopping) return false;
      }
      return sink.write(chunk.data(), chunk.size());
    });
  });
}

void THttpServer::Start() {
  FPort = FServer->bind_to_any_port("127.0.0.1");
  if (FPort <= 0) throw std::runtime_error("HTTP test server could not bind");
  FThread = std::thread([this] { FServer->listen_after_bind(); });
  while (!FServer->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string THttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(FPort) + path;
}

}  // namespace vxtest
