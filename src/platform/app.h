#pragma once
// The desktop layer as the shell sees it. The GTK/WebKit implementation lives
// in the gtk_*.cpp files (see gtk_app_impl.h); tests use a fake that records
// what the shell asked for.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/managed_state.h"
#include "base/result.h"

namespace myrelbrook::platform {

// Our own scheme and host for the embedded pages: myrelbrook://ui/<path>.
inline constexpr const char* kAssetScheme = "myrelbrook";
inline constexpr const char* kAssetHost = "ui";
inline std::string asset_url(const std::string& path) {
  return std::string(kAssetScheme) + "://" + kAssetHost + "/" + path;
}
inline std::string asset_origin() { return std::string(kAssetScheme) + "://" + kAssetHost; }

struct PageLoadEvent {
  enum class Kind { Started, Finished };
  Kind kind = Kind::Started;
  std::string url;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // The web view's current URI: the trusted caller origin of page commands.
  virtual std::string url() const = 0;
  virtual Status show() = 0;
  virtual Status focus() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  // Destroys without raising a close request.
  virtual Status destroy() = 0;
  virtual Status set_title(const std::string& title) = 0;
  virtual Status eval(const std::string& script) = 0;
  virtual Status start_dragging() = 0;
};

struct WindowConfig {
  std::string label;
  std::string url;  // asset_url(...) or an http(s) address
  std::string title;
  int width = 1180;
  int height = 780;
  bool visible = true;
  // Web-view data (storage, cookies); none = ephemeral.
  std::optional<std::filesystem::path> data_directory;
  // Loads bypass any proxy setting of the environment.
  bool no_proxy = false;
  std::function<void(Window&, const PageLoadEvent&)> on_page_load;
};

class RunEvent {
 public:
  // StopSignal: SIGINT, SIGTERM or SIGHUP arrived (once the loop runs, also
  // one that came before it); unless prevented, an exit with code 0 is
  // requested next.
  enum class Kind { ExitRequested, Exiting, WindowCloseRequested, StopSignal };

  static RunEvent exit_requested(std::optional<int> code) { return RunEvent(Kind::ExitRequested, code, {}); }
  static RunEvent exiting() { return RunEvent(Kind::Exiting, std::nullopt, {}); }
  static RunEvent window_close_requested(std::string label) {
    return RunEvent(Kind::WindowCloseRequested, std::nullopt, std::move(label));
  }
  static RunEvent stop_signal(std::string name) {
    RunEvent event(Kind::StopSignal, std::nullopt, {});
    event.signal_name_ = std::move(name);
    return event;
  }

  Kind kind() const { return kind_; }
  std::optional<int> code() const { return code_; }
  const std::string& label() const { return label_; }
  // StopSignal: "SIGINT", "SIGTERM" or "SIGHUP".
  const std::string& signal_name() const { return signal_name_; }
  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  RunEvent(Kind kind, std::optional<int> code, std::string label)
      : kind_(kind), code_(code), label_(std::move(label)) {}
  Kind kind_;
  std::optional<int> code_;
  std::string label_;
  std::string signal_name_;
  bool prevented_ = false;
};

struct InvokeRequest {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::string window_label;
  std::string url;
};

// Answers a page's command once, from any thread: a JSON value or an error text.
using Responder = std::function<void(Result<nlohmann::json>)>;

class App;
using InvokeHandler = std::function<void(App&, InvokeRequest, Responder)>;

// A set of grants added to the command gate: which windows, which origins,
// which permission identifiers (resolved by the gate).
struct PermissionSet {
  std::string identifier;
  std::vector<std::string> windows;   // label patterns
  std::vector<std::string> webviews;  // label patterns
  bool local = false;                 // pages of the asset origin
  std::vector<std::string> remote_urls;  // e.g. "http://127.0.0.1:8080/*"
  std::vector<std::string> permissions;
};

// Decides every page-to-native call before anything runs.
class CommandGate {
 public:
  virtual ~CommandGate() = default;
  // nullopt when allowed, else the refusal text.
  virtual std::optional<std::string> check(const std::string& key, const std::string& window_label,
                                           const std::string& url) const = 0;
  virtual Status add_permission_set(const PermissionSet& set) = 0;
};

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// Answers a request for myrelbrook://ui/<path>; path without the leading slash.
using AssetHandler = std::function<AssetResponse(const std::string& path)>;

// What the application context hands to the desktop layer.
struct PlatformContext {
  AssetHandler assets;
  std::shared_ptr<CommandGate> commands;
  std::vector<std::uint8_t> icon_rgba;  // straight RGBA, row by row
  int icon_width = 0;
  int icon_height = 0;
};

// Facilities, defined by their own headers.
class Opener;
class ProcessFacility;
class UpdaterFacility;

class App {
 public:
  virtual ~App() = default;

  virtual ManagedState& state() = 0;

  // Window work runs on the main thread; from another thread these post and wait.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) = 0;
  virtual std::shared_ptr<Window> get_window(const std::string& label) = 0;

  // Readies, in the background, what a later window of this configuration
  // needs (its web context, settings and a web view with its web process),
  // in no window, shown to nothing and named nothing; the configuration's
  // address is not used. A later create_window with the same label and data
  // folder takes it over. Without a desktop there is nothing to ready.
  virtual void prepare_window(const WindowConfig& config) { (void)config; }
  // Drops what prepare_window readied for this label and not yet taken,
  // ending its web process.
  virtual void drop_prepared_window(const std::string& label) { (void)label; }

  // Sends an event to every page listening to it.
  virtual void emit_all(const std::string& event, const nlohmann::json& payload) = 0;

  // Raises an exit request with this code; exits unless the request is prevented.
  virtual void request_exit(int code) = 0;
  // Re-executes the program (after an update installation).
  virtual void restart() = 0;
  // The framework's clean-up right before the process ends.
  virtual void cleanup_before_exit() = 0;

  virtual void run_on_main_thread(std::function<void()> task) = 0;

  // Forwards to the command gate of the context.
  virtual Status add_permission_set(const PermissionSet& set) = 0;
  virtual Result<std::filesystem::path> resource_dir() = 0;

  virtual std::shared_ptr<Opener> opener() = 0;
  virtual std::shared_ptr<ProcessFacility> process() = 0;
  virtual std::shared_ptr<UpdaterFacility> updater() = 0;
};

struct AppBuilder {
  std::shared_ptr<Opener> opener;
  std::shared_ptr<ProcessFacility> process;
  std::shared_ptr<UpdaterFacility> updater;
  InvokeHandler invoke_handler;
  std::function<Status(App&)> setup;
};

}  // namespace myrelbrook::platform
