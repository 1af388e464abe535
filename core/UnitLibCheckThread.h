// Watched items, the shared item list and the check thread that probes them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
  void Clear();
  // Puts `items` in place of the current items in one step; the old items are
  // freed after the lock is released.
  void Replace(TServiceVector items);

  // Field writes that a drawing must see whole.
  void SetStatus(TService& s, std::string status);
  void SetStatusChar(TService& s, std::size_t k, char c);  // k from 0; ignored past the end
  void SetMsg(TService& s, std::string msg);
  void SetFields(TService& s, const TServiceData& d);  // all but DisplayPortPosition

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
                                              const std::string& host,
                                              const std::string& portList);
std::unique_ptr<TService> MakeHttpAliveItem(const std::string& group, const std::string& title,
                                            const std::string& url);
std::unique_ptr<TService> MakeImportStatusDef(const std::string& group, const std::string& url);

// An item counts as down when its status holds any character but "T", or, for
// a port item, when it is shorter than its port list. Definitions never count.
bool IsServiceDown(const TServiceData& s);
