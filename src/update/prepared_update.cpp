/*
 * Builds the reply object for a downloaded update and decides whether a prepared update still
 * matches the present settings.
 */
#include "update/prepared_update.h"

#include "update/settings.h"

namespace myrelbrook::update {

nlohmann::json prepared_update_json(const PreparedUpdate& update) {
  // The object's keys are written in byte order: available, channel, downloaded, releaseId, version.
  nlohmann::json reply = nlohmann::json::object();
  reply["available"] = true;
  reply["version"] = update.release.version;
  reply["channel"] = update.signed_release.channel;
  reply["releaseId"] = update.signed_release.release_id;
  reply["downloaded"] = true;
  return reply;
}

Result<bool> prepared_update_is_current(const PreparedUpdate& update, const UpdateSettings& settings) {
  return prepared_update_is_current(update, settings, platform::read_whole_file);
}

Result<bool> prepared_update_is_current(
    const PreparedUpdate& update, const UpdateSettings& settings,
    const std::function<platform::IoResult<std::string>(const std::filesystem::path&)>& read_settings) {
  // The in-memory checks come first and answer false without error; settings.json is read only
  // when all three pass, so a stale update costs no file access, and a read failure becomes the
  // result's error instead of false.
  if (update.signed_release.channel != settings.channel) return false;
  if (update.generation != settings.generation) return false;
  if (settings.cancel_generation->load() != update.generation) return false;
  auto channel = read_update_channel(settings.settings_path, read_settings);
  if (!channel) return channel.failure();
  return *channel == settings.channel;
}

}  // namespace myrelbrook::update
