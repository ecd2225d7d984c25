#pragma once
// An in-memory App for shell tests: records what the shell asked of the
// desktop layer and lets tests drive page loads, close and exit requests.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.h"

namespace myrelbrook::test_support {

class FakeApp;

// One window operation as recorded: op is one of "create", "show", "focus",
// "minimize", "unminimize", "destroy", "set_title", "eval", "start_dragging".
struct WindowOp {
  std::string label;
  std::string op;
  std::string arg;  // title for set_title, script for eval, URL for create
  bool operator==(const WindowOp&) const = default;
};

struct EmittedEvent {
  std::string name;
  nlohmann::json payload;
};

class FakeWindow : public platform::Window, public std::enable_shared_from_this<FakeWindow> {
 public:
  FakeWindow(FakeApp& app, platform::WindowConfig config);

  std::string label() const override;
  std::string url() const override;
  Status show() override;
  Status focus() override;
  Status minimize() override;
  Status unminimize() override;
  Status destroy() override;
  Status set_title(const std::string& title) override;
  Status eval(const std::string& script) override;
  Status start_dragging() override;

  const platform::WindowConfig& config() const { return config_; }
  bool destroyed() const;
  std::string title() const;
  void set_url(std::string url);
  // Calls the window's page-load hook as the web view would.
  void fire_page_load(platform::PageLoadEvent::Kind kind);

 private:
  Status record(const std::string& op, const std::string& arg);

  FakeApp& app_;
  platform::WindowConfig config_;
  mutable std::mutex mutex_;
  std::string url_;
  std::string title_;
  bool destroyed_ = false;
};

class FakeApp : public platform::App {
 public:
  using RunEventHandler = std::function<void(platform::App&, platform::RunEvent&)>;

  FakeApp();
  ~FakeApp() override;

  // --- platform::App ---------------------------------------------------------
  platform::ManagedState& state() override { return state_; }
  Result<std::shared_ptr<platform::Window>> create_window(const platform::WindowConfig& config) override;
  std::shared_ptr<platform::Window> get_window(const std::string& label) override;
  void emit_all(const std::string& event, const nlohmann::json& payload) override;
  // Recorded in readied_views(): "prepare <label> <data folder>", "drop <label>".
  void prepare_window(const platform::WindowConfig& config) override;
  void drop_prepared_window(const std::string& label) override;
  // Recorded; when a run-event handler is set it sees the request first and the
  // request counts as granted unless prevented.
  void request_exit(int code) override;
  void restart() override;
  void cleanup_before_exit() override;
  void run_on_main_thread(std::function<void()> task) override;
  Status add_permission_set(const platform::PermissionSet& set) override;
  Result<std::filesystem::path> resource_dir() override;
  std::shared_ptr<platform::Opener> opener() override { return opener_; }
  std::shared_ptr<platform::ProcessFacility> process() override { return process_; }
  std::shared_ptr<platform::UpdaterFacility> updater() override { return updater_; }

  // --- set-up ------------------------------------------------------------------
  // create_window for this label fails with the text.
  void fail_window_creation(const std::string& label, std::string error);
  // Every operation of windows with this label fails with the text (and is still recorded).
  void fail_window_ops(const std::string& label, std::string error);
  void set_resource_dir(Result<std::filesystem::path> dir);
  void set_permission_error(std::optional<std::string> error);
  void set_run_event_handler(RunEventHandler handler);
  void set_opener(std::shared_ptr<platform::Opener> opener) { opener_ = std::move(opener); }
  void set_process(std::shared_ptr<platform::ProcessFacility> p) { process_ = std::move(p); }
  void set_updater(std::shared_ptr<platform::UpdaterFacility> u) { updater_ = std::move(u); }
  // Queued: run_on_main_thread only stores tasks until drain() runs them.
  void set_main_thread_queued(bool queued);
  // Runs queued main-thread tasks (including ones queued meanwhile); returns how many ran.
  std::size_t drain();

  // --- driving -----------------------------------------------------------------
  // Raises a window close request through the run-event handler; true when prevented.
  bool request_window_close(const std::string& label);
  // Raises the exiting event through the run-event handler.
  void send_exiting();
  // A stop signal as the desktop layer raises it: the event, then, unless
  // prevented, an exit request with code 0. True when prevented.
  bool send_stop_signal(const std::string& name);

  // --- records -----------------------------------------------------------------
  std::vector<WindowOp> window_ops() const;
  std::vector<WindowOp> window_ops(const std::string& label) const;
  std::vector<EmittedEvent> events() const;
  std::vector<int> exit_requests() const;          // every request_exit code
  std::vector<int> granted_exits() const;          // those not prevented
  std::size_t prevented_exits() const;
  std::vector<std::string> close_requests() const;  // labels passed to request_window_close
  int restarts() const;
  int cleanups() const;
  std::vector<platform::PermissionSet> permission_sets() const;
  std::vector<std::string> permission_set_ids() const;
  std::vector<platform::WindowConfig> created_windows() const;
  std::vector<std::string> readied_views() const;
  std::shared_ptr<FakeWindow> fake_window(const std::string& label) const;  // live only

  // Waits (bounded) until pred() holds; pred runs under no lock of the fake.
  bool wait_until(const std::function<bool()>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  friend class FakeWindow;
  Status window_op(FakeWindow& w, const std::string& op, const std::string& arg);
  void changed() const;
  bool dispatch(platform::RunEvent& event);

  platform::ManagedState state_;
  std::shared_ptr<platform::Opener> opener_;
  std::shared_ptr<platform::ProcessFacility> process_;
  std::shared_ptr<platform::UpdaterFacility> updater_;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::string> create_failures_;
  std::map<std::string, std::string> op_failures_;
  Result<std::filesystem::path> resource_dir_;
  std::optional<std::string> permission_error_;
  RunEventHandler run_event_handler_;
  bool queued_ = false;
  std::deque<std::function<void()>> tasks_;

  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::vector<WindowOp> ops_;
  std::vector<EmittedEvent> events_;
  std::vector<int> exit_requests_;
  std::vector<int> granted_exits_;
  std::size_t prevented_exits_ = 0;
  std::vector<std::string> close_requests_;
  int restarts_ = 0;
  int cleanups_ = 0;
  std::vector<platform::PermissionSet> permission_sets_;
  std::vector<platform::WindowConfig> created_;
  std::vector<std::string> readied_;
};

}  // namespace myrelbrook::test_support
