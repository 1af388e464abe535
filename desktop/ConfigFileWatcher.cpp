#include "desktop/ConfigFileWatcher.h"

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>

namespace {
QString parentOf(const QString& path) {
  const QString parent = QFileInfo(path).path();
  return parent == path ? QString() : parent;  // the root has none
}

// The folder itself when it exists, else the nearest one above it that does.
QString nearestExisting(QString folder) {
  while (!folder.isEmpty() && !QFileInfo(folder).isDir()) folder = parentOf(folder);
  return folder;
}
}  // namespace

ConfigFileWatcher::ConfigFileWatcher(QObject* parent) : QObject(parent) {
  m_settle.setSingleShot(true);
  m_settle.setInterval(kSettleTime);
  connect(&m_settle, &QTimer::timeout, this, &ConfigFileWatcher::report);
  connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, [this] { look(true); });
  // Changes in the folder above count only where they concern the folder.
  connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this,
          [this](const QString& path) { look(path == m_folderPath); });
}

void ConfigFileWatcher::watch(const std::string& file) {
  stop();
  const QString path = QDir::cleanPath(QString::fromStdString(file));
  m_filePath = path;
  m_folderPath = parentOf(path);
  m_file = path.toStdString();
  m_folder = m_folderPath.endsWith(QLatin1Char('/')) ? m_folderPath.toStdString()
                                                      : m_folderPath.toStdString() + "/";
  look(false);
  m_settle.stop();  // what stands there now is the start, no change
}

void ConfigFileWatcher::stop() {
  m_settle.stop();
  const QStringList watched = m_watcher.files() + m_watcher.directories();
  if (!watched.isEmpty()) m_watcher.removePaths(watched);
  m_file.clear();
  m_folder.clear();
  m_filePath.clear();
  m_folderPath.clear();
  m_anchor.clear();
  m_fileId.reset();
  m_folderId.reset();
}

bool ConfigFileWatcher::isWatchingFolder() const {
  return m_folderId && m_watcher.directories().contains(m_folderPath);
}

std::optional<ConfigFileWatcher::Identity> ConfigFileWatcher::identityOf(const QString& path,
                                                                         bool directory) {
  struct stat st {};
  if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode) != directory) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

void ConfigFileWatcher::unwatch(const QString& path) {
  if (!path.isEmpty() && (m_watcher.files().contains(path) || m_watcher.directories().contains(path)))
    m_watcher.removePath(path);
}

bool ConfigFileWatcher::keepWatched(const QString& path, const std::optional<Identity>& identity,
                                    std::optional<Identity>& watched, bool directory) {
  // The platform's watcher drops a path whose file or folder went away; one
  // that was replaced under the same name is still watched on the old one.
  const bool listed =
      (directory ? m_watcher.directories() : m_watcher.files()).contains(path);
  if (identity && watched == identity && listed) return false;
  if (listed) m_watcher.removePath(path);
  const bool hadOne = watched.has_value();
  watched.reset();
  if (!identity) return hadOne;  // gone now (a change), or still missing (none)
  if (!m_watcher.addPath(path)) return true;  // gone again already: the folder above tells
  // What is watched is what stands there now.
  watched = identityOf(path, directory);
  if (!watched) m_watcher.removePath(path);
  return true;
}

void ConfigFileWatcher::look(bool reported) {
  if (!isActive()) return;
  bool changed = reported;
  // Each round puts a watch in place before it looks again, so that a change
  // between a look and its watch is seen by the next round or reported by
  // the new watch; a few rounds settle any burst.
  for (int round = 0; round < 8; ++round) {
    const auto folderId = identityOf(m_folderPath, true);
    if (keepWatched(m_folderPath, folderId, m_folderId, true)) changed = true;
    const QString anchor = m_folderId ? parentOf(m_folderPath) : nearestExisting(parentOf(m_folderPath));
    if (anchor != m_anchor) {
      unwatch(m_anchor);
      m_anchor = anchor;
    }
    if (!m_anchor.isEmpty() && !m_watcher.directories().contains(m_anchor))
      m_watcher.addPath(m_anchor);
    if (m_folderId &&
        keepWatched(m_filePath, identityOf(m_filePath, false), m_fileId, false))
      changed = true;
    if (!m_folderId && m_fileId) {
      unwatch(m_filePath);
      m_fileId.reset();
    }
    // Settled when the folder and the folder above are as watched.
    const auto folderNow = identityOf(m_folderPath, true);
    const QString anchorNow =
        folderNow ? parentOf(m_folderPath) : nearestExisting(parentOf(m_folderPath));
    if (folderNow == m_folderId && anchorNow == m_anchor) break;
  }
  if (changed && !m_settle.isActive()) m_settle.start();
}

void ConfigFileWatcher::report() {
  if (isActive()) emit changed();
}
