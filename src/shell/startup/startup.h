#pragma once
// The start-up sequence: data directory and log, processor check, local
// server, the interface-release phase relayed to the splash, then the main
// window opened hidden and shown once the server confirms its interface.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/app.h"
#include "platform/file_system.h"
#include "shell/lifecycle.h"
#include "shell/local_server/local_server.h"

namespace myrelbrook::shell {

inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kMainTitle = "Myrelbrook Launcher";
inline constexpr const char* kProgressEvent = "launcher-ui-progress";
inline constexpr unsigned kMainWindowAttempts = 4;
inline constexpr const char* kNoSse42Text =
    "Процессор не поддерживает SSE4.2, необходимый встроенному серверу лаунчера";
inline constexpr const char* kServerStoppedWhileLoading = "Сервер лаунчера остановился при загрузке окна";
inline constexpr const char* kMainWindowFailed = "Не удалось открыть встроенный интерфейс лаунчера";
inline constexpr const char* kRollbackMessage = "Открываем предыдущий рабочий интерфейс.";

struct StartupTiming {
  std::chrono::milliseconds poll_interval{150};
  std::chrono::milliseconds attempt_deadline{15000};
  // None: this thread's own sleep.
  std::function<void(std::chrono::milliseconds)> sleep;
};

struct StartupOptions {
  StartupTiming timing;
  std::function<bool()> has_sse42;  // none: the processor's own answer
  // None: the XDG data home.
  std::function<Result<std::filesystem::path>()> roaming_dir;
  // None: the real one; used for the data directory's preparation.
  platform::FileSystem* file_system = nullptr;
  LocalServerOptions server;
  ErrorSink error_output;  // none: one write to standard error
};

// The run's two secrets once the server start has made them; masks texts
// that might echo them.
class SecretMask {
 public:
  void set(std::string desktop_token, std::string instance_id);
  std::string apply(std::string_view text) const;

 private:
  mutable std::mutex mutex_;
  std::string token_;
  std::string instance_id_;
};

bool processor_has_sse42();

// Never waits: the lifecycle outcome, then whatever is on the start-up channel.
Status check_startup_events(const StartedServer& server);

std::string main_window_url(std::uint16_t port, const std::string& desktop_token, const std::string& ui_session);
platform::WindowConfig main_window_config(const std::string& url, const std::filesystem::path& data_dir);

struct MainWindow {
  std::shared_ptr<platform::Window> window;
  StopAction stop;
};
Result<MainWindow> create_main_window(const StartedServer& server);

// The hidden main window until the server acknowledges its interface, at most
// four attempts; on success `main` is shown and the splash destroyed.
Status run_main_window_handshake(const StartedServer& server, nlohmann::json kept_status, const StartupTiming& timing);

Status run_startup(platform::App& app, const std::string& first_log_line, std::shared_ptr<LifecycleState> lifecycle,
                   StartupOptions options, std::shared_ptr<SecretMask> mask);

void startup_task(platform::App& app, std::string first_log_line, std::shared_ptr<LifecycleState> lifecycle,
                  StartupOptions options = {});

}  // namespace myrelbrook::shell
