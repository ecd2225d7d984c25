#pragma once
// The application's updater facility: the transport settings every updater
// built for this application uses. The install operation joins it later.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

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

class UpdaterFacility {
 public:
  explicit UpdaterFacility(UpdaterFacilityOptions options = {}) : options_(std::move(options)) {}
  virtual ~UpdaterFacility() = default;

  const UpdaterFacilityOptions& options() const { return options_; }

 private:
  UpdaterFacilityOptions options_;
};

}  // namespace myrelbrook::platform
