/*
 * Builds and sends launcher-update-progress events, dropping them once the preparation's
 * generation counter moves on, and throttles one download's events through a mutex-guarded record
 * of the last count and time.
 */
#include "update/progress.h"

#include <exception>

namespace myrelbrook::update {

nlohmann::json update_progress_json(const std::string& channel, std::uint64_t downloaded,
                                    std::optional<std::uint64_t> total) {
  nlohmann::json payload = nlohmann::json::object();
  payload["channel"] = channel;
  payload["downloaded"] = downloaded;
  // An unknown total becomes JSON null, not a missing key.
  payload["total"] = total ? nlohmann::json(*total) : nlohmann::json(nullptr);
  return payload;
}

void emit_update_progress(const ProgressContext& context, std::uint64_t downloaded,
                          std::optional<std::uint64_t> total) {
  // With no counter there is nothing to cancel, so the event is sent.
  if (context.cancel_generation && context.cancel_generation->load() != context.generation) return;
  if (!context.emit) return;
  try {
    context.emit(kUpdateProgressEvent, update_progress_json(context.channel, downloaded, total));
  } catch (const std::exception&) {
    // An event that cannot be delivered leaves the download running.
  }
}

// started_at_ is read from clock_, which works only because clock_ is declared before it in the
// class.
ProgressReporter::ProgressReporter(ProgressContext context, std::optional<std::uint64_t> total, MonotonicClock clock)
    : clock_(std::move(clock)), started_at_(clock_()), context_(std::move(context)), total_(total) {}

void report_download_progress(ProgressReporter& reporter, std::uint64_t downloaded, bool forced) {
  {
    // Only the throttle record is guarded; the send below runs after the lock is released.
    std::lock_guard lock(reporter.throttle_);
    auto now = reporter.clock_();
    std::chrono::nanoseconds elapsed{0};
    // A clock reading earlier than the start counts as zero elapsed.
    if (now > reporter.started_at_) elapsed = now - reporter.started_at_;
    if (downloaded == reporter.last_downloaded_) return;
    // Example: last event at 100 ms elapsed and now at 200 ms gives 100 < 150, so it is not due;
    // at 260 ms it is. An unchanged count has already returned, even when forced.
    bool due = forced || !reporter.last_event_at_ ||
               (elapsed >= *reporter.last_event_at_ && elapsed - *reporter.last_event_at_ >= kProgressInterval);
    if (!due) return;
    reporter.last_downloaded_ = downloaded;
    reporter.last_event_at_ = elapsed;
  }
  // The throttle is recorded before the cancel test, as a sent event.
  emit_update_progress(reporter.context_, downloaded, reporter.total_);
}

}  // namespace myrelbrook::update
