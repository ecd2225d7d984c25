#pragma once
// Our updater: configured once per preparation, it asks the release endpoint
// over HTTPS and reads the reply into a release record.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/app.h"
#include "platform/updater_facility.h"
#include "update/release.h"
#include "update/semver.h"

namespace myrelbrook::update {

inline constexpr const char* kCheckErrorPrefix = "Не удалось проверить обновление: ";
inline constexpr const char* kInsecureEndpointText =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr const char* kInvalidReleaseJsonText = "Could not fetch a valid release JSON from the remote";
inline constexpr const char* kDeserializePrefix = "failed to deserialize update response: ";
inline constexpr const char* kUrlNotSetText = "the `url` field was not set on the updater response";
inline constexpr const char* kSignatureNotSetText = "the `signature` field was not set on the updater response";
inline constexpr const char* kUpdaterUserAgent = "myrelbrook-launcher-updater/1";
inline constexpr std::size_t kMaxReleaseReplyBytes = 1024 * 1024;
inline constexpr std::chrono::milliseconds kCheckTimeout{30000};

// Decides whether an offered release counts as an update.
using VersionComparator = std::function<bool(const SemVer& current, const UpdateRelease& release)>;
// Runs right before the installer starts.
using BeforeExitHook = std::function<void()>;

// Shared by the updater and every release its check returns: what the
// install operation needs.
struct UpdaterInstallContext {
  std::string public_key;
  BeforeExitHook before_exit;
};

class Updater {
 public:
  // No release (nullopt), a release, or an error text that begins with
  // kCheckErrorPrefix. A stop request abandons the request at once.
  Result<std::optional<UpdateRelease>> check(std::stop_token stop = {}) const;

  const std::vector<std::string>& endpoints() const { return endpoints_; }
  std::optional<std::chrono::milliseconds> timeout() const { return timeout_; }
  bool has_version_comparator() const { return static_cast<bool>(comparator_); }
  const std::shared_ptr<const UpdaterInstallContext>& install_context() const { return install_; }

 private:
  friend class UpdaterBuilder;
  Result<std::optional<UpdateRelease>> check_endpoint(const std::string& endpoint, std::stop_token stop) const;

  platform::UpdaterFacilityOptions transport_;
  std::vector<std::string> endpoints_;
  std::optional<std::chrono::milliseconds> timeout_;
  VersionComparator comparator_;
  SemVer current_;
  std::string target_;
  std::shared_ptr<const UpdaterInstallContext> install_;
};

class UpdaterBuilder {
 public:
  // `target` is "<os>-<arch>", the key of a release's platforms entry.
  UpdaterBuilder(platform::UpdaterFacilityOptions transport, std::string current_version, std::string target);

  UpdaterBuilder& pubkey(std::string key);
  // Every endpoint must be https: the configuration allows no insecure transport.
  Status endpoints(std::vector<std::string> addresses);
  UpdaterBuilder& timeout(std::chrono::milliseconds limit);
  UpdaterBuilder& on_before_exit(BeforeExitHook hook);
  UpdaterBuilder& version_comparator(VersionComparator comparator);
  Result<Updater> build();

 private:
  platform::UpdaterFacilityOptions transport_;
  std::string current_version_;
  std::string target_;
  std::string pubkey_;
  std::vector<std::string> endpoints_;
  std::optional<std::chrono::milliseconds> timeout_;
  BeforeExitHook hook_;
  VersionComparator comparator_;
};

struct UpdaterSetup {
  Updater updater;
  std::string os;
  std::string arch;
};

// Takes any offered release, whatever its version.
bool accept_any_version(const SemVer& current_version, const UpdateRelease& release);

// The hook run before the installer starts: the framework's clean-up.
void updater_before_exit(platform::App& app);

// Configures an updater for `channel` from the application's native context
// and its updater facility.
Result<UpdaterSetup> build_updater(platform::App& app, std::string_view channel);

}  // namespace myrelbrook::update
