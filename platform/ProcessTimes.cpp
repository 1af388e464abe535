/*
 * Finds this process's CPU time by parsing utime and stime from /proc/self/stat and dividing by
 * the clock tick rate. If the text cannot be parsed or the tick rate is unknown, it uses getrusage
 * instead.
 */
#include "platform/ProcessTimes.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

std::optional<unsigned long long> parseStatCpuTicks(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // After ") " come field 3 (state), 4, ...; utime and stime are fields 14 and 15.
  std::string_view rest = stat.substr(close + 1);
  unsigned long long ticks = 0;
  // The counter starts at 2, the command name; each token after ')' adds one, so the state is
  // field 3 and the loop stops after stime, field 15.
  int field = 2;
  std::size_t pos = 0;
  while (field < 15) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    if (pos >= rest.size()) return std::nullopt;
    std::size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    ++field;
    if (field >= 14) {
      unsigned long long value = 0;
      const auto [ptr, ec] = std::from_chars(rest.data() + pos, rest.data() + end, value);
      // A token must be all digits; "12x" or an empty token makes the whole parse fail.
      if (ec != std::errc() || ptr != rest.data() + end) return std::nullopt;
      ticks += value;
    }
    pos = end;
  }
  return ticks;
}

double processCpuSeconds() {
  std::ifstream in("/proc/self/stat");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The tick rate is asked for once and kept for later calls.
  static const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (const auto ticks = parseStatCpuTicks(text); ticks && ticksPerSecond > 0)
    return static_cast<double>(*ticks) / static_cast<double>(ticksPerSecond);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Converts seconds plus microseconds to seconds: 2 s and 500000 µs give 2.5.
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
