#pragma once
// A list that test callbacks on other threads append to while the test reads it.
#include <mutex>
#include <vector>

namespace myrelbrook::test_support {

template <class T>
class Shared {
 public:
  void add(T v) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(v));
  }
  std::vector<T> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> items_;
};

}  // namespace myrelbrook::test_support
