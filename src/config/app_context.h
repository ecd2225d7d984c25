#pragma once
// Everything the context thread builds before the desktop layer starts.
//
// Use (on the 8 MiB context thread):
//   auto ctx = config::build_app_context(config::embedded_asset_table());
//   platform::PlatformContext pc = ctx.platform();  // asset handler, gate, icon
// `ctx.acl` is the same gate as `pc.commands`; App::add_permission_set forwards
// to it (config::desktop_instance_permission_set(port) for the ready server).
#include <cstdint>
#include <memory>
#include <vector>

#include "config/app_config.h"
#include "config/assets.h"
#include "config/permissions.h"
#include "platform/app.h"

namespace myrelbrook::config {

struct AppContext {
  AppConfig config;
  PackageInfo package;
  std::shared_ptr<const AssetTable> assets;
  std::shared_ptr<CommandAcl> acl;
  std::vector<std::uint8_t> icon_rgba;  // 32 x 32, straight RGBA, opaque
  int icon_width = 0;
  int icon_height = 0;

  // What the desktop layer takes: the asset service with the page policy,
  // the command gate and the default window icon.
  platform::PlatformContext platform() const;
};

// Throws only on a defect of the built-in data (version or permission sets).
AppContext build_app_context(AssetTable assets);

}  // namespace myrelbrook::config
