/*
 * Names exceptions (probe-error kind, config error, or demangled type), formats report text, and
 * keeps a report's acknowledged and abandoned flags under one lock, since the window and check
 * thread touch them from different threads.
 */
#include "engine/ProbeErrorReport.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "config/IniDocument.h"
#include "probe/Probes.h"

std::string errorKindName(const std::exception& e) {
  if (const auto* p = dynamic_cast<const ProbeError*>(&e)) return p->kindName();
  if (dynamic_cast<const ConfigError*>(&e)) return "EConfigError";
  int status = 0;
  const char* mangled = typeid(e).name();
  // The demangled buffer is freed with std::free; when demangling fails, the raw mangled name is
  // returned.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

std::string errorReportText(const std::string& kindName, const std::string& message) {
  return kindName + " error raised, with message : " + message;
}

void ProbeErrorReport::acknowledge() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_acknowledged = true;
}

bool ProbeErrorReport::acknowledged() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_acknowledged;
}

bool ProbeErrorReport::abandoned() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_abandoned;
}

void ProbeErrorReport::abandon() {
  std::lock_guard<std::mutex> guard(m_lock);
  // An acknowledged report is never marked abandoned, so the two flags never both hold.
  if (!m_acknowledged) m_abandoned = true;
}
