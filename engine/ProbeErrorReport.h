// An error report handed from the check thread to a window.
#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>
#include <string>

// The name shown for an error: the probe error's kind, or the exception's type.
std::string errorKindName(const std::exception& e);
// "<kind> error raised, with message : <message>"
std::string errorReportText(const std::string& kindName, const std::string& message);

// The window shows it and calls acknowledge() once the user has closed it; a
// probe error holds the check thread until then, or until the thread is asked
// to stop.
class ProbeErrorReport {
 public:
  enum class Kind { ProbeError, ReloadError };
  ProbeErrorReport(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}

  Kind kind() const { return m_kind; }
  const std::string& text() const { return m_text; }
  // True when the check thread waits for the acknowledgement.
  bool holdsThread() const { return m_kind == Kind::ProbeError; }

  // Any thread, any number of times.
  void acknowledge();
  bool acknowledged() const;
  // True once the check thread has stopped waiting without an acknowledgement
  // (it was asked to stop); a window may then drop the report unshown.
  bool abandoned() const;

  // Check thread: waits until acknowledged or until stop is requested; true
  // when acknowledged.
  bool wait(std::stop_token stop);

 private:
  const Kind m_kind;
  const std::string m_text;
  mutable std::mutex m_lock;
  std::condition_variable_any m_cond;
  bool m_acknowledged = false;
  bool m_abandoned = false;
};
