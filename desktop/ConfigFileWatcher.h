// Watches the configuration file and its folder on the GUI thread, and says
// when either changed, a burst of changes as one report.
#pragma once

#include <sys/types.h>

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <optional>
#include <string>

// What counts as a change: any write to the file, any entry of its folder
// made, removed or renamed (an editor's save by rename among them), and the
// folder itself going away or coming back. The file is watched again after a
// save by rename replaced it. While the folder is missing (removed, moved
// away, not made yet) the nearest folder above it that exists is watched, and
// the folder is watched again, with one report, as soon as it is back.
// Changes elsewhere in the folder above are not reported.
class ConfigFileWatcher : public QObject {
  Q_OBJECT

 public:
  // How long a report waits for more changes to come with it.
  static constexpr std::chrono::milliseconds kSettleTime{50};

  explicit ConfigFileWatcher(QObject* parent = nullptr);

  // Watches `file` (an absolute path) and its folder from now on, in place of
  // whatever was watched before. Neither needs to exist.
  void watch(const std::string& file);
  // Watches nothing any more; no report comes after this returns.
  void stop();

  bool isActive() const { return !m_file.empty(); }
  // True while the folder exists and is watched; false while it is waited for.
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
  static std::optional<Identity> identityOf(const QString& path, bool directory);

  // After every report of the platform's watcher: puts the watches where
  // they belong now, and reports when the file or the folder changed.
  void look(bool reported);
  // Keeps `path` watched as long as it is `identity`; true when the watch
  // had to be made again (the path is new, came back or was replaced).
  bool keepWatched(const QString& path, const std::optional<Identity>& identity,
                   std::optional<Identity>& watched, bool directory);
  void unwatch(const QString& path);
  void report();

  QFileSystemWatcher m_watcher;
  QTimer m_settle;
  std::string m_file;
  std::string m_folder;
  QString m_filePath, m_folderPath;  // the folder without its final "/"
  QString m_anchor;                  // the folder watched above: the folder's parent, or the
                                     // nearest one that exists while it is missing
  std::optional<Identity> m_fileId, m_folderId;
};
