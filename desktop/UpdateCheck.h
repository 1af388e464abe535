// The check for a new version. It asks the maker's update service over HTTPS
// on a thread of its own, so the window keeps working while the service
// answers slowly. A copy installed by the package manager is only told that
// a new version exists and how to get it. Any other copy is offered only an
// update described by a manifest that the update service's key has signed:
// newer than the running version, for this processor, not expired. After the
// user agrees, the updater is downloaded into a sealed in-memory file, checked
// against the manifest's SHA-256 there, and run from that file as the user.
#pragma once

#include <sys/types.h>

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWidget;

// The tone of a message: its box's icon.
enum class PromptKind { Warning, Information, Question, Critical };

// Shows a message to the user and returns the button chosen.
class UpdatePrompt {
 public:
  virtual ~UpdatePrompt() = default;
  virtual QMessageBox::StandardButton ask(PromptKind kind, const QString& text,
                                          QMessageBox::StandardButtons buttons) = 0;
};

// A modal message box over parent, titled with the application's name. The
// text is shown as plain text: parts of it come from the update service.
class MessageBoxPrompt : public UpdatePrompt {
 public:
  explicit MessageBoxPrompt(QWidget* parent = nullptr) : m_parent(parent) {}
  QMessageBox::StandardButton ask(PromptKind kind, const QString& text,
                                  QMessageBox::StandardButtons buttons) override;

 private:
  QWidget* m_parent;
};

// Starts the verified updater; the caller does not wait for it.
class UpdaterLauncher {
 public:
  virtual ~UpdaterLauncher() = default;
  // updaterFd: a sealed in-memory file that holds the updater; programFolder:
  // the folder of the program to update, the updater's only argument. "" when
  // the updater was started, else why not.
  virtual std::string start(int updaterFd, const std::string& programFolder) = 0;
};

// Runs the updater as the user from its descriptor (/proc/self/fd/N), without
// a shell and with default signal handling. Nothing on disk is run, so no
// other process can swap the program between the check and the start. A
// detached thread waits for the child so that it leaves no zombie.
class DescriptorLauncher : public UpdaterLauncher {
 public:
  std::string start(int updaterFd, const std::string& programFolder) override;
  // Process id of the last started updater, -1 when none.
  pid_t lastPid() const { return m_lastPid; }

 private:
  pid_t m_lastPid = -1;
};

// True when the program in programFolder belongs to the package manager: the
// folder lies under /usr, or this user cannot write to it. Such a copy is
// updated by the package manager alone.
bool installedByPackageManager(const std::string& programFolder);

// Where an organisation that runs its own update service puts its key.
inline constexpr char kUpdateKeyFile[] = "/etc/vexilor/update-key.pub";

// The public key that manifests must be signed with, as raw Ed25519 key
// bytes base64-encoded, or why none can be used.
struct UpdateKey {
  std::string keyText;
  std::string error;  // set when keyFile exists but is refused
};
// The key in keyFile when it exists: a regular file owned by root, not
// writable by group or others, in a folder with the same terms, holding
// either the base64 text of a raw Ed25519 public key or a PEM public key.
// Without the file, builtInKey (the maker's).
UpdateKey loadUpdateKey(const std::string& keyFile, const std::string& builtInKey);

// Checks signature (64 raw bytes) of data against keyText (as UpdateKey).
// "" when it is valid, else why not.
std::string verifyUpdateSignature(const std::string& data, const std::string& signature,
                                  const std::string& keyText);

// The processor architecture this program was built for, as `uname -m`
// names it ("x86_64", "aarch64").
std::string updateArchitecture();

// Compares two version texts of dot-separated decimal numbers, a missing
// number reading as 0: negative, 0 or positive as a is older, the same or
// newer than b. Nothing when either is not such a text.
std::optional<int> compareVersions(const std::string& a, const std::string& b);

// What a signed manifest promises about the updater.
struct UpdateManifest {
  std::string version;
  std::string arch;
  std::string sha256;     // lower-case hex
  std::int64_t expires = 0;  // Unix seconds
};
// Reads a manifest's JSON (see doc/updates.md) and checks it against the
// running version, this architecture and the time now (Unix seconds). ""
// when it may be offered, else why not. sameVersion is set when the manifest
// is valid but for exactly the running version.
std::string checkManifest(const std::string& text, const std::string& runningVersion,
                          std::int64_t now, UpdateManifest& manifest, bool& sameVersion);

// One check at a time per program, driven from the GUI thread: the requests run
// on a worker thread, messages go through the prompt and the start of the
// updater through the launcher. A check that is abandoned (its object
// destroyed) finishes its request on its own and its result is dropped.
class UpdateCheck : public QObject {
  Q_OBJECT

 public:
  // The service's address is taken from $VEXILOR_UPDATE_URL, else the maker's;
  // the CA file for its certificate from $CURL_CA_BUNDLE, else the system's;
  // the signing key from loadUpdateKey(kUpdateKeyFile, the maker's key) at
  // each check. Whether
  // the package manager owns the program follows from programFolder.
  UpdateCheck(std::string versionText, std::string programFolder, UpdatePrompt& prompt,
              UpdaterLauncher& launcher, QObject* parent = nullptr);
  ~UpdateCheck() override;

  void setServiceUrl(std::string url) { m_serviceUrl = std::move(url); }
  void setCaFile(std::string path) { m_caFile = std::move(path); }
  // Only tests point the key file elsewhere and replace the built-in key.
  void setKeyFile(std::string path) { m_keyFile = std::move(path); }
  void setBuiltInKey(std::string keyText) { m_builtInKey = std::move(keyText); }
  void setPackageManaged(bool managed) { m_packageManaged = managed; }
  bool packageManaged() const { return m_packageManaged; }

  // <service>/app/update?App=Vexilor&Version=<version text>
  std::string requestUrl() const;

  // Starts a check and returns at once. The outcome is told through the
  // prompt; after a Yes to an offer the verified updater is started. Ignored
  // (false) while any check of the program still runs, its messages included.
  bool start();
  // A check of this object has been started and has not finished.
  bool running() const { return m_running; }

 signals:
  // The check has ended, whatever its outcome.
  void finished();

 private:
  struct Shared;
  struct Fetched;
  void answered(const Fetched& reply);
  void manifestChecked(const Fetched& result);
  void downloaded(const Fetched& download);
  // Runs work on a worker thread and then done with its result on the GUI
  // thread, unless this object is gone by then.
  void onWorker(std::function<Fetched()> work, void (UpdateCheck::*done)(const Fetched&));
  // Runs on the GUI thread: takes the worker's result and hands it to `done`.
  Q_INVOKABLE void deliver();
  void finish();

  std::string m_versionText;
  std::string m_programFolder;
  std::string m_serviceUrl;
  std::string m_caFile;
  std::string m_keyFile = kUpdateKeyFile;
  std::string m_builtInKey;
  std::string m_updaterUrl;  // of the offer in progress
  UpdateManifest m_manifest;   // of the offer in progress
  bool m_packageManaged = false;
  bool m_running = false;
  bool m_busy = false;  // a worker runs; the busy cursor is up
  UpdatePrompt& m_prompt;
  UpdaterLauncher& m_launcher;
  std::shared_ptr<Shared> m_shared;
};

// $VEXILOR_UPDATE_URL when set and not empty, else the maker's service: the
// base address that "/app/update" is put after.
std::string updateServiceUrl();
