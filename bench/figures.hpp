// How a load generator prints its figure: the figure and the CPU seconds
// the process used, so the scripts can show the cores it kept busy.
#pragma once

#include <sys/resource.h>

#include <cstdio>

inline double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

inline void report(double figure) { std::printf("%.1f %.2f\n", figure, cpuSeconds()); }
