// The check for a new version: asks the maker's update service over HTTPS
// and, when the user agrees, downloads the updater program into the running
// program's folder and starts it with administrator rights through pkexec.
#pragma once

#include <sys/types.h>

#include <QMessageBox>
#include <QString>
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

// One check, run on the main thread from start to end. Messages go through the
// prompt and the start of the updater through the launcher.
class UpdateCheck {
 public:
  // The service's address is taken from $VEXILOR_UPDATE_URL, else the maker's;
  // the CA file for its certificate from $CURL_CA_BUNDLE, else the system's.
  UpdateCheck(std::string versionText, std::string programFolder, UpdatePrompt& prompt,
              UpdaterLauncher& launcher);

  void setServiceUrl(std::string url) { m_serviceUrl = std::move(url); }
  void setCaFile(std::string path) { m_caFile = std::move(path); }

  // <service>/app/update?App=Vexilor&Version=<version text>
  std::string requestUrl() const;
  // "vexilor-update" in the program's folder, absolute.
  std::string updaterPath() const;

  // Asks the service, tells the user the outcome and, after a Yes to the offer,
  // replaces the updater file with the download and starts it. A call made
  // while another check is still running (from inside one of its message
  // boxes) returns at once.
  void run();

 private:
  bool downloadUpdater(const std::string& url);

  std::string m_versionText;
  std::string m_programFolder;
  std::string m_serviceUrl;
  std::string m_caFile;
  UpdatePrompt& m_prompt;
  UpdaterLauncher& m_launcher;
};

// $VEXILOR_UPDATE_URL when set and not empty, else the maker's service.
std::string updateServiceUrl();

// The check as both programs run it: message boxes over parent, pkexec, the
// running program's folder and the given version text.
void checkForNewVersion(QWidget* parent, const std::string& versionText);
