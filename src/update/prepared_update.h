#pragma once
// The verified, downloaded launcher update kept until it is installed,
// replaced or cancelled.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/io_error.h"
#include "base/result.h"
#include "update/release.h"
#include "update/temp_file.h"

namespace myrelbrook::update {

struct UpdateSettings;

struct PreparedUpdate {
  UpdateRelease release;
  UpdateTempFile download;
  SignedRelease signed_release;
  std::string public_key;
  std::uint64_t generation = 0;

  PreparedUpdate(UpdateRelease release_, UpdateTempFile download_, SignedRelease signed_release_,
                 std::string public_key_, std::uint64_t generation_)
      : release(std::move(release_)),
        download(std::move(download_)),
        signed_release(std::move(signed_release_)),
        public_key(std::move(public_key_)),
        generation(generation_) {}
  PreparedUpdate(PreparedUpdate&&) noexcept = default;
  PreparedUpdate& operator=(PreparedUpdate&&) noexcept = default;
  PreparedUpdate(const PreparedUpdate&) = delete;
  PreparedUpdate& operator=(const PreparedUpdate&) = delete;
  // The release goes first, then the download (file and folder deleted), then the texts.
  ~PreparedUpdate() {
    release = UpdateRelease{};
    download.discard();
  }
};

// {"available":true,"channel":…,"downloaded":true,"releaseId":…,"version":…}
nlohmann::json prepared_update_json(const PreparedUpdate& update);

// Channel, recorded generation, present counter (no file read), then the
// channel read again from settings.json; its error passes through.
Result<bool> prepared_update_is_current(const PreparedUpdate& update, const UpdateSettings& settings);
// The same, reading settings.json through `read_settings` (a seam for tests).
Result<bool> prepared_update_is_current(
    const PreparedUpdate& update, const UpdateSettings& settings,
    const std::function<platform::IoResult<std::string>(const std::filesystem::path&)>& read_settings);

}  // namespace myrelbrook::update
