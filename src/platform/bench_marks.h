#pragma once
// Timestamped start-up marks for bench/startup.sh. Only a build configured with
// MYRELBROOK_BENCH_MARKS writes them, and only to the descriptor that the bench
// names in MYRELBROOK_BENCH_MARK_FD; in every other build the call does nothing.

namespace myrelbrook::platform {

// Writes "<name> <wall clock, ms since the epoch>" as one line.
void bench_mark(const char* name);

}  // namespace myrelbrook::platform
