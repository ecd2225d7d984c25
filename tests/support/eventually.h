#pragma once
// Bounded polling for tests that wait on another thread or process.
#include <chrono>
#include <functional>
#include <thread>

namespace myrelbrook::test_support {

// True once `pred` holds; false if it still does not after `timeout_ms`.
inline bool eventually(const std::function<bool()>& pred, int timeout_ms = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace myrelbrook::test_support
