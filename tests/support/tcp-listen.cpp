// Test helper for scripts: binds a port on 127.0.0.1 chosen by the system,
// prints it once the port is in the asked state, and holds it until
// terminated, so that no other test can take it meanwhile.
//   tcp-listen open     listens, accepts and drops every connection
//   tcp-listen silent   listens and never accepts: connections complete in
//                       the kernel and then hear nothing (a peer that hangs)
//   tcp-listen full     listens with a full accept queue: connection attempts
//                       get no answer at all (their SYNs are dropped)
//   tcp-listen closed   bound but not listening: connections are refused;
//                       SIGUSR1 opens it (as "open" from then on)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  if (mode != "open" && mode != "silent" && mode != "full" && mode != "closed") {
    std::fprintf(stderr, "usage: tcp-listen open | silent | full | closed\n");
    return 2;
  }
  // SIGUSR1 is waited for below, not delivered.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, nullptr);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("tcp-listen: bind");
    return 1;
  }
  if (mode != "closed" && ::listen(fd, mode == "full" ? 0 : 128) != 0) {
    std::perror("tcp-listen: listen");
    return 1;
  }
  if (mode == "full") {
    // A backlog of 0 still queues one connection; fill the queue with
    // connections of our own that complete and are never accepted.
    for (int i = 0; i < 8; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // handshakes settle
  }
  std::printf("%d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  if (mode == "silent" || mode == "full")
    for (;;) ::pause();
  if (mode == "closed") {
    int sig = 0;
    while (sigwait(&usr1, &sig) != 0 || sig != SIGUSR1) {
    }
    if (::listen(fd, 128) != 0) {
      std::perror("tcp-listen: listen");
      return 1;
    }
  }
  // Accept and drop connections so the queue never fills.
  for (;;) {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
  }
}
