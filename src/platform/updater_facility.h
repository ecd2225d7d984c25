#pragma once
// The application's updater facility: the transport settings every updater
// built for this application uses, and the install operation that hands an
// installer over and ends the process.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/result.h"

namespace myrelbrook::platform {

struct UpdaterFacilityOptions {
  // Trust only this CA bundle instead of the system store. Set by tests
  // through the constructor; no product configuration reaches it.
  std::optional<std::string> ca_file;
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds read_timeout{30000};
  // Longest wait of the transfer loop: bounds how late a stop is noticed.
  std::chrono::milliseconds poll_interval{250};
};

// What the install operation is handed.
struct InstallRequest {
  // The verified installer bytes.
  std::span<const std::uint8_t> bytes;
  // Checks the facility's own copy again (size, digest, signature); the
  // facility knows no keys of its own.
  std::function<Status(std::span<const std::uint8_t>)> verify_copy;
  // Runs once the facility's own copy is written and checked and nothing can
  // fail any more before the hook: what the bytes came from may go, since the
  // copy is what runs and the launcher ends next.
  std::function<void()> copy_ready;
  // Runs right before the installer starts.
  std::function<void()> before_exit;
  // Where the facility makes its private folder for the installer.
  std::filesystem::path cache_dir;
};

class UpdaterFacility {
 public:
  explicit UpdaterFacility(UpdaterFacilityOptions options = {}) : options_(std::move(options)) {}
  virtual ~UpdaterFacility() = default;

  const UpdaterFacilityOptions& options() const { return options_; }

  // Starts the installer quietly and ends the process with code 0. Returns
  // only with an error, and only from before the hook ran.
  virtual Status install(const InstallRequest& request);

 private:
  UpdaterFacilityOptions options_;
};

}  // namespace myrelbrook::platform
