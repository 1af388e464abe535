/* The floor for CPU at rest: the same pacing as the check thread, with
 * nothing else. Endless passes over N loopback TCP probes (a non-blocking
 * connect, a wait of at most 200 ms, close), item k of a pass starting
 * 2 ms x k after the pass began, and 1 s between passes.
 * usage: paced_probe_loop PORT [ITEMS]   (ITEMS: 200) */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static void add_ns(struct timespec* t, long ns) {
  t->tv_nsec += ns;
  while (t->tv_nsec >= 1000000000L) {
    t->tv_nsec -= 1000000000L;
    t->tv_sec++;
  }
}

static void probe(const struct sockaddr_in* to) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (connect(fd, (const struct sockaddr*)to, sizeof *to) != 0) {
    struct pollfd p = {fd, POLLOUT, 0};
    poll(&p, 1, 200);
  }
  close(fd);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int items = argc > 2 ? atoi(argv[2]) : 200;
  struct sockaddr_in to = {0};
  to.sin_family = AF_INET;
  to.sin_port = htons((unsigned short)atoi(argv[1]));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL); /* as the check thread */
  for (;;) {
    struct timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (int k = 0; k < items; ++k) {
      probe(&to);
      add_ns(&due, 2000000L);
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL);
    }
    struct timespec pause = {1, 0};
    nanosleep(&pause, NULL);
  }
}
