/*
 * Runs the launcher's start-up sequence on the start-up thread and reports its failure.
 * run_startup prepares the data folder (passing a legacy folder if one is found), opens the log,
 * checks for SSE4.2 and starts the local server, whose secrets feed a SecretMask. It then polls
 * the status route until the interface is released and healthy, and runs the main-window
 * handshake. check_startup_events runs between blocking steps, so a lifecycle failure or a Failed
 * message ends the sequence. startup_task masks the error, writes it out and, unless closing,
 * shows it on the splash.
 */
#include "shell/startup/startup.h"

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "config/app_config.h"
#include "config/native_context.h"
#include "platform/bench_marks.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/updater/installer_handover.h"
#include "shell/data/data_dir.h"
#include "shell/local_server/local_client.h"
#include "shell/local_server/server_text.h"
#include "shell/startup/startup_log.h"
#include "shell/startup/startup_window.h"

namespace myrelbrook::shell {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::filesystem::path;

constexpr const char* kFailedPrefix = "Myrelbrook Launcher startup failed: ";

// A supplied sleep replaces the thread's own, so the poll loops can run without real waiting.
void pause(const StartupTiming& timing, std::chrono::milliseconds d) {
  if (timing.sleep) {
    timing.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Yields the kept status's releaseId, or null when the status is not an object or lacks the key.
// For example, {"releaseId":"r7","ready":true} gives {"releaseId":"r7"}.
json release_body(const json& kept_status) {
  json release = nullptr;
  if (kept_status.is_object()) {
    if (auto it = kept_status.find("releaseId"); it != kept_status.end()) release = *it;
  }
  return json{{"releaseId", release}};
}

// Only a JSON true counts; a missing key, the text "true" or the number 1 all read as false.
bool is_true(const json& reply, const char* key) {
  if (!reply.is_object()) return false;
  auto it = reply.find(key);
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

void emit_progress(platform::App& app, const json& payload) {
  try {
    app.emit_all(kProgressEvent, payload);
  } catch (...) {
    // A failed send changes nothing for the sequence.
  }
}

std::optional<path> find_legacy_folder(const config::NativeContext& context, const path& data_dir,
                                       const StartupOptions& options) {
  // Legacy folders are searched only in the build with this identifier.
  if (config::kIdentifier != std::string_view("app.myrelbrook.launcher")) return std::nullopt;
  Result<path> roaming = options.roaming_dir ? options.roaming_dir() : platform::roaming_data_dir();
  if (!roaming.ok()) return std::nullopt;
  // A portable run tries its own identifier first. The first name for which find_legacy_data_dir
  // finds a folder wins.
  std::vector<std::string> names;
  if (context.portable) names.emplace_back(config::kIdentifier);
  names.emplace_back("old.myrelbrook.launcher");
  names.emplace_back("old.zerquendil.launcher");
  for (const auto& name : names) {
    if (auto found = find_legacy_data_dir(data_dir, *roaming, name)) return found;
  }
  return std::nullopt;
}

// The interface-release phase: every status reply goes to the pages; a ready
// one ends it once the health probe agrees. The reply is the kept status.
Result<json> wait_for_release(const StartedServer& server, const StartupTiming& timing, const HealthProbe& probe) {
  // No count or deadline bounds this loop. It ends on a failed event check, a failed status
  // request, or a ready reply that the probe confirms. A ready reply whose probe fails or answers
  // false is simply polled again.
  for (;;) {
    if (Status checked = check_startup_events(server); !checked.ok()) return checked.failure();
    Result<json> reply = post_local_json_blocking(*server.app, kStartupStatusRoute, std::nullopt);
    if (!reply.ok()) return reply.failure();
    emit_progress(*server.app, *reply);
    if (is_true(*reply, "ready")) {
      Result<bool> health = probe(server.port, server.desktop_token, server.instance_id);
      if (health.ok() && *health) return reply;
    }
    pause(timing, timing.poll_interval);
  }
}

}  // namespace

// Both secrets change under one lock, so apply never pairs the token from one call with the id
// from another.
void SecretMask::set(std::string desktop_token, std::string instance_id) {
  std::lock_guard lock(mutex_);
  token_ = std::move(desktop_token);
  instance_id_ = std::move(instance_id);
}

std::string SecretMask::apply(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return redact_secret(redact_secret(text, token_), instance_id_);
}

// The running processor is asked through the compiler builtin. On other architectures the answer
// is false, so run_startup fails there with kNoSse42Text.
bool processor_has_sse42() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("sse4.2") != 0;
#else
  return false;
#endif
}

Status check_startup_events(const StartedServer& server) {
  // A failure already recorded in the lifecycle takes precedence over anything waiting on the
  // channel.
  if (Status outcome = server.lifecycle->startup_outcome(); !outcome.ok()) return outcome;
  // Drains waiting messages: non-failure ones are skipped, the first Failed one ends the check
  // with its text, and an empty open channel means success.
  for (;;) {
    std::optional<StartupMessage> message = server.channel->try_recv();
    if (!message && server.channel->closed()) {
      // A message may have arrived just before the close.
      message = server.channel->try_recv();
      // A closed channel with nothing left is reported as kServerStoppedWhileLoading.
      if (!message) return make_error(kServerStoppedWhileLoading);
    }
    if (!message) return {};
    if (message->kind == StartupMessage::Kind::Failed) return make_error(message->text);
  }
}

std::string main_window_url(std::uint16_t port, const std::string& desktop_token, const std::string& ui_session) {
  return "http://127.0.0.1:" + std::to_string(port) + "/?desktop_token=" + desktop_token + "&ui_session=" + ui_session;
}

platform::WindowConfig main_window_config(const std::string& url, const path& data_dir) {
  platform::WindowConfig config;
  config.label = kMainLabel;
  config.url = url;
  config.title = kMainTitle;
  config.width = 1180;
  config.height = 780;
  // The window is created hidden; the handshake shows it only after the server acknowledges the
  // interface.
  config.visible = false;
  config.data_directory = data_dir / "webview";
  // A proxy variable must not divert the loopback load.
  config.no_proxy = true;
  return config;
}

Result<MainWindow> create_main_window(const StartedServer& server) {
  // Aborts the process when the random source fails.
  const std::string session = platform::uuid_v4_simple();
  // A fresh session is made for each window, so each handshake attempt loads a new URL.
  const std::string url = main_window_url(server.port, server.desktop_token, session);
  auto context = server.app->state().try_get<config::NativeContext>();
  if (!context) return make_error("native context is not registered");
  if (!context->data_dir.ok()) return make_error(context->data_dir.error());

  auto window = server.app->create_window(main_window_config(url, *context->data_dir));
  // The error may echo the URL with the token, so the token is masked before the text travels on.
  if (!window.ok()) return make_error(redact_secret(window.error(), server.desktop_token));
  platform::bench_mark("main window created");

  // The same stop action is registered with the lifecycle and also returned, so the handshake can
  // destroy a rejected window itself.
  StopAction stop = destroy_window_action(*server.app, kMainLabel);
  server.lifecycle->register_stop_action(kMainLabel, stop);
  return MainWindow{*window, stop};
}

Status run_main_window_handshake(const StartedServer& server, json kept_status, const StartupTiming& timing) {
  platform::App& app = *server.app;
  // attempts counts created windows. The check before creation allows kMainWindowAttempts (4) of
  // them; a fifth pass returns kMainWindowFailed.
  for (unsigned attempts = 0;;) {
    if (attempts >= kMainWindowAttempts) return make_error(kMainWindowFailed);
    if (Status s = check_startup_events(server); !s.ok()) return s;
    Result<MainWindow> created = create_main_window(server);
    if (!created.ok()) return created.failure();
    // Each window gets its own deadline, 15 s by default, counted from its creation.
    const auto deadline = Clock::now() + timing.attempt_deadline;
    ++attempts;

    bool acknowledged = false;
    for (;;) {
      // At the deadline the server is told through kFailStartupRoute with the kept release. That
      // reply's acknowledged flag then decides the attempt.
      if (Clock::now() >= deadline) {
        Result<json> reply = post_local_json_blocking(app, kFailStartupRoute, release_body(kept_status));
        if (!reply.ok()) return reply.failure();
        acknowledged = is_true(*reply, "acknowledged");
        break;
      }
      if (Status s = check_startup_events(server); !s.ok()) return s;
      Result<json> status = post_local_json_blocking(app, kStartupStatusRoute, std::nullopt);
      if (!status.ok()) return status.failure();
      if (is_true(*status, "acknowledged")) {
        acknowledged = true;
        break;
      }
      pause(timing, timing.poll_interval);
    }

    // A rejected attempt destroys its window and asks kRejectRoute. Its reply becomes the kept
    // status named by the next attempt, and the pages are told a rollback is under way.
    if (!acknowledged) {
      run_stop_action(created->stop);
      Result<json> rejected = post_local_json_blocking(app, kRejectRoute, release_body(kept_status));
      if (!rejected.ok()) return rejected.failure();
      kept_status = std::move(*rejected);
      emit_progress(app, json{{"message", kRollbackMessage}, {"phase", "rollback"}});
      continue;
    }

    // Events are checked before and after show, so a failure in between still ends the sequence
    // before start-up is declared finished.
    if (Status s = check_startup_events(server); !s.ok()) return s;
    if (Status shown = created->window->show(); !shown.ok()) return make_error(shown.error());
    platform::bench_mark("main show asked");
    if (Status s = check_startup_events(server); !s.ok()) return s;
    (void)created->window->focus();
    // Start-up is declared finished only once main is shown; only then is the splash removed.
    if (Status finished = server.lifecycle->finish_startup(); !finished.ok()) return finished;
    server.lifecycle->remove_and_stop(kStartupLabel);
    return {};
  }
}

Status run_startup(platform::App& app, const std::string& first_log_line, std::shared_ptr<LifecycleState> lifecycle,
                   StartupOptions options, std::shared_ptr<SecretMask> mask) {
  platform::bench_mark("start-up task");
  auto context = app.state().try_get<config::NativeContext>();
  if (!context) return make_error("native context is not registered");
  if (!context->data_dir.ok()) return make_error(context->data_dir.error());
  const path data_dir = *context->data_dir;

  // Once an exit was asked for, a step that fails was cut short by it: the
  // run reports the cancellation, not the step's own failure.
  auto cancelled_or = [&](std::string text) {
    // For example, a folder preparation that fails while closing returns kStartupCancelled instead
    // of its own message.
    return make_error(lifecycle->is_closing() ? std::string(kStartupCancelled) : std::move(text));
  };
  // Preparation notes are kept in memory because the log does not exist yet. They are written
  // right after it opens.
  std::optional<path> legacy = find_legacy_folder(*context, data_dir, options);
  std::vector<std::string> preparation_notes;
  if (Status prepared = prepare_data_dir(data_dir, context->portable, std::string(config::kIdentifier), legacy,
                                         options.file_system ? *options.file_system : platform::real_file_system(),
                                         [&](const std::string& line) { preparation_notes.push_back(line); });
      !prepared.ok()) {
    return cancelled_or("Не удалось подготовить каталог данных " + display_path(data_dir) + ": " + prepared.error());
  }
  // Through the run's slot when there is one, so lines written before the
  // log existed (a stop signal) follow its first line.
  auto slot = app.state().try_get<StartupLogSlot>();
  Result<StartupLog> log = slot ? slot->open(data_dir, first_log_line) : open_startup_log(data_dir, first_log_line);
  if (!log.ok()) return cancelled_or(log.error());
  for (const auto& line : preparation_notes) write_startup_log_line(*log, line);
  // Copies handed to installers of earlier runs; a failure changes nothing else.
  if (context->cache_dir.ok()) {
    for (const auto& failure : platform::updater::remove_left_installer_copies(*context->cache_dir)) {
      write_startup_log_line(*log, "Cannot remove an earlier installer copy: " + failure);
    }
  }

  // From here on a failure is recorded, logged (masked) and points at the log.
  auto fail = [&](const std::string& text) -> Status {
    // Masking uses whatever secrets the server has handed over so far. The same masked text is
    // recorded, logged and returned, with the log's path added to the returned text.
    const std::string masked = lifecycle->is_closing() ? std::string(kStartupCancelled) : mask->apply(text);
    lifecycle->record_startup_failure(masked);
    write_startup_log_line(*log, masked);
    return make_error(masked + "\n\nЛог: " + display_path(data_dir) + "/" + kLogsFolder + "/" + kStartupLogName);
  };

  platform::bench_mark("data folder ready");
  const bool sse42 = options.has_sse42 ? options.has_sse42() : processor_has_sse42();
  // This is checked before the server starts and is logged like any other failure.
  if (!sse42) return fail(kNoSse42Text);

  LocalServerOptions server_options = options.server;
  // The mask learns the secrets as soon as the server reports them, before any callback already
  // set in the options runs.
  server_options.on_secrets = [mask, earlier = server_options.on_secrets](const std::string& token,
                                                                          const std::string& instance_id) {
    mask->set(token, instance_id);
    if (earlier) earlier(token, instance_id);
  };
  HealthProbe probe = server_options.probe ? server_options.probe
                                           : [](std::uint16_t port, const std::string& token, const std::string& id) {
                                               return probe_local_health_blocking(port, token, id);
                                             };
  // `main`'s view and its web process get ready while the server starts; the
  // window itself still comes only after the ready status. Whatever is not
  // taken over by then goes when the sequence ends. Not earlier: the data
  // folder is ready only a moment before the spawn, and a start-up that fails
  // before it (no server, no log) would start a web process for nothing.
  server_options.on_spawned = [&app, data_dir] { app.prepare_window(main_window_config(std::string(), data_dir)); };
  // This guard is declared before the server start, so the prepared main view is dropped on every
  // later return, success or failure.
  struct DropPrepared {
    platform::App& app;
    ~DropPrepared() { app.drop_prepared_window(kMainLabel); }
  } drop_prepared{app};
  Result<StartedServer> started = start_local_server(app, *log, lifecycle, std::move(server_options));
  if (!started.ok()) return fail(started.error());

  if (Status s = check_startup_events(*started); !s.ok()) return fail(s.error());
  Result<json> kept = wait_for_release(*started, options.timing, probe);
  // The ready reply is kept, because its releaseId is what the handshake names when it fails or
  // rejects a window.
  if (!kept.ok()) return fail(kept.error());
  platform::bench_mark("ready status taken");
  if (Status s = run_main_window_handshake(*started, std::move(*kept), options.timing); !s.ok()) {
    return fail(s.error());
  }
  return {};
}

void startup_task(platform::App& app, std::string first_log_line, std::shared_ptr<LifecycleState> lifecycle,
                  StartupOptions options) {
  auto mask = std::make_shared<SecretMask>();
  ErrorSink error_output = options.error_output;
  Status outcome = run_startup(app, first_log_line, lifecycle, std::move(options), mask);
  if (outcome.ok()) return;
  // Failures from before the log opened come back unmasked, so the outcome is masked here once
  // more.
  const std::string text = mask->apply(outcome.error());
  const std::string line = kFailedPrefix + text + "\n";
  if (error_output) {
    error_output(line);
  } else {
    platform::write_stderr_raw(line);
  }
  // While closing, only the error line is written; nothing is recorded and the splash is left
  // alone.
  if (lifecycle->is_closing()) return;
  lifecycle->record_startup_failure(text);
  if (auto window = app.get_window(kStartupLabel)) {
    // This runs on the detached start-up thread, so the splash is updated on the main thread.
    app.run_on_main_thread([window, text] { show_startup_failure(*window, text); });
  }
}

}  // namespace myrelbrook::shell
