/*
 * When built with MYRELBROOK_BENCH_MARKS, writes each named mark with the wall-clock time in
 * milliseconds to a file descriptor given by MYRELBROOK_BENCH_MARK_FD; without that variable, or
 * in other builds, a mark does nothing.
 */
#include "platform/bench_marks.h"

#if MYRELBROOK_BENCH_MARKS
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/system.h"
#endif

namespace myrelbrook::platform {

#if MYRELBROOK_BENCH_MARKS
void bench_mark(const char* name) {
  // The descriptor is read on the first mark only; a negative value or a missing variable turns
  // marks off for the whole run.
  static const int fd = [] {
    const auto text = captured_env("MYRELBROOK_BENCH_MARK_FD");
    return text ? std::atoi(text->c_str()) : -1;
  }();
  if (fd < 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char line[160];
  // A mark named "process entry" taken 1.5 seconds after the epoch writes "process entry 1500.0".
  const int length = std::snprintf(line, sizeof line, "%s %.1f\n", name,
                                   static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6);
  // One write per line: marks from several threads do not interleave.
  if (length > 0) (void)!::write(fd, line, static_cast<std::size_t>(length));
}
#else
void bench_mark(const char*) {}
#endif

}  // namespace myrelbrook::platform
