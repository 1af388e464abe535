// One running process per key (for the side bar: its display and its
// configuration file). The first start to claim a key holds it until it
// ends; a later start with the same key asks the holder to raise its window
// and learns whether it did, and then ends instead of starting again.
//
// The claim is a QLockFile in the user's private runtime folder
// (privateRuntimeFolder()): the file is created exclusively, so only one of
// two starts at the same moment gets it, and it names its holder's process
// (id, program, boot); a file whose process is gone (a holder that crashed)
// is taken over. The request travels over a QLocalServer socket beside it,
// which the holder serves from its event loop. Both are named by a hash of
// the key. A socket left behind by a holder that crashed is replaced by the
// next one to claim.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class QLocalServer;
class QLocalSocket;
class QLockFile;

class SingleInstance {
 public:
  enum class Role {
    First,      // this process holds the key and answers later starts
    Raised,     // another process holds it and has raised its window
    NoAnswer,   // another process holds it but did not answer in time
    Unguarded,  // nothing could be claimed or asked (see why()); run anyway
  };

  static constexpr std::chrono::milliseconds kAnswerWait{2000};

  // Claims `key`; `name` starts the file names ("Vexilor" gives
  // Vexilor-<hash>.lock and .socket). When another process holds the key,
  // sends it the raise request and waits up to `answerWait` for its answer,
  // trying again meanwhile while it is still starting (no socket yet) or
  // ending (then the key is claimed once it is free); never longer. Needs no
  // application object and may run on any thread.
  SingleInstance(const std::string& name, const std::string& key,
                 std::chrono::milliseconds answerWait = kAnswerWait);
  // The holder gives the key up: its socket and lock file go, then the lock.
  // On the thread that called serve(), if it was called.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return m_role; }
  // Unguarded: why, as a sentence part naming the folder or file at fault.
  // First: set when later starts cannot reach this one (no socket).
  const std::string& why() const { return m_why; }
  // Raised or NoAnswer: the holder's process id as it wrote it, 0 unknown.
  long holderPid() const { return m_holderPid; }
  const std::string& socketPath() const { return m_socketPath; }

  // First: from now on runs `onRaise` on the calling thread's event loop for
  // each raise request and then answers it. Requests made before wait in the
  // socket's queue. Once, with an application object; nothing otherwise.
  void serve(std::function<void()> onRaise);

 private:
  enum class Lock { Taken, Busy, Failed };
  enum class Ask { Answered, NoAnswer, Retry };

  Lock tryLock();
  Ask askHolder(std::chrono::steady_clock::time_point deadline);
  void listen();
  void readRequest(QLocalSocket& connection);

  Role m_role = Role::Unguarded;
  std::string m_why;
  std::string m_socketPath;
  long m_holderPid = 0;
  std::unique_ptr<QLockFile> m_lock;
  // Listens from the claim on; belongs to no thread until serve() takes it.
  std::unique_ptr<QLocalServer> m_server;
  bool m_serving = false;
  std::function<void()> m_onRaise;
};
