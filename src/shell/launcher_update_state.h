#pragma once
// Shared state of the launcher-update commands; copies share the objects.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>

#include "update/prepared_update.h"

namespace myrelbrook::shell {

class LifecycleState;

struct PreparedSlot {
  std::mutex mutex;
  std::optional<update::PreparedUpdate> value;
};

struct LauncherUpdateState {
  explicit LauncherUpdateState(std::shared_ptr<LifecycleState> lifecycle_state)
      : prepared(std::make_shared<PreparedSlot>()),
        lifecycle(std::move(lifecycle_state)),
        cancel_generation(std::make_shared<std::atomic<std::uint64_t>>(0)),
        install_gate(std::make_shared<std::counting_semaphore<1>>(1)),
        install_sequence(std::make_shared<std::uint64_t>(0)) {}

  std::shared_ptr<PreparedSlot> prepared;
  std::shared_ptr<LifecycleState> lifecycle;
  std::shared_ptr<std::atomic<std::uint64_t>> cancel_generation;
  std::shared_ptr<std::counting_semaphore<1>> install_gate;
  // Read and written only by the holder of the install_gate permit.
  std::shared_ptr<std::uint64_t> install_sequence;
};

}  // namespace myrelbrook::shell
