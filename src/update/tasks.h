#pragma once
// Threads of the self-update: blocking tasks whose failure reaches the waiter
// as a distinct result, a one-shot answer channel that tells "closed" from a
// value, and the gate permit owned by an installation job.
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>

#include "base/result.h"

namespace myrelbrook::update {

// Runs blocking work. start() returns false when it could not start the task;
// the task is then dropped unrun (and with it whatever it holds).
class BlockingPool {
 public:
  virtual ~BlockingPool() = default;
  virtual bool start(std::function<void()> task) = 0;
};

// One detached thread per task.
class ThreadBlockingPool : public BlockingPool {
 public:
  bool start(std::function<void()> task) override;
};

std::shared_ptr<BlockingPool> default_blocking_pool();

inline constexpr const char* kTaskNotStartedText = "фоновая задача не запустилась";
inline constexpr const char* kTaskFailedPrefix = "фоновая задача завершилась с ошибкой: ";

// What a waiter of a blocking task gets: the task's value, or the text of
// the task's own failure (it threw or could not start).
template <class T>
using TaskOutcome = std::variant<T, Error>;

template <class T>
class TaskHandle {
 public:
  // Waits for the end of the task, or for `stop`; nullopt when stopped first
  // (the task runs on and drops its value when it ends).
  std::optional<TaskOutcome<T>> wait(std::stop_token stop = {}) {
    std::unique_lock lock(shared_->mutex);
    std::stop_callback wake(stop, [s = shared_] {
      std::lock_guard l(s->mutex);
      s->cv.notify_all();
    });
    shared_->cv.wait(lock, [&] { return shared_->outcome.has_value() || stop.stop_requested(); });
    if (!shared_->outcome) return std::nullopt;
    auto out = std::move(*shared_->outcome);
    shared_->outcome.reset();
    return out;
  }

 private:
  template <class U, class F>
  friend TaskHandle<U> run_blocking(BlockingPool& pool, F&& fn);
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<TaskOutcome<T>> outcome;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Starts `fn` (returning T) on the pool.
template <class T, class F>
TaskHandle<T> run_blocking(BlockingPool& pool, F&& fn) {
  TaskHandle<T> handle;
  auto shared = handle.shared_;
  auto body = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
  auto post = [shared](TaskOutcome<T> outcome) {
    std::lock_guard lock(shared->mutex);
    shared->outcome.emplace(std::move(outcome));
    shared->cv.notify_all();
  };
  bool started = false;
  try {
    started = pool.start([body, post]() mutable {
      std::optional<TaskOutcome<T>> outcome;
      try {
        outcome.emplace(std::in_place_index<0>, (*body)());
      } catch (const std::exception& e) {
        outcome.emplace(std::in_place_index<1>, Error{std::string(kTaskFailedPrefix) + e.what()});
      } catch (...) {
        outcome.emplace(std::in_place_index<1>, Error{std::string(kTaskFailedPrefix) + "unknown"});
      }
      // What the task held goes now, not with the last handle on the pool's copy.
      body.reset();
      post(std::move(*outcome));
    });
  } catch (...) {
    started = false;
  }
  if (!started) {
    body.reset();
    post(TaskOutcome<T>(std::in_place_index<1>, Error{kTaskNotStartedText}));
  }
  return handle;
}

// One-shot channel of one value; the receiver learns when the sender went
// without sending.
template <class T>
class OneShot {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool closed = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    Sender(const Sender&) = delete;
    ~Sender() { close(); }
    void send(T value) {
      if (!shared_) return;
      {
        std::lock_guard lock(shared_->mutex);
        shared_->value.emplace(std::move(value));
        shared_->closed = true;
        shared_->cv.notify_all();
      }
      shared_.reset();
    }

   private:
    void close() {
      if (!shared_) return;
      {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
        shared_->cv.notify_all();
      }
      shared_.reset();
    }
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    // The value, or nullopt when the channel closed without one.
    std::optional<T> wait() {
      std::unique_lock lock(shared_->mutex);
      shared_->cv.wait(lock, [&] { return shared_->closed; });
      return std::move(shared_->value);
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<Shared>();
    return {Sender(s), Receiver(s)};
  }
};

// The installation gate's permit: giving it back (or dropping it) puts one
// permit back, exactly once.
class GatePermit {
 public:
  explicit GatePermit(std::shared_ptr<std::counting_semaphore<1>> gate) : gate_(std::move(gate)) {}
  GatePermit(GatePermit&& other) noexcept : gate_(std::move(other.gate_)) {}
  GatePermit& operator=(GatePermit&&) = delete;
  GatePermit(const GatePermit&) = delete;
  ~GatePermit() { give_back(); }
  void give_back() {
    if (gate_) gate_->release();
    gate_.reset();
  }
  static std::optional<GatePermit> try_take(const std::shared_ptr<std::counting_semaphore<1>>& gate) {
    if (!gate->try_acquire()) return std::nullopt;
    return GatePermit(gate);
  }

 private:
  std::shared_ptr<std::counting_semaphore<1>> gate_;
};

}  // namespace myrelbrook::update
