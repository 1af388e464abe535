/*
 * Runs a small UDP DNS responder on a loopback address, and lets a test rerun itself in a child
 * process whose mount namespace binds a resolver configuration naming that responder. The
 * responder's thread in serve() reads each query and parses its question with parseQuestion. It
 * counts the query in m_queries and queues a reply built by replyTo when the name was given to
 * answer() or denyExistence(). Queued replies wait in a local list until they are due. Test-side
 * calls reach the thread's maps only under m_lock, and runInPrivateResolver tells parent from
 * child by a command-line flag that childFolder reads back.
 */
#include "tests/support/DnsSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/support/TestSupport.h"

namespace vxtest {

namespace {
using Clock = std::chrono::steady_clock;
// Prefix of the argument that carries the child's folder: runInPrivateResolver appends the folder
// to it, and childFolder strips it off again.
constexpr char kChildFlag[] = "--vxtest-private-resolver=";

// A reply held back until due, kept with the sender's address so serve() can send it to the asker
// once the time comes.
struct PendingReply {
  Clock::time_point due;
  std::string bytes;
  sockaddr_in to{};
};

// The question of a query: its name in lower case, its type, and where it ends.
bool parseQuestion(const std::string& q, std::string& name, int& type, std::size_t& end) {
  // The question starts after the fixed 12-byte header. Labels are length-prefixed, so the bytes 3
  // 'f' 'o' 'o' 3 'b' 'a' 'r' 0 build "foo.bar", and p then stands just past the zero byte.
  std::size_t p = 12;
  name.clear();
  while (p < q.size()) {
    const auto len = static_cast<unsigned char>(q[p++]);
    if (len == 0) break;
    // A length above 63, which includes any byte with its top two bits set, or a label that runs
    // past the packet rejects the query.
    if (len > 63 || p + len > q.size()) return false;
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < len; ++i)
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(q[p + i])));
    p += len;
  }
  // Type and class take four bytes after the name, and only the type is read. A name that ran to
  // the end without a zero byte also fails here.
  if (p + 4 > q.size()) return false;
  type = (static_cast<unsigned char>(q[p]) << 8) | static_cast<unsigned char>(q[p + 1]);
  end = p + 4;
  return true;
}

// A reply to the query: the A record 127.0.0.1 for an A question, no record
// otherwise; or, for a name that does not exist, no record and that error.
std::string replyTo(const std::string& q, int type, std::size_t questionEnd,
                    bool noSuchName = false) {
  std::string r = q.substr(0, 2);  // the query's id
  // A reply, recursion desired and available; no error, or "no such name".
  r += noSuchName ? std::string("\x81\x83", 2) : std::string("\x81\x80", 2);
  r += std::string("\x00\x01", 2);  // one question
  // A denial carries no answer whatever was asked, so the answer count below becomes zero.
  if (noSuchName) type = 0;
  r += type == 1 ? std::string("\x00\x01", 2) : std::string("\x00\x00", 2);
  r += std::string(4, '\0');            // no authority, no additional records
  // Copies the question bytes unchanged, up to the end that parseQuestion found.
  r += q.substr(12, questionEnd - 12);  // the question as asked
  if (type == 1)                        // name at offset 12, A, IN, TTL 60, four bytes: 127.0.0.1
    r += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\x7F\x00\x00\x01", 16);
  return r;
}

// Creates or truncates path; the stream's state after the write tells whether both the open and
// the write succeeded.
bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

// The kernel stores this process's arguments as NUL-separated strings. Returns what follows
// kChildFlag in the first argument that starts with it, or empty when there is none, which marks
// the test process rather than the child.
std::string childFolder() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    const std::string arg = all.substr(start, end == std::string::npos ? end : end - start);
    if (arg.rfind(kChildFlag, 0) == 0) return arg.substr(std::strlen(kChildFlag));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}
}  // namespace

LoopbackDnsServer::LoopbackDnsServer() {
  m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) throw std::runtime_error("no UDP socket");
  for (int last = 53; last < 250 && m_address.empty(); ++last) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    const std::string text = "127.0.0." + std::to_string(last);
    inet_pton(AF_INET, text.c_str(), &a.sin_addr);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) m_address = text;
  }
  // errno is left over from the last failed bind.
  if (m_address.empty()) {
    ::close(m_fd);
    throw std::runtime_error(std::string("no loopback address for a DNS server: ") +
                             std::strerror(errno));
  }
  // The thread starts only after m_fd and m_address are set, because serve() uses both.
  m_thread = std::thread([this] { serve(); });
}

// serve() waits at most 20 ms per pass and rechecks m_stopping each time, so the join returns
// soon; the socket is closed only after the thread is done with it.
LoopbackDnsServer::~LoopbackDnsServer() {
  m_stopping = true;
  m_thread.join();
  ::close(m_fd);
}

// Lower-cases the name to match the lower-cased names that parseQuestion yields; a later call for
// the same name replaces its delay.
void LoopbackDnsServer::answer(const std::string& name, std::chrono::milliseconds delay) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::lock_guard<std::mutex> g(m_lock);
  m_answers[lower] = delay;
}

void LoopbackDnsServer::denyExistence(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::lock_guard<std::mutex> g(m_lock);
  m_unknown.insert(lower);
}

// Sums the counts of every (name, type) key whose name matches without regard to case. Type 0 adds
// up all types, so one A query and one AAAA query give 2.
int LoopbackDnsServer::queries(const std::string& name, int type) const {
  std::lock_guard<std::mutex> g(m_lock);
  int n = 0;
  for (const auto& [key, count] : m_queries)
    if (strcasecmp(key.first.c_str(), name.c_str()) == 0 && (type == 0 || key.second == type))
      n += count;
  return n;
}

// m_queries is ordered by name, then type, so equal names are adjacent; comparing with the last
// name pushed keeps each name once, in sorted order.
std::vector<std::string> LoopbackDnsServer::names() const {
  std::lock_guard<std::mutex> g(m_lock);
  std::vector<std::string> out;
  for (const auto& entry : m_queries)
    if (out.empty() || out.back() != entry.first.first) out.push_back(entry.first.first);
  return out;
}

void LoopbackDnsServer::serve() {
  std::vector<PendingReply> pending;
  while (!m_stopping) {
    auto now = Clock::now();
    // First sends every queued reply that is due and drops it from the list.
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      ::sendto(m_fd, it->bytes.data(), it->bytes.size(), 0, reinterpret_cast<sockaddr*>(&it->to),
               sizeof it->to);
      it = pending.erase(it);
    }
    // Waits at most 20 ms, or until just after the earliest due reply: a reply due in 7 ms gives
    // 8. An overdue reply can make this negative, and the max below turns that into 0.
    int wait = 20;
    for (const auto& p : pending)
      wait = std::min<int>(
          wait, static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now).count()) +
                    1);
    pollfd p{m_fd, POLLIN, 0};
    // A timeout or a failed poll just goes round again, rechecking m_stopping and the due replies.
    if (::poll(&p, 1, std::max(wait, 0)) <= 0) continue;
    char buf[512];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 12) continue;
    const std::string query(buf, static_cast<std::size_t>(n));
    std::string name;
    int type = 0;
    std::size_t end = 0;
    if (!parseQuestion(query, name, type, end)) continue;
    // The lock covers the shared maps; pending belongs to this thread alone.
    std::lock_guard<std::mutex> g(m_lock);
    ++m_queries[{name, type}];
    const auto answer = m_answers.find(name);
    // answer() wins over denyExistence() for a name given to both. A name given to neither is
    // counted but gets no reply, so the asker waits for its timeout.
    if (answer != m_answers.end())
      pending.push_back({Clock::now() + answer->second, replyTo(query, type, end), from});
    else if (m_unknown.count(name))
      pending.push_back({Clock::now(), replyTo(query, type, end, true), from});
  }
}

std::string enterPrivateResolver(const std::string& folder, const std::string& nameserver) {
  if (::unshare(CLONE_NEWNS) != 0)
    return std::string("no private mount namespace here: ") + std::strerror(errno);
  // Making every mount private and recursive keeps the bind mounts below from propagating back to
  // the host's mounts.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("the mounts could not be made private: ") + std::strerror(errno);
  const std::vector<std::pair<std::string, std::string>> files{
      {"/etc/resolv.conf", "nameserver " + nameserver + "\n"},
      {"/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n"},
      {"/etc/nsswitch.conf", "hosts: files dns\nservices: files\n"},
  };
  for (const auto& [target, text] : files) {
    // Each file is written under folder with its base name, so /etc/resolv.conf goes to
    // folder/resolv.conf, and is then bound over the system path.
    const std::string source = folder + "/" + target.substr(target.rfind('/') + 1);
    if (!writeFile(source, text)) return "could not write " + source;
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return "could not bind " + source + " over " + target + ": " + std::strerror(errno);
  }
  return {};
}

PrivateResolverRun runInPrivateResolver() {
  PrivateResolverRun run;
  const std::string folder = childFolder();
  // In the child, any failure prints its reason and exits with 77, which the parent below turns
  // into a skip.
  if (!folder.empty()) {
    run.inChild = true;
    std::string why;
    try {
      run.dns = std::make_unique<LoopbackDnsServer>();
      why = enterPrivateResolver(folder, run.dns->address());
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (!why.empty()) {
      std::printf("%s\n", why.c_str());
      std::fflush(stdout);
      ::_exit(77);
    }
    return run;
  }
  if (::geteuid() != 0) {
    run.skipReason = "a private mount namespace for the resolver configuration needs root";
    return run;
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  TempDir dir;
  // Reruns only the current test through this same executable, with a fresh TempDir for the
  // child's files.
  const ProgramRun child =
      runProgram("/proc/self/exe",
                 {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name(),
                  kChildFlag + dir.path()});
  run.output = child.out + child.err;
  if (child.exitCode == 77)
    run.skipReason = "no private resolver configuration: " + child.out;
  else
    run.passed = child.exitCode == 0 && child.out.find("[  PASSED  ] 1 test") != std::string::npos;
  return run;
}

}  // namespace vxtest
