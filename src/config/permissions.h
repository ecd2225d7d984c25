#pragma once
// Which page may call which native command: permission manifests as data,
// the permission sets, and the resolved command table behind a lock.
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/app.h"

namespace myrelbrook::config {

struct Permission {
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
};

struct PermissionManifest {
  std::string key;  // "" for the application's own commands, else e.g. "core:window"
  // Members of the "default" group: names within this module, or full identifiers.
  std::optional<std::vector<std::string>> default_group;
  std::map<std::string, Permission> permissions;
};

// The 14 manifests: application, "core", nine core modules, three facilities.
const std::vector<PermissionManifest>& permission_manifests();

// "main-window" and "startup-window".
std::vector<platform::PermissionSet> static_permission_sets();
// Added at run time once the local server listens on `port`.
platform::PermissionSet desktop_instance_permission_set(std::uint16_t port);

// "plugin:window|minimize" for framework commands, the bare name for ours.
std::string command_key(const std::string& module_key, const std::string& command);

// True for pages served from the embedded assets (exactly myrelbrook://ui).
bool is_local_origin(const std::string& url);
// Patterns have the form "<scheme>://<host>[:<port>]/*": same scheme and host,
// same port (a missing one is the scheme's default), any path and query.
bool url_matches_pattern(const std::string& pattern, const std::string& url);
// Whole-string glob with '*' and '?'.
bool glob_match(const std::string& pattern, const std::string& text);

struct CommandGrant {
  bool local = false;          // else remote with `remote_pattern`
  std::string remote_pattern;  // only for remote grants
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

class CommandAcl final : public platform::CommandGate {
 public:
  // Resolves the static sets; throws when they name something unknown.
  CommandAcl();
  CommandAcl(std::vector<PermissionManifest> manifests, const std::vector<platform::PermissionSet>& sets);

  // nullopt when allowed, else "Command <key> not allowed by ACL".
  std::optional<std::string> check(const std::string& key, const std::string& window_label,
                                   const std::string& url) const override;
  // Resolves the whole set first; on an error nothing is added.
  Status add_permission_set(const platform::PermissionSet& set) override;

  // Inspection.
  std::vector<std::string> keys() const;
  std::vector<CommandGrant> grants(const std::string& key) const;

 private:
  Result<std::map<std::string, std::vector<CommandGrant>>> resolve(const platform::PermissionSet& set) const;

  std::vector<PermissionManifest> manifests_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::vector<CommandGrant>> allowed_;
};

}  // namespace myrelbrook::config
