#include "desktop/UpdateCheck.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QtDebug>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/HttpGet.h"
#include "core/TextFields.h"
#include "platform/PlatformPaths.h"
#include "app/MakerInfo.h"

namespace {

constexpr char kUpdaterName[] = "vexilor-update";

// True while a check runs; the check runs on the main thread only.
bool g_checkRunning = false;

QString failedCheckText() {
  return QCoreApplication::translate("UpdateCheck",
                                     "Error when checking new version. Please, try again later.");
}
QString upToDateText() {
  return QCoreApplication::translate("UpdateCheck", "You are using the latest version of Vexilor.");
}
QString offerText(const std::string& latest) {
  return QCoreApplication::translate("UpdateCheck", "Found new version %1. Do you want to upgrade?")
      .arg(QString::fromStdString(latest));
}
QString downloadFailedText() {
  return QCoreApplication::translate("UpdateCheck", "Downloading failed");
}
QString cannotDeleteText(const std::string& path) {
  return QStringLiteral("Cannot delete file %1").arg(QString::fromStdString(path));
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

// The wait cursor for the life of the object, when there is a GUI application.
class BusyCursor {
 public:
  BusyCursor() : m_on(qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
    if (m_on) QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  }
  ~BusyCursor() {
    if (m_on) QGuiApplication::restoreOverrideCursor();
  }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;

 private:
  bool m_on;
};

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

// Writes data to a temporary file beside path with mode 0700, flushes it to
// the disk and renames it into place, so that only a complete file ever
// carries the name. False with the reason when any step fails.
bool writeExecutable(const std::string& path, const std::string& data, std::string& reason) {
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  std::string temp = folder + "." + kUpdaterName + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    reason = errorText(errno);
    return false;
  }
  auto fail = [&](int error, bool open) {
    if (open) ::close(fd);
    ::unlink(temp.c_str());
    reason = errorText(error);
    return false;
  };
  if (::fchmod(fd, 0700) != 0) return fail(errno, true);
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno, true);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno, true);
  if (::close(fd) != 0) return fail(errno, false);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno, false);
  // Make the new name itself durable as well.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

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

UpdateCheck::UpdateCheck(std::string versionText, std::string programFolder, UpdatePrompt& prompt,
                         UpdaterLauncher& launcher)
    : m_versionText(std::move(versionText)),
      m_programFolder(std::move(programFolder)),
      m_serviceUrl(updateServiceUrl()),
      m_prompt(prompt),
      m_launcher(launcher) {
  if (const char* ca = std::getenv("CURL_CA_BUNDLE")) m_caFile = ca;
}

std::string UpdateCheck::requestUrl() const {
  std::string base = m_serviceUrl;
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/app/update?App=Vexilor&Version=" + m_versionText;
}

std::string UpdateCheck::updaterPath() const {
  return (std::filesystem::absolute(m_programFolder) / kUpdaterName).lexically_normal().string();
}

void UpdateCheck::run() {
  if (g_checkRunning) return;
  g_checkRunning = true;
  struct Done {
    ~Done() { g_checkRunning = false; }
  } done;

  FetchOptions options;
  options.httpsOnly = true;
  options.caFile = m_caFile;
  std::string body;
  bool replied = false;
  {
    BusyCursor busy;
    replied = fetchBody(requestUrl(), body, options);
  }
  if (!replied) qWarning("Update check: %s", lastFetchError().c_str());

  Reply reply;
  if (!replied || !parseReply(decodeText(body), reply) || reply.status != "OK") {
    m_prompt.ask(PromptKind::Warning, failedCheckText(), QMessageBox::Ok);
    return;
  }
  if (reply.current == reply.latest) {
    m_prompt.ask(PromptKind::Information, upToDateText(), QMessageBox::Ok);
    return;
  }
  if (m_prompt.ask(PromptKind::Question, offerText(reply.latest),
                   QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return;

  // An updater left from an earlier check goes first, also when the download
  // then fails.
  const std::string path = updaterPath();
  if (present(path)) {
    ::unlink(path.c_str());
    if (present(path)) {
      m_prompt.ask(PromptKind::Critical, cannotDeleteText(path), QMessageBox::Ok);
      return;
    }
  }
  if (!downloadUpdater(reply.update)) return;
  if (!present(path)) {
    m_prompt.ask(PromptKind::Critical, downloadFailedText(), QMessageBox::Ok);
    return;
  }
  if (!m_launcher.start(path))
    m_prompt.ask(PromptKind::Critical, cannotStartText(path), QMessageBox::Ok);
}

bool UpdateCheck::downloadUpdater(const std::string& url) {
  // What is downloaded runs as root: only a server whose certificate checks
  // out may supply it.
  if (!isHttpsUrl(url)) {
    qWarning("Update check: the updater address \"%s\" is not https.", url.c_str());
    m_prompt.ask(PromptKind::Critical, downloadFailedText(), QMessageBox::Ok);
    return false;
  }
  FetchOptions options;
  options.httpsOnly = true;
  options.successOnly = true;
  options.caFile = m_caFile;
  std::string data;
  bool fetched = false;
  {
    BusyCursor busy;
    fetched = fetchBody(url, data, options);
  }
  if (!fetched) {
    qWarning("Update check: %s", lastFetchError().c_str());
    m_prompt.ask(PromptKind::Critical, downloadFailedText(), QMessageBox::Ok);
    return false;
  }
  const std::string path = updaterPath();
  std::string reason;
  if (!writeExecutable(path, data, reason)) {
    m_prompt.ask(PromptKind::Critical, cannotCreateText(path, reason), QMessageBox::Ok);
    return false;
  }
  return true;
}

void checkForNewVersion(QWidget* parent, const std::string& versionText) {
  MessageBoxPrompt prompt(parent);
  PkexecLauncher launcher;
  UpdateCheck check(versionText, selfExeFolder(), prompt, launcher);
  check.run();
}
