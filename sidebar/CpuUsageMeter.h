// The process's CPU use between two looks, measured without waiting.
#pragma once

#include <chrono>

// Each sample compares the process's CPU time and the monotonic clock with
// the previous sample (or the last restart), so taking one never blocks.
class CpuUsageMeter {
 public:
  CpuUsageMeter() { restart(); }
  // The next sample measures from now.
  void restart();
  // CPU use since the previous sample, in percent of one processor (several
  // busy processors give more than 100). Starts the next interval.
  float sample();

 private:
  double m_cpuSeconds = 0;
  std::chrono::steady_clock::time_point m_time;
};

// cpuSeconds used during wallSeconds, in percent of one processor; 0 for an
// empty interval.
float cpuPercent(double cpuSeconds, double wallSeconds);
