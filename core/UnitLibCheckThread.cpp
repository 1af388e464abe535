#include "core/UnitLibCheckThread.h"

#include "core/ProbeSocket.h"
#include "core/UnitLibUtils.h"

std::unique_ptr<TServiceList> ServiceList;
std::atomic<long long> LoopCounter{0};
std::atomic<bool> DiagnosticMode{false};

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

TService* TServiceList::Item(std::size_t i) const {
  std::lock_guard<std::mutex> g(FLock);
  return i < FItems.size() ? FItems[i].get() : nullptr;
}

void TServiceList::Add(std::unique_ptr<TService> item) {
  std::lock_guard<std::mutex> g(FLock);
  FItems.push_back(std::move(item));
}

void TServiceList::Insert(std::size_t pos, std::unique_ptr<TService> item) {
  std::lock_guard<std::mutex> g(FLock);
  if (pos > FItems.size()) pos = FItems.size();
  FItems.insert(FItems.begin() + static_cast<std::ptrdiff_t>(pos), std::move(item));
}

void TServiceList::Clear() { Replace({}); }

void TServiceList::Replace(TServiceVector items) {
  {
    std::lock_guard<std::mutex> g(FLock);
    FItems.swap(items);
  }
  // `items` now holds the old ones; they and their sockets go here, unlocked.
}

void TServiceList::SetStatus(TService& s, std::string status) {
  std::lock_guard<std::mutex> g(FLock);
  s.Status = std::move(status);
}

void TServiceList::SetStatusChar(TService& s, std::size_t k, char c) {
  std::lock_guard<std::mutex> g(FLock);
  if (k < s.Status.size()) s.Status[k] = c;
}

void TServiceList::SetMsg(TService& s, std::string msg) {
  std::lock_guard<std::mutex> g(FLock);
  s.Msg = std::move(msg);
}

void TServiceList::SetFields(TService& s, const TServiceData& d) {
  std::lock_guard<std::mutex> g(FLock);
  s.Group = d.Group;
  s.ServiceType = d.ServiceType;
  s.Title = d.Title;
  s.Server = d.Server;
  s.Port = d.Port;
  s.Status = d.Status;
  s.Msg = d.Msg;
}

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

bool IsServiceDown(const TServiceData& s) {
  if (s.ServiceType == tstImportStatusDef) return false;
  if (s.Status.find_first_not_of('T') != std::string::npos) return true;
  return s.ServiceType == tstPortScanner &&
         s.Status.size() < static_cast<std::size_t>(FieldCount(s.Port, ","));
}
