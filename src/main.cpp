#include "platform/bench_marks.h"
#include "platform/stop_signals.h"
#include "platform/system.h"
#include "shell/startup/run_app.h"

int main() {
  // Before anything else, and before any thread exists: from here on SIGINT,
  // SIGTERM and SIGHUP wait to be read (every thread inherits the mask), and
  // a fatal error still tells the local server to stop.
  myrelbrook::platform::hold_stop_signals();
  myrelbrook::platform::write_note_on_fatal_exit();
  // The environment is read once, before any thread exists.
  myrelbrook::platform::capture_environment();
  myrelbrook::platform::bench_mark("process entry");
  myrelbrook::platform::reopen_standard_descriptors();
  return myrelbrook::shell::run_app();
}
