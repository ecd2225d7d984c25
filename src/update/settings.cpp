/*
 * Reads the launcher update channel from settings.json, snapshots it together with a shared cancel
 * counter, and watches for that snapshot to go stale. read_update_channel treats a missing file or
 * a missing member as "stable". It refuses a non-object document or a non-string member, and maps
 * the stored values "stable" and "beta" to "stable". load_update_settings reads the channel before
 * the counter. watch_update_channel repeats watch_update_channel_pass, sleeping through the
 * injected Sleeper between passes, until a pass finds the snapshot stale, a read fails or a stop
 * arrives. The file reader is passed in, so tests can replace it.
 */
#include "update/settings.h"

#include <condition_variable>
#include <mutex>

#include "update/strict_json.h"

namespace myrelbrook::update {

Result<std::string> read_update_channel(const std::filesystem::path& settings_path) {
  return read_update_channel(settings_path, platform::read_whole_file);
}

Result<std::string> read_update_channel(const std::filesystem::path& settings_path,
                                        const SettingsFileReader& read) {
  auto content = read(settings_path);
  if (!content) {
    // Only a not-found error falls back to the default. Any other read failure returns the
    // platform message after the prefix.
    if (platform::is_not_found(content.error())) return std::string(kStableChannel);
    return make_error(std::string(kSettingsReadErrorPrefix) + content.error().message);
  }
  auto document = parse_strict_json(*content);
  if (!document) return make_error(std::string(kSettingsInvalidText) + ": " + document.error());
  if (!document->is_object()) return make_error(kSettingsInvalidText);
  auto member = document->find("launcherUpdateChannel");
  if (member == document->end()) return std::string(kStableChannel);
  // A number, null or object under the key is an error rather than the default.
  if (!member->is_string()) return make_error(kChannelInvalidText);
  const auto& text = member->get_ref<const std::string&>();
  // Both stored channels follow the stable releases.
  if (text == "stable" || text == "beta") return std::string(kStableChannel);
  return make_error(kChannelUnknownText);
}

Result<UpdateSettings> load_update_settings(const config::NativeContext& context,
                                            const LauncherUpdateState& state) {
  return load_update_settings(context, state, platform::read_whole_file);
}

Result<UpdateSettings> load_update_settings(const config::NativeContext& context,
                                            const LauncherUpdateState& state,
                                            const SettingsFileReader& read) {
  if (!context.data_dir) return make_error(context.data_dir.error());
  std::filesystem::path settings_path = *context.data_dir / "settings.json";
  // Copies the shared pointer, so the snapshot watches the same atomic counter as the state and
  // later cancels stay visible to the watcher.
  auto counter = state.cancel_generation;
  auto channel = read_update_channel(settings_path, read);
  if (!channel) return channel.failure();
  // Read after the channel: a cancel that completes during the read is in the snapshot.
  const std::uint64_t generation = counter->load();
  return UpdateSettings{std::move(channel).value(), std::move(settings_path), std::move(counter), generation};
}

bool sleep_unless_stopped(std::chrono::milliseconds delay, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate is always false, so wait_for returns only after the full delay or when a stop is
  // requested. The result is then true exactly when no stop arrived. The local mutex and condition
  // variable exist only to make the timed wait respond to a stop.
  return !wake.wait_for(lock, stop, delay, [] { return false; }) && !stop.stop_requested();
}

Result<WatchPass> watch_update_channel_pass(const UpdateSettings& settings, const SettingsFileReader& read) {
  // A cancel makes the snapshot stale without the file being read at all.
  if (settings.cancel_generation->load() != settings.generation) return WatchPass::stale;
  auto channel = read_update_channel(settings.settings_path, read);
  // An unreadable or invalid file ends the watch with that error text, not with stale.
  if (!channel) return channel.failure();
  return *channel == settings.channel ? WatchPass::current : WatchPass::stale;
}

Result<WatchEnd> watch_update_channel(const UpdateSettings& settings, std::stop_token stop, const WatchTiming& timing,
                                      const Sleeper& sleeper, const SettingsFileReader& read) {
  for (;;) {
    // Checked before each pass, so a stop requested before the call returns stopped without a
    // read.
    if (stop.stop_requested()) return WatchEnd::stopped;
    auto pass = watch_update_channel_pass(settings, read);
    if (!pass) return pass.failure();
    if (*pass == WatchPass::stale) return WatchEnd::stale;
    if (!sleeper(timing.watch_interval, stop)) return WatchEnd::stopped;
  }
}

}  // namespace myrelbrook::update
