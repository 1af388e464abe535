#include "desktop/UpdateCheck.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QtDebug>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <thread>

#include "probe/HttpGet.h"
#include "model/TextFields.h"
#include "platform/AtomicWrite.h"
#include "platform/PlatformPaths.h"
#include "desktop/MakerInfo.h"

namespace {

constexpr char kUpdaterName[] = "vexilor-update";

// True while a check of the program runs; read and set on the GUI thread only.
bool g_checkRunning = false;

QString failedCheckText(const std::string& reason) {
  return QCoreApplication::translate("UpdateCheck", "Error when checking for a new version: %1")
      .arg(QString::fromStdString(reason));
}
QString upToDateText() {
  return QCoreApplication::translate("UpdateCheck", "You are using the latest version of Vexilor.");
}
QString offerText(const std::string& latest) {
  return QCoreApplication::translate("UpdateCheck", "Found new version %1. Do you want to upgrade?")
      .arg(QString::fromStdString(latest));
}
QString packageManagedText(const std::string& latest) {
  return QCoreApplication::translate(
             "UpdateCheck",
             "Version %1 of Vexilor is available. This copy was installed by the package "
             "manager: update it there (for example: sudo apt update && sudo apt upgrade).")
      .arg(QString::fromStdString(latest));
}
QString downloadFailedText(const std::string& reason) {
  return QCoreApplication::translate("UpdateCheck", "Downloading failed: %1")
      .arg(QString::fromStdString(reason));
}
QString cannotDeleteText(const std::string& path) {
  return QCoreApplication::translate("UpdateCheck", "Cannot delete file %1")
      .arg(QString::fromStdString(path));
}
QString cannotCreateText(const std::string& path, const std::string& reason) {
  return QCoreApplication::translate("UpdateCheck", "Cannot create file %1: %2.")
      .arg(QString::fromStdString(path), QString::fromStdString(reason));
}
QString cannotStartText(const std::string& path) {
  return QCoreApplication::translate(
             "UpdateCheck",
             "The updater %1 could not be started: pkexec is missing or failed to start.")
      .arg(QString::fromStdString(path));
}

// The busy cursor (an arrow with a wait sign: the window still works) while
// a request runs, when there is a GUI application.
void setBusy(bool busy) {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
  if (busy) QGuiApplication::setOverrideCursor(Qt::BusyCursor);
  else QGuiApplication::restoreOverrideCursor();
}

struct Reply {
  std::string status, current, latest, update;
};

// Reads the first JSON value of text; whatever follows it is ignored. A
// missing member reads as "". False when there is no JSON object, or when a
// member holds something other than text: such a reply is malformed, and
// reading it as "" could turn it into an offer or an "up to date".
bool parseReply(const std::string& text, Reply& reply) {
  nlohmann::json doc;
  std::istringstream in(text);
  try {
    in >> doc;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  if (!doc.is_object()) return false;
  auto read = [&doc](const char* name, std::string& out) {
    const auto it = doc.find(name);
    if (it == doc.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  return read("status", reply.status) && read("current", reply.current) &&
         read("latest", reply.latest) && read("update", reply.update);
}

bool isHttpsUrl(const std::string& url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

// Something (file, folder, link) is at path.
bool present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string errorText(int error) { return std::generic_category().message(error); }

}  // namespace

QMessageBox::StandardButton MessageBoxPrompt::ask(PromptKind kind, const QString& text,
                                                  QMessageBox::StandardButtons buttons) {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  switch (kind) {
    case PromptKind::Warning:
      icon = QMessageBox::Warning;
      break;
    case PromptKind::Information:
      icon = QMessageBox::Information;
      break;
    case PromptKind::Question:
      icon = QMessageBox::Question;
      break;
    case PromptKind::Critical:
      icon = QMessageBox::Critical;
      break;
  }
  QMessageBox box(icon, QGuiApplication::applicationDisplayName(), text, buttons, m_parent);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

bool PkexecLauncher::start(const std::string& updaterPath) {
  // pkexec starts with default signal handling and nothing blocked, whatever
  // this program has set up for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string program = "pkexec";
  std::string argument = updaterPath;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    m_lastPid = -1;
    qWarning("Update check: pkexec could not be started: %s", errorText(rc).c_str());
    return false;
  }
  m_lastPid = pid;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

std::string updateServiceUrl() {
  const char* url = std::getenv("VEXILOR_UPDATE_URL");
  return url && *url ? std::string(url) : std::string(kUpdateServiceUrl);
}

std::string updateKeyText() {
  const char* key = std::getenv("VEXILOR_UPDATE_KEY");
  return key && *key ? std::string(key) : std::string(kUpdateSigningKey);
}

bool installedByPackageManager(const std::string& programFolder) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::weakly_canonical(programFolder, ec);
  if (ec) folder = std::filesystem::absolute(programFolder, ec).lexically_normal();
  const std::string text = folder.string();
  if (text == "/usr" || text.rfind("/usr/", 0) == 0) return true;
  return ::access(text.c_str(), W_OK) != 0;
}

std::string verifyUpdateSignature(const std::string& data, const std::string& signature,
                                  const std::string& keyText) {
  const QByteArray key = QByteArray::fromBase64Encoding(QByteArray::fromStdString(keyText),
                                                        QByteArray::AbortOnBase64DecodingErrors)
                             .decoded;
  if (key.size() != 32) return "the update key is not a base64-encoded Ed25519 public key";
  if (signature.size() != 64) return "the signature is not an Ed25519 signature";
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.constData()), 32);
  if (!pkey) return "the update key is not a valid Ed25519 public key";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes the whole message itself: no digest is named, and the
  // message goes in at once.
  const bool valid = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                     EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                                      signature.size(),
                                      reinterpret_cast<const unsigned char*>(data.data()),
                                      data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return valid ? "" : "the signature does not match the update service's key";
}

// What a worker hands back: the body, or why there is none.
struct UpdateCheck::Fetched {
  bool ok = false;
  std::string body;
  std::string reason;
};

// The link between a check and its workers. The worker posts its result to
// the check only under the lock and while the check exists; the check's
// destructor clears `owner` under the same lock, and Qt drops what was posted
// to an object that is destroyed.
struct UpdateCheck::Shared {
  std::mutex lock;
  UpdateCheck* owner = nullptr;
  // The worker's result waits here for the GUI thread. The event that wakes
  // the check carries none of it, so the hand-over is ordered by this lock in
  // a way the thread checker sees too (Qt's event queue is not watched).
  std::optional<Fetched> result;
  void (UpdateCheck::*done)(const Fetched&) = nullptr;
};

UpdateCheck::UpdateCheck(std::string versionText, std::string programFolder, UpdatePrompt& prompt,
                         UpdaterLauncher& launcher, QObject* parent)
    : QObject(parent),
      m_versionText(std::move(versionText)),
      m_programFolder(std::move(programFolder)),
      m_serviceUrl(updateServiceUrl()),
      m_keyText(updateKeyText()),
      m_packageManaged(installedByPackageManager(m_programFolder)),
      m_prompt(prompt),
      m_launcher(launcher),
      m_shared(std::make_shared<Shared>()) {
  m_shared->owner = this;
  if (const char* ca = std::getenv("CURL_CA_BUNDLE")) m_caFile = ca;
}

UpdateCheck::~UpdateCheck() {
  {
    std::lock_guard<std::mutex> lock(m_shared->lock);
    m_shared->owner = nullptr;
  }
  if (m_busy) setBusy(false);
  if (m_running) g_checkRunning = false;
}

std::string UpdateCheck::requestUrl() const {
  std::string base = m_serviceUrl;
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/app/update?App=Vexilor&Version=" + m_versionText;
}

std::string UpdateCheck::updaterPath() const {
  return (std::filesystem::absolute(m_programFolder) / kUpdaterName).lexically_normal().string();
}

void UpdateCheck::onWorker(std::function<Fetched()> work,
                           void (UpdateCheck::*done)(const Fetched&)) {
  m_busy = true;
  setBusy(true);
  std::thread([shared = m_shared, work = std::move(work), done] {
    Fetched result = work();
    std::lock_guard<std::mutex> lock(shared->lock);
    if (!shared->owner) return;
    shared->result = std::move(result);
    shared->done = done;
    QMetaObject::invokeMethod(shared->owner, "deliver", Qt::QueuedConnection);
  }).detach();
}

void UpdateCheck::deliver() {
  std::optional<Fetched> result;
  void (UpdateCheck::*done)(const Fetched&) = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_shared->lock);
    result.swap(m_shared->result);
    done = m_shared->done;
  }
  if (!result || !done) return;
  m_busy = false;
  setBusy(false);
  (this->*done)(*result);
}

void UpdateCheck::finish() {
  m_running = false;
  g_checkRunning = false;
  emit finished();
}

bool UpdateCheck::start() {
  if (g_checkRunning) return false;
  g_checkRunning = true;
  m_running = true;
  FetchOptions options;
  options.httpsOnly = true;
  options.caFile = m_caFile;
  onWorker(
      [url = requestUrl(), options] {
        Fetched f;
        const HttpReply reply = fetchReply(url, options);
        f.ok = reply.complete;
        f.body = reply.body;
        f.reason = reply.error;
        return f;
      },
      &UpdateCheck::answered);
  return true;
}

void UpdateCheck::answered(const Fetched& fetched) {
  Reply reply;
  std::string reason = fetched.reason;
  if (fetched.ok) {
    if (!parseReply(decodeText(fetched.body), reply) || reply.status.empty())
      reason = "the update service's reply is not understood";
    else if (reply.status != "OK")
      reason = "the update service answered \"" + reply.status + "\"";
  }
  if (!reason.empty()) {
    qWarning("Update check: %s", reason.c_str());
    m_prompt.ask(PromptKind::Warning, failedCheckText(reason), QMessageBox::Ok);
    return finish();
  }
  if (reply.current == reply.latest) {
    m_prompt.ask(PromptKind::Information, upToDateText(), QMessageBox::Ok);
    return finish();
  }
  if (m_packageManaged) {
    m_prompt.ask(PromptKind::Information, packageManagedText(reply.latest), QMessageBox::Ok);
    return finish();
  }
  if (m_prompt.ask(PromptKind::Question, offerText(reply.latest),
                   QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return finish();

  // An updater left from an earlier check goes first, also when the download
  // then fails.
  const std::string path = updaterPath();
  if (present(path)) {
    ::unlink(path.c_str());
    if (present(path)) {
      m_prompt.ask(PromptKind::Critical, cannotDeleteText(path), QMessageBox::Ok);
      return finish();
    }
  }
  // What is downloaded runs as root: it must come over HTTPS from a server
  // whose certificate checks out, and carry the update service's signature.
  const std::string& url = reply.update;
  if (!isHttpsUrl(url)) {
    const std::string why =
        url.empty() ? "the reply names no updater" : "the updater's address " + url + " is not https";
    m_prompt.ask(PromptKind::Critical, downloadFailedText(why), QMessageBox::Ok);
    return finish();
  }
  FetchOptions options;
  options.httpsOnly = true;
  options.successOnly = true;
  options.caFile = m_caFile;
  onWorker(
      [url, options, key = m_keyText] {
        Fetched f;
        const HttpReply program = fetchReply(url, options);
        if (!program.complete) {
          f.reason = program.error;
          return f;
        }
        // The detached signature lies beside the program.
        const HttpReply signature = fetchReply(url + ".sig", options);
        if (!signature.complete) {
          f.reason = "no signature: " + signature.error;
          return f;
        }
        f.reason = verifyUpdateSignature(program.body, signature.body, key);
        f.ok = f.reason.empty();
        if (f.ok) f.body = program.body;
        return f;
      },
      &UpdateCheck::downloaded);
}

void UpdateCheck::downloaded(const Fetched& download) {
  if (!download.ok) {
    qWarning("Update check: %s", download.reason.c_str());
    m_prompt.ask(PromptKind::Critical, downloadFailedText(download.reason), QMessageBox::Ok);
    return finish();
  }
  const std::string path = updaterPath();
  int error = 0;
  if (std::string why = writeFileAtomically(path, download.body, 0700, &error); !why.empty()) {
    const std::string reason = error ? errorText(error) : why;
    m_prompt.ask(PromptKind::Critical, cannotCreateText(path, reason), QMessageBox::Ok);
    return finish();
  }
  if (!m_launcher.start(path))
    m_prompt.ask(PromptKind::Critical, cannotStartText(path), QMessageBox::Ok);
  finish();
}
