// Endpoints that misbehave on purpose, all on 127.0.0.1: every fetch ends
// within the request limits, fails, and holds at most the body cap in memory.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "probe/HttpGet.h"
#include "probe/Probes.h"
#include "tests/support/DnsSupport.h"
#include "tests/support/ShortHttpLimits.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono;

namespace {
// The tests run with shortened limits (ShortHttpLimits). Each request's own
// limit plus generous slack for a loaded machine.
constexpr auto kEndsWithin = milliseconds(vxtest::ShortHttpLimits::kTotalMs) + seconds(5);
// Without an address there is no connection, and that ends a request at the
// connect limit (plus slack).
constexpr auto kUnresolvedEndsWithin =
    milliseconds(vxtest::ShortHttpLimits::kConnectMs) + seconds(3);
constexpr std::size_t kOneGigabyte = 1000u * 1000u * 1000u;

// A server on 127.0.0.1 that reads each request's head and then runs its
// behaviour on the connection, one connection at a time, on its own thread.
class RawServer {
 public:
  // Talks to the peer on fd until done, the peer is gone or the server stops.
  using Behaviour = std::function<void(int fd, std::stop_token stop)>;

  explicit RawServer(Behaviour behaviour) : m_behaviour(std::move(behaviour)) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(m_fd, 8) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("raw server could not listen");
    m_port = ntohs(a.sin_port);
    m_thread = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~RawServer() {
    m_thread.request_stop();
    m_thread.join();
    ::close(m_fd);
  }
  std::string url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(m_port) + "/";
  }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos && !stop.stop_requested()) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      m_behaviour(c, stop);
      ::close(c);
    }
  }
  Behaviour m_behaviour;
  int m_fd = -1, m_port = 0;
  std::jthread m_thread;
};

bool sendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Sleeps ms, or less when the server stops; false when it stopped.
bool nap(std::stop_token stop, milliseconds ms) {
  const auto end = steady_clock::now() + ms;
  while (steady_clock::now() < end)
    if (stop.stop_requested())
      return false;
    else
      std::this_thread::sleep_for(milliseconds(10));
  return true;
}

std::string gzipOfZeros(std::size_t size) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (std::size_t left = size; left > 0 || z.avail_in > 0;) {
    if (z.avail_in == 0) {
      const std::size_t n = std::min(left, zeros.size());
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      z.avail_in = static_cast<uInt>(n);
      left -= n;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    deflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = deflate(&z, Z_FINISH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  deflateEnd(&z);
  return out;
}

long peakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Endpoint {
  const char* name;
  RawServer::Behaviour behaviour;
  const char* scheme = "http";
  bool overCap = false;  // fails because the body passed the cap
};
}  // namespace

TEST(HostileEndpoints, EachFetchEndsAndFailsWithinTheLimitsAndTheBodyCap) {
  httpGlobalInit();
  const std::string bomb = gzipOfZeros(64u << 20);
  ASSERT_LT(bomb.size(), kHttpMaxBodyBytes / 8);
  const std::string block(64 * 1024, 'x');

  const Endpoint endpoints[] = {
      {"headers then silence",
       [](int fd, std::stop_token stop) {
         sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
         nap(stop, hours(1));
       }},
      {"one byte per second",
       [](int fd, std::stop_token stop) {
         if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")) return;
         while (nap(stop, seconds(1)) && sendAll(fd, "x")) {
         }
       }},
      {"a 1 GB body",
       [&](int fd, std::stop_token stop) {
         if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kOneGigabyte) +
                              "\r\n\r\n"))
           return;
         for (std::size_t sent = 0; sent < kOneGigabyte && !stop.stop_requested();
              sent += block.size())
           if (!sendAll(fd, block)) return;
       },
       "http", true},
      {"a 1 GB chunked body",
       [&](int fd, std::stop_token stop) {
         if (!sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
         for (std::size_t sent = 0; sent < kOneGigabyte && !stop.stop_requested();
              sent += block.size())
           if (!sendAll(fd, "10000\r\n" + block + "\r\n")) return;
         sendAll(fd, "0\r\n\r\n");
       },
       "http", true},
      {"a gzip bomb",
       [&](int fd, std::stop_token) {
         sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                         std::to_string(bomb.size()) + "\r\n\r\n" + bomb);
       },
       "http", true},
      {"garbage",
       [](int fd, std::stop_token) {
         static const char bytes[] = "\x16\x03\x01\xFF garbage\0\r\n\r\nmore";
         sendAll(fd, std::string(bytes, sizeof bytes - 1));
       }},
      {"a reset mid-body",
       [](int fd, std::stop_token) {
         sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'x'));
         const linger reset{1, 0};
         setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
       }},
      // Accepts, reads the client's greeting (never a whole request head), says nothing.
      {"a TLS handshake that never finishes",
       [](int, std::stop_token stop) { nap(stop, hours(1)); }, "https"},
  };

  const long rssBefore = peakRssKiB();
  struct Outcome {
    std::atomic<bool> ended{false};
    bool fetched = true;
    std::string error;
  };
  std::vector<Outcome> outcomes(std::size(endpoints));
  // The fetches of one round at once, each against a server of its own.
  // Bodies over the cap must end at the cap, whatever the time limit, so
  // they get the programs' limits; the others end at the shortened limits.
  const auto round = [&](bool overCap, milliseconds endsWithin) {
    std::vector<std::unique_ptr<RawServer>> servers;
    std::stop_source giveUp;  // ends fetches that overrun, so that the test ends
    std::vector<std::jthread> fetches;
    std::vector<std::size_t> mine;
    for (std::size_t i = 0; i < std::size(endpoints); ++i) {
      if (endpoints[i].overCap != overCap) continue;
      mine.push_back(i);
      servers.push_back(std::make_unique<RawServer>(endpoints[i].behaviour));
      fetches.emplace_back([&, i, url = servers.back()->url(endpoints[i].scheme)] {
        std::vector<std::string> lines;
        outcomes[i].fetched = fetchText(url, lines, "", giveUp.get_token());
        outcomes[i].error = lastFetchError();
        outcomes[i].ended = true;
      });
    }
    vxtest::waitUntil(
        [&] {
          for (const std::size_t i : mine)
            if (!outcomes[i].ended) return false;
          return true;
        },
        endsWithin);
    giveUp.request_stop();
    fetches.clear();  // joined before their servers go
  };
  round(true, milliseconds(kHttpTotalTimeoutMs) + seconds(5));
  {
    const vxtest::ShortHttpLimits limits;
    round(false, kEndsWithin);
  }
  for (std::size_t i = 0; i < std::size(endpoints); ++i) {
    SCOPED_TRACE(endpoints[i].name);
    EXPECT_FALSE(outcomes[i].fetched);
    EXPECT_EQ(outcomes[i].error.find("was stopped"), std::string::npos) << "did not end by itself";
    if (endpoints[i].overCap) {
      EXPECT_NE(outcomes[i].error.find("larger than 8 MiB"), std::string::npos)
          << outcomes[i].error;
    }
  }
  // Three bodies of 1 GB and more were refused at the cap, not held.
  EXPECT_LT(peakRssKiB() - rssBefore, 256L * 1024) << "peak RSS grew by KiB";
}

TEST(HostileEndpoints, ASilentDnsServerHoldsNoProbeBeyondItsLimits) {
  VXTEST_WITH_PRIVATE_RESOLVER(dns);
  httpGlobalInit();
  const vxtest::ShortHttpLimits limits;
  WatchList list;
  list.add(makeHttpAliveItem("G", "alive", "http://never-alive.answers.test/alive"));
  list.add(makeTcpItem("G", "ports", "never-tcp.answers.test", "22,80,443"));
  std::atomic<int> ended{0};
  bool fetched = true;
  std::string error;
  std::stop_source giveUp;
  {
    std::jthread fetch([&] {
      std::vector<std::string> lines;
      fetched = fetchText("https://never-fetch.answers.test/", lines, "", giveUp.get_token());
      error = lastFetchError();
      ++ended;
    });
    std::jthread alive([&] {
      Probes probes(list);
      EXPECT_THROW(probes.probeHttpAlive(0, WatchItem(list.items()[0]), giveUp.get_token()), ProbeError);
      ++ended;
    });
    std::jthread ports([&] {
      Probes probes(list);
      probes.probeTcp(1, WatchItem(list.items()[1]), giveUp.get_token());
      ++ended;
    });
    EXPECT_TRUE(vxtest::waitUntil([&] { return ended == 3; }, kUnresolvedEndsWithin));
    giveUp.request_stop();
  }
  EXPECT_FALSE(fetched);
  EXPECT_NE(error.find("never-fetch.answers.test"), std::string::npos) << error;
  EXPECT_EQ(list.items()[0].status, "F");
  EXPECT_EQ(list.items()[1].status, "FFF");
  EXPECT_GT(dns.queries("never-tcp.answers.test"),
            0);  // the made-up names went to the test's server
}
