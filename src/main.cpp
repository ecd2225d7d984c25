#include "platform/bench_marks.h"
#include "platform/system.h"
#include "shell/startup/run_app.h"

int main() {
  // The environment is read once, before any thread exists.
  myrelbrook::platform::capture_environment();
  myrelbrook::platform::bench_mark("process entry");
  myrelbrook::platform::reopen_standard_descriptors();
  return myrelbrook::shell::run_app();
}
