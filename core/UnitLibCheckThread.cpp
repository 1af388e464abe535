/*
 * Implements the shared item list's locked accessors and setters, the item factories, the
 * error-report helpers, the diagnostic report handshake and the check thread that probes the list
 * pass after pass. Execute lowers the thread's priority and runs RunPasses, which takes a pending
 * reload at the start of a pass, then walks the list by index, calling ProcessService for each
 * item with a server and pausing 2 ms between items. ProcessService dispatches by item type to the
 * port, HTTP-alive or import-status probe. Each probe writes through the list's setters, whose
 * "changed" answers accumulate in FDirty and drive throttled repaints. Caught probe errors become
 * diagnostic reports, which may hold the thread until the window acknowledges them.
 */
#include "core/UnitLibCheckThread.h"

#include <cxxabi.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <typeinfo>

#include "core/HttpGet.h"
#include "core/ProbeSocket.h"
#include "core/UnitLibUtils.h"
#include "core/UnitLoadConfig.h"

std::unique_ptr<TServiceList> ServiceList;
std::atomic<long long> LoopCounter{0};
std::atomic<bool> DiagnosticMode{false};

// A byte value outside the four enumerators falls out of the switch and gives "unknown".
const char* ServiceTypeName(TServiceType t) {
  switch (t) {
    case tstPortScanner: return "tstPortScanner";
    case tstHttpAlive: return "tstHttpAlive";
    case tstImportStatusDef: return "tstImportStatusDef";
    case tstImportStatusItem: return "tstImportStatusItem";
  }
  return "unknown";
}

TService::~TService() = default;

TServiceList::~TServiceList() = default;

std::size_t TServiceList::Count() const {
  std::lock_guard<std::mutex> g(FLock);
  return FItems.size();
}

// The lock only guards the index lookup; the pointer is used after it is released.
TService* TServiceList::Item(std::size_t i) const {
  std::lock_guard<std::mutex> g(FLock);
  return i < FItems.size() ? FItems[i].get() : nullptr;
}

void TServiceList::Add(std::unique_ptr<TService> item) {
  std::lock_guard<std::mutex> g(FLock);
  FItems.push_back(std::move(item));
}

// An out-of-range position appends: pos 10 on a three-item list inserts at 3.
void TServiceList::Insert(std::size_t pos, std::unique_ptr<TService> item) {
  std::lock_guard<std::mutex> g(FLock);
  if (pos > FItems.size()) pos = FItems.size();
  FItems.insert(FItems.begin() + static_cast<std::ptrdiff_t>(pos), std::move(item));
}

void TServiceList::Replace(TServiceVector items) {
  {
    std::lock_guard<std::mutex> g(FLock);
    FItems.swap(items);
  }
  // `items` now holds the old ones; they and their sockets go here, unlocked.
}

// An equal status returns false, so a write that changes nothing never sets the caller's FDirty.
bool TServiceList::SetStatus(TService& s, std::string status) {
  std::lock_guard<std::mutex> g(FLock);
  if (s.Status == status) return false;
  s.Status = std::move(status);
  return true;
}

// An index past the end is ignored, as is an equal character; either way the result is false.
bool TServiceList::SetStatusChar(TService& s, std::size_t k, char c) {
  std::lock_guard<std::mutex> g(FLock);
  if (k >= s.Status.size() || s.Status[k] == c) return false;
  s.Status[k] = c;
  return true;
}

bool TServiceList::SetMsg(TService& s, std::string msg) {
  std::lock_guard<std::mutex> g(FLock);
  if (s.Msg == msg) return false;
  s.Msg = std::move(msg);
  return true;
}

// Every field except DisplayPortPosition is compared and then written. The result is true when any
// of them differed.
bool TServiceList::SetFields(TService& s, const TServiceData& d) {
  std::lock_guard<std::mutex> g(FLock);
  const bool changed = s.Group != d.Group || s.ServiceType != d.ServiceType ||
                       s.Title != d.Title || s.Server != d.Server || s.Port != d.Port ||
                       s.Status != d.Status || s.Msg != d.Msg;
  s.Group = d.Group;
  s.ServiceType = d.ServiceType;
  s.Title = d.Title;
  s.Server = d.Server;
  s.Port = d.Port;
  s.Status = d.Status;
  s.Msg = d.Msg;
  return changed;
}

// The copy slices each item to its TServiceData part, so the probe socket is never copied.
std::vector<TServiceData> TServiceList::Snapshot() const {
  std::lock_guard<std::mutex> g(FLock);
  std::vector<TServiceData> out;
  out.reserve(FItems.size());
  for (const auto& p : FItems) out.push_back(static_cast<const TServiceData&>(*p));
  return out;
}

std::unique_ptr<TService> MakePortScannerItem(const std::string& group, const std::string& title,
                                              const std::string& host,
                                              const std::string& portList) {
  auto s = std::make_unique<TService>();
  s->Group = group;
  s->ServiceType = tstPortScanner;
  s->Title = title;
  s->Server = host;
  s->Port = portList;
  // The status starts as one 'T' per entry that FieldCount counts in the port list, so a new item
  // shows as up until probed.
  s->Status.assign(static_cast<std::size_t>(FieldCount(portList, ",")), 'T');
  return s;
}

std::unique_ptr<TService> MakeHttpAliveItem(const std::string& group, const std::string& title,
                                            const std::string& url) {
  auto s = std::make_unique<TService>();
  s->Group = group;
  s->ServiceType = tstHttpAlive;
  s->Title = title;
  s->Server = url;
  s->Status = "T";
  return s;
}

std::unique_ptr<TService> MakeImportStatusDef(const std::string& group, const std::string& url) {
  auto s = std::make_unique<TService>();
  s->Group = group;
  s->ServiceType = tstImportStatusDef;
  s->Title = "ImportStatus";
  s->Server = url;
  s->Status = "T";
  return s;
}

// A port item whose status is shorter than its port list counts as down even when every character
// is 'T'. A status such as "TF" is down at once.
bool IsServiceDown(const TServiceData& s) {
  if (s.ServiceType == tstImportStatusDef) return false;
  if (s.Status.find_first_not_of('T') != std::string::npos) return true;
  return s.ServiceType == tstPortScanner &&
         s.Status.size() < static_cast<std::size_t>(FieldCount(s.Port, ","));
}

bool TServiceList::SetStatusAndMsg(TService& s, std::string status, std::string msg) {
  std::lock_guard<std::mutex> g(FLock);
  if (s.Status == status && s.Msg == msg) return false;
  s.Status = std::move(status);
  s.Msg = std::move(msg);
  return true;
}

// ---- error reports ----

std::string ErrorKindName(const std::exception& e) {
  // Probe errors give their own kind, config errors a fixed name, and anything else its demangled
  // type name. When demangling fails, the mangled name is used as it is. __cxa_demangle allocates
  // with malloc, hence std::free as the deleter.
  if (const auto* p = dynamic_cast<const EProbeError*>(&e)) return p->KindName();
  if (dynamic_cast<const EConfigError*>(&e)) return "EConfigError";
  int status = 0;
  const char* mangled = typeid(e).name();
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

std::string ErrorReportText(const std::string& kindName, const std::string& message) {
  return kindName + " error raised, with message : " + message;
}

// The notify comes after the lock is released, so the woken waiter does not block at once on the
// mutex.
void TDiagnosticReport::Acknowledge() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FAcknowledged = true;
  }
  FCond.notify_all();
}

bool TDiagnosticReport::Acknowledged() const {
  std::lock_guard<std::mutex> g(FLock);
  return FAcknowledged;
}

bool TDiagnosticReport::Abandoned() const {
  std::lock_guard<std::mutex> g(FLock);
  return FAbandoned;
}

// The stop-aware wait returns when the predicate holds or a stop is requested. In the second case
// the report is marked abandoned, so the window may drop it.
bool TDiagnosticReport::Wait(std::stop_token stop) {
  std::unique_lock<std::mutex> g(FLock);
  FCond.wait(g, stop, [this] { return FAcknowledged; });
  if (!FAcknowledged) FAbandoned = true;
  return FAcknowledged;
}

// ---- the check thread ----

namespace {
// Text of a member of a JSON object: a string as it is, any other value as
// JSON text; a missing member, null or a document that is no object gives "".
std::string MemberText(const nlohmann::json& doc, const char* name) {
  // The replace handler turns invalid UTF-8 into replacement characters instead of throwing. For
  // example, a number member 3 gives "3" and an object gives compact JSON.
  if (!doc.is_object()) return {};
  const auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "status" exactly "OK" means up.
char StatusChar(const nlohmann::json& doc) {
  // Any other value gives 'F': "ok", true, a missing status or a non-object sensor.
  if (!doc.is_object()) return 'F';
  const auto it = doc.find("status");
  return it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == "OK" ? 'T'
                                                                                         : 'F';
}

// One step below normal: a nice value one higher, for this thread only.
void LowerThreadPriority() {
  // getpriority may legitimately return -1, so errno is cleared first and checked instead of the
  // result. Passing a thread id on Linux changes only this thread.
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno == 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice + 1);
}
}  // namespace

struct TCheckThread::TReplyState {
  std::vector<std::string> TmpSL;
  nlohmann::json JSon;
};

TCheckThread::TCheckThread() : FReply(std::make_unique<TReplyState>()) {}

// Stopping and joining here keeps the thread from running on members that are about to be
// destroyed.
TCheckThread::~TCheckThread() {
  RequestStop();
  Join();
}

// FStarted makes a second call a no-op. The thread reads Services and FConnectTimeOut without a
// lock, so both are set by Prepare before the jthread is created.
void TCheckThread::Init(TServiceList* iServices, int iConnectTimeOut, TNotifyEvent iRepaint) {
  if (FStarted) return;
  FStarted = true;
  UpdateIniFile = false;
  FReply->TmpSL.clear();
  SetOnRepaint(std::move(iRepaint));
  Prepare(iServices, iConnectTimeOut);
  FThread = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

void TCheckThread::Prepare(TServiceList* iServices, int iConnectTimeOut) {
  Services = iServices;
  FConnectTimeOut = iConnectTimeOut > 0 ? iConnectTimeOut : kDefaultConnectTimeOut;
}

void TCheckThread::SetOnRepaint(TNotifyEvent e) {
  std::lock_guard<std::mutex> g(FRepaintLock);
  OnRepaint = std::move(e);
}

void TCheckThread::SetDiagnosticReporter(TDiagnosticReporter r) {
  std::lock_guard<std::mutex> g(FReporterLock);
  FReporter = std::move(r);
}

void TCheckThread::RequestStop() { FThread.request_stop(); }

void TCheckThread::Join() {
  if (FThread.joinable()) FThread.join();
}

// FDirty is cleared before the callback runs. Holding FRepaintLock during the call is what lets
// SetOnRepaint promise that the old callback is no longer running.
void TCheckThread::CallRepaint() {
  FDirty = false;
  std::lock_guard<std::mutex> g(FRepaintLock);
  if (OnRepaint) OnRepaint();
}

// With a 200 ms time-out, a change 150 ms after the last repaint waits. One at 250 ms repaints and
// moves TimeStart to now.
void TCheckThread::RepaintThrottle(TClock::time_point& TimeStart) {
  // Only changes are worth a repaint: a board at rest is not redrawn.
  if (!FDirty) return;
  const auto now = TClock::now();
  if (now - TimeStart > std::chrono::milliseconds(FConnectTimeOut)) {
    TimeStart = now;
    CallRepaint();
  }
}

// The reporter is called under FReporterLock, but the wait for the user happens after that lock is
// released, so SetDiagnosticReporter is not blocked by an open report. Reload reports never hold
// the thread.
void TCheckThread::Report(TDiagnosticReport::TKind kind, const std::string& text,
                          std::stop_token stop) {
  auto report = std::make_shared<TDiagnosticReport>(kind, text);
  {
    std::lock_guard<std::mutex> g(FReporterLock);
    if (!FReporter) {
      std::fprintf(stderr, "vexilor: %s\n", text.c_str());
      return;
    }
    if (kind == TDiagnosticReport::TKind::ReloadError) {
      // One reload failure on screen at a time; later ones wait for the next change.
      if (FReloadReport && !FReloadReport->Acknowledged()) return;
      FReloadReport = report;
    }
    FReporter(report);
  }
  if (report->HoldsThread()) report->Wait(stop);
}

// LoadConfig's exceptions are caught here, so a bad configuration never ends the thread.
void TCheckThread::Reload(std::stop_token stop) {
  try {
    LoadConfig(stop);
  } catch (const std::exception& e) {
    // The list and the options stay as they were; the next change reloads again.
    Report(TDiagnosticReport::TKind::ReloadError, ErrorReportText(ErrorKindName(e), e.what()),
           stop);
  }
}

void TCheckThread::Execute(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "vexilor-check");
  LowerThreadPriority();
  // The 2 ms pause after every item would otherwise grow by the default 50 us
  // of timer slack per sleep, some 5 % of a pass.
  ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  // Any std::exception escaping the passes ends the thread with a line on stderr. FFinished is
  // still set after it.
  try {
    RunPasses(stop);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexilor: the check thread ended: %s\n", e.what());
  }
  FFinished.store(true);
}

void TCheckThread::RunPasses(std::stop_token stop) {
  auto TimeStart = TClock::now();  // time of the last repaint request
  for (;;) {
    // The exchange reads and clears the request in one step, so a request made during the reload
    // is kept for the next pass.
    if (UpdateIniFile.exchange(false)) {
      Reload(stop);
      FDirty = true;  // the new list must reach the screen even when nothing changes
      DelayAbort = true;
    }
    // The count is read once per pass. Items that import probes insert during the pass push the
    // last items past n until the next pass.
    const std::size_t n = Services ? Services->Count() : 0;
    for (std::size_t i = 0; i < n; ++i) {
      TService* item = Services->Item(i);
      // Items with an empty server are never probed. The stop test follows every item, before the
      // 2 ms pause.
      if (item != nullptr && !item->Server.empty()) ProcessService(i, *item, TimeStart, stop);
      if (stop.stop_requested()) return;
      DelayMs(2, stop);
    }
    ++LoopCounter;
    const long long passes = ++FPasses;
    // Results written since the last repaint reach the screen at the end of the pass.
    if (FDirty) {
      TimeStart = TClock::now();
      CallRepaint();
    }
    if (stop.stop_requested()) return;
    // Testing after the counter means a bounded run ends without a trailing pause.
    if (FMaxPasses > 0 && passes >= FMaxPasses) return;
    int pause = OptionCheckInterval.load();
    // An empty list without a pause between passes would spin and burn a core.
    if (n == 0 && pause < kEmptyPassPauseMs) pause = kEmptyPassPauseMs;
    DelayMs(pause, stop);
  }
}

// Port probes return straight away because they already throttle repaints after each port. Sensor
// items return without probing. The throttle at the end runs after HTTP and import probes, and
// after a caught error.
void TCheckThread::ProcessService(std::size_t i, TService& Service, TClock::time_point& TimeStart,
                                  std::stop_token stop) {
  try {
    switch (Service.ServiceType) {
      case tstPortScanner:
        PortProbe(Service, TimeStart, stop);
        return;
      case tstHttpAlive:
        HttpAliveProbe(Service, stop);
        break;
      case tstImportStatusDef:
        ImportStatusProbe(i, Service, stop);
        break;
      case tstImportStatusItem:
        return;  // updated by its definition's probe
    }
  } catch (const std::exception& e) {
    // Ends this item's probe for this pass; a stop makes every error moot.
    if (DiagnosticMode.load() && !stop.stop_requested())
      Report(TDiagnosticReport::TKind::ProbeError, ErrorReportText(ErrorKindName(e), e.what()),
             stop);
  } catch (...) {
    // Non-standard exceptions are reported with the item's server, since there is no message to
    // show.
    if (DiagnosticMode.load() && !stop.stop_requested())
      Report(TDiagnosticReport::TKind::ProbeError,
             ErrorReportText("Exception",
                             "An unknown error ended the probe of " + Service.Server + "."),
             stop);
  }
  RepaintThrottle(TimeStart);
}

void TCheckThread::PortProbe(TService& Service, TClock::time_point& TimeStart,
                             std::stop_token stop) {
  // The socket is made at the first probe and stays with the item for later passes.
  if (!Service.Socket) Service.Socket = std::make_unique<TProbeSocket>();
  const int n = FieldCount(Service.Port, ",");
  // k counts fields from 1 for ExtractField, while the status characters count from 0, hence k -
  // 1. An empty entry leaves its character as it was.
  for (int k = 1; k <= n; ++k) {
    const std::string p = ExtractField(k, Service.Port, ",");
    if (!p.empty()) {
      // Every outcome other than Established and Stopped (refused, timed out, unresolved or
      // failed) writes 'F'.
      const auto r = Service.Socket->Connect(Service.Server, p, FConnectTimeOut, stop);
      // A wait cut short by a stop tells nothing: the character keeps its value.
      if (r != TProbeSocket::TResult::Stopped) {
        FDirty |= Services->SetStatusChar(Service, static_cast<std::size_t>(k - 1),
                                          r == TProbeSocket::TResult::Established ? 'T' : 'F');
      }
    }
    if (stop.stop_requested()) return;
    RepaintThrottle(TimeStart);
  }
}

// FetchText delivers lines, which are joined back with '\n' before parsing. After a failed fetch,
// a stop request decides between Stopped and NoReply.
TCheckThread::TFetch TCheckThread::FetchDocument(const std::string& url, std::stop_token stop) {
  // Nothing carries over from an earlier reply.
  FReply->TmpSL.clear();
  FReply->JSon = nullptr;
  if (!FetchText(url, FReply->TmpSL, kUserAgent, stop))
    return stop.stop_requested() ? TFetch::Stopped : TFetch::NoReply;
  std::string text;
  for (const auto& line : FReply->TmpSL) {
    text += line;
    text += '\n';
  }
  // The first JSON value counts; whatever follows it is ignored.
  std::istringstream in(text);
  try {
    in >> FReply->JSon;
  } catch (const nlohmann::json::exception& e) {
    // The document is reset so that no half-parsed value survives into the next probe.
    FReply->JSon = nullptr;
    throw EProbeError("EJsonError", "The reply from " + url + " is no JSON: " + e.what());
  }
  return TFetch::Ok;
}

void TCheckThread::HttpAliveProbe(TService& Service, std::stop_token stop) {
  switch (FetchDocument(Service.Server, stop)) {
    case TFetch::Ok:
      break;
    case TFetch::Stopped:
      return;
    case TFetch::NoReply:
      // An endpoint that does not answer is down; its last message stays.
      FDirty |= Services->SetStatus(Service, "F");
      throw EProbeError("EHttpError", LastFetchError());
  }
  // Status and message are written under one lock. For example, {"status":"OK","message":"fine"}
  // gives "T" and "fine", and {"status":"DOWN"} gives "F" and "".
  FDirty |= Services->SetStatusAndMsg(Service, std::string(1, StatusChar(FReply->JSon)),
                                      MemberText(FReply->JSon, "message"));
}

void TCheckThread::ImportStatusProbe(std::size_t i, TService& Service, std::stop_token stop) {
  const TFetch fetched = FetchDocument(Service.Server, stop);
  if (fetched == TFetch::Stopped) return;
  // Positions relative to i are used below, so the item at i must still be this definition after
  // the fetch.
  if (Services->Item(i) != &Service)
    throw EProbeError("EListError", "The item at position " + std::to_string(i) + " has moved.");

  // The definition's sensor items: the sensor items right after it that carry
  // its URL. None: make them; otherwise update them in place, and put sensors
  // beyond their number after them, so that no other item is ever overwritten.
  const std::size_t existing = Services->WithLock([&](const TServiceVector& items) {
    std::size_t m = 0;
    for (std::size_t p = i + 1; p < items.size(); ++p, ++m)
      if (items[p]->ServiceType != tstImportStatusItem || items[p]->Server != Service.Server) break;
    return m;
  });

  if (fetched == TFetch::NoReply) {
    // Nobody reports on the sensors: they show as down, with their last messages.
    for (std::size_t j = 0; j < existing; ++j)
      if (TService* item = Services->Item(i + 1 + j)) FDirty |= Services->SetStatus(*item, "F");
    throw EProbeError("EHttpError", LastFetchError());
  }

  const nlohmann::json& doc = FReply->JSon;
  // A document that is no object, or has no "sensors" array, leaves the existing sensors untouched
  // and raises nothing.
  if (!doc.is_object()) return;
  const auto sensors = doc.find("sensors");
  if (sensors == doc.end() || !sensors->is_array()) return;

  // With two existing sensors and three in the reply, positions i+1 and i+2 are updated and the
  // third is inserted at i+3, ahead of the next item. A reply with one sensor updates only the
  // first and leaves the second as it was.
  std::size_t j = 0;
  for (const auto& sensor : *sensors) {
    TServiceData d;
    d.Group = Service.Group;
    d.ServiceType = tstImportStatusItem;
    d.Title = MemberText(sensor, "name");
    d.Server = Service.Server;
    d.Status = std::string(1, StatusChar(sensor));
    d.Msg = MemberText(sensor, "message");
    if (j < existing) {
      TService* item = Services->Item(i + 1 + j);
      if (item == nullptr)
        throw EProbeError("EListError",
                          "List index out of bounds (" + std::to_string(i + 1 + j) + ")");
      FDirty |= Services->SetFields(*item, d);
    } else {
      Services->Insert(i + 1 + j, std::make_unique<TService>(std::move(d)));
      // An insertion always changes the list, so no comparison is needed.
      FDirty = true;
    }
    ++j;
  }
}
