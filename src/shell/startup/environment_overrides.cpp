/*
 * Reads the launcher's two environment overrides through a supplied lookup and keeps only values
 * that are valid UTF-8.
 */
#include "shell/startup/environment_overrides.h"

#include "config/app_config.h"
#include "platform/system.h"

namespace myrelbrook::shell {

namespace {
std::optional<std::string> valid_text(const EnvLookup& env, const std::string& name) {
  std::optional<std::string> value = env(name);
  if (value && platform::is_valid_unicode(*value)) return value;
  return std::nullopt;
}
}  // namespace

EnvironmentOverrides read_environment_overrides(const EnvLookup& env) {
  EnvironmentOverrides out;
  // An unset or non-UTF-8 address falls back to the build's default; an unusable package manager
  // simply stays unset.
  out.updates_url = valid_text(env, "MYRELBROOK_UPDATES_URL").value_or(config::default_updates_url());
  out.package_manager = valid_text(env, "MYRELBROOK_PACKAGE_MANAGER");
  return out;
}

}  // namespace myrelbrook::shell
