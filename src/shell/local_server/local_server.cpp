/*
 * Starts the launcher server as a child process, waits until it is ready, reads its output for the
 * whole run and stops it. start_local_server builds the environment and spawns the program under a
 * lifecycle start guard. It registers a stop action that owns the ServerProcess and gives a
 * ServerOutputHandler to the process facility's reader thread through server_output_sink. The
 * handler masks both secrets in log lines, passes whole stdout lines to the game-marker handling,
 * and sends Ready or Failed messages over the StartupChannel. The start loop polls that channel
 * until a probe of the announced port succeeds. ExitSignal carries the process end from the reader
 * to stop_local_server, which writes the shutdown line, waits or kills, and then waits for the
 * port to close.
 */
#include "shell/local_server/local_server.h"

#include <cstdio>
#include <thread>

#include "config/permissions.h"
#include "platform/system.h"
#include "shell/data/data_root.h"
#include "shell/local_server/local_client.h"

namespace myrelbrook::shell {

namespace {

using Clock = std::chrono::steady_clock;
using platform::ProcessEvent;

// Failure texts for report_server_failure and the start loop. The window error text is a prefix,
// followed by the failing operation's error.
constexpr const char* kOutputClosed = "Launcher server output closed";
constexpr const char* kCannotRead = "Cannot read the launcher server process";
constexpr const char* kServerStopped = "Launcher server stopped";
constexpr const char* kWindowEventError = "Cannot update launcher window after game event: ";

}  // namespace

// --- ExitSignal -------------------------------------------------------------

void ExitSignal::set() {
  {
    // The flag changes under the lock, so a waiter in wait_for cannot check the predicate and then
    // block after the flag was set.
    std::lock_guard lock(mutex_);
    exited_ = true;
  }
  cv_.notify_all();
}

bool ExitSignal::exited() const {
  std::lock_guard lock(mutex_);
  return exited_;
}

bool ExitSignal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // With the predicate form this returns true at once if already set and ignores spurious
  // wake-ups. It returns false only when the timeout passes with the flag still unset.
  return cv_.wait_for(lock, timeout, [&] { return exited_; });
}

// --- stop -------------------------------------------------------------------

void stop_local_server(ServerProcessFields& fields) {
  const std::string line = shutdown_line(fields.instance_id);
  // Taking the child out of the fields means a later stop finds no child, so the shutdown line and
  // any kill happen at most once per process.
  if (auto child = std::move(fields.child)) {
    fields.child.reset();
    child->write_stdin(line);
    // Said once: a fatal error from here on need not say it again.
    child->set_fatal_exit_stdin({});
    // Without an exit signal this is false at once, and the child is killed without waiting. With
    // the default timing the wait is at most 5000 ms.
    const bool exited = fields.exit_signal && fields.exit_signal->wait_for(fields.timing.exit_wait);
    // The kill result is ignored; the port wait below runs either way.
    if (!exited) (void)child->kill();
    // Releasing the handle closes the server's standard input.
  }
  // The port is set only after start_local_server has probed the server successfully, so a stop
  // before readiness skips this wait.
  if (auto port = fields.port) {
    fields.port.reset();
    const auto deadline = Clock::now() + fields.timing.port_wait;
    const int limit = static_cast<int>(fields.timing.connect_limit.count());
    // Each pass tries one connection, bounded by connect_limit (100 ms by default). It leaves as
    // soon as the port refuses, else sleeps port_retry (50 ms). When port_wait runs out, it gives
    // up even if the port still accepts.
    while (Clock::now() < deadline) {
      if (!platform::loopback_port_accepts(*port, limit)) break;
      std::this_thread::sleep_for(fields.timing.port_retry);
    }
  }
}

ServerProcess::~ServerProcess() { stop(); }

void ServerProcess::stop() {
  // The lock is held for the whole stop, up to exit_wait plus port_wait, so set_port and port()
  // block until the stop is done.
  std::lock_guard lock(mutex_);
  stop_local_server(fields_);
}

void ServerProcess::set_port(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  fields_.port = port;
}

std::optional<std::uint16_t> ServerProcess::port() const {
  std::lock_guard lock(mutex_);
  return fields_.port;
}

StopAction server_stop_action(std::shared_ptr<ServerProcess> process) {
  // The lambda is mutable so it can drop its own reference. If that was the last one, the
  // destructor calls stop again, which finds no child and no port.
  return StopAction([process = std::move(process)]() mutable {
    process->stop();
    process.reset();
  });
}

ErrorSink standard_error_sink() {
  return [](const std::string& text) {
    // An explicit length writes the whole text, and flushing makes it appear at once.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
}

// --- game markers -------------------------------------------------------------

void handle_game_event_line(GameEventState& state, std::string_view text) {
  // This updates in_game before the null check, so marker state is tracked even without an app. A
  // repeated marker in the same state yields None.
  const GameAction action = game_action_for_line(state.in_game, text);
  if (action == GameAction::None || state.app == nullptr) return;
  platform::App* app = state.app;
  ErrorSink report = state.error_output ? state.error_output : standard_error_sink();
  // The task runs later on the main thread, so it captures the app, action and sink by value
  // instead of referring to state.
  app->run_on_main_thread([app, action, report] {
    auto window = app->get_window("main");
    // Without a window named "main" the marker is dropped silently.
    if (!window) return;
    if (action == GameAction::Minimize) {
      if (auto s = window->minimize(); !s.ok()) report(kWindowEventError + s.error() + "\n");
      return;
    }
    // Restoring focuses only after a successful unminimize, so each marker reports at most one
    // error.
    if (auto s = window->unminimize(); !s.ok()) {
      report(kWindowEventError + s.error() + "\n");
      return;
    }
    if (auto s = window->focus(); !s.ok()) report(kWindowEventError + s.error() + "\n");
  });
}

// --- output -------------------------------------------------------------------

ServerOutputHandler::ServerOutputHandler(std::shared_ptr<StartupChannel> channel, std::string desktop_token,
                                         std::string instance_id, std::shared_ptr<LifecycleState> lifecycle,
                                         std::shared_ptr<ExitSignal> exit_signal, LogSink log,
                                         LineCallback line_callback)
    : channel_(std::move(channel)),
      desktop_token_(std::move(desktop_token)),
      instance_id_(std::move(instance_id)),
      lifecycle_(std::move(lifecycle)),
      exit_signal_(std::move(exit_signal)),
      log_(std::move(log)),
      line_callback_(std::move(line_callback)) {}

ServerOutputHandler::~ServerOutputHandler() {
  // The held tail is logged first. Closing the channel then lets a waiting receiver see it closed,
  // which the start loop reports as the server having stopped.
  flush_held();
  if (channel_) channel_->close();
}

void ServerOutputHandler::log_server_line(const std::string& text) {
  // The token is masked first, then the instance id; each occurrence becomes "[redacted]".
  std::string masked = redact_secret(redact_secret(text, desktop_token_), instance_id_);
  if (log_) log_(masked);
}

void ServerOutputHandler::report_server_failure(std::string text) {
  // The send result is ignored because the receiver may already be gone once the start has
  // returned.
  if (lifecycle_) lifecycle_->record_server_failure(text);
  if (channel_) (void)channel_->send(StartupMessage::failed(std::move(text)));
}

void ServerOutputHandler::flush_held() {
  if (!held_stream_) return;
  held_stream_.reset();
  std::string held = std::move(held_);
  held_.clear();
  if (log_) log_(held);
}

void ServerOutputHandler::handle_line(ProcessEvent& event) {
  // A held tail belongs to a cut line of the other stream. It is written out on its own before
  // this event.
  if (held_stream_ && *held_stream_ != event.kind) flush_held();
  std::string text = lossy_utf8(event.text);
  const bool whole = !event.cut;

  // Only whole stdout lines reach the marker callback and readiness parsing. The callback is
  // skipped while the lifecycle is closing, but readiness is still parsed.
  if (event.kind == ProcessEvent::Kind::StdoutLine && whole) {
    if (!(lifecycle_ && lifecycle_->is_closing()) && line_callback_) line_callback_(text);
    if (auto port = parse_ready_line(text)) {
      // Every readiness line sends a Ready message; later ones replace the port in the start loop.
      if (channel_) (void)channel_->send(StartupMessage::ready(*port));
    }
  }

  // Whole lines from either stream are masked and logged in one piece.
  if (!event.cut) {
    log_server_line(text);
    return;
  }
  // A piece of an over-long line: mask it with the held tail of the piece
  // before, and keep its own tail back while the line goes on, so a secret
  // cut in two is still masked.
  if (held_stream_) {
    // The held tail is already masked, but joining it with the new piece and masking again catches
    // a secret that spans the cut. For example, a tail ending "ab" and a piece starting "cd" match
    // a token "abcd".
    text = held_ + text;
    held_stream_.reset();
    held_.clear();
  }
  std::string masked = redact_secret(redact_secret(text, desktop_token_), instance_id_);
  // On the last piece of the line nothing is held; the whole masked text is logged.
  if (!event.continued) {
    if (log_) log_(masked);
    return;
  }
  // The tail starts at a UTF-8 lead byte. When the masked text is no longer than the hold length,
  // keep is 0: everything is held and nothing is logged yet.
  const std::size_t keep = hold_back_point(masked);
  held_ = masked.substr(keep);
  held_stream_ = event.kind;
  if (keep > 0 && log_) log_(masked.substr(0, keep));
}

bool ServerOutputHandler::handle_server_event(ProcessEvent event) {
  switch (event.kind) {
    case ProcessEvent::Kind::StdoutLine:
    case ProcessEvent::Kind::StderrLine:
      handle_line(event);
      return true;
    case ProcessEvent::Kind::Error:
      // A read error logs its text masked, reports kCannotRead and stops reading.
      flush_held();
      log_server_line(event.text);
      report_server_failure(kCannotRead);
      return false;
    case ProcessEvent::Kind::Terminated: {
      flush_held();
      // The signal is set before the failure report, so a stop waiting in wait_for wakes without
      // waiting for the report. For example, exit code 0 without a signal reports "code=Some(0),
      // signal=None".
      if (exit_signal_) exit_signal_->set();
      std::string report = format_exit_report(event.code, event.signal);
      log_server_line(report);
      report_server_failure(std::move(report));
      return false;
    }
  }
  // Reached only by a kind not listed above, which stops reading.
  return false;
}

void ServerOutputHandler::handle_stream_end() {
  flush_held();
  report_server_failure(kOutputClosed);
}

void read_server_output(const ServerEventSource& next, std::unique_ptr<ServerOutputHandler> handler) {
  for (;;) {
    std::optional<ProcessEvent> event = next();
    if (!event) {
      // When the loop ends, the handler is destroyed on return, which closes the start-up channel.
      handler->handle_stream_end();
      break;
    }
    if (!handler->handle_server_event(std::move(*event))) break;
  }
}

platform::ProcessEventSink server_output_sink(std::unique_ptr<ServerOutputHandler> handler) {
  // Both callbacks run on the facility's reader thread, one at a time.
  auto slot = std::make_shared<std::unique_ptr<ServerOutputHandler>>(std::move(handler));
  return platform::ProcessEventSink{
      [slot](ProcessEvent event) {
        if (!*slot) return false;
        if ((*slot)->handle_server_event(std::move(event))) return true;
        slot->reset();
        return false;
      },
      [slot] {
        if (!*slot) return;
        (*slot)->handle_stream_end();
        slot->reset();
      }};
}

// --- environment ----------------------------------------------------------------

Result<Environment> build_server_environment(const config::NativeContext& context, const std::string& desktop_token,
                                             const std::string& instance_id, Environment inherited) {
  // A failed folder lookup in the context fails the whole build before anything is assembled.
  if (!context.data_dir.ok()) return make_error(context.data_dir.error());
  if (!context.resource_dir.ok()) return make_error(context.resource_dir.error());
  // Folders go as their bytes: a name that is not UTF-8 must still name the
  // same folder for the server.
  const Environment added = {
      {"MYRELBROOK_RESOURCE_DIR", context.resource_dir->native()},
      {"MYRELBROOK_DATA_DIR", context.data_dir->native()},
      {"MYRELBROOK_INSTALL_LOCAL_GAME", context.portable ? "1" : "0"},
      {"MYRELBROOK_BINARY_CHANNEL", context.binary_channel},
      {"MYRELBROOK_RELEASE_ID", context.release_id},
      {"MYRELBROOK_API_URL", context.api_url},
      {"MYRELBROOK_PROFILE_ID", context.profile_id},
      {"MYRELBROOK_PROFILE_CHANNEL", context.profile_channel},
      {"MYRELBROOK_GAME_SERVER_HOST", context.game_server_host},
      {"MYRELBROOK_GAME_SERVER_PORT", context.game_server_port},
      {"MYRELBROOK_MANIFEST_PUBLIC_KEY_FILE", context.manifest_public_key_file},
      {"MYRELBROOK_DESKTOP_TOKEN", desktop_token},
      {"MYRELBROOK_DESKTOP_INSTANCE_ID", instance_id},
      {"MYRELBROOK_DESKTOP_PARENT", "1"},
      {"PORT", "0"},
  };
  Environment env;
  env.reserve(inherited.size() + added.size());
  // An inherited entry is dropped when an added one has exactly the same name (case-sensitive).
  // The rest keep their order, and the added fifteen come last; an inherited MYRELBROOK_DATA_DIR,
  // for example, is replaced.
  for (auto& entry : inherited) {
    bool replaced = false;
    for (const auto& a : added) replaced = replaced || a.first == entry.first;
    if (!replaced) env.push_back(std::move(entry));
  }
  env.insert(env.end(), added.begin(), added.end());
  return env;
}

// --- start ----------------------------------------------------------------------

Result<StartedServer> start_local_server(platform::App& app, LogSink log, std::shared_ptr<LifecycleState> lifecycle,
                                         LocalServerOptions options) {
  const LocalServerTiming timing = options.timing;
  // A fresh token and id exist for every run and are handed out before any step can fail.
  std::string desktop_token = platform::uuid_v4_simple();
  std::string instance_id = platform::uuid_v4_simple();
  if (options.on_secrets) options.on_secrets(desktop_token, instance_id);

  auto context = app.state().try_get<config::NativeContext>();
  if (!context) return make_error("native context is not registered");
  auto env = build_server_environment(*context, desktop_token, instance_id, platform::captured_environment());
  if (!env.ok()) return env.failure();

  std::filesystem::path folder;
  // program_dir overrides the app's resource folder.
  if (options.program_dir) {
    folder = *options.program_dir;
  } else {
    auto resources = app.resource_dir();
    if (!resources.ok()) return resources.failure();
    folder = *resources;
  }
  auto facility = app.process();
  if (!facility) return make_error("process facility is not available");
  // From the spawn to the registration a close waits for this start; once
  // closing, nothing is spawned at all.
  std::optional<ServerStartGuard> starting = lifecycle->begin_server_start();
  // When closing has begun, the guard is empty and no process is spawned.
  if (!starting) return make_error(kStartupCancelled);
  // The program runs from the chosen folder with no arguments and only the built environment.
  auto spawned = facility->spawn(platform::SpawnRequest{folder / kServerProgram, {}, std::move(*env)});
  if (!spawned.ok()) return spawned.failure();

  auto exit_signal = std::make_shared<ExitSignal>();
  // Should the launcher die by a fatal error, the server still hears it must stop.
  spawned->child->set_fatal_exit_stdin(shutdown_line(instance_id));
  auto process = std::make_shared<ServerProcess>(
      ServerProcessFields{instance_id, exit_signal, std::move(spawned->child), std::nullopt, timing});

  // While closing, this runs the stop right here, before any reader exists.
  lifecycle->register_stop_action(kSidecarKey, server_stop_action(process));
  starting->release();

  auto channel = std::make_shared<StartupChannel>();
  // Every return below drops the receiving end, and with it what the reader sends later.
  StartupReceiver receiver(channel);
  // The sink is resolved once here and copied into the game state for the reader thread.
  ErrorSink error_output = options.error_output ? options.error_output : standard_error_sink();
  auto handler = std::make_unique<ServerOutputHandler>(
      std::move(channel), desktop_token, instance_id, lifecycle, exit_signal, log,
      [game = GameEventState{&app, false, error_output}](std::string_view line) mutable {
        handle_game_event_line(game, line);
      });
  // From here the sink owns the handler, and events arrive on the reader thread.
  spawned->events->start(server_output_sink(std::move(handler)));
  if (options.on_spawned) options.on_spawned();

  HealthProbe probe = options.probe ? options.probe
                                    : [](std::uint16_t p, const std::string& token, const std::string& id) {
                                        return probe_local_health_blocking(p, token, id);
                                      };
  // The deadline counts from after the spawn and the reader start, 120 s by default.
  const auto deadline = Clock::now() + timing.ready_deadline;
  std::optional<std::uint16_t> port;
  for (;;) {
    // This is checked at the top of each pass. A blocking probe can still run past the deadline
    // before the next check.
    if (Clock::now() >= deadline) return make_error(kReadyDeadlineText);
    if (auto outcome = lifecycle->startup_outcome(); !outcome.ok()) return outcome.failure();
    // Waits up to message_wait, 50 ms by default, so lifecycle and deadline checks come around
    // often.
    std::optional<StartupMessage> message = receiver->recv_for(timing.message_wait);
    if (message) {
      if (message->kind == StartupMessage::Kind::Failed) {
        // A close makes the server exit too: the cancellation is the cause.
        if (lifecycle->is_closing()) return make_error(kStartupCancelled);
        return make_error(message->text);
      }
      port = message->port;
    } else if (receiver->closed()) {
      return make_error(kServerStopped);
    }
    // Once a port is known, the probe is retried on every pass until it succeeds.
    if (!port) continue;
    if (!probe(*port, desktop_token, instance_id).ok()) continue;
    // Rechecked after the blocking probe, since a close or failure may have come meanwhile.
    if (auto outcome = lifecycle->startup_outcome(); !outcome.ok()) return outcome.failure();
    break;
  }

  // Setting the port now makes a later stop wait for it to close.
  process->set_port(*port);
  if (options.register_connection) {
    options.register_connection(app, desktop_token, *port);
  } else {
    // An earlier registration stays.
    (void)register_server_connection(app.state(), ServerConnection{desktop_token, *port});
  }
  if (log) log("Launcher server ready on 127.0.0.1:" + std::to_string(*port));
  // Port 8123, for example, gives "MYRELBROOK_READY 8123\n", the same form parse_ready_line
  // accepts.
  const std::string ready_line = "MYRELBROOK_READY " + std::to_string(*port) + "\n";
  if (options.write_stdout) {
    options.write_stdout(ready_line);
  } else {
    platform::write_stdout_raw(ready_line);
  }
  // A failure here is returned while the server keeps running; the registered stop action still
  // owns it.
  if (auto added = app.add_permission_set(config::desktop_instance_permission_set(*port)); !added.ok()) {
    return added.failure();
  }
  // The receiver moves into the result, so messages the reader sends later are kept.
  return StartedServer{std::move(receiver), instance_id, desktop_token, &app, lifecycle, *port};
}

Result<StartedServer> start_local_server(platform::App& app, StartupLog log, std::shared_ptr<LifecycleState> lifecycle,
                                         LocalServerOptions options) {
  // The lambda owns the StartupLog and writes each masked line to it.
  LogSink sink = [log = std::move(log)](const std::string& line) { write_startup_log_line(log, line); };
  return start_local_server(app, std::move(sink), std::move(lifecycle), std::move(options));
}

}  // namespace myrelbrook::shell
