#pragma once
// The launcher-update-progress event: its payload, the cancel-aware emit,
// and the 150 ms throttle of a single-stream download.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace myrelbrook::update {

inline constexpr const char* kUpdateProgressEvent = "launcher-update-progress";
inline constexpr std::chrono::nanoseconds kProgressInterval = std::chrono::milliseconds(150);

// Sends one event to every window (the shell's emit-to-all).
using EventSink = std::function<void(const std::string& name, const nlohmann::json& payload)>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// What the download passes on unchanged to the progress events.
struct ProgressContext {
  EventSink emit;
  std::shared_ptr<const std::atomic<std::uint64_t>> cancel_generation;
  std::uint64_t generation = 0;
  std::string channel;
};

// {"channel":…,"downloaded":…,"total":…|null}
nlohmann::json update_progress_json(const std::string& channel, std::uint64_t downloaded,
                                    std::optional<std::uint64_t> total);

// Sends one event unless the preparation was cancelled; a failed send is dropped.
void emit_update_progress(const ProgressContext& context, std::uint64_t downloaded,
                          std::optional<std::uint64_t> total);

// One per single-stream download.
class ProgressReporter {
 public:
  ProgressReporter(ProgressContext context, std::optional<std::uint64_t> total,
                   MonotonicClock clock = std::chrono::steady_clock::now);

 private:
  friend void report_download_progress(ProgressReporter& reporter, std::uint64_t downloaded, bool forced);

  std::mutex throttle_;
  std::uint64_t last_downloaded_ = 0;
  std::optional<std::chrono::nanoseconds> last_event_at_;
  MonotonicClock clock_;
  std::chrono::steady_clock::time_point started_at_;
  ProgressContext context_;
  std::optional<std::uint64_t> total_;
};

// Sends an event when the count changed and it is forced, the first, or at
// least 150 ms after the previous one.
void report_download_progress(ProgressReporter& reporter, std::uint64_t downloaded, bool forced);

}  // namespace myrelbrook::update
