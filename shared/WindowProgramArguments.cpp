/*
 * Walks argv once from index 1: --version or --help prints and returns at once with status 0, and
 * --config takes the argument after it. Every other argument is moved down over the removed ones
 * in order, so Qt later sees only what is left. exitCode stays -1 when the program should go on.
 */
#include "shared/WindowProgramArguments.h"

#include <cstdio>
#include <cstring>

#include "Version.h"

WindowProgramArguments parseWindowProgramArguments(int& argc, char** argv, const char* program,
                                                   const char* description) {
  WindowProgramArguments result;
  // Index 0, the program name, always stays.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--version") == 0) {
      std::printf("%s %s\n", program, kVersionText);
      result.exitCode = 0;
      return result;
    }
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      std::printf(
          "usage: %s [--config FILE] [Qt options]\n"
          "       %s --version | --help\n"
          "%s\n"
          "  --config FILE  show FILE instead of the per-user configuration and follow\n"
          "                 changes in its folder\n"
          "  --version      print the version and exit\n"
          "  --help         print this text and exit\n",
          program, program, description);
      result.exitCode = 0;
      return result;
    }
    if (std::strcmp(a, "--config") == 0) {
      // The next argument is taken as it is, so --config --help names a file called --help; when
      // --config is repeated, the last one wins.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        std::fprintf(stderr, "%s: --config needs a file name.\n", program);
        result.exitCode = 2;
        return result;
      }
      result.configFile = argv[++i];
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  return result;
}
