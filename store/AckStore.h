// The acknowledgements and silences of a user, kept in the history file (a
// table of their own) so that they outlive a restart and are shared by every
// program of the user: the side bar, the dashboard and the checker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "model/Acknowledgement.h"

struct AckStoreOptions {
  // How often the file is looked at for what other programs changed while
  // its folder cannot be watched, and how soon a busy file is tried again.
  std::chrono::milliseconds pollInterval{250};
  // While the folder is watched, the file is looked at when it changes, when
  // an entry's time is over, and at least this often.
  std::chrono::milliseconds watchedLook{60000};
  // How long one statement waits for a lock held by another connection.
  std::chrono::milliseconds busyTimeout{200};
  // How long stop() waits for the writes queued before leaving the worker behind.
  std::chrono::milliseconds stopWait{2000};
  // How long an add() may wait for a file that another program holds locked
  // before it is given up as not made.
  std::chrono::milliseconds addWait{4000};
  // Problems go to stderr as well as to problem().
  bool printMessages = true;
};

// A worker thread of its own reads and writes the file, so that no caller
// ever waits on the disk. end() takes effect in current() at once and is
// written behind; add() shows in current() once it is in the file, so that
// nothing passes for acknowledged that other programs do not see. What other
// programs write shows as soon as the file changes (its folder is watched;
// where it cannot be, within a poll); a file replaced or removed meanwhile
// is noticed (device and inode) and the new one read. Expired entries are
// left out of current() at once and deleted from the file. A file that
// cannot be read counts as no acknowledgements (the board shows what is
// down). An add that cannot be written (a read-only, full or damaged file;
// one locked longer than options.addWait) is given up and its handler told
// why; an end that cannot be written is kept in memory and tried again.
class AckStore {
 public:
  // Called after current() changed, on the worker or on the caller of add()
  // and end(); must return at once.
  using ChangedHandler = std::function<void()>;
  // Called once for each add(): `why` empty when it is in the file, else why
  // it was not made. On the worker; must return at once. Not called once
  // stop() has begun.
  using AddedHandler = std::function<void(std::uint64_t ticket, const std::string& why)>;

  // The file is made (with its folder) only when something is written.
  explicit AckStore(std::string path, AckStoreOptions options = {});
  ~AckStore();  // stop()
  AckStore(const AckStore&) = delete;
  AckStore& operator=(const AckStore&) = delete;

  const std::string& path() const { return m_path; }
  // Everything in force now; never null. Any thread.
  AcknowledgementSet current() const;
  // Replaces the handler as one unit; once this returns the old one is not
  // running and is never called again.
  void setChangedHandler(ChangedHandler handler);
  // The same for the handler told how each add() went.
  void setAddedHandler(AddedHandler handler);

  // Acknowledges or silences; replaces one of the same subject once written.
  // Returns the ticket the added handler is told with (0: refused at once, a
  // silence without an end or a store that has stopped).
  std::uint64_t add(Acknowledgement ack);
  // Ends the one of the same subject made at the same time (a newer one of
  // the same subject stays).
  void end(const Acknowledgement& ack);

  // Waits until the file has been read once (or found missing). False after
  // timeout.
  bool waitForRead(std::chrono::milliseconds timeout);
  // Waits until what add() and end() queued before the call is in the file.
  // False after timeout, or when any of it could not be written.
  bool flush(std::chrono::milliseconds timeout);
  // Why the file cannot be read or written now; empty while all is well.
  std::string problem() const;
  // The last look at the file found it locked by another program.
  bool locked() const;

  // Writes what is queued (waiting at most options.stopWait) and ends the
  // worker. Safe to call more than once.
  void stop();

  struct Shared;

 private:
  std::string m_path;
  std::shared_ptr<Shared> m_shared;
  std::thread m_worker;
  bool m_stopped = false;
};
