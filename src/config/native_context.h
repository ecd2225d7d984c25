/*
 * Holds the run's settings as plain fields, filled once and only read afterwards. The three
 * directories start as errors that name the unset directory, so reading one before setup has
 * filled it gives that error instead of an empty path.
 */
#pragma once
// Read-only values of the run, filled once by the setup hook.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace myrelbrook::config {

using PathOrError = Result<std::filesystem::path>;

struct NativeContext {
  std::string api_url;
  std::string profile_id;
  std::string profile_channel;
  std::string game_server_host;
  std::string game_server_port;
  std::string manifest_public_key_file;
  std::string binary_channel;
  std::string release_id;
  std::string updater_public_key;
  std::string updates_url;
  std::optional<std::string> package_manager;
  std::string current_version;
  std::string target;
  std::uint8_t update_mode = 0;
  PathOrError data_dir = Error{"data directory not set"};
  PathOrError cache_dir = Error{"cache directory not set"};
  PathOrError resource_dir = Error{"resource directory not set"};
  bool portable = false;
};

}  // namespace myrelbrook::config
