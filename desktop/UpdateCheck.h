// The check for a new version. It asks the maker's update service over HTTPS
// on a thread of its own, so the window keeps working while the service
// answers slowly. A copy installed by the package manager is only told that
// a new version exists and how to get it. Any other copy may, when the user
// agrees, download the updater program into its own folder: the download is
// kept only with a valid Ed25519 signature made with the update service's
// key, and then started with administrator rights through pkexec.
#pragma once

#include <sys/types.h>

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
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

// A modal message box over parent, titled with the application's name.
class MessageBoxPrompt : public UpdatePrompt {
 public:
  explicit MessageBoxPrompt(QWidget* parent = nullptr) : m_parent(parent) {}
  QMessageBox::StandardButton ask(PromptKind kind, const QString& text,
                                  QMessageBox::StandardButtons buttons) override;

 private:
  QWidget* m_parent;
};

// Starts the downloaded updater; the caller does not wait for it.
class UpdaterLauncher {
 public:
  virtual ~UpdaterLauncher() = default;
  // False when the updater could not be started at all.
  virtual bool start(const std::string& updaterPath) = 0;
};

// Runs "pkexec <updater path>", pkexec found on PATH, without a shell, so that
// the desktop's polkit agent asks for an administrator's password. pkexec stays
// a child of this program (it refuses to run for an orphan); a detached thread
// waits for it so that it leaves no zombie.
class PkexecLauncher : public UpdaterLauncher {
 public:
  bool start(const std::string& updaterPath) override;
  // Process id of the last started pkexec, -1 when none.
  pid_t lastPid() const { return m_lastPid; }

 private:
  pid_t m_lastPid = -1;
};

// True when the program in programFolder belongs to the package manager: the
// folder lies under /usr, or this user cannot write to it. Such a copy is
// updated by the package manager alone.
bool installedByPackageManager(const std::string& programFolder);

// The public key that update downloads must be signed with: 32 bytes of a raw
// Ed25519 key, base64-encoded; $VEXILOR_UPDATE_KEY when set and not empty,
// else the maker's.
std::string updateKeyText();

// Checks signature (64 raw bytes) of data against keyText (as updateKeyText).
// "" when it is valid, else why not.
std::string verifyUpdateSignature(const std::string& data, const std::string& signature,
                                  const std::string& keyText);

// One check at a time per program, driven from the GUI thread: the requests run
// on a worker thread, messages go through the prompt and the start of the
// updater through the launcher. A check that is abandoned (its object
// destroyed) finishes its request on its own and its result is dropped.
class UpdateCheck : public QObject {
  Q_OBJECT

 public:
  // The service's address is taken from $VEXILOR_UPDATE_URL, else the maker's;
  // the CA file for its certificate from $CURL_CA_BUNDLE, else the system's;
  // the signing key from updateKeyText(). Whether the package manager owns the
  // program follows from programFolder.
  UpdateCheck(std::string versionText, std::string programFolder, UpdatePrompt& prompt,
              UpdaterLauncher& launcher, QObject* parent = nullptr);
  ~UpdateCheck() override;

  void setServiceUrl(std::string url) { m_serviceUrl = std::move(url); }
  void setCaFile(std::string path) { m_caFile = std::move(path); }
  void setPackageManaged(bool managed) { m_packageManaged = managed; }
  bool packageManaged() const { return m_packageManaged; }

  // <service>/app/update?App=Vexilor&Version=<version text>
  std::string requestUrl() const;
  // "vexilor-update" in the program's folder, absolute.
  std::string updaterPath() const;

  // Starts a check and returns at once. The outcome is told through the
  // prompt; after a Yes to an offer the updater file is replaced with the
  // signed download and started. Ignored (false) while any check of the
  // program still runs, its messages included.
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
  std::string m_keyText;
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
