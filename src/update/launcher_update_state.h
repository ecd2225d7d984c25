#pragma once
// Shared state of the launcher-update commands; copies share the objects. The
// run's lifecycle reaches them only through UpdateLifecycle, which the shell's
// lifecycle implements.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>

#include "base/result.h"
#include "platform/app.h"
#include "update/prepared_update.h"

namespace myrelbrook::update {

// The run's lifecycle as the update commands need it.
class UpdateLifecycle {
 public:
  virtual ~UpdateLifecycle() = default;
  // Enters the update-installing phase; false when the run is not simply running.
  virtual bool enter_update_install() = 0;
  // Leaves that phase (nothing when the run is no longer in it).
  virtual void end_update_install() = 0;
  // After a hand-over: restarts the program when the update mode and the
  // outcome call for it, else leaves the phase.
  virtual void finish_update_install(platform::App& app, const Result<bool>& outcome) = 0;
  // The local server is about to stop on purpose: not a failure to report.
  virtual void mark_server_stop_expected() = 0;
};

// Holds the update-installing phase; letting it go without finish() leaves it.
class UpdateInstallPhase {
 public:
  explicit UpdateInstallPhase(std::shared_ptr<UpdateLifecycle> lifecycle) : lifecycle_(std::move(lifecycle)) {}
  UpdateInstallPhase(const UpdateInstallPhase&) = delete;
  UpdateInstallPhase& operator=(const UpdateInstallPhase&) = delete;
  ~UpdateInstallPhase() {
    if (lifecycle_) lifecycle_->end_update_install();
  }
  void finish(platform::App& app, const Result<bool>& outcome) {
    if (auto lifecycle = std::move(lifecycle_)) lifecycle->finish_update_install(app, outcome);
  }

 private:
  std::shared_ptr<UpdateLifecycle> lifecycle_;
};

struct PreparedSlot {
  std::mutex mutex;
  std::optional<PreparedUpdate> value;
};

struct LauncherUpdateState {
  explicit LauncherUpdateState(std::shared_ptr<UpdateLifecycle> lifecycle_state)
      : prepared(std::make_shared<PreparedSlot>()),
        lifecycle(std::move(lifecycle_state)),
        cancel_generation(std::make_shared<std::atomic<std::uint64_t>>(0)),
        install_gate(std::make_shared<std::counting_semaphore<1>>(1)),
        install_sequence(std::make_shared<std::uint64_t>(0)) {}

  std::shared_ptr<PreparedSlot> prepared;
  std::shared_ptr<UpdateLifecycle> lifecycle;
  std::shared_ptr<std::atomic<std::uint64_t>> cancel_generation;
  std::shared_ptr<std::counting_semaphore<1>> install_gate;
  // Read and written only by the holder of the install_gate permit.
  std::shared_ptr<std::uint64_t> install_sequence;
};

}  // namespace myrelbrook::update
