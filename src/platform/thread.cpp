/*
 * Moves work off the calling thread. start_detached turns a thread-creation exception into an
 * error. answer_off_main builds on start_detached to run work elsewhere and post its reply back
 * through the App's main-thread queue. run_on_thread_with_stack creates a pthread with a set stack
 * size, names it and joins it.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <thread>
#include <utility>

namespace myrelbrook::platform {

Status start_detached(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
  return {};
}

void answer_off_main(App& app, Responder respond, std::function<void(Responder)> work) {
  // The main thread only receives the answer; the work may wait for minutes.
  Responder on_main = [&app, respond](Result<nlohmann::json> reply) {
    app.run_on_main_thread([respond, reply = std::move(reply)]() mutable { respond(std::move(reply)); });
  };
  Status started = start_detached([work = std::move(work), on_main = std::move(on_main)] { work(on_main); });
  // On a failed start, work never runs and respond is called on the calling thread.
  if (!started) respond(make_error(started.error()));
}

namespace {
void* trampoline(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}
}  // namespace

Status run_on_thread_with_stack(std::size_t stack_size, const std::string& name, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return make_error(std::strerror(rc));
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread{};
  // fn is passed by address; the join before returning keeps it alive for as long as the thread
  // runs it.
  if (rc == 0) rc = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) return make_error(std::strerror(rc));
  // Thread names are limited to 15 bytes; a failure only loses the name.
  pthread_setname_np(thread, name.substr(0, 15).c_str());
  pthread_join(thread, nullptr);
  return {};
}

std::size_t current_thread_stack_size() {
  pthread_attr_t attr;
  // Any failure to read the attributes reports 0.
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  if (pthread_attr_getstacksize(&attr, &size) != 0) size = 0;
  pthread_attr_destroy(&attr);
  return size;
}

}  // namespace myrelbrook::platform
