// Finds the lines of a configuration that the loader does not use: typing
// errors in keys and section names, options outside [Options], keys given
// twice, lines in a repeated section; and item lines whose settings after
// the target are unknown or bad (the loader shows the item down). Each is
// named with its line number and, where a known name is close, the name
// probably meant.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct UnusedLine {
  std::size_t number = 0;  // from 1
  std::string text;        // the line, trimmed
  std::string reason;      // why the loader does not use it, as a phrase
  std::string suggestion;  // the name probably meant ("CheckInterval", "[Options]"), or ""
};

// The unused lines of a configuration text (decoded, see decodeText), in
// order. Comments and empty lines are not reported. Includes are not fetched.
std::vector<UnusedLine> findUnusedLines(std::string_view text);

// The same for a file, read as the loader reads it; raises ConfigError
// naming the file when it cannot be read or does not exist.
std::vector<UnusedLine> lintConfigFile(const std::string& path);

// "LINE: TEXT - REASON; did you mean SUGGESTION?" on one line.
std::string describeUnusedLine(const UnusedLine& line);
