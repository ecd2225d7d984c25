#include "platform/system.h"
#include "shell/startup/run_app.h"

int main() {
  // The environment is read once, before any thread exists.
  myrelbrook::platform::capture_environment();
  myrelbrook::platform::reopen_standard_descriptors();
  return myrelbrook::shell::run_app();
}
