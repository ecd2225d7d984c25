/*
 * Pins the command access list: which command key each window label may call from the local app
 * origin and from the loopback desktop instance, before and after desktop_instance_permission_set
 * is added. One table of cases drives both phases. Separate tests fix the exact refusal text, the
 * grant count of each key, the effect of a default port, that a rejected set adds nothing, the
 * shape of the permission manifests, and the glob rules. check returns no value when a call is
 * allowed and the refusal text otherwise.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/permissions.h"

namespace cfg = myrelbrook::config;

namespace {

const std::string kLocal = "myrelbrook://ui/startup.html";
const std::string kRemote = "http://127.0.0.1:8080/?desktop_token=0123&ui_session=x";
const std::string kRemotePath = "http://127.0.0.1:8080/api/ui/ready?x=1#frag";

// Holds one expected outcome per call, stated for both phases, so the same table checks that
// adding the instance set widens access only where intended.
struct Case {
  std::string key;
  std::string label;
  std::string url;
  bool before;  // allowed with the static sets only
  bool after;   // allowed once desktop-instance for 8080 is added
};

std::vector<Case> cases() {
  std::vector<Case> c;
  // Event listen/unlisten and the three window controls: local main+startup, remote main.
  for (std::string key : {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|minimize",
                          "plugin:window|close", "plugin:window|start_dragging"}) {
    c.push_back({key, "startup", kLocal, true, true});
    c.push_back({key, "main", kLocal, true, true});
    c.push_back({key, "main", kRemote, false, true});
    // The remote origin still matches with a path, query and fragment, since the added grant ends
    // in a wildcard path.
    c.push_back({key, "main", kRemotePath, false, true});
    // The startup window gains nothing remote, because the added grant names main only.
    c.push_back({key, "startup", kRemote, false, false});
  }
  // The other commands of the core default group: main only.
  for (std::string key : {"plugin:event|emit", "plugin:window|title", "plugin:app|framework_version",
                          "plugin:tray|new", "plugin:webview|internal_toggle_devtools", "plugin:path|join"}) {
    c.push_back({key, "startup", kLocal, false, false});
    c.push_back({key, "main", kLocal, true, true});
    c.push_back({key, "main", kRemote, false, true});
  }
  // Update and sign-in commands: main only.
  for (std::string key : {"prepare_launcher_update", "install_launcher_update", "cancel_launcher_update",
                          "open_microsoft_login"}) {
    c.push_back({key, "startup", kLocal, false, false});
    c.push_back({key, "main", kLocal, true, true});
    c.push_back({key, "main", kRemote, false, true});
  }
  // use_installed_ui: local only.
  c.push_back({"use_installed_ui", "startup", kLocal, true, true});
  c.push_back({"use_installed_ui", "main", kLocal, true, true});
  // use_installed_ui stays refused from the remote origin even after the instance set is added.
  c.push_back({"use_installed_ui", "main", kRemote, false, false});
  // Everything else: nowhere.
  for (std::string key : {"plugin:opener|open_url", "plugin:opener|open_path", "plugin:shell|execute",
                          "plugin:shell|spawn", "plugin:updater|check", "plugin:window|maximize",
                          "plugin:window|set_title", "plugin:window|show", "plugin:webview|create_webview",
                          "plugin:app|app_hide", "plugin:app|default_window_icon", "no_such_command"}) {
    c.push_back({key, "main", kLocal, false, false});
    c.push_back({key, "startup", kLocal, false, false});
    c.push_back({key, "main", kRemote, false, false});
  }
  // Other origins for window main.
  for (std::string url : {"http://127.0.0.1:8081/", "http://localhost:8080/", "https://127.0.0.1:8080/",
                          "http://127.0.0.1/", "http://127.0.0.2:8080/", "http://user@127.0.0.1:8080/",
                          "ws://127.0.0.1:8080/", "myrelbrook://uix/startup.html", "myrelbrook://ui:1/x",
                          "http://ui/startup.html", "about:blank", ""}) {
    c.push_back({"plugin:event|listen", "main", url, false, false});
    c.push_back({"plugin:window|title", "main", url, false, false});
  }
  // A window with another label can call nothing.
  for (std::string url : {kLocal, kRemote}) {
    for (std::string key : {"plugin:event|listen", "plugin:window|close", "use_installed_ui", "plugin:window|title"})
      c.push_back({key, "other", url, false, false});
  }
  // Labels match exactly and with case, so Main and main2 are refused.
  c.push_back({"plugin:event|listen", "Main", kLocal, false, false});
  c.push_back({"plugin:event|listen", "main2", kLocal, false, false});
  return c;
}

// Runs every case against acl for one phase; any refusal must carry the exact text naming the key,
// not merely be present.
void expect_table(const cfg::CommandAcl& acl, bool after) {
  for (const auto& c : cases()) {
    const bool want = after ? c.after : c.before;
    auto result = acl.check(c.key, c.label, c.url);
    EXPECT_EQ(!result.has_value(), want) << (after ? "after: " : "before: ") << c.key << " / " << c.label
                                         << " / " << c.url;
    if (result) {
      EXPECT_EQ(*result, "Command " + c.key + " not allowed by ACL");
    }
  }
}

}  // namespace

TEST(CommandAcl, ResultTableBeforeAndAfterDesktopInstance) {
  cfg::CommandAcl acl;
  expect_table(acl, false);
  ASSERT_TRUE(acl.add_permission_set(cfg::desktop_instance_permission_set(8080)).ok());
  expect_table(acl, true);
}

TEST(CommandAcl, RefusalTextNamesTheKey) {
  cfg::CommandAcl acl;
  EXPECT_EQ(acl.check("plugin:event|emit", "startup", kLocal), "Command plugin:event|emit not allowed by ACL");
  EXPECT_EQ(acl.check("use_installed_ui", "main", kRemote), "Command use_installed_ui not allowed by ACL");
}

TEST(CommandAcl, GrantCounts) {
  cfg::CommandAcl acl;
  // The static sets define 100 keys, each granted locally once. The exceptions are event listen
  // and unlisten, which carry a main-only grant and a main-plus-startup grant in that order.
  auto keys = acl.keys();
  EXPECT_EQ(keys.size(), 100u);

  std::map<std::string, std::size_t> before;
  for (const auto& k : keys) {
    auto grants = acl.grants(k);
    before[k] = grants.size();
    for (const auto& g : grants) EXPECT_TRUE(g.local) << k;
    if (k == "plugin:event|listen" || k == "plugin:event|unlisten") {
      ASSERT_EQ(grants.size(), 2u) << k;
      EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
      EXPECT_EQ(grants[1].windows, (std::vector<std::string>{"main", "startup"}));
    } else {
      EXPECT_EQ(grants.size(), 1u) << k;
    }
  }

  // Adding the set keeps the key list and appends at most one remote grant per key, for main only
  // and with no webview restriction. 99 of the 100 keys gain one, and use_installed_ui is the key
  // that does not.
  ASSERT_TRUE(acl.add_permission_set(cfg::desktop_instance_permission_set(8080)).ok());
  EXPECT_EQ(acl.keys(), keys);
  std::size_t added = 0;
  for (const auto& k : keys) {
    auto grants = acl.grants(k);
    ASSERT_GE(grants.size(), before[k]);
    std::size_t extra = grants.size() - before[k];
    EXPECT_LE(extra, 1u) << k;
    if (extra == 1) {
      const auto& g = grants.back();
      EXPECT_FALSE(g.local);
      EXPECT_EQ(g.remote_pattern, "http://127.0.0.1:8080/*");
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
      EXPECT_TRUE(g.webviews.empty());
    }
    added += extra;
  }
  EXPECT_EQ(added, 99u);
  EXPECT_EQ(acl.grants("use_installed_ui").size(), 1u);
}

// With port 80, a URL that omits the port and one that states :80 both match the remote grant,
// while port 8080 does not.
TEST(CommandAcl, DefaultPortThatTheUrlDrops) {
  cfg::CommandAcl acl;
  ASSERT_TRUE(acl.add_permission_set(cfg::desktop_instance_permission_set(80)).ok());
  EXPECT_FALSE(acl.check("plugin:window|close", "main", "http://127.0.0.1/").has_value());
  EXPECT_FALSE(acl.check("plugin:window|close", "main", "http://127.0.0.1:80/x?y").has_value());
  EXPECT_TRUE(acl.check("plugin:window|close", "main", "http://127.0.0.1:8080/").has_value());
}

// A set is refused whole if it names an unknown permission, a remote URL of one fixed path, or a
// permission under an unknown key. After each refusal the remote call is still denied and the key
// count stays 100.
TEST(CommandAcl, BadSetsAddNothing) {
  cfg::CommandAcl acl;
  auto set = cfg::desktop_instance_permission_set(8080);
  set.permissions.push_back("core:window:allow-fly");
  EXPECT_FALSE(acl.add_permission_set(set).ok());
  EXPECT_TRUE(acl.check("plugin:window|close", "main", kRemote).has_value());

  auto pattern = cfg::desktop_instance_permission_set(8080);
  pattern.remote_urls = {"http://127.0.0.1:8080/only/this"};
  EXPECT_FALSE(acl.add_permission_set(pattern).ok());

  auto unknown = cfg::desktop_instance_permission_set(8080);
  unknown.permissions = {"nobody:default"};
  EXPECT_FALSE(acl.add_permission_set(unknown).ok());
  EXPECT_EQ(acl.keys().size(), 100u);
}

// Expects fourteen manifests, ten of them default groups. In each core manifest every allow-
// permission names exactly one command and has a deny- twin with the same suffix. command_key maps
// a core:module prefix to plugin:module| and leaves a command with an empty prefix bare.
TEST(CommandAcl, ManifestsAsData) {
  const auto& manifests = cfg::permission_manifests();
  ASSERT_EQ(manifests.size(), 14u);
  std::size_t groups = 0;
  for (const auto& m : manifests) {
    if (m.default_group) ++groups;
    if (m.key.rfind("core:", 0) == 0) {
      for (const auto& [name, perm] : m.permissions) {
        if (name.rfind("allow-", 0) == 0) {
          ASSERT_EQ(perm.allow.size(), 1u);
          EXPECT_TRUE(m.permissions.count("deny-" + name.substr(6))) << name;
        }
      }
    }
  }
  EXPECT_EQ(groups, 10u);  // "core" and its nine modules
  EXPECT_EQ(cfg::command_key("core:window", "start_dragging"), "plugin:window|start_dragging");
  EXPECT_EQ(cfg::command_key("", "use_installed_ui"), "use_installed_ui");
}

TEST(CommandAcl, Globs) {
  struct G {
    const char* pattern;
    const char* text;
    bool match;
  };
  // Star matches any run, including an empty one, and a question mark exactly one character. The
  // pattern must cover the whole text, so main does not match main2.
  for (const G& g : std::vector<G>{{"main", "main", true},
                                   {"main", "main2", false},
                                   {"m*", "main", true},
                                   {"*", "", true},
                                   {"ma?n", "main", true},
                                   {"a*b*c", "aXbYc", true},
                                   {"a*b*c", "aXbY", false}})
    EXPECT_EQ(cfg::glob_match(g.pattern, g.text), g.match) << g.pattern << " " << g.text;
}
