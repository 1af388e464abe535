// Test helper for scripts: "tcp-listen free" prints a free port on 127.0.0.1;
// "tcp-listen PORT" listens on 127.0.0.1:PORT until it is terminated;
// "tcp-listen PORT silent" listens and never accepts: connections complete in
// the kernel and then hear nothing (a peer that hangs).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const bool silent = argc == 3 && std::string(argv[2]) == "silent";
  if (argc != 2 && !silent) {
    std::fprintf(stderr, "usage: tcp-listen free | PORT [silent]\n");
    return 2;
  }
  const std::string arg = argv[1];
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(arg == "free" ? 0 : static_cast<uint16_t>(std::atoi(arg.c_str())));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    return 1;
  }
  if (arg == "free") {
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("%d\n", ntohs(a.sin_port));
    return 0;
  }
  if (::listen(fd, 128) != 0) {
    std::perror("listen");
    return 1;
  }
  if (silent)
    for (;;) ::pause();
  // Accept and drop connections so the queue never fills.
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
  }
}
