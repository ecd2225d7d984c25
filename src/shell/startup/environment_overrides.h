#pragma once
// The launcher's two environment overrides, read once at start.
#include <functional>
#include <optional>
#include <string>

namespace myrelbrook::shell {

// Raw bytes of an environment variable, or none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct EnvironmentOverrides {
  std::string updates_url;
  std::optional<std::string> package_manager;
};

// A set value that is valid UTF-8 is taken unchanged (empty included);
// anything else falls back silently.
EnvironmentOverrides read_environment_overrides(const EnvLookup& env);

}  // namespace myrelbrook::shell
