/*
 * Records which thread is the main one, and queues tasks onto GLib's default main context as
 * one-shot idle sources that GLib owns and frees through free_posted.
 */
#include "platform/main_thread.h"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace myrelbrook::platform::detail {
namespace {

// A default-constructed id matches no thread, so on_main_thread is false until mark_main_thread
// has run.
std::atomic<std::thread::id> g_main_thread{};

gboolean run_posted(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  // Exceptions are caught here because they must not unwind through GLib's C dispatch code.
  try {
    (*task)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "main-thread task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "main-thread task failed\n");
  }
  return G_SOURCE_REMOVE;
}

// Also runs when a source is destroyed without having run; freeing the task then breaks
// call_on_main's promise, which makes it return its fallback.
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, heap, free_posted);
}

}  // namespace myrelbrook::platform::detail
