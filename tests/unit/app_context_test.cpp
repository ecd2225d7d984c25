/*
 * Builds the application context from the embedded asset table and checks what it hands to the
 * platform layer: config and package values, a 32x32 icon, an asset handler that serves pages with
 * a hashed CSP, and a command ACL. The ACL given to the platform is the same object as ctx.acl, so
 * a permission set added through one is seen through the other.
 */
#include <gtest/gtest.h>

#include "config/app_context.h"

namespace cfg = myrelbrook::config;

TEST(AppContext, FillsThePlatformContext) {
  auto ctx = cfg::build_app_context(cfg::embedded_asset_table());
  EXPECT_EQ(ctx.config.identifier, "app.myrelbrook.launcher");
  EXPECT_EQ(ctx.package.version.to_string(), "0.6.2");

  auto pc = ctx.platform();
  ASSERT_TRUE(pc.assets);
  ASSERT_TRUE(pc.commands);
  // Comparing raw pointers proves that the platform and the context share one ACL object and do
  // not each hold their own.
  EXPECT_EQ(pc.commands.get(), ctx.acl.get());
  EXPECT_EQ(pc.icon_width, 32);
  EXPECT_EQ(pc.icon_height, 32);
  EXPECT_EQ(pc.icon_rgba.size(), 4096u);

  auto page = pc.assets("startup.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  bool has_csp = false;
  for (const auto& [k, v] : page.headers)
    if (k == "Content-Security-Policy") has_csp = v.find("'sha256-") != std::string::npos;
  EXPECT_TRUE(has_csp);

  const std::string local = "myrelbrook://ui/startup.html";
  // check returns no value when a command is allowed and an error message when it is refused; the
  // local UI origin may listen for events in the startup window but not emit them.
  EXPECT_FALSE(pc.commands->check("plugin:event|listen", "startup", local).has_value());
  EXPECT_EQ(pc.commands->check("plugin:event|emit", "startup", local),
            "Command plugin:event|emit not allowed by ACL");
  EXPECT_TRUE(pc.commands->check("plugin:window|close", "main", "http://127.0.0.1:5000/").has_value());
  // Only after the desktop-instance permission set for port 5000 is added may a page served from
  // that port close the main window, and the change is visible through ctx.acl.
  ASSERT_TRUE(pc.commands->add_permission_set(cfg::desktop_instance_permission_set(5000)).ok());
  EXPECT_FALSE(ctx.acl->check("plugin:window|close", "main", "http://127.0.0.1:5000/").has_value());
}
