/*
 * Each sample takes the CPU-time and steady-clock differences since the stored pair and then
 * replaces that pair, so consecutive samples cover adjacent intervals.
 */
#include "sidebar/CpuUsageMeter.h"

#include "platform/ProcessTimes.h"

void CpuUsageMeter::restart() {
  m_cpuSeconds = processCpuSeconds();
  m_time = std::chrono::steady_clock::now();
}

float CpuUsageMeter::sample() {
  const double cpu = processCpuSeconds();
  const auto now = std::chrono::steady_clock::now();
  const double wall = std::chrono::duration<double>(now - m_time).count();
  const float percent = cpuPercent(cpu - m_cpuSeconds, wall);
  m_cpuSeconds = cpu;
  m_time = now;
  return percent;
}

float cpuPercent(double cpuSeconds, double wallSeconds) {
  // Guards against division by zero; for example, 0.5 s of CPU in 0.25 s gives 200.
  if (wallSeconds <= 0) return 0;
  return static_cast<float>(100.0 * cpuSeconds / wallSeconds);
}
