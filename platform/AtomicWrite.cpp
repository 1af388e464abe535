/*
 * Replaces a file in one step, so readers see either the whole old file or the whole new one. It
 * refuses a path whose name is unusable or whose current entry is not a regular file. It then
 * writes a hidden temporary file in the same folder, sets its mode, writes every byte, flushes it
 * and renames it over the target. Each failure removes the temporary file and returns a sentence,
 * with errno stored through the optional out pointer.
 */
#include "platform/AtomicWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {
std::string failure(const std::string& what, const std::string& path, int error) {
  return "cannot " + what + " \"" + path + "\": " + std::strerror(error) + ".";
}
}  // namespace

std::string writeFileAtomically(const std::string& path, const std::string& content, mode_t mode,
                                int* error) {
  int ignored = 0;
  // cause refers to the caller's int or to a local one, so the assignments below need no null
  // checks.
  int& cause = error ? *error : ignored;
  cause = 0;
  const std::filesystem::path target(path);
  const std::string name = target.filename().string();
  // For example, "logs/" has an empty file name and is refused.
  if (name.empty() || name == "." || name == "..")
    return "cannot write \"" + path + "\": not a file name.";
  // The temporary file sits in the target's own folder, on the same filesystem, so rename can
  // replace the target in one step; a bare name uses ".".
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // Only a regular file is replaced: a link, FIFO, device or folder in its
  // place is refused (never followed, opened or waited on).
  struct stat st {};
  // A failing lstat, for example on a missing file, is not an error: the file is simply created.
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return "cannot write \"" + path + "\": it is not a regular file" +
           (S_ISLNK(st.st_mode) ? " but a symbolic link" : "") + ".";
  // A leading dot and no ".prom" ending: the textfile collector skips it.
  std::string temp = (folder / ("." + name + ".XXXXXX")).string();
  // mkostemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
  // name.
  std::vector<char> buffer(temp.begin(), temp.end());
  buffer.push_back('\0');
  const int fd = mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) return failure("create a temporary file beside", path, cause = errno);
  temp = buffer.data();
  auto fail = [&](const std::string& what, int why) {
    close(fd);
    unlink(temp.c_str());
    return failure(what, path, cause = why);
  };
  // mkostemp creates the file with mode 0600, so the requested mode is set here.
  if (fchmod(fd, mode) != 0) return fail("set the mode of a temporary file for", errno);
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    // An interrupted write is retried; a write of zero bytes counts as EIO, so the loop cannot
    // spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write", n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) return fail("flush", errno);
  // close can report a delayed write error; fail() is not used here because fail() would close the
  // descriptor a second time.
  if (close(fd) != 0) {
    cause = errno;
    unlink(temp.c_str());
    return failure("write", path, cause);
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    cause = errno;
    unlink(temp.c_str());
    return failure("replace", path, cause);
  }
  // The rename itself lasts once the folder is on disk too.
  if (const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return {};
}
