#include "config/permissions.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace myrelbrook::config {

namespace {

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

std::string hyphenate(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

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

  PermissionManifest app;
  app.key = "";
  app.permissions["allow-install-launcher-update"] =
      Permission{{"prepare_launcher_update", "install_launcher_update", "cancel_launcher_update"}, {}};
  app.permissions["allow-open-microsoft-login"] = Permission{{"open_microsoft_login"}, {}};
  app.permissions["allow-use-installed-ui"] = Permission{{"use_installed_ui"}, {}};
  all.push_back(std::move(app));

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

struct Parsed {
  std::string scheme;
  std::string host;
  int port = -1;  // -1: none given
  std::string rest;  // path, query and fragment
};

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Enough of URL parsing to compare origins; refuses user info.
std::optional<Parsed> parse_url(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  Parsed p;
  p.scheme = ascii_lower(url.substr(0, sep));
  for (char c : p.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return std::nullopt;
  auto start = sep + 3;
  auto end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  p.rest = end == std::string::npos ? "" : url.substr(end);
  if (authority.find('@') != std::string::npos) return std::nullopt;
  std::string port_text;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    p.host = authority.substr(0, close + 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    p.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (p.host.empty()) return std::nullopt;
  if (!port_text.empty()) {
    int port = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port < 0 || port > 65535)
      return std::nullopt;
    p.port = port;
  }
  return p;
}

int default_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

int effective_port(const Parsed& p) { return p.port >= 0 ? p.port : default_port(p.scheme); }

bool valid_pattern(const std::string& pattern) {
  auto p = parse_url(pattern);
  return p && p->rest == "/*";
}

}  // namespace

const std::vector<PermissionManifest>& permission_manifests() {
  static const std::vector<PermissionManifest> manifests = build_manifests();
  return manifests;
}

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
  set.remote_urls = {"http://127.0.0.1:" + std::to_string(port) + "/*"};
  set.permissions = {"core:default",
                     "core:window:allow-minimize",
                     "core:window:allow-close",
                     "core:window:allow-start-dragging",
                     "allow-install-launcher-update",
                     "allow-open-microsoft-login"};
  return set;
}

std::string command_key(const std::string& module_key, const std::string& command) {
  if (module_key.empty()) return command;
  auto colon = module_key.rfind(':');
  std::string last = colon == std::string::npos ? module_key : module_key.substr(colon + 1);
  return "plugin:" + last + "|" + command;
}

bool is_local_origin(const std::string& url) {
  const std::string origin = platform::asset_origin();
  if (url.size() < origin.size() || url.compare(0, origin.size(), origin) != 0) return false;
  return url.size() == origin.size() || url[origin.size()] == '/';
}

bool url_matches_pattern(const std::string& pattern, const std::string& url) {
  auto pat = parse_url(pattern);
  if (!pat || pat->rest != "/*") return false;
  auto u = parse_url(url);
  if (!u) return false;
  return u->scheme == pat->scheme && u->host == pat->host && effective_port(*u) == effective_port(*pat) &&
         effective_port(*u) >= 0;
}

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
    if (!status) throw std::runtime_error(status.error());
  }
}

Result<std::map<std::string, std::vector<CommandGrant>>> CommandAcl::resolve(
    const platform::PermissionSet& set) const {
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
    if (depth > 16) return make_error("permission group nesting too deep: " + id);
    auto colon = id.rfind(':');
    std::string module = colon == std::string::npos ? "" : id.substr(0, colon);
    std::string name = colon == std::string::npos ? id : id.substr(colon + 1);
    const PermissionManifest* m = find_manifest(module);
    if (!m) return make_error("permission " + id + " not found");
    if (name == "default" && m->default_group) {
      for (const auto& member : *m->default_group) {
        std::string full = member.find(':') != std::string::npos || module.empty() ? member : module + ":" + member;
        if (auto s = expand(full, depth + 1); !s) return s;
      }
      return {};
    }
    auto it = m->permissions.find(name);
    if (it == m->permissions.end()) return make_error("permission " + id + " not found");
    for (const auto& cmd : it->second.allow) commands.emplace_back(module, cmd);
    return {};
  };
  for (const auto& id : set.permissions)
    if (auto s = expand(id, 0); !s) return Error{s.error()};

  std::vector<CommandGrant> origins;
  if (set.local) origins.push_back(CommandGrant{true, "", set.windows, set.webviews});
  for (const auto& pattern : set.remote_urls) origins.push_back(CommandGrant{false, pattern, set.windows, set.webviews});

  std::map<std::string, std::vector<CommandGrant>> out;
  for (const auto& [module, cmd] : commands) {
    auto& list = out[command_key(module, cmd)];
    for (const auto& g : origins) list.push_back(g);
  }
  return out;
}

Status CommandAcl::add_permission_set(const platform::PermissionSet& set) {
  std::unique_lock lock(mutex_);
  auto resolved = resolve(set);
  if (!resolved) return Error{resolved.error()};
  for (auto& [key, grants] : resolved.value()) {
    auto& list = allowed_[key];
    list.insert(list.end(), grants.begin(), grants.end());
  }
  return {};
}

std::optional<std::string> CommandAcl::check(const std::string& key, const std::string& window_label,
                                             const std::string& url) const {
  std::shared_lock lock(mutex_);
  auto it = allowed_.find(key);
  if (it != allowed_.end()) {
    const bool local = is_local_origin(url);
    for (const auto& g : it->second) {
      bool origin_ok = g.local ? local : url_matches_pattern(g.remote_pattern, url);
      if (!origin_ok) continue;
      auto label_ok = [&](const std::vector<std::string>& patterns) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const std::string& p) { return glob_match(p, window_label); });
      };
      if (label_ok(g.webviews) || label_ok(g.windows)) return std::nullopt;
    }
  }
  return "Command " + key + " not allowed by ACL";
}

std::vector<std::string> CommandAcl::keys() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, _] : allowed_) out.push_back(k);
  return out;
}

std::vector<CommandGrant> CommandAcl::grants(const std::string& key) const {
  std::shared_lock lock(mutex_);
  auto it = allowed_.find(key);
  return it == allowed_.end() ? std::vector<CommandGrant>{} : it->second;
}

}  // namespace myrelbrook::config
