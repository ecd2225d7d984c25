/*
 * Keeps the run's phase, its first failure, named one-shot stop actions and the server-stopped
 * report under one mutex. Every path that stops something moves the actions out while locked and
 * runs them after unlocking, with "sidecar" first. A failure recorded during start-up stops only
 * "main" and "sidecar". A server failure after finish_startup takes everything and fires the
 * report. While an update installs, either kind waits for end_update_install. The guards hold a
 * shared_ptr to the state, so LifecycleState must come from create.
 */
#include "shell/lifecycle.h"

#include <cstdio>
#include <utility>

#include "config/native_context.h"
#include "platform/app.h"

namespace myrelbrook::shell {

// --- StopAction ----------------------------------------------------------------

StopAction::StopAction() : slot_(std::make_shared<Slot>()) {}

StopAction::StopAction(std::function<void()> action) : slot_(std::make_shared<Slot>()) {
  slot_->action = std::move(action);
}

// Exchanging with nullptr makes the call one-shot even when threads race. The callable runs after
// the lock is released, so it may call run or pending on this same slot without deadlocking.
void StopAction::run() const {
  std::function<void()> action;
  {
    std::lock_guard lock(slot_->mutex);
    action = std::exchange(slot_->action, nullptr);
  }
  if (action) action();
}

bool StopAction::pending() const {
  std::lock_guard lock(slot_->mutex);
  return static_cast<bool>(slot_->action);
}

// --- UpdateInstallGuard ----------------------------------------------------------

UpdateInstallGuard::UpdateInstallGuard(UpdateInstallGuard&& other) noexcept : state_(std::move(other.state_)) {}

// Releasing first ends this guard's own installation before it takes over the other guard's state.
UpdateInstallGuard& UpdateInstallGuard::operator=(UpdateInstallGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

UpdateInstallGuard::~UpdateInstallGuard() { release(); }

// Moving state_ out empties it, so a later release or the destructor does nothing:
// end_update_install runs at most once per guard.
void UpdateInstallGuard::release() {
  if (auto state = std::move(state_)) state->end_update_install();
}

// --- ServerStartGuard ----------------------------------------------------------------

void ServerStartGuard::release() {
  if (auto state = std::move(state_)) state->end_server_start();
}

// --- LifecycleState ----------------------------------------------------------------

LifecycleState::LifecycleState(ServerStoppedCallback on_server_stopped)
    : on_server_stopped_(std::move(on_server_stopped)) {}

std::shared_ptr<LifecycleState> LifecycleState::create(ServerStoppedCallback on_server_stopped) {
  return std::shared_ptr<LifecycleState>(new LifecycleState(std::move(on_server_stopped)));
}

bool LifecycleState::is_closing() const {
  std::lock_guard lock(mutex_);
  return phase_ == LifecyclePhase::Closing;
}

LifecyclePhase LifecycleState::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

bool LifecycleState::startup_finished() const {
  std::lock_guard lock(mutex_);
  return startup_finished_;
}

// The rest run in the map's unspecified order.
void LifecycleState::stop_all(ActionMap actions) {
  // The local server stops before any window goes away.
  if (auto it = actions.find("sidecar"); it != actions.end()) {
    StopAction sidecar = std::move(it->second);
    actions.erase(it);
    sidecar.run();
  }
  for (auto& [key, action] : actions) action.run();
}

void LifecycleState::notify_and_stop(Taken taken) {
  stop_all(std::move(taken.actions));
  if (taken.on_server_stopped) taken.on_server_stopped(taken.failure);
}

// Setting Closing makes later registrations run at once. Taking the report out means it fires at
// most once.
LifecycleState::Taken LifecycleState::take_all_locked() {
  Taken taken;
  phase_ = LifecyclePhase::Closing;
  taken.actions = std::exchange(stop_actions_, {});
  taken.on_server_stopped = std::exchange(on_server_stopped_, nullptr);
  taken.failure = failure_.value_or(std::string());
  return taken;
}

// Missing keys are skipped; every other action stays registered.
LifecycleState::ActionMap LifecycleState::take_main_and_sidecar_locked() {
  ActionMap taken;
  for (const char* key : {"main", "sidecar"}) {
    if (auto node = stop_actions_.extract(key)) taken.insert(std::move(node));
  }
  return taken;
}

// The new action is stored as a copy that shares its slot. An action already under the key is
// replaced and then run outside the lock. Once closing, nothing is stored and the action runs
// right away.
void LifecycleState::register_stop_action(const std::string& key, StopAction action) {
  std::optional<StopAction> replaced;
  {
    std::unique_lock lock(mutex_);
    if (phase_ == LifecyclePhase::Closing) {
      lock.unlock();
      action.run();
      return;
    }
    auto [it, inserted] = stop_actions_.try_emplace(key, action);
    if (!inserted) replaced = std::exchange(it->second, std::move(action));
  }
  if (replaced) replaced->run();
}

// An unknown key does nothing.
void LifecycleState::remove_and_stop(const std::string& key) {
  std::optional<StopAction> removed;
  {
    std::lock_guard lock(mutex_);
    if (auto node = stop_actions_.extract(key)) removed = std::move(node.mapped());
  }
  if (removed) removed->run();
}

std::optional<ServerStartGuard> LifecycleState::begin_server_start() {
  std::lock_guard lock(mutex_);
  if (phase_ == LifecyclePhase::Closing) return std::nullopt;
  ++server_starts_;
  return ServerStartGuard(shared_from_this());
}

void LifecycleState::end_server_start() {
  {
    std::lock_guard lock(mutex_);
    --server_starts_;
  }
  server_starts_done_.notify_all();
}

void LifecycleState::wait_for_server_starts_locked(std::unique_lock<std::mutex>& lock) {
  // A start under way registers its server while closing, which stops it at
  // once on the starting thread: the close goes on (and the process may end)
  // only after that, with the server stopped before the windows.
  server_starts_done_.wait(lock, [this] { return server_starts_ == 0; });
}

// Clearing the report means no server-stopped report follows a close. The actions are taken only
// after every pending server start has registered its action.
bool LifecycleState::close_all() {
  ActionMap actions;
  {
    std::unique_lock lock(mutex_);
    if (phase_ == LifecyclePhase::UpdateInstalling) return false;
    phase_ = LifecyclePhase::Closing;
    on_server_stopped_ = nullptr;
    wait_for_server_starts_locked(lock);
    actions = std::exchange(stop_actions_, {});
  }
  stop_all(std::move(actions));
  return true;
}

// The same as close_all, but it also proceeds while an update is installing; restart_if_updated
// relies on that.
void LifecycleState::force_close_all() {
  ActionMap actions;
  {
    std::unique_lock lock(mutex_);
    phase_ = LifecyclePhase::Closing;
    on_server_stopped_ = nullptr;
    wait_for_server_starts_locked(lock);
    actions = std::exchange(stop_actions_, {});
  }
  stop_all(std::move(actions));
}

// The flag is set before the stop, so a failure reported by the stopping server is ignored.
// Nothing here clears it.
void LifecycleState::mark_server_stop_expected() {
  {
    std::lock_guard lock(mutex_);
    server_stop_expected_ = true;
  }
  remove_and_stop("sidecar");
}

// Only a Running phase with no stored failure can enter.
bool LifecycleState::enter_update_install() {
  std::lock_guard lock(mutex_);
  if (phase_ != LifecyclePhase::Running || failure_) return false;
  phase_ = LifecyclePhase::UpdateInstalling;
  return true;
}

std::optional<UpdateInstallGuard> LifecycleState::begin_update_install() {
  if (!enter_update_install()) return std::nullopt;
  return UpdateInstallGuard(shared_from_this());
}

// Does nothing unless installing, so a second call, or a call after a forced close, changes
// nothing. A failure that arrived meanwhile is now acted on: with start-up finished, everything
// stops and the report fires. Otherwise only "main" and "sidecar" stop.
void LifecycleState::end_update_install() {
  std::optional<Taken> all;
  ActionMap some;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != LifecyclePhase::UpdateInstalling) return;
    phase_ = LifecyclePhase::Running;
    if (!failure_) return;
    if (startup_finished_) all = take_all_locked();
    else some = take_main_and_sidecar_locked();
  }
  if (all) notify_and_stop(std::move(*all));
  else stop_all(std::move(some));
}

// Closing is checked first, so a cancelled start wins over a stored failure.
Status LifecycleState::startup_outcome() const {
  std::lock_guard lock(mutex_);
  if (phase_ == LifecyclePhase::Closing) return make_error(kStartupCancelled);
  if (failure_) return make_error(*failure_);
  return {};
}

// Only after this succeeds does record_server_failure close everything instead of leaving the
// failure for start-up to pick up.
Status LifecycleState::finish_startup() {
  if (Status outcome = startup_outcome(); !outcome.ok()) return outcome;
  std::lock_guard lock(mutex_);
  if (phase_ == LifecyclePhase::Closing) return make_error(kStartupCancelled);
  if (failure_) return make_error(*failure_);
  startup_finished_ = true;
  return {};
}

std::optional<std::string> LifecycleState::stored_failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

// Nothing is recorded once closing. While installing, the failure is stored but nothing stops yet.
void LifecycleState::record_startup_failure(std::string failure) {
  ActionMap actions;
  {
    std::lock_guard lock(mutex_);
    if (phase_ == LifecyclePhase::Closing) return;
    // Unlike server failures, a later start-up failure replaces the stored one.
    failure_ = std::move(failure);
    if (phase_ == LifecyclePhase::UpdateInstalling) return;
    actions = take_main_and_sidecar_locked();
  }
  stop_all(std::move(actions));
}

void LifecycleState::record_server_failure(std::string failure) {
  std::optional<Taken> taken;
  {
    std::lock_guard lock(mutex_);
    if (server_stop_expected_ || phase_ == LifecyclePhase::Closing || failure_) return;
    failure_ = std::move(failure);
    // While installing, the failure waits for end_update_install; during
    // start-up the sequence picks it up through startup_outcome.
    if (phase_ == LifecyclePhase::UpdateInstalling || !startup_finished_) return;
    taken = take_all_locked();
  }
  notify_and_stop(std::move(*taken));
}

// Without a NativeContext the mode is 0. A failed result, or ok(false), also returns false, so the
// caller ends the installation itself.
bool LifecycleState::restart_if_updated(platform::App& app, const Result<bool>& result) {
  std::uint8_t update_mode = 0;
  if (auto context = app.state().try_get<config::NativeContext>()) update_mode = context->update_mode;
  if (update_mode == 0 || !result.ok() || !*result) return false;
  force_close_all();
  // The restart replaces the process. Should it return, the phase is Closing
  // and ending the installation changes nothing.
  app.restart();
  return true;
}

// If the restart call returns, the guard's destructor calls end_update_install, which finds
// Closing and does nothing.
void LifecycleState::restart_after_update(platform::App& app, UpdateInstallGuard guard,
                                          const Result<bool>& result) {
  if (!restart_if_updated(app, result)) guard.release();
}

void LifecycleState::finish_update_install(platform::App& app, const Result<bool>& outcome) {
  if (!restart_if_updated(app, outcome)) end_update_install();
}

// Only the raw App pointer is captured, so the App must outlive every copy of the returned
// callback.
ServerStoppedCallback make_server_stopped_reporter(platform::App& app) {
  platform::App* target = &app;
  return [target](const std::string& reason) {
    std::string line = "Launcher server stopped: " + reason + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    target->request_exit(1);
  };
}

}  // namespace myrelbrook::shell
