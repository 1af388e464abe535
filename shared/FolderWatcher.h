// The configuration folder watcher: a component that watches one folder and
// reports on the main thread that something in it has changed. The waiting
// happens on a worker thread over inotify; each report is handed to the Qt
// main thread as a queued call.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

// The component. Lives on the main thread: created, configured, activated,
// deactivated, destroyed and reported to there. A QApplication (or
// QCoreApplication) must exist while it is active.
class FolderWatcher : public QObject {
  Q_OBJECT

 public:
  // Kinds of change that can be watched; the ordinal is the bit in ChangeSet.
  enum class Change : std::uint8_t {
    FileName = 0,
    DirName = 1,
    Attributes = 2,
    Size = 3,
    LastWrite = 4,
    Security = 5,
  };

  // A set of Change held in one byte: bit n is the member with ordinal n.
  class ChangeSet {
   public:
    constexpr ChangeSet() = default;
    constexpr ChangeSet(std::initializer_list<Change> members) {
      for (auto m : members) m_bits |= bit(m);
    }
    // Bits 6 and 7 name no member and are dropped.
    static constexpr ChangeSet fromBits(std::uint8_t bits) {
      ChangeSet s;
      s.m_bits = bits & 0x3F;
      return s;
    }
    constexpr std::uint8_t bits() const { return m_bits; }
    constexpr bool contains(Change m) const { return (m_bits & bit(m)) != 0; }
    constexpr bool empty() const { return m_bits == 0; }
    constexpr bool operator==(const ChangeSet&) const = default;

   private:
    static constexpr std::uint8_t bit(Change m) {
      return static_cast<std::uint8_t>(1u << static_cast<unsigned>(m));
    }
    std::uint8_t m_bits = 0;
  };

  // Inactive: no worker. Watching: a worker waits for changes; while the
  // folder is missing (removed, moved away, not made yet) it waits for the
  // folder to appear again, then watches it and reports one change. Failed:
  // the worker ended by itself (the notification or the folder could not be
  // watched for another reason, a wait failed, or the handler raised) and
  // stays until deactivation.
  enum class State { Inactive, Watching, Failed };

  // Runs on the main thread for each report; `folder` is the folder text
  // exactly as it was set.
  using Handler = std::function<void(const std::string& folder)>;

  explicit FolderWatcher(QObject* parent = nullptr);
  ~FolderWatcher() override;  // deactivates first

  const std::string& folder() const { return m_folder; }
  // The same text again changes nothing (the comparison is case-sensitive).
  // An existing folder (links followed) is stored and, when active, watched
  // by a new worker; any other text keeps the old folder and deactivates.
  void setFolder(const std::string& folder);

  bool watchSubtree() const { return m_watchSubtree; }
  void setWatchSubtree(bool watch);  // a change while active replaces the worker

  ChangeSet changes() const { return m_changes; }
  void setChanges(ChangeSet changes);  // a change while active replaces the worker

  // Taken by a worker when it starts; a running worker keeps its own copy.
  void setHandler(Handler handler) { m_handler = std::move(handler); }

  // True while Watching and also after a failure (Failed), until set false.
  bool isActive();
  // True starts one worker (again true does nothing) and returns once it
  // watches the folder (or, when the folder is missing, waits for it); false
  // stops it at once.
  void setActive(bool active);

  State state() const;

  // For tests and benchmarks: whether the current worker watches its folder
  // (changes from now on are seen; false while a missing folder is waited
  // for), and its number among the workers this
  // watcher started (1, 2, ...; 0 when inactive), which tells a replaced
  // worker from the one before.
  bool workerReady() const;
  std::uint64_t workerSerial() const;

 private:
  class Worker;

  void restart();

  std::unique_ptr<Worker> m_worker;
  std::uint64_t m_workersStarted = 0;
  std::string m_folder;
  bool m_watchSubtree = false;
  ChangeSet m_changes{Change::FileName};
  Handler m_handler;
  bool m_active = false;
};

static_assert(sizeof(FolderWatcher::ChangeSet) == 1);

// The notify-filter word of a set: the OR of one flag per member
// (FileName 0x1, DirName 0x2, Attributes 0x4, Size 0x8, LastWrite 0x10,
// Security 0x100). The empty set gives 0.
std::uint32_t changeFilterWord(FolderWatcher::ChangeSet changes);

// The inotify event mask that a filter word asks for, with the events on the
// folder itself (removed or moved away) that end the watch.
std::uint32_t inotifyMask(std::uint32_t filterWord);

// Whether an inotify event (its mask, with IN_ISDIR for folders) is a change
// the filter word asks for. Name events on folders count for DirName only,
// those on other entries for FileName only.
bool inotifyEventMatches(std::uint32_t filterWord, std::uint32_t eventMask);
