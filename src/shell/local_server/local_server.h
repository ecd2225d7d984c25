#pragma once
// The local launcher server's process: start with its environment, wait for
// its readiness, read its output for the whole run (log, game markers,
// failures) and stop it in order.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "config/native_context.h"
#include "platform/app.h"
#include "platform/process.h"
#include "shell/lifecycle.h"
#include "shell/local_server/server_text.h"
#include "shell/startup/startup_log.h"

namespace myrelbrook::shell {

inline constexpr const char* kServerProgram = "myrelbrook-server";
inline constexpr const char* kSidecarKey = "sidecar";

// Every wait of the server's start and stop.
struct LocalServerTiming {
  std::chrono::milliseconds ready_deadline{120000};
  std::chrono::milliseconds message_wait{50};
  std::chrono::milliseconds exit_wait{5000};
  std::chrono::milliseconds port_wait{5000};
  std::chrono::milliseconds connect_limit{100};
  std::chrono::milliseconds port_retry{50};
};

struct StartupMessage {
  enum class Kind { Ready, Failed };
  Kind kind = Kind::Ready;
  std::uint16_t port = 0;
  std::string text;

  static StartupMessage ready(std::uint16_t port) { return {Kind::Ready, port, {}}; }
  static StartupMessage failed(std::string text) { return {Kind::Failed, 0, std::move(text)}; }
};
// One sender (the output handler; closed when it is dropped), one receiver
// (StartedServer; once it is dropped, later readiness lines are not kept).
using StartupChannel = platform::Channel<StartupMessage>;
using StartupReceiver = platform::ChannelReceiver<StartupMessage>;

// Set by the output reader when the server's process has ended.
class ExitSignal {
 public:
  void set();
  bool exited() const;
  // Waits until set or `timeout` has passed; true when set.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool exited_ = false;
};

struct ServerProcessFields {
  std::string instance_id;
  std::shared_ptr<ExitSignal> exit_signal;
  std::shared_ptr<platform::ChildProcess> child;
  std::optional<std::uint16_t> port;
  LocalServerTiming timing;
};

// Shutdown line, up to exit_wait for the exit, else kill; then up to
// port_wait until the port refuses connections. Silent; the second call only
// builds the line. The caller holds the ServerProcess lock.
void stop_local_server(ServerProcessFields& fields);

// The running server. Its only lasting owner is the "sidecar" stop action;
// the last reference going away stops the server too.
class ServerProcess {
 public:
  explicit ServerProcess(ServerProcessFields fields) : fields_(std::move(fields)) {}
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  void stop();
  void set_port(std::uint16_t port);
  std::optional<std::uint16_t> port() const;

 private:
  mutable std::mutex mutex_;
  ServerProcessFields fields_;
};

// The "sidecar" action: stops the server once, then drops its reference.
StopAction server_stop_action(std::shared_ptr<ServerProcess> process);

using LogSink = std::function<void(const std::string&)>;
// A text with its line break, for standard error.
using ErrorSink = std::function<void(const std::string&)>;
ErrorSink standard_error_sink();

// The game markers turned into window operations on `main`, on the main thread.
struct GameEventState {
  platform::App* app = nullptr;
  bool in_game = false;
  ErrorSink error_output;
};
void handle_game_event_line(GameEventState& state, std::string_view text);

// Reads the server's events: readiness, markers, log lines, failures.
class ServerOutputHandler {
 public:
  using LineCallback = std::function<void(std::string_view)>;

  ServerOutputHandler(std::shared_ptr<StartupChannel> channel, std::string desktop_token, std::string instance_id,
                      std::shared_ptr<LifecycleState> lifecycle, std::shared_ptr<ExitSignal> exit_signal,
                      LogSink log, LineCallback line_callback);
  // Logs any held text and closes the start-up channel.
  ~ServerOutputHandler();
  ServerOutputHandler(const ServerOutputHandler&) = delete;
  ServerOutputHandler& operator=(const ServerOutputHandler&) = delete;

  // True to go on reading, false to stop.
  bool handle_server_event(platform::ProcessEvent event);
  // The event stream ended without a termination.
  void handle_stream_end();
  // Masks both secrets and writes one log line.
  void log_server_line(const std::string& text);
  void report_server_failure(std::string text);

 private:
  void handle_line(platform::ProcessEvent& event);
  void flush_held();

  std::shared_ptr<StartupChannel> channel_;
  std::string desktop_token_;
  std::string instance_id_;
  std::shared_ptr<LifecycleState> lifecycle_;
  std::shared_ptr<ExitSignal> exit_signal_;
  LogSink log_;
  LineCallback line_callback_;
  // The masked tail of a cut piece, waiting for the rest of its line.
  std::optional<platform::ProcessEvent::Kind> held_stream_;
  std::string held_;
};

// Feeds events from `next` (nullopt: the stream ended) until the handler
// says stop; the handler is dropped at the end.
using ServerEventSource = std::function<std::optional<platform::ProcessEvent>()>;
void read_server_output(const ServerEventSource& next, std::unique_ptr<ServerOutputHandler> handler);
// The same, driven by the process facility's reader thread.
platform::ProcessEventSink server_output_sink(std::unique_ptr<ServerOutputHandler> handler);

using Environment = std::vector<std::pair<std::string, std::string>>;
// `inherited` with the fifteen variables set (same names replaced, values as
// raw bytes, folders included).
Result<Environment> build_server_environment(const config::NativeContext& context, const std::string& desktop_token,
                                             const std::string& instance_id, Environment inherited);

// A health probe answered as this instance: ready flag, or the error text.
using HealthProbe =
    std::function<Result<bool>(std::uint16_t port, const std::string& desktop_token, const std::string& instance_id)>;

// Registers the connection of a ready server for the local-server client.
using ConnectionRegistrar = std::function<void(platform::App&, const std::string& desktop_token, std::uint16_t port)>;

struct StartedServer {
  StartupReceiver channel;
  std::string instance_id;
  std::string desktop_token;
  platform::App* app = nullptr;
  std::shared_ptr<LifecycleState> lifecycle;
  std::uint16_t port = 0;
};

struct LocalServerOptions {
  // Where `myrelbrook-server` is looked for; none: the executable's folder.
  std::optional<std::filesystem::path> program_dir;
  LocalServerTiming timing;
  HealthProbe probe;                        // none: probe_local_health_blocking
  ConnectionRegistrar register_connection;  // none: ServerConnection in managed state
  ErrorSink error_output;              // none: standard error
  std::function<void(const std::string&)> write_stdout;  // none: one write(2)
  // Told the run's desktop token and instance id as soon as they exist, so a
  // later failure text can be masked.
  std::function<void(const std::string& desktop_token, const std::string& instance_id)> on_secrets;
  // Told once the server process runs, before its readiness is awaited: work
  // that only pays off with a server can overlap its start.
  std::function<void()> on_spawned;
};

inline constexpr const char* kReadyDeadlineText = "Launcher server did not become ready within 120 seconds";

// Blocking; the start-up thread calls it once per run.
Result<StartedServer> start_local_server(platform::App& app, LogSink log, std::shared_ptr<LifecycleState> lifecycle,
                                         LocalServerOptions options = {});
// The same, logging to the start-up log (the reader keeps a reference to it).
Result<StartedServer> start_local_server(platform::App& app, StartupLog log, std::shared_ptr<LifecycleState> lifecycle,
                                         LocalServerOptions options = {});

}  // namespace myrelbrook::shell
