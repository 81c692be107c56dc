// Processor time of the whole process, for the window benchmarks.
#pragma once

#include <sys/resource.h>

// User and system time of all threads so far, in milliseconds.
inline double ProcessorMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}
