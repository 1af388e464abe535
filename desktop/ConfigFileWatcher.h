// Watches the configuration file on the GUI thread and says when it changed,
// a burst of changes as one report.
#pragma once

#include <sys/types.h>

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What counts as a change is a change of the file itself: its content, size,
// times, permissions or kind, its coming or going, another file renamed over
// it (an editor's save), and, when it is a symbolic link, the link being
// pointed elsewhere or its target changing in any of these ways. Other files
// written, made or removed beside it (logs, swap files, reports) are no news.
//
// To see all of that, the file's folder and the folder above are watched,
// and the folder of every link on the way to the file's target. While the
// folder is missing (removed, moved away, not made yet) the nearest folder
// above it that exists is watched, and the folder is watched again as soon as
// it is back. After every notice of the platform's watcher the file is
// looked at again (device, inode, kind, size, modification and change times,
// and the link texts on the way); a report follows only when that differs
// from the last look.
class ConfigFileWatcher : public QObject {
  Q_OBJECT

 public:
  // How long a report waits for more changes to come with it.
  static constexpr std::chrono::milliseconds kSettleTime{50};
  // Links followed on the way to the file; a longer chain (or a loop) counts
  // as a file that is not there.
  static constexpr int kMaxLinks = 16;

  explicit ConfigFileWatcher(QObject* parent = nullptr);

  // Watches `file` (an absolute path) from now on, in place of whatever was
  // watched before. Neither it nor its folder needs to exist.
  void watch(const std::string& file);
  // Watches nothing any more; no report comes after this returns.
  void stop();

  bool isActive() const { return !m_file.empty(); }
  // True while the file's folder exists and is watched; false while it is
  // waited for.
  bool isWatchingFolder() const;
  const std::string& file() const { return m_file; }
  // The file's folder, ending in "/".
  const std::string& folder() const { return m_folder; }

 signals:
  // On the GUI thread, kSettleTime after the first change of a burst.
  void changed();

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity&) const = default;
  };
  // What a look at the file found; equal looks mean no change.
  struct Fingerprint {
    std::vector<std::string> links;  // the link texts on the way to the file
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    off_t size = 0;
    long long modified = 0;  // nanoseconds
    long long changed = 0;   // nanoseconds
    bool operator==(const Fingerprint&) const = default;
  };
  struct Watch {
    bool directory = false;
    std::optional<Identity> identity;  // what the platform's watcher is on
  };

  static std::optional<Identity> identityOf(const QString& path, bool directory);
  // The file as it stands now, and the folders that hold the links on the way.
  Fingerprint lookAtFile(std::vector<QString>* linkFolders) const;
  // The paths that must be watched now: folders and the file.
  std::map<QString, bool> wantedWatches(const std::vector<QString>& linkFolders) const;

  // After every notice of the platform's watcher: puts the watches where
  // they belong now, and reports when the file changed.
  void look();
  void report();

  QFileSystemWatcher m_watcher;
  QTimer m_settle;
  std::string m_file;
  std::string m_folder;
  QString m_filePath, m_folderPath;  // the folder without its final "/"
  std::map<QString, Watch> m_watches;
  std::optional<Fingerprint> m_last;
};
