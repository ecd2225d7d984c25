#pragma once
// How the launcher winds down: the run's phase, the first failure, the one-shot
// stop actions of the windows and of the local server, and the report of a
// server that stopped on its own. Stop actions and the report always run
// outside the lock, so a slow server stop never blocks the other operations.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "update/launcher_update_state.h"

namespace myrelbrook::platform {
class App;
}

namespace myrelbrook::shell {

enum class LifecyclePhase : std::uint8_t { Running, UpdateInstalling, Closing };

// A one-shot callable shared by its holders: whoever runs it first calls it,
// every later run does nothing. Copies share the slot.
class StopAction {
 public:
  StopAction();
  explicit StopAction(std::function<void()> action);

  // Takes the callable out under the slot's lock and calls it outside.
  void run() const;
  // True while the callable has not been taken.
  bool pending() const;

 private:
  struct Slot {
    std::mutex mutex;
    std::function<void()> action;
  };
  std::shared_ptr<Slot> slot_;
};

inline void run_stop_action(const StopAction& action) { action.run(); }

using ServerStoppedCallback = std::function<void(const std::string& reason)>;

class LifecycleState;

// Held by the installation job while the run is installing an update; its
// release runs end_update_install once.
class UpdateInstallGuard {
 public:
  UpdateInstallGuard(UpdateInstallGuard&& other) noexcept;
  UpdateInstallGuard& operator=(UpdateInstallGuard&& other) noexcept;
  UpdateInstallGuard(const UpdateInstallGuard&) = delete;
  UpdateInstallGuard& operator=(const UpdateInstallGuard&) = delete;
  ~UpdateInstallGuard();

  void release();

 private:
  friend class LifecycleState;
  explicit UpdateInstallGuard(std::shared_ptr<LifecycleState> state) : state_(std::move(state)) {}
  std::shared_ptr<LifecycleState> state_;
};

// Held by a server start from just before its spawn until its "sidecar"
// action is registered. A close waits for it, so a server spawned while the
// launcher is closing is still stopped in order (the registration runs its
// stop at once) before the process goes.
class ServerStartGuard {
 public:
  ServerStartGuard(ServerStartGuard&& other) noexcept : state_(std::move(other.state_)) {}
  ServerStartGuard& operator=(ServerStartGuard&&) = delete;
  ServerStartGuard(const ServerStartGuard&) = delete;
  ServerStartGuard& operator=(const ServerStartGuard&) = delete;
  ~ServerStartGuard() { release(); }

  void release();

 private:
  friend class LifecycleState;
  explicit ServerStartGuard(std::shared_ptr<LifecycleState> state) : state_(std::move(state)) {}
  std::shared_ptr<LifecycleState> state_;
};

class LifecycleState final : public update::UpdateLifecycle, public std::enable_shared_from_this<LifecycleState> {
 public:
  static std::shared_ptr<LifecycleState> create(ServerStoppedCallback on_server_stopped);

  LifecycleState(const LifecycleState&) = delete;
  LifecycleState& operator=(const LifecycleState&) = delete;

  bool is_closing() const;
  void register_stop_action(const std::string& key, StopAction action);
  void remove_and_stop(const std::string& key);
  // False when an update is installing: then nothing was stopped.
  bool close_all();
  void force_close_all();
  void mark_server_stop_expected() override;
  std::optional<UpdateInstallGuard> begin_update_install();
  // None once closing: the start is cancelled before anything is spawned.
  std::optional<ServerStartGuard> begin_server_start();
  void end_update_install() override;
  Status startup_outcome() const;
  Status finish_startup();
  std::optional<std::string> stored_failure() const;
  void record_startup_failure(std::string failure);
  void record_server_failure(std::string failure);
  // Restarts only when the build's update mode allows it and the installation
  // went through; otherwise releases the guard.
  void restart_after_update(platform::App& app, UpdateInstallGuard guard, const Result<bool>& result);

  // The same steps for the update commands, which hold the phase themselves.
  bool enter_update_install() override;
  void finish_update_install(platform::App& app, const Result<bool>& outcome) override;

  // Inspection, for callers that log and for tests.
  LifecyclePhase phase() const;
  bool startup_finished() const;

 private:
  using ActionMap = std::unordered_map<std::string, StopAction>;
  struct Taken {
    ActionMap actions;
    ServerStoppedCallback on_server_stopped;
    std::string failure;
  };

  friend class ServerStartGuard;
  explicit LifecycleState(ServerStoppedCallback on_server_stopped);

  void end_server_start();
  // With the lock held (and released while waiting): until no server start
  // is between its spawn and its registration.
  void wait_for_server_starts_locked(std::unique_lock<std::mutex>& lock);

  // Closes everything and restarts when the update mode and the outcome call for it.
  bool restart_if_updated(platform::App& app, const Result<bool>& result);

  static void stop_all(ActionMap actions);
  static void notify_and_stop(Taken taken);
  // Both expect the lock held.
  Taken take_all_locked();
  ActionMap take_main_and_sidecar_locked();

  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  ActionMap stop_actions_;
  ServerStoppedCallback on_server_stopped_;
  bool startup_finished_ = false;
  bool server_stop_expected_ = false;
  LifecyclePhase phase_ = LifecyclePhase::Running;
  unsigned server_starts_ = 0;
  std::condition_variable server_starts_done_;
};

// The report installed at creation: one line on standard error, then an exit
// request with code 1.
ServerStoppedCallback make_server_stopped_reporter(platform::App& app);

inline constexpr const char* kStartupCancelled = "Запуск лаунчера отменён";

}  // namespace myrelbrook::shell
