#pragma once
// Threads with a chosen stack size.
#include <cstddef>
#include <functional>
#include <string>

#include "platform/result.h"

namespace myrelbrook::platform {

// Runs fn on a new named thread with exactly this stack size and waits for it.
// An error only when the thread cannot be created (fn has not run then).
// fn must not throw.
Status run_on_thread_with_stack(std::size_t stack_size, const std::string& name, const std::function<void()>& fn);

// The calling thread's stack size in bytes (0 when unknown).
std::size_t current_thread_stack_size();

}  // namespace myrelbrook::platform
