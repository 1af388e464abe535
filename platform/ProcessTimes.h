// CPU time used by the running process.
#pragma once

#include <optional>
#include <string_view>

// User + system time of this process so far, in seconds, from /proc/self/stat
// (fields 14 and 15, in clock ticks); getrusage when /proc cannot be read.
double processCpuSeconds();

// utime + stime in clock ticks from the text of a /proc/<pid>/stat file.
// The command name in brackets may hold spaces and ')', so the fields are
// counted from the last ')'. Nothing when the text has too few fields.
std::optional<unsigned long long> parseStatCpuTicks(std::string_view stat);
