#pragma once
// The three launcher-update commands: prepare (check, download and verify
// while the channel watcher runs), install (one job at a time: claim, hand
// over, or end the phase and release the claim) and cancel.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "config/local_protocol.h"
#include "platform/app.h"
#include "update/download.h"
#include "update/launcher_update_state.h"
#include "update/prepared_update.h"
#include "update/settings.h"
#include "update/tasks.h"

namespace myrelbrook::update {

inline constexpr std::uint64_t kMaxInstallSequence = 9007199254740991ULL;  // 2^53 - 1
inline constexpr const char* kSequenceExhaustedText = "Исчерпан счётчик установки обновлений";
inline constexpr const char* kJobEndedText = "Задача установки обновления завершилась неожиданно";
inline constexpr const char* kInstallFailedPrefix = "Не удалось завершить установку обновления: ";
inline constexpr const char* kInstallerChangedText = "Установщик изменился после проверки подписанного описания";
inline constexpr const char* kChannelChangedText = "Канал обновлений изменился или установка отменена";
inline constexpr const char* kNoFacilityText = "Обновление лаунчера недоступно";

struct UpdateTiming {
  // Between passes of the channel watcher.
  std::chrono::milliseconds watch_interval{250};
  // Between release attempts.
  std::chrono::milliseconds release_retry{250};
  // The release gives up silently after this many attempts or this long
  // since the first, whichever comes first.
  unsigned release_max_attempts = 40;
  std::chrono::milliseconds release_max_duration{30000};
};

// true: the operation is polled first.
using CoinFlip = std::function<bool()>;
// Sends one request to the local server.
using LocalPost = std::function<Result<nlohmann::json>(platform::App& app, const config::LocalRoute& route,
                                                       const nlohmann::json& body)>;
// Hands the verified bytes to the updater facility.
using HandOver = std::function<Status(const PreparedUpdate& update, std::span<const std::uint8_t> bytes)>;

// What the commands take from outside; the defaults are the product's.
struct UpdateCommandEnv {
  UpdateTiming timing;
  std::shared_ptr<BlockingPool> pool;      // blocking checks and the installer run
  std::shared_ptr<BlockingPool> job_pool;  // installation jobs
  CoinFlip coin;
  MonotonicClock clock;
  std::function<void(std::chrono::milliseconds)> pause;
  SettingsFileReader read_settings;
  std::optional<DownloadClientOptions> download;
  LocalPost post_local;
  HandOver hand_over;
  EventSink emit;  // default: the app's emit_all
};

// The environment registered with the app (tests), or the defaults.
UpdateCommandEnv command_env(platform::App& app);

Result<nlohmann::json> prepare_launcher_update(platform::App& app, const UpdateCommandEnv& env);
Result<bool> install_launcher_update(platform::App& app, const UpdateCommandEnv& env);
nlohmann::json cancel_launcher_update(platform::App& app);

// The steps of one preparation over the locked slot.
Result<nlohmann::json> prepare_update(platform::App& app, const LauncherUpdateState& state,
                                      const UpdateSettings& settings, std::optional<PreparedUpdate>& slot,
                                      const UpdateCommandEnv& env);

struct HandOverOutcome {
  PreparedUpdate prepared_update;
  Status result;
  bool handed_over = false;
};

// Re-checks the prepared installer, the channel and the generation, then
// hands the mapped bytes over. Blocking.
HandOverOutcome run_verified_installer(PreparedUpdate update, const std::filesystem::path& settings_path,
                                       const std::shared_ptr<std::atomic<std::uint64_t>>& cancel_generation,
                                       const HandOver& hand_over, const SettingsFileReader& read_settings = {});

// The default hand-over: the app's updater facility with our own re-check of its copy.
Status facility_hand_over(platform::App& app, const PreparedUpdate& update, std::span<const std::uint8_t> bytes);

// The answers of the commands as the dispatcher sends them.
void run_prepare_launcher_update(platform::App& app, platform::Responder respond);
void run_install_launcher_update(platform::App& app, platform::Responder respond);
void run_cancel_launcher_update(platform::App& app, platform::Responder respond);

// --- racing an operation against the channel watcher -----------------------

template <class T>
struct RaceSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  void post(T v) {
    std::lock_guard lock(mutex);
    value.emplace(std::move(v));
    cv.notify_all();
  }
};

// The operation's value, cancelled, or the watcher's error text.
template <class T>
struct RaceEnd {
  std::optional<T> value;
  bool cancelled = false;
  std::optional<std::string> watch_error;
};

// Waits for `slot` while the watcher's passes run every watch_interval (the
// first at once). When both are ready at one wake-up, the coin decides.
template <class T>
RaceEnd<T> race_with_watcher(RaceSlot<T>& slot, const UpdateSettings& settings, const UpdateCommandEnv& env) {
  auto next_pass = std::chrono::steady_clock::now();
  for (;;) {
    bool op_ready = false;
    {
      std::unique_lock lock(slot.mutex);
      slot.cv.wait_until(lock, next_pass, [&] { return slot.value.has_value(); });
      op_ready = slot.value.has_value();
    }
    std::optional<Result<WatchPass>> pass;
    if (std::chrono::steady_clock::now() >= next_pass) {
      pass.emplace(watch_update_channel_pass(settings, env.read_settings));
      next_pass = std::chrono::steady_clock::now() + env.timing.watch_interval;
    }
    const bool watcher_ready = pass && (!pass->ok() || pass->value() == WatchPass::stale);
    bool op_wins = op_ready;
    if (op_ready && watcher_ready) op_wins = env.coin();
    if (op_wins) {
      std::lock_guard lock(slot.mutex);
      RaceEnd<T> end;
      end.value.emplace(std::move(*slot.value));
      slot.value.reset();
      return end;
    }
    if (watcher_ready) {
      RaceEnd<T> end;
      if (pass->ok()) end.cancelled = true;
      else end.watch_error = pass->error();
      return end;
    }
  }
}

}  // namespace myrelbrook::update
