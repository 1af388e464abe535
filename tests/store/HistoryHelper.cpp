// A program that records a history the way a window program does, for the
// tests that need a second process, another user or a small disk.
//
//   history-helper --db PATH [--items N] [--ports P] [--passes N]
//                  [--interval-ms MS] [--start-ms T --step-ms S] [--flip-ms F]
//                  [--new-keys N] [--retry-ms MS] [--ready FILE] [--crash]
//                  [--user UID] [--tmpfs BYTES]
//
// Items "item0".. on 127.0.0.1, each with P ports; item i (and its ports) is
// down while (pass time / F + i) is odd, else up. Pass times are the clock's,
// or T, T+S, ... --new-keys adds N new items with long titles on every pass.
// --ready: a file made once this program records. --crash: ends without
// stopping the store, as a killed program would. --user: when root, runs as
// that user. --tmpfs: first mounts a tmpfs of that size on the database's
// folder, in a mount namespace of its own (exit 77 when that cannot be had).
// Prints "state NAME" at every change of the store's state, then
// "passes N" and "final NAME MESSAGE".
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "store/HistoryStore.h"

namespace {
const char* stateName(HistoryStatus::State s) {
  switch (s) {
    case HistoryStatus::State::Off:
      return "off";
    case HistoryStatus::State::Starting:
      return "starting";
    case HistoryStatus::State::Recording:
      return "recording";
    case HistoryStatus::State::Standby:
      return "standby";
    case HistoryStatus::State::Failed:
      return "failed";
  }
  return "?";
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f);
}

// A private mount namespace (and, unless root, a user namespace to have it
// in) with a tmpfs of `bytes` on folder.
bool mountSmallDisk(const std::string& folder, long bytes) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    writeFile("/proc/self/setgroups", "deny");
    if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}
}  // namespace

int main(int argc, char** argv) {
  std::string db, ready;
  long items = 1, ports = 0, passes = 1, intervalMs = 0, stepMs = 1000, flipMs = 0, newKeys = 0;
  long long startMs = -1;
  long retryMs = 50, user = -1, tmpfsBytes = 0;
  bool crash = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--db")
      db = next();
    else if (a == "--items")
      items = std::atol(next().c_str());
    else if (a == "--ports")
      ports = std::atol(next().c_str());
    else if (a == "--passes")
      passes = std::atol(next().c_str());
    else if (a == "--interval-ms")
      intervalMs = std::atol(next().c_str());
    else if (a == "--start-ms")
      startMs = std::atoll(next().c_str());
    else if (a == "--step-ms")
      stepMs = std::atol(next().c_str());
    else if (a == "--flip-ms")
      flipMs = std::atol(next().c_str());
    else if (a == "--new-keys")
      newKeys = std::atol(next().c_str());
    else if (a == "--retry-ms")
      retryMs = std::atol(next().c_str());
    else if (a == "--ready")
      ready = next();
    else if (a == "--crash")
      crash = true;
    else if (a == "--user")
      user = std::atol(next().c_str());
    else if (a == "--tmpfs")
      tmpfsBytes = std::atol(next().c_str());
    else {
      std::fprintf(stderr, "history-helper: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (db.empty()) return 2;
  if (tmpfsBytes > 0 && !mountSmallDisk(db.substr(0, db.rfind('/')), tmpfsBytes)) {
    std::printf("no mount namespace: %s\n", std::strerror(errno));
    return 77;
  }
  if (user >= 0 && ::geteuid() == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(user)) != 0 ||
        ::setuid(static_cast<uid_t>(user)) != 0) {
      std::perror("history-helper: cannot change user");
      return 2;
    }
  }

  HistoryStoreOptions options;
  options.takeOverRetry = std::chrono::milliseconds(retryMs);
  HistoryStore store(db, 30, options);

  std::vector<HistoryObservation> observations;
  for (long i = 0; i < items; ++i) {
    const std::string title = "item" + std::to_string(i);
    observations.push_back(
        {{"G", ItemKind::TcpPorts, title, "127.0.0.1", ""}, ItemState::Up, {}, {}});
    for (long p = 0; p < ports; ++p)
      observations.push_back(
          {{"G", ItemKind::TcpPorts, title, "127.0.0.1", std::to_string(8000 + p)},
           ItemState::Up,
           {},
           {}});
  }
  const std::string longTitle(1000, 'x');
  long extra = 0;
  auto state = HistoryStatus::State::Off;
  auto report = [&] {
    const auto s = store.status().state;
    if (s == state) return;
    state = s;
    std::printf("state %s\n", stateName(s));
    std::fflush(stdout);
    if (s == HistoryStatus::State::Recording && !ready.empty()) writeFile(ready, "ready");
  };

  long done = 0;
  for (; done < passes; ++done) {
    const auto t = startMs >= 0 ? std::chrono::system_clock::time_point(
                                      std::chrono::milliseconds(startMs + done * stepMs))
                                : std::chrono::system_clock::now();
    const HistoryTime ms = toHistoryTime(t);
    for (std::size_t k = 0; k < observations.size(); ++k) {
      const long item = std::atol(observations[k].key.title.c_str() + 4);
      const bool down = flipMs > 0 && (ms / flipMs + item) % 2 != 0;
      observations[k].state = down ? ItemState::Down : ItemState::Up;
      observations[k].reason = down ? "refused" : "";
      observations[k].responseMs = down ? std::nullopt : std::optional<double>(1);
    }
    for (long n = 0; n < newKeys; ++n)
      observations.push_back({{"Fill", ItemKind::HttpAlive, longTitle + std::to_string(extra++),
                               "http://127.0.0.1/", ""},
                              ItemState::Up,
                              {},
                              {}});
    store.record(t, observations);
    report();
    if (intervalMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
  }
  store.flush(std::chrono::seconds(10));
  report();
  std::printf("passes %ld\n", done);
  const HistoryStatus last = store.status();
  std::printf("final %s %s\n", stateName(last.state), last.message.c_str());
  std::fflush(stdout);
  if (crash) std::_Exit(0);
  store.stop();
  return 0;
}
