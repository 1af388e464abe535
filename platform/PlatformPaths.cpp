#include "platform/PlatformPaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {
// The folder an XDG variable names when it is set and absolute, else the
// fallback below the home folder; with a trailing "/".
std::string xdgFolder(const char* variable, const char* belowHome) {
  std::string dir;
  if (const char* x = std::getenv(variable); x != nullptr && x[0] == '/') {
    dir = x;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
      if (passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
        home = pw->pw_dir;
    }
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
  return slash == std::string::npos ? std::string("./") : p.substr(0, slash + 1);
}

bool makeFolders(const std::string& path) {
  if (path.empty()) return false;
  std::string part;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    part = path.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
