/*
 * Builds the permission manifests from fixed command lists, resolves permission sets into a table
 * from command key to grants, and answers command checks from that table. Resolution expands each
 * permission identifier, following default groups recursively, into (module, command) pairs, then
 * gives each pair one grant per origin of the set: the asset origin when local, plus one per
 * remote pattern. add_permission_set appends under an exclusive lock, while check, keys and grants
 * take shared locks. A check passes when some grant's origin matches the caller's URL and one of
 * its label globs matches the window label.
 */
#include "config/permissions.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "base/web_url.h"

namespace myrelbrook::config {

namespace {

// One framework module's command names: those in defaults are granted by the module's default
// group, the others only through their own allow- permission.
struct ModuleCommands {
  const char* key;
  std::vector<std::string> defaults;  // the module's default group, in order
  std::vector<std::string> others;    // commands outside it
};

// Framework modules: every command has an allow- and a deny- permission.
const std::vector<ModuleCommands>& core_modules() {
  static const std::vector<ModuleCommands> modules = {
      {"core:app",
       {"version", "name", "framework_version", "identifier", "bundle_type", "register_listener",
        "remove_listener", "supports_multiple_windows"},
       {"app_hide", "app_show", "default_window_icon", "set_app_theme"}},
      {"core:event", {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"core:menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled",
        "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
        "set_checked", "set_icon"},
       {}},
      {"core:path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
       {}},
      {"core:resources", {"close"}, {}},
      {"core:tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"},
       {}},
      {"core:webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
       {"create_webview", "webview_close", "set_webview_zoom", "print", "set_webview_size",
        "set_webview_position", "set_webview_focus", "reparent", "clear_all_browsing_data"}},
      {"core:window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
        "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"},
       {"minimize", "close", "start_dragging", "maximize", "unmaximize", "toggle_maximize", "unminimize", "show",
        "hide", "set_title", "set_size", "set_min_size", "set_max_size", "set_position", "set_focus", "center",
        "destroy", "set_resizable", "set_decorations", "set_always_on_top", "set_fullscreen", "set_icon",
        "request_user_attention"}},
  };
  return modules;
}

// Facilities: carried, granted to no page.
const std::vector<ModuleCommands>& facility_modules() {
  static const std::vector<ModuleCommands> modules = {
      {"opener", {}, {"open_url", "open_path", "reveal_item_in_dir"}},
      {"shell", {}, {"execute", "spawn", "kill", "stdin_write", "open"}},
      {"updater", {}, {"check", "download", "install", "download_and_install"}},
  };
  return modules;
}

// Permission names use hyphens where command names use underscores: "set_title" becomes
// "set-title".
std::string hyphenate(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// Each command gets an allow- permission listing it as allowed and a deny- permission listing it
// as denied. The default group holds the allow- names of the defaults in order; without
// with_default the manifest has no group, so "<module>:default" resolves to "not found".
PermissionManifest module_manifest(const ModuleCommands& m, bool with_default) {
  PermissionManifest out;
  out.key = m.key;
  auto add = [&](const std::string& cmd) {
    out.permissions["allow-" + hyphenate(cmd)] = Permission{{cmd}, {}};
    out.permissions["deny-" + hyphenate(cmd)] = Permission{{}, {cmd}};
  };
  std::vector<std::string> group;
  for (const auto& c : m.defaults) {
    add(c);
    group.push_back("allow-" + hyphenate(c));
  }
  for (const auto& c : m.others) add(c);
  if (with_default) out.default_group = std::move(group);
  return out;
}

std::vector<PermissionManifest> build_manifests() {
  std::vector<PermissionManifest> all;

  // The application's own commands: key "" is where identifiers without a colon are looked up, and
  // one permission may allow several commands, as the three update commands here.
  PermissionManifest app;
  app.key = "";
  app.permissions["allow-install-launcher-update"] =
      Permission{{"prepare_launcher_update", "install_launcher_update", "cancel_launcher_update"}, {}};
  app.permissions["allow-open-microsoft-login"] = Permission{{"open_microsoft_login"}, {}};
  app.permissions["allow-use-installed-ui"] = Permission{{"use_installed_ui"}, {}};
  all.push_back(std::move(app));

  // No permissions of its own, only a default group of full identifiers, so "core:default" expands
  // into the default group of each core module.
  PermissionManifest core;
  core.key = "core";
  core.default_group = std::vector<std::string>{
      "core:path:default",    "core:event:default",     "core:window:default",
      "core:webview:default", "core:app:default",       "core:image:default",
      "core:resources:default", "core:menu:default",    "core:tray:default"};
  all.push_back(std::move(core));

  for (const auto& m : core_modules()) all.push_back(module_manifest(m, true));
  for (const auto& m : facility_modules()) all.push_back(module_manifest(m, false));
  return all;
}

// A caller or pattern address as the web view reads it. User info is never
// part of a trusted address.
std::optional<base::WebUrl> read_address(const std::string& text) {
  auto url = base::WebUrl::parse(text);
  // Refuses text that does not parse, has no host, or carries a user name or password.
  if (!url || !url->has_host() || !url->username().empty() || url->password()) return std::nullopt;
  return std::move(url).value();
}

// "<scheme>://<host>[:<port>]/*" of a scheme with a known port.
std::optional<base::WebUrl> read_pattern(const std::string& pattern) {
  auto url = read_address(pattern);
  // Needs a non-empty host and a port, given or the scheme's default.
  if (!url || url->host().empty() || !url->effective_port()) return std::nullopt;
  if (url->path_segments() != std::vector<std::string>{"*"} || url->query() || url->fragment()) return std::nullopt;
  return url;
}

bool valid_pattern(const std::string& pattern) { return read_pattern(pattern).has_value(); }

}  // namespace

const std::vector<PermissionManifest>& permission_manifests() {
  // Built on the first call and kept for the rest of the process.
  static const std::vector<PermissionManifest> manifests = build_manifests();
  return manifests;
}

// Both sets are for local pages only: "main-window" gives the main window "core:default" and two
// application permissions, while "startup-window" gives "main" and "startup" a short list for
// events, closing, minimising, dragging and the installed interface.
std::vector<platform::PermissionSet> static_permission_sets() {
  platform::PermissionSet main_window;
  main_window.identifier = "main-window";
  main_window.windows = {"main"};
  main_window.local = true;
  main_window.permissions = {"core:default", "allow-install-launcher-update", "allow-open-microsoft-login"};

  platform::PermissionSet startup_window;
  startup_window.identifier = "startup-window";
  startup_window.windows = {"main", "startup"};
  startup_window.local = true;
  startup_window.permissions = {"core:event:allow-listen",        "core:event:allow-unlisten",
                                "core:window:allow-close",        "core:window:allow-minimize",
                                "core:window:allow-start-dragging", "allow-use-installed-ui"};
  return {main_window, startup_window};
}

platform::PermissionSet desktop_instance_permission_set(std::uint16_t port) {
  platform::PermissionSet set;
  set.identifier = "desktop-instance";
  set.windows = {"main"};
  set.local = false;
  // Only this loopback port is trusted; since matching compares origins, any path under it
  // qualifies.
  set.remote_urls = {"http://127.0.0.1:" + std::to_string(port) + "/*"};
  set.permissions = {"core:default",
                     "core:window:allow-minimize",
                     "core:window:allow-close",
                     "core:window:allow-start-dragging",
                     "allow-install-launcher-update",
                     "allow-open-microsoft-login"};
  return set;
}

// ("core:window", "minimize") gives "plugin:window|minimize", ("opener", "open_url") gives
// "plugin:opener|open_url", and an empty module key keeps the bare command name.
std::string command_key(const std::string& module_key, const std::string& command) {
  if (module_key.empty()) return command;
  auto colon = module_key.rfind(':');
  std::string last = colon == std::string::npos ? module_key : module_key.substr(colon + 1);
  return "plugin:" + last + "|" + command;
}

bool is_local_origin(const std::string& url) {
  static const auto local = base::WebUrl::parse(platform::asset_origin());
  auto caller = read_address(url);
  return caller && base::same_origin(*caller, *local);
}

bool url_matches_pattern(const std::string& pattern, const std::string& url) {
  auto pat = read_pattern(pattern);
  auto caller = read_address(url);
  return pat && caller && base::same_origin(*caller, *pat);
}

// star keeps the position of the last '*' and mark the text position it was tried from; on a
// mismatch the star takes one more character and matching resumes after it. "ma*n" against "main":
// "m" and "a" match, '*' is recorded at text index 2, 'n' fails on 'i', the star takes "i", then
// 'n' matches and the pattern is used up.
bool glob_match(const std::string& pattern, const std::string& text) {
  std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

CommandAcl::CommandAcl() : CommandAcl(permission_manifests(), static_permission_sets()) {}

CommandAcl::CommandAcl(std::vector<PermissionManifest> manifests, const std::vector<platform::PermissionSet>& sets)
    : manifests_(std::move(manifests)) {
  for (const auto& set : sets) {
    auto status = add_permission_set(set);
    // One static set that fails to resolve stops construction with its error text.
    if (!status) throw std::runtime_error(status.error());
  }
}

Result<std::map<std::string, std::vector<CommandGrant>>> CommandAcl::resolve(
    const platform::PermissionSet& set) const {
  // Every pattern is checked before any identifier is expanded.
  for (const auto& pattern : set.remote_urls)
    if (!valid_pattern(pattern)) return make_error("invalid remote URL pattern: " + pattern);

  auto find_manifest = [&](const std::string& key) -> const PermissionManifest* {
    for (const auto& m : manifests_)
      if (m.key == key) return &m;
    return nullptr;
  };

  // Commands in order, as (module key, command name).
  std::vector<std::pair<std::string, std::string>> commands;
  std::function<Status(const std::string&, int)> expand = [&](const std::string& id, int depth) -> Status {
    // A limit of 16 levels ends a cycle of default groups with an error instead of endless
    // recursion.
    if (depth > 16) return make_error("permission group nesting too deep: " + id);
    auto colon = id.rfind(':');
    // Split at the last colon: "core:window:allow-close" gives module "core:window" and name
    // "allow-close", while "allow-use-installed-ui" gives module "".
    std::string module = colon == std::string::npos ? "" : id.substr(0, colon);
    std::string name = colon == std::string::npos ? id : id.substr(colon + 1);
    const PermissionManifest* m = find_manifest(module);
    if (!m) return make_error("permission " + id + " not found");
    if (name == "default" && m->default_group) {
      for (const auto& member : *m->default_group) {
        // A member without a colon is qualified with its module, so "allow-title" in "core:window"
        // becomes "core:window:allow-title"; members of the application's module stay bare.
        std::string full = member.find(':') != std::string::npos || module.empty() ? member : module + ":" + member;
        if (auto s = expand(full, depth + 1); !s) return s;
      }
      return {};
    }
    auto it = m->permissions.find(name);
    if (it == m->permissions.end()) return make_error("permission " + id + " not found");
    // Duplicates are kept: a command allowed twice gets its grants twice.
    for (const auto& cmd : it->second.allow) commands.emplace_back(module, cmd);
    return {};
  };
  for (const auto& id : set.permissions)
    if (auto s = expand(id, 0); !s) return s.failure();

  std::vector<CommandGrant> origins;
  if (set.local) origins.push_back(CommandGrant{true, "", set.windows, set.webviews});
  // A set with neither a local flag nor remote patterns still creates its keys, each with no
  // grants, so check refuses them.
  for (const auto& pattern : set.remote_urls) origins.push_back(CommandGrant{false, pattern, set.windows, set.webviews});

  std::map<std::string, std::vector<CommandGrant>> out;
  for (const auto& [module, cmd] : commands) {
    auto& list = out[command_key(module, cmd)];
    for (const auto& g : origins) list.push_back(g);
  }
  return out;
}

Status CommandAcl::add_permission_set(const platform::PermissionSet& set) {
  // The whole set is resolved before anything is inserted, so a failure leaves the table as it
  // was.
  std::unique_lock lock(mutex_);
  auto resolved = resolve(set);
  if (!resolved) return resolved.failure();
  for (auto& [key, grants] : resolved.value()) {
    auto& list = allowed_[key];
    // Grants from successive sets accumulate for the same key; nothing is ever removed.
    list.insert(list.end(), grants.begin(), grants.end());
  }
  return {};
}

std::optional<std::string> CommandAcl::check(const std::string& key, const std::string& window_label,
                                             const std::string& url) const {
  std::shared_lock lock(mutex_);
  auto it = allowed_.find(key);
  if (it != allowed_.end()) {
    // The caller's origin is judged once per check, not once per grant.
    const bool local = is_local_origin(url);
    for (const auto& g : it->second) {
      bool origin_ok = g.local ? local : url_matches_pattern(g.remote_pattern, url);
      if (!origin_ok) continue;
      auto label_ok = [&](const std::vector<std::string>& patterns) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const std::string& p) { return glob_match(p, window_label); });
      };
      // Webview patterns are tried before window patterns; the sets built in this file fill only
      // windows.
      if (label_ok(g.webviews) || label_ok(g.windows)) return std::nullopt;
    }
  }
  // An unknown key and a key whose grants all fail get the same refusal.
  return "Command " + key + " not allowed by ACL";
}

std::vector<std::string> CommandAcl::keys() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  // Keys come out in the map's sorted order.
  for (const auto& [k, _] : allowed_) out.push_back(k);
  return out;
}

std::vector<CommandGrant> CommandAcl::grants(const std::string& key) const {
  std::shared_lock lock(mutex_);
  auto it = allowed_.find(key);
  return it == allowed_.end() ? std::vector<CommandGrant>{} : it->second;
}

}  // namespace myrelbrook::config
