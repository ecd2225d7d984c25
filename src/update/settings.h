#pragma once
// The update channel read from settings.json, the snapshot of a preparation
// or installation job, and the watcher that tells when the snapshot is stale.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/io_error.h"
#include "base/result.h"
#include "config/native_context.h"
#include "platform/update_files.h"
#include "update/launcher_update_state.h"

namespace myrelbrook::update {

inline constexpr const char* kStableChannel = "stable";
inline constexpr const char* kSettingsReadErrorPrefix = "Не удалось прочитать настройки обновлений: ";
inline constexpr const char* kSettingsInvalidText = "Некорректные настройки обновлений";
inline constexpr const char* kChannelInvalidText = "Некорректный канал обновлений лаунчера";
inline constexpr const char* kChannelUnknownText = "Неизвестный канал обновлений лаунчера";

// Reads a whole settings file; a seam for tests.
using SettingsFileReader = std::function<platform::IoResult<std::string>(const std::filesystem::path&)>;

struct UpdateSettings {
  std::string channel;
  std::filesystem::path settings_path;
  std::shared_ptr<std::atomic<std::uint64_t>> cancel_generation;
  std::uint64_t generation = 0;
};

// "stable" (also for a stored "beta" and for a missing file), or the user's error text.
Result<std::string> read_update_channel(const std::filesystem::path& settings_path);
Result<std::string> read_update_channel(const std::filesystem::path& settings_path, const SettingsFileReader& read);

// The channel first, then the counter, so a cancel that lands during the read is in `generation`.
Result<UpdateSettings> load_update_settings(const config::NativeContext& context,
                                            const LauncherUpdateState& state);
Result<UpdateSettings> load_update_settings(const config::NativeContext& context,
                                            const LauncherUpdateState& state, const SettingsFileReader& read);

struct WatchTiming {
  std::chrono::milliseconds watch_interval{250};
};

// Waits for `delay` unless `stop` is requested first; false when stopped.
using Sleeper = std::function<bool(std::chrono::milliseconds delay, std::stop_token stop)>;
bool sleep_unless_stopped(std::chrono::milliseconds delay, std::stop_token stop);

enum class WatchPass : unsigned char { current, stale };
// One pass: the counter first (without touching the file), then the channel.
// `stale` when either changed; the settings text when the file became unusable.
Result<WatchPass> watch_update_channel_pass(const UpdateSettings& settings, const SettingsFileReader& read);

enum class WatchEnd : unsigned char { stale, stopped };
// Runs passes, the first at once and each later one `watch_interval` after the
// previous ended, until the snapshot is stale (success), a pass fails (its
// text) or `stop` is requested.
Result<WatchEnd> watch_update_channel(const UpdateSettings& settings, std::stop_token stop,
                                      const WatchTiming& timing = {}, const Sleeper& sleeper = sleep_unless_stopped,
                                      const SettingsFileReader& read = platform::read_whole_file);

}  // namespace myrelbrook::update
