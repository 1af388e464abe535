// An error report handed from the check thread to a window.
#pragma once

#include <exception>
#include <mutex>
#include <string>

// The name shown for an error: the probe error's kind, or the exception's type.
std::string errorKindName(const std::exception& e);
// "<kind> error raised, with message : <message>"
std::string errorReportText(const std::string& kindName, const std::string& message);

// The window shows it and calls acknowledge() once the user has closed it; a
// probe error holds new probes back until then (those in flight end), or
// until the thread is asked to stop.
class ProbeErrorReport {
 public:
  enum class Kind { ProbeError, ReloadError };
  ProbeErrorReport(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}

  Kind kind() const { return m_kind; }
  const std::string& text() const { return m_text; }
  // True when the check thread holds new probes back until the acknowledgement.
  bool holdsThread() const { return m_kind == Kind::ProbeError; }

  // Any thread, any number of times.
  void acknowledge();
  bool acknowledged() const;
  // True once the check thread has stopped waiting without an acknowledgement
  // (it was asked to stop); a window may then drop the report unshown.
  bool abandoned() const;

  // Check thread: it stopped without the acknowledgement.
  void abandon();

 private:
  const Kind m_kind;
  const std::string m_text;
  mutable std::mutex m_lock;
  bool m_acknowledged = false;
  bool m_abandoned = false;
};
