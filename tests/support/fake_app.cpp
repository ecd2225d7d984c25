/*
 * An in-memory platform App whose windows route every operation through the app, which records it
 * and decides whether it fails. All records and set-up switches sit behind one app mutex, and
 * every change calls changed() so wait_until wakes early. Run events pass through dispatch, which
 * calls the test's handler outside the lock so the handler can call back in. run_on_main_thread
 * either runs a task at once or, in queued mode, holds it until drain().
 */
#include "support/fake_app.h"

namespace myrelbrook::test_support {

// --- FakeWindow ----------------------------------------------------------------

FakeWindow::FakeWindow(FakeApp& app, platform::WindowConfig config)
    : app_(app), config_(std::move(config)), url_(config_.url), title_(config_.title) {}

// No lock is taken because config_ is set only in the constructor; url_ and title_ start from it
// but change separately.
std::string FakeWindow::label() const { return config_.label; }

std::string FakeWindow::url() const {
  std::lock_guard lock(mutex_);
  return url_;
}

void FakeWindow::set_url(std::string url) {
  std::lock_guard lock(mutex_);
  url_ = std::move(url);
}

bool FakeWindow::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

std::string FakeWindow::title() const {
  std::lock_guard lock(mutex_);
  return title_;
}

// Every public window operation ends here, so each is recorded as a WindowOp even when it fails.
Status FakeWindow::record(const std::string& op, const std::string& arg) { return app_.window_op(*this, op, arg); }

Status FakeWindow::show() { return record("show", ""); }
Status FakeWindow::focus() { return record("focus", ""); }
Status FakeWindow::minimize() { return record("minimize", ""); }
Status FakeWindow::unminimize() { return record("unminimize", ""); }
Status FakeWindow::start_dragging() { return record("start_dragging", ""); }
// The script is only recorded, never run.
Status FakeWindow::eval(const std::string& script) { return record("eval", script); }

// The title changes only when the recorded operation succeeds, so a label set up to fail keeps its
// old title.
Status FakeWindow::set_title(const std::string& title) {
  Status st = record("set_title", title);
  if (st.ok()) {
    std::lock_guard lock(mutex_);
    title_ = title;
  }
  return st;
}

// The window's own lock is released before the app lock is taken. The map entry is erased only if
// it still points at this window, so a stale window cannot remove a newer one with the same label.
Status FakeWindow::destroy() {
  Status st = record("destroy", "");
  if (st.ok()) {
    {
      std::lock_guard lock(mutex_);
      destroyed_ = true;
    }
    std::lock_guard lock(app_.mutex_);
    auto it = app_.windows_.find(config_.label);
    if (it != app_.windows_.end() && it->second.get() == this) app_.windows_.erase(it);
  }
  // Waiters are woken even on failure, because the failed operation was still recorded.
  app_.changed();
  return st;
}

// Without a page-load hook this does nothing; the event carries the current URL, including any URL
// set by set_url.
void FakeWindow::fire_page_load(platform::PageLoadEvent::Kind kind) {
  if (!config_.on_page_load) return;
  platform::PageLoadEvent event;
  event.kind = kind;
  event.url = url();
  config_.on_page_load(*this, event);
}

// --- FakeApp -------------------------------------------------------------------

FakeApp::FakeApp() : resource_dir_(std::filesystem::path("/fake/resources")) {}

FakeApp::~FakeApp() = default;

void FakeApp::changed() const { cv_.notify_all(); }

// The operation is recorded before the failure decision. A label set up to fail takes precedence
// over the destroyed check, which rejects every operation after a successful destroy. This takes
// the window lock while holding the app lock, the reverse of the order destroy avoids.
Status FakeApp::window_op(FakeWindow& w, const std::string& op, const std::string& arg) {
  std::optional<std::string> failure;
  {
    std::lock_guard lock(mutex_);
    ops_.push_back({w.label(), op, arg});
    if (auto it = op_failures_.find(w.label()); it != op_failures_.end()) failure = it->second;
    else if (w.destroyed()) failure = "window " + w.label() + " is gone";
  }
  changed();
  if (failure) return make_error(*failure);
  return {};
}

// The config and a "create" op are recorded before any check, so failed and duplicate attempts
// still appear in created_windows() and window_ops().
Result<std::shared_ptr<platform::Window>> FakeApp::create_window(const platform::WindowConfig& config) {
  std::shared_ptr<FakeWindow> window;
  {
    std::lock_guard lock(mutex_);
    created_.push_back(config);
    ops_.push_back({config.label, "create", config.url});
    if (auto it = create_failures_.find(config.label); it != create_failures_.end()) {
      std::string error = it->second;
      changed();
      return make_error(error);
    }
    // Only one live window per label is allowed; after a successful destroy the label is free
    // again.
    if (windows_.count(config.label)) {
      changed();
      return make_error("a window labelled " + config.label + " already exists");
    }
    window = std::make_shared<FakeWindow>(*this, config);
    windows_[config.label] = window;
  }
  changed();
  return std::shared_ptr<platform::Window>(window);
}

std::shared_ptr<platform::Window> FakeApp::get_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  return it->second;
}

std::shared_ptr<FakeWindow> FakeApp::fake_window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  return it->second;
}

// Events are only stored; no window receives them.
void FakeApp::emit_all(const std::string& event, const nlohmann::json& payload) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({event, payload});
  }
  changed();
}

// The handler is copied under the lock and called outside it. Without a handler, the result is
// whatever the event itself reports.
bool FakeApp::dispatch(platform::RunEvent& event) {
  RunEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = run_event_handler_;
  }
  if (handler) handler(*this, event);
  return event.prevented();
}

// The request is recorded at once, but the exit event goes through run_on_main_thread. In queued
// mode, granted_exits() and prevented_exits() change only after drain().
void FakeApp::request_exit(int code) {
  {
    std::lock_guard lock(mutex_);
    exit_requests_.push_back(code);
  }
  changed();
  run_on_main_thread([this, code] {
    auto event = platform::RunEvent::exit_requested(code);
    bool prevented = dispatch(event);
    {
      std::lock_guard lock(mutex_);
      if (prevented) ++prevented_exits_;
      else granted_exits_.push_back(code);
    }
    changed();
  });
}

// Unlike exit requests, a close request is dispatched on the caller's thread straight away.
bool FakeApp::request_window_close(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    close_requests_.push_back(label);
  }
  changed();
  auto event = platform::RunEvent::window_close_requested(label);
  return dispatch(event);
}

void FakeApp::send_exiting() {
  auto event = platform::RunEvent::exiting();
  dispatch(event);
}

// An exit request follows only when the stop signal is not prevented; it goes through
// request_exit, so it is recorded like any other.
bool FakeApp::send_stop_signal(const std::string& name) {
  auto event = platform::RunEvent::stop_signal(name);
  if (dispatch(event)) return true;
  request_exit(0);
  return false;
}

void FakeApp::restart() {
  {
    std::lock_guard lock(mutex_);
    ++restarts_;
  }
  changed();
}

void FakeApp::cleanup_before_exit() {
  {
    std::lock_guard lock(mutex_);
    ++cleanups_;
  }
  changed();
}

// When not queued, the task runs on the caller's thread after the lock is released.
void FakeApp::run_on_main_thread(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (queued_) {
      tasks_.push_back(std::move(task));
      changed();
      return;
    }
  }
  task();
}

// Each task runs with the lock released, so a task that queues another has it run in the same
// drain and counted in the result.
std::size_t FakeApp::drain() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++ran;
  }
  return ran;
}

// While a permission error is set, the set is rejected and not stored.
Status FakeApp::add_permission_set(const platform::PermissionSet& set) {
  std::optional<std::string> error;
  {
    std::lock_guard lock(mutex_);
    error = permission_error_;
    if (!error) permission_sets_.push_back(set);
  }
  changed();
  if (error) return make_error(*error);
  return {};
}

Result<std::filesystem::path> FakeApp::resource_dir() {
  std::lock_guard lock(mutex_);
  return resource_dir_;
}

void FakeApp::fail_window_creation(const std::string& label, std::string error) {
  std::lock_guard lock(mutex_);
  create_failures_[label] = std::move(error);
}

void FakeApp::fail_window_ops(const std::string& label, std::string error) {
  std::lock_guard lock(mutex_);
  op_failures_[label] = std::move(error);
}

// Storing a Result lets a test make resource_dir() return an error.
void FakeApp::set_resource_dir(Result<std::filesystem::path> dir) {
  std::lock_guard lock(mutex_);
  resource_dir_ = std::move(dir);
}

void FakeApp::set_permission_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  permission_error_ = std::move(error);
}

void FakeApp::set_run_event_handler(RunEventHandler handler) {
  std::lock_guard lock(mutex_);
  run_event_handler_ = std::move(handler);
}

void FakeApp::set_main_thread_queued(bool queued) {
  std::lock_guard lock(mutex_);
  queued_ = queued;
}

std::vector<WindowOp> FakeApp::window_ops() const {
  std::lock_guard lock(mutex_);
  return ops_;
}

std::vector<WindowOp> FakeApp::window_ops(const std::string& label) const {
  std::lock_guard lock(mutex_);
  std::vector<WindowOp> out;
  for (const auto& op : ops_)
    if (op.label == label) out.push_back(op);
  return out;
}

std::vector<EmittedEvent> FakeApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<int> FakeApp::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}

std::vector<int> FakeApp::granted_exits() const {
  std::lock_guard lock(mutex_);
  return granted_exits_;
}

std::size_t FakeApp::prevented_exits() const {
  std::lock_guard lock(mutex_);
  return prevented_exits_;
}

std::vector<std::string> FakeApp::close_requests() const {
  std::lock_guard lock(mutex_);
  return close_requests_;
}

int FakeApp::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

// A missing data folder is recorded as "(none)", so "prepare main (none)" is the entry for a
// config without one.
void FakeApp::prepare_window(const platform::WindowConfig& config) {
  {
    std::lock_guard lock(mutex_);
    readied_.push_back("prepare " + config.label + " " +
                       (config.data_directory ? config.data_directory->string() : std::string("(none)")));
  }
  changed();
}

void FakeApp::drop_prepared_window(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    readied_.push_back("drop " + label);
  }
  changed();
}

std::vector<std::string> FakeApp::readied_views() const {
  std::lock_guard lock(mutex_);
  return readied_;
}

int FakeApp::cleanups() const {
  std::lock_guard lock(mutex_);
  return cleanups_;
}

std::vector<platform::PermissionSet> FakeApp::permission_sets() const {
  std::lock_guard lock(mutex_);
  return permission_sets_;
}

std::vector<std::string> FakeApp::permission_set_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& s : permission_sets_) out.push_back(s.identifier);
  return out;
}

std::vector<platform::WindowConfig> FakeApp::created_windows() const {
  std::lock_guard lock(mutex_);
  return created_;
}

// pred runs before the deadline check, so even a zero timeout evaluates it once. The
// condition-variable wait is capped at 20 ms, which bounds the delay for state changes that never
// call changed().
bool FakeApp::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    lock.unlock();
    if (pred()) return true;
    lock.lock();
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Re-check at least every 20 ms: pred may depend on state outside the fake.
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

}  // namespace myrelbrook::test_support
