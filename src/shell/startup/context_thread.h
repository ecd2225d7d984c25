#pragma once
// Builds the application context on a thread with a large stack.
#include <cstddef>
#include <functional>

namespace myrelbrook::shell {

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Runs build on a dedicated 8 MiB thread and waits for it. A thread that
// cannot be created is fatal (abort); an exception thrown by build writes one
// line to standard error and exits the process with code 101.
void run_context_builder(const std::function<void()>& build);

}  // namespace myrelbrook::shell
