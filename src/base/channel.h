#pragma once
// A queue between threads: senders push, one side waits. Closing marks the
// sender side gone; receivers drain what is queued, then see the end.
// Dropping the receiving side (ChannelReceiver) makes every later send fail,
// so a sender nobody listens to any more cannot fill the memory.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace myrelbrook::platform {

template <class T>
class Channel {
 public:
  // False when the channel is closed or nobody receives any more (the value is dropped).
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || receiver_dropped_) return false;
      queue_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for a value; nullopt once closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    return pop_locked();
  }

  // Waits at most `timeout`; nullopt on timeout or once closed and drained.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
    return pop_locked();
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  // The sender side is gone: wakes every waiting receiver.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // The receiving side is gone: what is queued is freed and later sends fail.
  void drop_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_dropped_ = true;
      dropped.swap(queue_);
    }
  }

  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  std::optional<T> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    return value;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
  bool receiver_dropped_ = false;
};

// The one receiving end of a channel; dropping it drops the receiving side.
template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
  ChannelReceiver(ChannelReceiver&& other) noexcept : channel_(std::move(other.channel_)) {}
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { reset(); }

  void reset() {
    if (channel_) channel_->drop_receiver();
    channel_.reset();
  }
  Channel<T>* operator->() const { return channel_.get(); }
  Channel<T>& operator*() const { return *channel_; }
  explicit operator bool() const { return channel_ != nullptr; }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

}  // namespace myrelbrook::platform
