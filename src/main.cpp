#include "platform/bench_marks.h"
#include "platform/stop_signals.h"
#include "platform/system.h"
#include "shell/startup/run_app.h"

namespace {

// From here on SIGINT, SIGTERM and SIGHUP wait to be read (every thread of
// ours inherits the mask; a library's thread that unblocks them hands them
// on), and a fatal error still tells the local server to stop.
void hold_signals(int, char**, char**) {
  myrelbrook::platform::hold_stop_signals();
  myrelbrook::platform::write_note_on_fatal_exit();
}

// Before any library's initialiser runs: one of them starts a thread.
[[gnu::used, gnu::section(".preinit_array")]] void (*const hold_signals_at_load)(int, char**, char**) = hold_signals;

}  // namespace

int main() {
  hold_signals(0, nullptr, nullptr);
  // The environment is read once, before any thread of ours exists.
  myrelbrook::platform::capture_environment();
  myrelbrook::platform::bench_mark("process entry");
  myrelbrook::platform::reopen_standard_descriptors();
  return myrelbrook::shell::run_app();
}
