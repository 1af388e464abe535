#include "app/SingleInstance.h"

#include <sys/un.h>

#include <QByteArray>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QString>
#include <QThread>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <future>
#include <thread>

#include "platform/PlatformPaths.h"

namespace {

const QByteArray kRequest = QByteArrayLiteral("raise\n");
const QByteArray kAnswer = QByteArrayLiteral("raised\n");
// A request is one short line; anything longer is not one.
constexpr qint64 kLongestRequest = 64;
// Between two tries while the holder is starting or ending.
constexpr std::chrono::milliseconds kRetryPause{20};

// FNV-1a, 64 bits, as 16 hex digits: a short, stable file name for any key.
std::string hashName(const std::string& key) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

QString fileName(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

// What is left of the wait, in whole milliseconds, never below 0 (Qt's waits
// take -1 as "for ever").
int millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

SingleInstance::SingleInstance(const std::string& name, const std::string& key,
                               std::chrono::milliseconds answerWait) {
  const std::string folder = privateRuntimeFolder(&m_why);
  if (folder.empty()) return;  // Unguarded, with the folder's fault
  const std::string base = folder + name + "-" + hashName(key);
  m_socketPath = base + ".socket";
  if (m_socketPath.size() >= sizeof(sockaddr_un{}.sun_path)) {
    m_why = "the socket name \"" + m_socketPath + "\" is too long";
    return;
  }
  m_lock = std::make_unique<QLockFile>(fileName(base + ".lock"));
  // A holder keeps its lock however long it runs; only a file whose process
  // has gone is stale.
  m_lock->setStaleLockTime(0);

  const auto deadline = std::chrono::steady_clock::now() + answerWait;
  for (;;) {
    switch (tryLock()) {
      case Lock::Taken:
        m_role = Role::First;
        listen();
        return;
      case Lock::Failed:
        return;  // Unguarded
      case Lock::Busy:
        break;
    }
    qint64 pid = 0;
    QString host, program;
    m_holderPid = m_lock->getLockInfo(&pid, &host, &program) ? static_cast<long>(pid) : 0;
    switch (askHolder(deadline)) {
      case Ask::Answered:
        m_role = Role::Raised;
        return;
      case Ask::NoAnswer:
        m_role = Role::NoAnswer;
        return;
      case Ask::Retry:
        break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      m_role = Role::NoAnswer;
      return;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kRetryPause, deadline - now));
  }
}

SingleInstance::~SingleInstance() {
  // The socket first (the server removes it, and its connections close),
  // while the lock still keeps everyone else off our names: a later holder's
  // fresh socket is never removed by us. Then the lock and its file.
  m_server.reset();
  if (m_lock) m_lock->unlock();
}

// One try. QLockFile creates the file exclusively, and on the way takes
// over one whose process has ended (a holder that crashed).
SingleInstance::Lock SingleInstance::tryLock() {
  if (m_lock->tryLock(0)) return Lock::Taken;
  if (m_lock->error() == QLockFile::LockFailedError) return Lock::Busy;
  m_why = "the lock file \"" + m_lock->fileName().toStdString() + "\" cannot be made (" +
          (m_lock->error() == QLockFile::PermissionError ? "permission denied"
                                                          : "write error: is the disk full?") +
          ")";
  return Lock::Failed;
}

// One try: connect, send the request, wait until the deadline for the answer.
// Retry when nobody listens (the holder starts or ends) or the connection
// ends unanswered (the holder ended meanwhile). Qt's blocking waits need no
// event loop, so this runs on any thread, before the application object.
SingleInstance::Ask SingleInstance::askHolder(std::chrono::steady_clock::time_point deadline) {
  QLocalSocket socket;
  // A Unix-domain connect does not wait: it is queued for the holder's
  // accept at once, or refused (no socket, nobody listening).
  socket.connectToServer(fileName(m_socketPath));
  if (!socket.waitForConnected(millisecondsLeft(deadline))) return Ask::Retry;
  socket.write(kRequest);
  if (!socket.waitForBytesWritten(millisecondsLeft(deadline))) return Ask::Retry;
  QByteArray received;
  while (received.size() < kAnswer.size()) {
    const int left = millisecondsLeft(deadline);
    if (left == 0) return Ask::NoAnswer;
    if (!socket.waitForReadyRead(left) && socket.state() != QLocalSocket::ConnectedState)
      return Ask::Retry;  // closed unanswered
    received += socket.readAll();
  }
  return received.startsWith(kAnswer) ? Ask::Answered : Ask::Retry;
}

// Qt's socket notifiers need a thread with an event dispatcher, which the
// claiming thread may lack (no application object yet, or a plain thread).
// So the server is made on a short-lived QThread and then belongs to no
// thread until serve() takes it; meanwhile requests wait in the socket's
// queue.
void SingleInstance::listen() {
  const QString path = fileName(m_socketPath);
  // Hands the result over; also the order of the two threads that
  // ThreadSanitizer sees, as it does not look inside Qt's own locks.
  std::promise<QString> made;
  std::unique_ptr<QThread> maker(QThread::create([this, &path, &made] {
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);  // 0700, as its folder
    // Holding the lock, any socket under our name is a leftover of a holder
    // that crashed: it is replaced.
    QLocalServer::removeServer(path);
    QString error;
    if (server->listen(path)) {
      server->moveToThread(nullptr);
      m_server = std::move(server);
    } else {
      error = server->errorString();
      server.reset();
    }
    made.set_value(error);
  }));
  maker->start();
  const QString error = made.get_future().get();
  maker->wait();
  if (!m_server)
    m_why = "the socket \"" + m_socketPath + "\" cannot be made (" + error.toStdString() + ")";
}

void SingleInstance::serve(std::function<void()> onRaise) {
  if (!m_server || m_serving) return;
  m_serving = true;
  m_onRaise = std::move(onRaise);
  QLocalServer* server = m_server.get();
  server->moveToThread(QThread::currentThread());
  QObject::connect(server, &QLocalServer::newConnection, server, [this, server] {
    while (QLocalSocket* connection = server->nextPendingConnection()) {
      QObject::connect(connection, &QLocalSocket::readyRead, connection,
                       [this, connection] { readRequest(*connection); });
      QObject::connect(connection, &QLocalSocket::disconnected, connection,
                       &QObject::deleteLater);
    }
  });
}

void SingleInstance::readRequest(QLocalSocket& connection) {
  if (connection.state() != QLocalSocket::ConnectedState) return;
  if (!connection.canReadLine() && connection.bytesAvailable() < kLongestRequest)
    return;  // more to come
  if (connection.readLine(kLongestRequest) == kRequest) {
    if (m_onRaise) m_onRaise();
    connection.write(kAnswer);
  }
  // The answer still goes out; a sender that has gone is no matter.
  connection.disconnectFromServer();
}
