/*
 * Runs a builder on its own large-stack thread and turns the outcome into process exits: a thread
 * that cannot start aborts, and an exception ends the process with code 101.
 */
#include "shell/startup/context_thread.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "platform/thread.h"

namespace myrelbrook::shell {

void run_context_builder(const std::function<void()>& build) {
  std::optional<std::string> panic;
  // An exception cannot cross the thread boundary, so it is caught on the builder's thread and
  // carried back through panic.
  Status started = platform::run_on_thread_with_stack(kContextStackSize, "app-context", [&] {
    try {
      build();
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (...) {
      panic = "unknown exception";
    }
  });
  if (!started.ok()) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  if (panic) {
    // Line breaks become blanks so that the message stays one line on standard error.
    for (char& c : *panic)
      if (c == '\n' || c == '\r') c = ' ';
    std::string line = "application context panicked during creation: " + *panic + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(101);
  }
}

}  // namespace myrelbrook::shell
