#include "desktop/ConfigFileWatcher.h"

#include <sys/stat.h>
#include <unistd.h>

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

long long nanoseconds(const timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}
}  // namespace

ConfigFileWatcher::ConfigFileWatcher(QObject* parent) : QObject(parent) {
  m_settle.setSingleShot(true);
  m_settle.setInterval(kSettleTime);
  connect(&m_settle, &QTimer::timeout, this, &ConfigFileWatcher::report);
  connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, [this] { look(); });
  connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] { look(); });
}

void ConfigFileWatcher::watch(const std::string& file) {
  stop();
  const QString path = QDir::cleanPath(QString::fromStdString(file));
  m_filePath = path;
  m_folderPath = parentOf(path);
  m_file = path.toStdString();
  m_folder = m_folderPath.endsWith(QLatin1Char('/')) ? m_folderPath.toStdString()
                                                      : m_folderPath.toStdString() + "/";
  look();
  m_settle.stop();  // what stands there now is the start, no change
}

void ConfigFileWatcher::stop() {
  m_settle.stop();
  const QStringList watched = m_watcher.files() + m_watcher.directories();
  if (!watched.isEmpty()) m_watcher.removePaths(watched);
  m_watches.clear();
  m_last.reset();
  m_file.clear();
  m_folder.clear();
  m_filePath.clear();
  m_folderPath.clear();
}

bool ConfigFileWatcher::isWatchingFolder() const {
  const auto it = m_watches.find(m_folderPath);
  return it != m_watches.end() && it->second.identity &&
         m_watcher.directories().contains(m_folderPath);
}

std::optional<ConfigFileWatcher::Identity> ConfigFileWatcher::identityOf(const QString& path,
                                                                         bool directory) {
  struct stat st {};
  if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode) != directory) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

ConfigFileWatcher::Fingerprint ConfigFileWatcher::lookAtFile(
    std::vector<QString>* linkFolders) const {
  Fingerprint print;
  QString path = m_filePath;
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0) return print;
    if (!S_ISLNK(st.st_mode)) {
      print.exists = true;
      print.device = st.st_dev;
      print.inode = st.st_ino;
      print.mode = st.st_mode;
      print.size = st.st_size;
      print.modified = nanoseconds(st.st_mtim);
      print.changed = nanoseconds(st.st_ctim);
      return print;
    }
    std::string text(4096, '\0');
    const ssize_t n = ::readlink(name.constData(), text.data(), text.size());
    if (n < 0) return print;
    text.resize(static_cast<std::size_t>(n));
    print.links.push_back(text);
    // A relative link counts from the folder that holds it. The path is not
    // cleaned: ".." after a linked folder means what the system makes of it.
    const QString target = QFile::decodeName(QByteArray::fromStdString(text));
    path = QDir::isAbsolutePath(target) ? target : parentOf(path) + QLatin1Char('/') + target;
    if (linkFolders) linkFolders->push_back(parentOf(path));
  }
  return print;  // too many links: not there
}

std::map<QString, bool> ConfigFileWatcher::wantedWatches(
    const std::vector<QString>& linkFolders) const {
  std::map<QString, bool> wanted;  // path → is a folder
  if (QFileInfo(m_folderPath).isDir()) {
    wanted[m_folderPath] = true;
    // The folder above tells when the folder itself goes or is renamed.
    if (const QString above = parentOf(m_folderPath); !above.isEmpty()) wanted[above] = true;
    // The file itself for writes in place (a link is followed to its target).
    if (identityOf(m_filePath, false)) wanted[m_filePath] = false;
  } else if (const QString waitedIn = nearestExisting(parentOf(m_folderPath));
             !waitedIn.isEmpty()) {
    wanted[waitedIn] = true;
  }
  for (const QString& folder : linkFolders)
    if (QFileInfo(folder).isDir()) wanted[folder] = true;
  return wanted;
}

void ConfigFileWatcher::look() {
  if (!isActive()) return;
  // Each round puts the watches in place before it looks again, so that a
  // change between a look and its watch is seen by the next round or
  // reported by the new watch; a few rounds settle any burst.
  Fingerprint print;
  for (int round = 0; round < 8; ++round) {
    std::vector<QString> linkFolders;
    print = lookAtFile(&linkFolders);
    const std::map<QString, bool> wanted = wantedWatches(linkFolders);

    for (auto it = m_watches.begin(); it != m_watches.end();) {
      if (wanted.count(it->first)) {
        ++it;
        continue;
      }
      if (m_watcher.files().contains(it->first) || m_watcher.directories().contains(it->first))
        m_watcher.removePath(it->first);
      it = m_watches.erase(it);
    }
    for (const auto& [path, directory] : wanted) {
      // The platform's watcher drops a path whose file or folder went away;
      // one that was replaced under the same name is still watched on the
      // old one. Either way the watch is made again.
      const auto identity = identityOf(path, directory);
      const bool listed =
          (directory ? m_watcher.directories() : m_watcher.files()).contains(path);
      Watch& watch = m_watches[path];
      if (identity && watch.identity == identity && listed && watch.directory == directory)
        continue;
      if (listed) m_watcher.removePath(path);
      watch = Watch{directory, std::nullopt};
      if (identity && m_watcher.addPath(path)) {
        // What is watched is what stands there now.
        watch.identity = identityOf(path, directory);
        if (!watch.identity) m_watcher.removePath(path);
      }
    }

    std::vector<QString> linkFoldersNow;
    const Fingerprint printNow = lookAtFile(&linkFoldersNow);
    if (printNow == print && wantedWatches(linkFoldersNow) == wanted) break;
  }
  if (m_last == print) return;
  const bool first = !m_last.has_value();
  m_last = print;
  if (!first && !m_settle.isActive()) m_settle.start();
}

void ConfigFileWatcher::report() {
  if (isActive()) emit changed();
}
