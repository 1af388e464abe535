/*
 * Finds the places the programs use on a Linux desktop: XDG config and state folders from the
 * environment with fallbacks below the home folder, the history file, the running program's path
 * and folder, and a private runtime folder that passes ownership and permission checks.
 * makeFolders creates each missing level of a path with mode 0700. The folder functions return
 * paths ending in "/", so callers append names directly.
 */
#include "platform/PlatformPaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
// The folder an XDG variable names when it is set and absolute, else the
// fallback below the home folder; with a trailing "/".
std::string xdgFolder(const char* variable, const char* belowHome) {
  std::string dir;
  // A relative value is treated as unset, so a variable such as "config" falls back to the home
  // folder.
  if (const char* x = std::getenv(variable); x != nullptr && x[0] == '/') {
    dir = x;
  } else {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset, and the home folder then comes from the passwd entry.
    if (home == nullptr || home[0] == '\0') {
      if (passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
        home = pw->pw_dir;
    }
    // With no home at all, the result is belowHome alone, for example "/.config/".
    dir = std::string(home != nullptr ? home : "") + belowHome;
  }
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}
}  // namespace

std::string xdgConfigHome() { return xdgFolder("XDG_CONFIG_HOME", "/.config"); }

std::string xdgStateHome() { return xdgFolder("XDG_STATE_HOME", "/.local/state"); }

std::string historyFilePath() { return xdgStateHome() + "vexilor/history.sqlite"; }

std::string selfExePath() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string selfExeFolder() {
  const std::string p = selfExePath();
  const auto slash = p.rfind('/');
  // The trailing slash is kept: "/usr/bin/tool" gives "/usr/bin/".
  return slash == std::string::npos ? std::string("./") : p.substr(0, slash + 1);
}

bool makeFolders(const std::string& path) {
  if (path.empty()) return false;
  std::string part;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // The search starts one past the previous slash, so for "/a/b" the parts are "/a" and then
    // "/a/b", and the root is never passed to mkdir.
    pos = path.find('/', pos + 1);
    part = path.substr(0, pos);
    if (part.empty()) continue;
    // EEXIST is accepted even when the existing entry is a file; the stat below catches that case
    // for the final path.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string privateRuntimeFolder(std::string* why) {
  std::string dir;
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && x[0] == '/') {
    dir = x;
  } else {
    dir = "/tmp/vexilor-" + std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);  // an existing one is checked below like any other
  }
  // Without a trailing "/", which would make lstat() follow a link.
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  auto refuse = [&](const std::string& reason) {
    if (why) *why = "the runtime folder \"" + dir + "\" " + reason;
    return std::string();
  };
  struct stat st {};
  // lstat does not follow a link, so a link in the folder's place is refused as "is no folder".
  if (::lstat(dir.c_str(), &st) != 0)
    return refuse(std::string("cannot be used (") + std::strerror(errno) + ")");
  if (!S_ISDIR(st.st_mode)) return refuse("is no folder");
  if (st.st_uid != ::getuid()) return refuse("belongs to another user");
  // Any permission bit for group or others refuses the folder, for example mode 0750.
  if ((st.st_mode & 077) != 0) return refuse("is open to other users");
  if (dir.back() != '/') dir += '/';
  return dir;
}
