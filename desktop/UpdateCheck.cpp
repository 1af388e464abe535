#include "desktop/UpdateCheck.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QtDebug>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "probe/HttpGet.h"
#include "model/TextFields.h"
#include "platform/PlatformPaths.h"
#include "desktop/MakerInfo.h"

// Older C library headers lack the flag that asks for an executable memfd on
// kernels that can make them non-executable by default.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace {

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
QString cannotStartText(const std::string& reason) {
  return QCoreApplication::translate("UpdateCheck", "The updater could not be started: %1.")
      .arg(QString::fromStdString(reason));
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

std::string errorText(int error) { return std::generic_category().message(error); }

// Closes a descriptor at the end of its owner's life; moves, never copies.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : m_fd(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  int get() const { return m_fd; }
  void reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
};

std::string toHex(const unsigned char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) {
    hex += digits[data[i] >> 4];
    hex += digits[data[i] & 0x0f];
  }
  return hex;
}

// The SHA-256 of everything in fd, read from its start, in lower-case hex;
// "" when it cannot be read.
std::string sha256OfDescriptor(int fd) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  char buffer[65536];
  for (off_t at = 0; ok;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(n)) == 1;
    at += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &size) == 1;
  EVP_MD_CTX_free(ctx);
  return ok ? toHex(digest, size) : std::string();
}

// An anonymous in-memory file holding bytes, sealed so that nobody can change,
// grow or shrink it any more, or lift the seals. Why not in `why`.
OwnedFd sealedMemoryFile(const std::string& bytes, std::string& why) {
  int raw = ::memfd_create("vexilor-update", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (raw < 0 && errno == EINVAL) raw = ::memfd_create("vexilor-update", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (raw < 0) {
    why = "no in-memory file for the updater: " + errorText(errno);
    return {};
  }
  OwnedFd fd(raw);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = "the updater could not be stored in memory: " + errorText(n < 0 ? errno : EIO);
      return {};
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    why = "the updater's in-memory file could not be sealed: " + errorText(errno);
    return {};
  }
  return fd;
}

// Parses "YYYY-MM-DDTHH:MM:SSZ" into Unix seconds.
std::optional<std::int64_t> parseUtcTime(const std::string& text) {
  static const char pattern[] = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != sizeof pattern - 1) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (pattern[i] == 'd' ? !digit : text[i] != pattern[i]) return std::nullopt;
  }
  auto number = [&text](std::size_t at, std::size_t length) {
    return std::stoi(text.substr(at, length));
  };
  std::tm tm{};
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(5, 2) - 1;
  tm.tm_mday = number(8, 2);
  tm.tm_hour = number(11, 2);
  tm.tm_min = number(14, 2);
  tm.tm_sec = number(17, 2);
  const std::tm asked = tm;
  const time_t seconds = ::timegm(&tm);
  // timegm() moves fields that are out of range (a 31 April) on: refuse them.
  if (tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday ||
      tm.tm_hour != asked.tm_hour || tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec)
    return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

// The numbers of a version text such as "1.2.3.4"; nothing when it is not one.
std::optional<std::vector<unsigned long>> versionNumbers(const std::string& text) {
  std::vector<unsigned long> numbers;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = std::min(text.find('.', at), text.size());
    const std::string part = text.substr(at, end - at);
    if (part.empty() || part.size() > 9) return std::nullopt;
    for (char c : part)
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    numbers.push_back(std::stoul(part));
    if (end == text.size()) return numbers;
    at = end + 1;
  }
}

// The Ed25519 key of a PEM public key as raw bytes in base64; "" when the
// text holds no such key.
std::string rawKeyOfPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pkey = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  std::string base64;
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  if (pkey && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_ED25519 &&
      EVP_PKEY_get_raw_public_key(pkey, raw, &size) == 1 && size == sizeof raw)
    base64 = QByteArray(reinterpret_cast<const char*>(raw), sizeof raw).toBase64().toStdString();
  EVP_PKEY_free(pkey);
  return base64;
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
  // Texts carry the update service's words: markup in them is shown as
  // written, never as links or formatting.
  box.setTextFormat(Qt::PlainText);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

std::string DescriptorLauncher::start(int updaterFd, const std::string& programFolder) {
  // The updater starts with default signal handling and nothing blocked,
  // whatever this program has set up for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The descriptor stays open in the updater (a dup2 onto itself clears
  // close-on-exec): an updater that is a script is read by its interpreter
  // through /dev/fd/N.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, updaterFd, updaterFd);
  const std::string path = "/proc/self/fd/" + std::to_string(updaterFd);
  std::string program = "vexilor-update";
  std::string argument = programFolder;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    m_lastPid = -1;
    qWarning("Update check: the updater could not be started: %s", errorText(rc).c_str());
    return errorText(rc);
  }
  m_lastPid = pid;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return "";
}

std::string updateServiceUrl() {
  const char* url = std::getenv("VEXILOR_UPDATE_URL");
  return url && *url ? std::string(url) : std::string(kUpdateServiceUrl);
}

UpdateKey loadUpdateKey(const std::string& keyFile, const std::string& builtInKey) {
  const std::string named = "the update key file " + keyFile;
  const int raw = ::open(keyFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (raw < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {builtInKey, ""};
    return {"", named + " cannot be read: " + errorText(errno)};
  }
  OwnedFd fd(raw);
  // Whoever may change the file decides what runs: only root may.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {"", named + " cannot be read: " + errorText(errno)};
  if (!S_ISREG(st.st_mode)) return {"", named + " is not a regular file"};
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return {"", named + " is writable by group or others"};
  if (st.st_uid != 0) return {"", named + " is not owned by root"};
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {"", named + " cannot be read: " + errorText(errno)};
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 65536) break;
  }
  const QByteArray trimmed = QByteArray::fromStdString(text).trimmed();
  std::string key;
  if (trimmed.startsWith("-----BEGIN")) {
    key = rawKeyOfPem(text);
  } else {
    const auto decoded =
        QByteArray::fromBase64Encoding(trimmed, QByteArray::AbortOnBase64DecodingErrors);
    if (decoded && decoded.decoded.size() == 32) key = trimmed.toStdString();
  }
  if (key.empty()) return {"", named + " holds no Ed25519 public key"};
  return {key, ""};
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

std::string updateArchitecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7l";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

std::optional<int> compareVersions(const std::string& a, const std::string& b) {
  const auto x = versionNumbers(a), y = versionNumbers(b);
  if (!x || !y) return std::nullopt;
  for (std::size_t i = 0; i < std::max(x->size(), y->size()); ++i) {
    const unsigned long p = i < x->size() ? (*x)[i] : 0, q = i < y->size() ? (*y)[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

std::string checkManifest(const std::string& text, const std::string& runningVersion,
                          std::int64_t now, UpdateManifest& manifest, bool& sameVersion) {
  sameVersion = false;
  const std::string notUnderstood = "the update manifest is not understood";
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return notUnderstood;
  }
  if (!doc.is_object()) return notUnderstood;
  std::string app, expires;
  for (auto [name, out] : {std::pair<const char*, std::string*>{"app", &app},
                           {"version", &manifest.version},
                           {"arch", &manifest.arch},
                           {"sha256", &manifest.sha256},
                           {"expires", &expires}}) {
    const auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return notUnderstood;
    *out = it->get<std::string>();
  }
  if (app != "Vexilor") return "the update manifest is for another program (" + app + ")";
  if (manifest.arch != updateArchitecture())
    return "the update manifest is for the " + manifest.arch + " architecture, this program for " +
           updateArchitecture();
  const auto until = parseUtcTime(expires);
  if (!until) return "the update manifest's expiry date " + expires + " is not understood";
  if (*until <= now) return "the update manifest expired on " + expires;
  manifest.expires = *until;
  bool hex = manifest.sha256.size() == 64;
  for (char c : manifest.sha256) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  if (!hex) return "the update manifest's SHA-256 is not 64 hexadecimal digits";
  for (char& c : manifest.sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!versionNumbers(manifest.version))
    return "the update manifest's version " + manifest.version + " is not a version number";
  const auto order = compareVersions(manifest.version, runningVersion);
  if (!order) return "this program's version " + runningVersion + " is not a version number";
  if (*order < 0)
    return "the update manifest offers version " + manifest.version +
           ", which is older than this version " + runningVersion;
  sameVersion = *order == 0;
  return "";
}

// What a worker hands back: the body or the verified updater, or why there
// is none.
struct UpdateCheck::Fetched {
  bool ok = false;
  std::string body;
  std::string reason;
  UpdateManifest manifest;
  bool sameVersion = false;
  OwnedFd updater;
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
      m_builtInKey(kUpdateSigningKey),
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
  if (reason.empty() && reply.current == reply.latest) {
    m_prompt.ask(PromptKind::Information, upToDateText(), QMessageBox::Ok);
    return finish();
  }
  if (reason.empty() && m_packageManaged) {
    m_prompt.ask(PromptKind::Information, packageManagedText(reply.latest), QMessageBox::Ok);
    return finish();
  }
  // What the service offers runs: it must come over HTTPS from a server
  // whose certificate checks out, and be described by a manifest that
  // carries the update service's signature.
  if (reason.empty() && !isHttpsUrl(reply.update))
    reason = reply.update.empty() ? "the reply names no updater"
                                  : "the updater's address " + reply.update + " is not https";
  if (!reason.empty()) {
    qWarning("Update check: %s", reason.c_str());
    m_prompt.ask(PromptKind::Warning, failedCheckText(reason), QMessageBox::Ok);
    return finish();
  }
  m_updaterUrl = reply.update;
  FetchOptions options;
  options.httpsOnly = true;
  options.successOnly = true;
  options.caFile = m_caFile;
  onWorker(
      [url = m_updaterUrl + ".manifest", options, keyFile = m_keyFile, builtIn = m_builtInKey,
       version = m_versionText] {
        Fetched f;
        const HttpReply manifest = fetchReply(url, options);
        if (!manifest.complete) {
          f.reason = "no update manifest: " + manifest.error;
          return f;
        }
        // The detached signature lies beside the manifest.
        const HttpReply signature = fetchReply(url + ".sig", options);
        if (!signature.complete) {
          f.reason = "no signature of the update manifest: " + signature.error;
          return f;
        }
        const UpdateKey key = loadUpdateKey(keyFile, builtIn);
        f.reason = key.error.empty()
                       ? verifyUpdateSignature(manifest.body, signature.body, key.keyText)
                       : key.error;
        if (f.reason.empty())
          f.reason = checkManifest(manifest.body, version, static_cast<std::int64_t>(std::time(nullptr)),
                                   f.manifest, f.sameVersion);
        f.ok = f.reason.empty();
        return f;
      },
      &UpdateCheck::manifestChecked);
}

void UpdateCheck::manifestChecked(const Fetched& result) {
  if (!result.ok) {
    qWarning("Update check: %s", result.reason.c_str());
    m_prompt.ask(PromptKind::Warning, failedCheckText(result.reason), QMessageBox::Ok);
    return finish();
  }
  if (result.sameVersion) {
    m_prompt.ask(PromptKind::Information, upToDateText(), QMessageBox::Ok);
    return finish();
  }
  m_manifest = result.manifest;
  if (m_prompt.ask(PromptKind::Question, offerText(m_manifest.version),
                   QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return finish();

  FetchOptions options;
  options.httpsOnly = true;
  options.successOnly = true;
  options.caFile = m_caFile;
  onWorker(
      [url = m_updaterUrl, options, sha256 = m_manifest.sha256] {
        Fetched f;
        HttpReply program = fetchReply(url, options);
        if (!program.complete) {
          f.reason = program.error;
          return f;
        }
        // The bytes go into a sealed in-memory file first and are checked
        // there: what is checked is what runs.
        f.updater = sealedMemoryFile(program.body, f.reason);
        if (f.updater.get() < 0) return f;
        const std::string actual = sha256OfDescriptor(f.updater.get());
        if (actual != sha256) {
          f.updater.reset();
          f.reason = actual.empty() ? "the updater's in-memory file cannot be read"
                                    : "the updater does not match the signed manifest";
          return f;
        }
        f.ok = true;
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
  std::error_code ec;
  std::string folder = std::filesystem::absolute(m_programFolder, ec).lexically_normal().string();
  if (ec) folder = m_programFolder;
  if (const std::string why = m_launcher.start(download.updater.get(), folder); !why.empty())
    m_prompt.ask(PromptKind::Critical, cannotStartText(why), QMessageBox::Ok);
  // The descriptor closes with the result; a started updater has its own.
  finish();
}
