// Replacing a file so that readers see either its old or its new content.
#pragma once

#include <sys/types.h>

#include <string>

// Writes content to a temporary file in path's folder with the given mode,
// flushes it to disk and renames it over path. Returns an empty string, or a
// sentence naming the file and the reason (and the system's error in
// *error, when asked for and one caused it); on failure the temporary file
// is gone and path is as it was. Anything in path's place that is not a
// regular file (a symbolic link, FIFO, device or folder) is refused and left
// alone.
std::string writeFileAtomically(const std::string& path, const std::string& content,
                                mode_t mode = 0644, int* error = nullptr);
