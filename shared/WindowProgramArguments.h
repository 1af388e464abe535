// The command line of the window programs, read before any display is needed.
#pragma once

#include <string>

struct WindowProgramArguments {
  std::string configFile;  // --config FILE; empty: the per-user file
  int exitCode = -1;       // 0 or more: the program ends now with this status
};

// Handles --version and --help (printed to standard output, status 0) and
// takes --config FILE out of argv, leaving the rest for Qt. A --config
// without a file name is reported on standard error (status 2).
WindowProgramArguments parseWindowProgramArguments(int& argc, char** argv, const char* program,
                                                   const char* description);
