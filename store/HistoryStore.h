// The history of every item and port: changes of state and response-time
// samples, written to an SQLite file by a writer thread of its own so that a
// locked, slow or full disk never holds a pass of the checks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "model/HistoryTypes.h"

// Limits and waits of a store; the defaults are the product's.
struct HistoryStoreOptions {
  // How long one statement waits for a lock held by another connection.
  std::chrono::milliseconds busyTimeout{100};
  // A database locked by another program for this long turns history off.
  std::chrono::milliseconds lockedGiveUp{30000};
  // While another program writes the history, how often to try to take over.
  std::chrono::milliseconds takeOverRetry{5000};
  // How long stop() waits for the last write before leaving the writer behind.
  std::chrono::milliseconds stopWait{2000};
  // Passes whose samples may wait for the writer; later samples are dropped.
  std::size_t maxQueuedPasses = 120;
  // Changes of state (and new keys) that may wait; changes are dropped only
  // when these are full, long after samples.
  std::size_t maxQueuedChanges = 20000;
  // Rows one pruning step deletes at most, and the pause between steps while
  // there is more to delete (after a round of steps that found nothing, the
  // next round waits a minute).
  int pruneRowsPerStep = 1000;
  std::chrono::milliseconds pruneStepPause{1000};
  // Messages go to stderr as well as to status().
  bool printMessages = true;
  // The wall clock for pruning and for a stop without a pass; the system's
  // when empty (tests set their own).
  std::function<std::chrono::system_clock::time_point()> wallClock;
};

// One per program, owned by the check thread. The database lives at `path`;
// every running program writes its own keys into it, each with a session of
// its own (a byte of "<path>.lock" that it holds while it records); a stop,
// or a key that leaves the board, makes a key unknown only when no other
// live session watches it. Rows: a change of state is written only when it
// differs from the key's last state in the file, with its time as the clock
// read it, in the order of a sequence per key; samples are summed up per key and minute (count, count
// without a time, sum, lowest, highest), so every pass counts once, and after
// two days per hour. Pruning (rows older than the retention) and summing up
// go in small steps between writes.
//
// Nothing it meets stops the checks: a locked, read-only, damaged or full
// database turns history off with one message (stderr and status()); a file
// that SQLite cannot read is moved aside as "<path>.corrupt-YYYYmmdd-HHMMSS"
// (with its -wal and -shm) and a new one begun; a file removed or replaced
// while it records is noticed at the next write, said once, and the file
// now at the path used.
class HistoryStore {
 public:
  using Clock = std::chrono::system_clock;

  // Off: records nothing and starts no thread.
  HistoryStore();
  // Records into the database at path, keeping days of history (0 or less:
  // off). The writer thread starts at once and opens the file by itself.
  HistoryStore(std::string path, int days, HistoryStoreOptions options = {});
  ~HistoryStore();  // stop()
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // One finished pass: one observation per item and per TCP port. Keys that
  // an earlier pass had and this one lacks are recorded as unknown ("no longer
  // watched"); a key twice in one pass counts once, the first time. Cheap and
  // never waits on the disk: it compares each state with the last one handed
  // over and queues changes and samples for the writer. Keep one vector and
  // update its states in place from pass to pass. Call it from one thread at
  // a time.
  void record(Clock::time_point passTime, const std::vector<HistoryObservation>& observations);

  HistoryStatus status() const;
  const std::string& path() const { return m_path; }

  // Waits until everything recorded before the call is in the database (the
  // samples of the minute under way too), at most timeout. False when it is
  // not: off, standing by, failed or too slow.
  bool flush(std::chrono::milliseconds timeout);

  // Keeps days of history from now on (at least 1). To turn history off,
  // stop the store.
  void setRetentionDays(int days);

  // Writes what is queued, records each of its keys that no other program
  // watches as unknown from the last pass on ("Vexilor stopped"), closes the
  // file and ends the writer. Waits at most
  // about options.stopWait (then interrupts SQLite, and leaves a writer stuck
  // in the disk behind to end with the process). Safe to call more than once.
  void stop();

  struct Shared;  // what the writer thread and the store share

 private:
  // What record() handed over last for a key.
  struct Seen {
    std::uint32_t slot = 0;  // the key's number between record() and the writer
    ItemState state = ItemState::Unknown;
    std::uint64_t pass = 0;  // the pass that saw it last
  };

  std::string m_path;
  std::string m_offMessage = "History is off (HistoryDays=0).";
  std::shared_ptr<Shared> m_shared;  // null when off
  std::thread m_writer;
  bool m_stopped = false;

  std::mutex m_recordLock;  // record() is meant for one thread; this makes sure
  std::unordered_map<HistoryKey, Seen, HistoryKeyHash> m_seen;
  std::uint64_t m_passes = 0;
  std::uint64_t m_resyncSeen = 0;
  std::uint32_t m_nextSlot = 0;
};
