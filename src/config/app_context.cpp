/*
 * Assembles the AppContext and turns it into the desktop layer's PlatformContext. platform()
 * shares the asset table and the command gate by pointer with its result but copies the icon
 * bytes. It also builds a new asset handler on each call.
 */
#include "config/app_context.h"

#include "config/icon.h"

namespace myrelbrook::config {

AppContext build_app_context(AssetTable assets) {
  AppContext ctx;
  ctx.config = make_app_config();
  ctx.assets = std::make_shared<const AssetTable>(std::move(assets));
  ctx.package = make_package_info();
  ctx.acl = std::make_shared<CommandAcl>();
  ctx.icon_rgba.assign(kIconRgba.begin(), kIconRgba.end());
  ctx.icon_width = kIconSize;
  ctx.icon_height = kIconSize;
  return ctx;
}

platform::PlatformContext AppContext::platform() const {
  platform::PlatformContext pc;
  pc.assets = make_asset_handler(assets, config.security.csp);
  pc.commands = acl;
  pc.icon_rgba = icon_rgba;
  pc.icon_width = icon_width;
  pc.icon_height = icon_height;
  return pc;
}

}  // namespace myrelbrook::config
