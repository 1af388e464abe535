// Starts a program of the build in the background, without a shell: standard
// input from /dev/null, standard output and error into the given files.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vxtest {
// The child's process id, or -1 when it could not be started.
pid_t spawnProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& outFile, const std::string& errFile);
}  // namespace vxtest
