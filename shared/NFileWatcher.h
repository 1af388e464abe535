// The configuration folder watcher: a component that watches one folder and
// reports on the main thread that something in it has changed. The waiting
// happens on a worker thread over inotify; each report is handed to the Qt
// main thread as a queued call.
#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

// Kinds of change that can be watched; the ordinal is the bit in TNotifyFilter.
enum class TFileSysNotify : std::uint8_t {
  FILE_NAME = 0,
  DIR_NAME = 1,
  ATTRIBUTES = 2,
  SIZE = 3,
  LAST_WRITE = 4,
  SECURITY = 5,
};

// A set of TFileSysNotify held in one byte: bit n is the member with ordinal n.
class TNotifyFilter {
 public:
  constexpr TNotifyFilter() = default;
  constexpr TNotifyFilter(std::initializer_list<TFileSysNotify> members) {
    for (auto m : members) FBits |= Bit(m);
  }
  // Bits 6 and 7 name no member and are dropped.
  static constexpr TNotifyFilter FromBits(std::uint8_t bits) {
    TNotifyFilter f;
    f.FBits = bits & 0x3F;
    return f;
  }
  constexpr std::uint8_t Bits() const { return FBits; }
  constexpr bool Contains(TFileSysNotify m) const { return (FBits & Bit(m)) != 0; }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr bool operator==(const TNotifyFilter&) const = default;

 private:
  static constexpr std::uint8_t Bit(TFileSysNotify m) {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(m));
  }
  std::uint8_t FBits = 0;
};
static_assert(sizeof(TNotifyFilter) == 1);

// The notify-filter word of a set: the OR of one flag per member
// (FILE_NAME 0x1, DIR_NAME 0x2, ATTRIBUTES 0x4, SIZE 0x8, LAST_WRITE 0x10,
// SECURITY 0x100). The empty set gives 0.
std::uint32_t NotifyFilterWord(TNotifyFilter filter);

// The inotify event mask that a filter word asks for, with the events on the
// folder itself (removed or moved away) that end the watch.
std::uint32_t InotifyMask(std::uint32_t filterWord);

// Whether an inotify event (its mask, with IN_ISDIR for folders) is a change
// the filter word asks for. Name events on folders count for DIR_NAME only,
// those on other entries for FILE_NAME only.
bool InotifyEventMatches(std::uint32_t filterWord, std::uint32_t eventMask);

class TFileWaitThread;

// The change event: Sender is the worker that saw the change, Directory the
// folder text exactly as it was set.
using TFileSysChange = std::function<void(TFileWaitThread* Sender, const std::string& Directory)>;

struct TReportChannel;

// The worker: waits for changes of one folder on a thread of its own and runs
// each report on the Qt main thread while it waits for that report to finish.
// Created and destroyed on the main thread; created stopped, started by Start.
class TFileWaitThread {
 public:
  // Wait time-out in milliseconds: how soon a stop request is noticed without
  // the wake-up descriptor.
  static constexpr int FTimeOut = 100;

  TFileWaitThread(const std::string& Directory, bool WatchSubtree, std::uint32_t NotifyFilter,
                  TFileSysChange CallBack);
  // Stops the thread and joins it (see Stop).
  ~TFileWaitThread();
  TFileWaitThread(const TFileWaitThread&) = delete;
  TFileWaitThread& operator=(const TFileWaitThread&) = delete;

  void Start();
  // Invalidates the report token, so that no report reaches the handler any
  // more, asks the thread to stop and joins it. The thread notices the request
  // at once (a wake-up descriptor and a stop-aware wait for the main thread),
  // so this returns promptly, also while a report waits for the main thread.
  void Stop();

  // True once the thread body has ended by itself: the notification failed
  // to open, a wait failed, the folder went away or the handler raised.
  bool Finished() const { return FFinished.load(); }
  // True once the folder is being watched: changes from now on are seen.
  bool Ready() const { return FReady.load(); }
  const std::string& Directory() const { return lpPathName; }
  bool WatchSubtree() const { return bWatchSubtree; }
  std::uint32_t NotifyFilter() const { return dwNotifyFilter; }
  // A number of this worker's own, distinct for the life of the process: tells
  // two workers apart even when one lives in the memory of the other.
  std::uint64_t Serial() const { return FSerial; }

 private:
  void Execute(std::stop_token stop);
  // Runs one change report on the main thread and waits until it has run;
  // false when the worker must end (stop requested or the handler raised).
  bool SendChangeReport(const std::stop_token& stop);
  void SendErrorReport(int code) const;

  int FWakeFd = -1;  // eventfd written by a stop request
  const std::string lpPathName;
  const bool bWatchSubtree;
  const std::uint32_t dwNotifyFilter;
  const std::uint64_t FSerial;
  std::shared_ptr<TReportChannel> FChannel;  // the report token and the handler
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FReady{false};
  std::jthread FThread;
};

// States of the component, for those who need more than Active.
enum class TWatcherState { wsInactive, wsWatching, wsFailed };

// The component. Lives on the main thread: created, configured, activated,
// deactivated, destroyed and reported to there. A QApplication (or
// QCoreApplication) must exist while it is active.
class TNFileWatcher : public QObject {
 public:
  explicit TNFileWatcher(QObject* AOwner = nullptr);
  ~TNFileWatcher() override;  // deactivates first

  const std::string& MonitoredDirectory() const { return FDirectory; }
  // The same text again changes nothing (the comparison is case-sensitive).
  // An existing folder (links followed) is stored and, when active, watched
  // by a new worker; any other text keeps the old folder and deactivates.
  void SetMonitoredDirectory(const std::string& Value);

  bool WatchSubtree() const { return FWatchSubtree; }
  void SetWatchSubtree(bool Value);  // a change while active replaces the worker

  TNotifyFilter NotifyFilter() const { return FNotifyFilter; }
  void SetNotifyFilter(TNotifyFilter Value);  // a change while active replaces the worker

  // Taken by a worker when it starts; a running worker keeps its own copy.
  const TFileSysChange& OnFileSysChange() const { return FOnFileSysChange; }
  void SetOnFileSysChange(TFileSysChange Value) { FOnFileSysChange = std::move(Value); }

  // True while Watching and also after a failure (Failed), until written False.
  bool Active();
  // True starts one worker (again True does nothing); False stops it at once.
  void SetActive(bool Value);

  TWatcherState State() const;
  // The running (or ended, when Failed) worker, or nullptr when inactive.
  TFileWaitThread* WaitThread() const { return FWaitThread.get(); }

 private:
  void Restart();

  std::unique_ptr<TFileWaitThread> FWaitThread;
  std::string FDirectory;
  bool FWatchSubtree = false;
  TNotifyFilter FNotifyFilter{TFileSysNotify::FILE_NAME};
  TFileSysChange FOnFileSysChange;
  bool FActive = false;
};
