#pragma once
// The release endpoint address of one update check.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/native_context.h"
#include "update/release.h"

namespace myrelbrook::update {

inline constexpr const char* kNoUpdatePlatformText = "Платформа не поддерживает обновление лаунчера";
inline constexpr const char* kBadUpdatePlatformText = "Некорректная платформа обновления";
inline constexpr const char* kBadUpdatesUrlText = "Некорректный адрес сервиса обновлений";

struct ReleaseEndpoint {
  UpdateTarget target;
  // <base>/v1/updater/<channel>/<os>/<arch>/<version>[?intent=switch&releaseId=...]
  std::string address;
  // The channel differs from the build's own.
  bool switching = false;
};

// Splits `target` at its first "-"; none means the platform has no updates.
Result<UpdateTarget> split_update_target(std::optional<std::string_view> target);

// The target split, the channel check and the endpoint address, in this order, with their texts.
Result<ReleaseEndpoint> plan_release_endpoint(const config::NativeContext& context, std::string_view channel);

// The address alone, from a base address.
Result<std::string> release_endpoint_address(std::string_view updates_url, std::string_view channel,
                                             const UpdateTarget& target, std::string_view current_version,
                                             bool switching, std::string_view release_id);

}  // namespace myrelbrook::update
