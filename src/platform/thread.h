#pragma once
// Threads: the one way work leaves the calling thread, and threads with a
// chosen stack size. One failure policy throughout: a thread that cannot start
// is an error with the system's text, and whoever waits for an answer from the
// work gets that text.
#include <cstddef>
#include <functional>
#include <string>

#include "base/result.h"
#include "platform/app.h"

namespace myrelbrook::platform {

// Starts fn on a detached thread of its own. An error only when the thread
// cannot be created (fn has not run then).
Status start_detached(std::function<void()> fn);

// Runs `work` on a thread of its own; whatever it answers reaches `respond` on
// the main thread. When no thread can start, `respond` gets the error at once.
void answer_off_main(App& app, Responder respond, std::function<void(Responder)> work);

// Runs fn on a new named thread with exactly this stack size and waits for it.
// An error only when the thread cannot be created (fn has not run then).
// fn must not throw.
Status run_on_thread_with_stack(std::size_t stack_size, const std::string& name, const std::function<void()>& fn);

// The calling thread's stack size in bytes (0 when unknown).
std::size_t current_thread_stack_size();

}  // namespace myrelbrook::platform
