#pragma once
// A filled-in run context for tests that start the local server.
#include <filesystem>

#include "config/native_context.h"

namespace myrelbrook::test_support {

inline config::NativeContext sample_context(const std::filesystem::path& data, const std::filesystem::path& resources,
                                           bool portable) {
  config::NativeContext c;
  c.api_url = "https://api.example.invalid";
  c.profile_channel = "stable";
  c.game_server_host = "play.example.invalid";
  c.game_server_port = "25565";
  c.binary_channel = "stable";
  c.release_id = "release-1";
  c.data_dir = data;
  c.resource_dir = resources;
  c.portable = portable;
  return c;
}

}  // namespace myrelbrook::test_support
