#pragma once
// The GTK thread: the thread that built the application owns every window.
// Other threads post work to it; only they may wait for the result.
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <utility>

namespace myrelbrook::platform::detail {

void mark_main_thread();
bool on_main_thread();
// Queues the task on the main loop (never runs it inline).
void post_to_main(std::function<void()> task);

// Runs `fn` on the main thread and returns its result: inline when already
// there, else posts and waits. `gone` is returned if the task never ran.
template <class R, class F>
R call_on_main(F fn, R gone) {
  if (on_main_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto result = task->get_future();
  post_to_main([task] { (*task)(); });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return gone;
  }
}

}  // namespace myrelbrook::platform::detail
