// Watched items, the shared item list and the check thread that probes them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/ProbeSocket.h"

// Kind of a watched item; stored in one byte.
enum TServiceType : std::uint8_t {
  tstPortScanner = 0,       // one host and a list of TCP ports
  tstHttpAlive = 1,         // one URL answering a small JSON status
  tstImportStatusDef = 2,   // one URL answering a JSON list of sensors; never drawn
  tstImportStatusItem = 3,  // one sensor of a definition; made by the check thread only
};

const char* ServiceTypeName(TServiceType t);

struct TSize {
  std::int32_t cx = 0;
  std::int32_t cy = 0;
};

// The copyable part of an item: everything but the probe socket. The renderer
// draws from copies of this taken under the list lock.
struct TServiceData {
  std::string Group;
  TServiceType ServiceType = tstPortScanner;
  std::string Title;
  std::string Server;  // host, URL or import URL; empty means never probed
  std::string Port;    // port items only: entries separated by ","
  std::string Status;  // "T" up / "F" down, one character per port entry, else one
  std::string Msg;
  TSize DisplayPortPosition;  // renderer only
};

// One watched item. A port item owns the socket its probes reuse.
class TService : public TServiceData {
 public:
  TService() = default;
  explicit TService(TServiceData d) : TServiceData(std::move(d)) {}
  ~TService();
  TService(const TService&) = delete;
  TService& operator=(const TService&) = delete;

  std::unique_ptr<TProbeSocket> Socket;  // port items only, made at the first probe
};

using TServiceVector = std::vector<std::unique_ptr<TService>>;

// The ordered, owning item list shared by the check thread (writer) and the
// windows (readers). One mutex guards the vector and every string field of
// every item: writers take it for each insertion, each field write and the
// swap of a rebuilt list; readers copy what they need under it. Nobody holds it
// while waiting for anything else.
class TServiceList {
 public:
  TServiceList() = default;
  ~TServiceList();
  TServiceList(const TServiceList&) = delete;
  TServiceList& operator=(const TServiceList&) = delete;

  std::size_t Count() const;
  // The item at a position, or nullptr past the end. The pointer stays valid
  // until the list is next cleared or swapped, which only the check thread
  // (or start-up, before it runs) does.
  TService* Item(std::size_t i) const;

  void Add(std::unique_ptr<TService> item);
  void Insert(std::size_t pos, std::unique_ptr<TService> item);  // pos is clamped to Count()
  // Puts `items` in place of the current items in one step; the old items are
  // freed after the lock is released.
  void Replace(TServiceVector items);

  // Field writes that a drawing must see whole; each tells whether anything changed.
  bool SetStatus(TService& s, std::string status);
  bool SetStatusChar(TService& s, std::size_t k, char c);  // k from 0; ignored past the end
  bool SetMsg(TService& s, std::string msg);
  bool SetStatusAndMsg(TService& s, std::string status, std::string msg);
  bool SetFields(TService& s, const TServiceData& d);  // all but DisplayPortPosition

  // A copy of every item as it is now.
  std::vector<TServiceData> Snapshot() const;

  // Runs f with the lock held (for readers that need several fields at once).
  template <class F>
  auto WithLock(F&& f) const {
    std::lock_guard<std::mutex> g(FLock);
    return f(FItems);
  }

 private:
  mutable std::mutex FLock;
  TServiceVector FItems;
};

// The program's one item list. Created by the main window before the first
// load, freed after the check thread has been joined.
extern std::unique_ptr<TServiceList> ServiceList;

// Finished passes of the check thread.
extern std::atomic<long long> LoopCounter;
// Probe errors are handed to the diagnostic reporter when set.
extern std::atomic<bool> DiagnosticMode;

// Makes an item as the loader does: status "T" per port entry (port items) or "T".
std::unique_ptr<TService> MakePortScannerItem(const std::string& group, const std::string& title,
                                              const std::string& host, const std::string& portList);
std::unique_ptr<TService> MakeHttpAliveItem(const std::string& group, const std::string& title,
                                            const std::string& url);
std::unique_ptr<TService> MakeImportStatusDef(const std::string& group, const std::string& url);

// An item counts as down when its status holds any character but "T", or, for
// a port item, when it is shorter than its port list. Definitions never count.
bool IsServiceDown(const TServiceData& s);

// ---- the check thread ----

// Errors raised inside a probe. The kind's name is what a report shows first.
class EProbeError : public std::runtime_error {
 public:
  EProbeError(const char* kind, const std::string& message)
      : std::runtime_error(message), FKind(kind) {}
  const char* KindName() const { return FKind; }

 private:
  const char* FKind;
};

// The name shown for an error: the probe error's kind, or the exception's type.
std::string ErrorKindName(const std::exception& e);
// "<kind> error raised, with message : <message>"
std::string ErrorReportText(const std::string& kindName, const std::string& message);

// One error report handed from the check thread to the window. The window
// shows it and calls Acknowledge once the user has closed it; a probe error
// holds the check thread until then, or until the thread is asked to stop.
class TDiagnosticReport {
 public:
  enum class TKind { ProbeError, ReloadError };
  TDiagnosticReport(TKind kind, std::string text) : FKind(kind), FText(std::move(text)) {}

  TKind Kind() const { return FKind; }
  const std::string& Text() const { return FText; }
  // True when the check thread waits for the acknowledgement.
  bool HoldsThread() const { return FKind == TKind::ProbeError; }

  // Any thread, any number of times.
  void Acknowledge();
  bool Acknowledged() const;
  // True once the check thread has stopped waiting without an acknowledgement
  // (it was asked to stop); a window may then drop the report unshown.
  bool Abandoned() const;

  // Check thread: waits until acknowledged or until stop is requested;
  // true when acknowledged.
  bool Wait(std::stop_token stop);

 private:
  const TKind FKind;
  const std::string FText;
  mutable std::mutex FLock;
  std::condition_variable_any FCond;
  bool FAcknowledged = false;
  bool FAbandoned = false;
};

// The background thread that probes every item of the list, pass after pass.
// The owner creates it, calls Init once (which starts it), and at the end asks
// it to stop and joins it (RequestStop, Join; the destructor does both when
// still needed) before freeing the list.
class TCheckThread {
 public:
  using TClock = std::chrono::steady_clock;
  using TNotifyEvent = std::function<void()>;
  // Called on the check thread; must return at once (post to the GUI thread).
  using TDiagnosticReporter = std::function<void(std::shared_ptr<TDiagnosticReport>)>;

  TCheckThread();
  ~TCheckThread();
  TCheckThread(const TCheckThread&) = delete;
  TCheckThread& operator=(const TCheckThread&) = delete;

  // Stores the inputs and starts the thread. A connect time-out of zero or
  // less is taken as the default of 200 ms. Calling it again does nothing.
  // A reload (UpdateIniFile) rebuilds the global ServiceList, so iServices is
  // ServiceList.get() in the programs.
  void Init(TServiceList* iServices, int iConnectTimeOut, TNotifyEvent iRepaint);

  // Replaces the repaint callback as one unit, from any thread. Calls are made
  // under a small lock, so once this returns the old callback is not running
  // and is never called again. Empty: no repaints. The callback runs on the
  // check thread at most once per ConnectTimeOut ms, after results of any
  // probe kind, and once at the end of a pass that wrote results; it must only
  // post a redraw and return, and must not call SetOnRepaint.
  void SetOnRepaint(TNotifyEvent e);
  // Replaces the error reporter the same way. Without one, reports go to stderr
  // and nothing waits.
  void SetDiagnosticReporter(TDiagnosticReporter r);
  // Before Init: end after this many passes (0: never), at the test after the
  // pass counter, so the last pass is not followed by a pause.
  void SetMaxPasses(long long n) { FMaxPasses = n; }

  // Reload request: the thread takes it at the start of its next pass.
  std::atomic<bool> UpdateIniFile{false};

  void RequestStop();
  // Waits until the thread has ended. Safe to call more than once.
  void Join();
  bool Finished() const { return FFinished.load(); }
  int ConnectTimeOut() const { return FConnectTimeOut; }
  // Passes finished by this thread (LoopCounter may be reset by the window).
  long long Passes() const { return FPasses.load(); }

  // Sets the list and the connect time-out without starting the thread, so
  // that ProcessService may run on the caller's thread (benchmarks).
  void Prepare(TServiceList* iServices, int iConnectTimeOut);

  // Probes one item of the list; i is its position in it. Runs on the check
  // thread, or on the caller's after Prepare.
  void ProcessService(std::size_t i, TService& Service, TClock::time_point& TimeStart,
                      std::stop_token stop = {});

  static constexpr int kDefaultConnectTimeOut = 200;
  // Least pause after a pass over an empty list.
  static constexpr int kEmptyPassPauseMs = 10;
  static constexpr const char* kUserAgent = "Vexilor.bot";

 private:
  void Execute(std::stop_token stop);
  void RunPasses(std::stop_token stop);
  void Reload(std::stop_token stop);
  void PortProbe(TService& Service, TClock::time_point& TimeStart, std::stop_token stop);
  void HttpAliveProbe(TService& Service, std::stop_token stop);
  void ImportStatusProbe(std::size_t i, TService& Service, std::stop_token stop);
  // Fetches url into TmpSL and parses it into JSon; raises EJsonError for a
  // reply that is no JSON.
  enum class TFetch { Ok, NoReply, Stopped };
  TFetch FetchDocument(const std::string& url, std::stop_token stop);
  // Calls OnRepaint when more than ConnectTimeOut ms have passed since TimeStart.
  void RepaintThrottle(TClock::time_point& TimeStart);
  void CallRepaint();
  void Report(TDiagnosticReport::TKind kind, const std::string& text, std::stop_token stop);

  // The reply lines (TmpSL) and parsed document (JSon) of the current HTTP
  // probe, reused from probe to probe.
  struct TReplyState;
  std::unique_ptr<TReplyState> FReply;
  TServiceList* Services = nullptr;
  int FConnectTimeOut = kDefaultConnectTimeOut;

  std::mutex FRepaintLock;
  TNotifyEvent OnRepaint;
  std::mutex FReporterLock;
  TDiagnosticReporter FReporter;
  std::shared_ptr<TDiagnosticReport> FReloadReport;  // last reload failure shown

  // Set when a probe changed a result, or a reload rebuilt the list, since the
  // last repaint request.
  bool FDirty = false;
  long long FMaxPasses = 0;
  std::atomic<long long> FPasses{0};
  std::atomic<bool> FFinished{false};
  bool FStarted = false;
  std::jthread FThread;  // last: joined before the members above go
};
