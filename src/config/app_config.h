#pragma once
// The fixed description of the program, compiled in: identity, page policy,
// packaging values and the updater's initial settings. Nothing here is read
// from a file or the environment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace myrelbrook::config {

inline constexpr std::string_view kProductName = "Myrelbrook Launcher";
inline constexpr std::string_view kVersion = "0.6.2";
inline constexpr std::string_view kIdentifier = "app.myrelbrook.launcher";

// Origin the web-view layer names for command calls in connect-src. Our bridge
// uses script messages, so the host is a reserved name that never resolves.
inline constexpr std::string_view kIpcOrigin = "http://bridge.invalid";

// Base64 of the minisign public-key file (comment line and key line) that
// verifies launcher updates; also the native context's updater key. A build
// input (MYRELBROOK_UPDATER_PUBLIC_KEY), defined in its own unit so that an
// executable can link another key. The product key's plain form is
// tools/keys/updater.pub.
extern const std::string_view kUpdaterPublicKey;

// The nine directives joined by "; ".
std::string content_security_policy();

// "https://<updates host>" without a trailing slash.
std::string default_updates_url();

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // without the leading '-'
  std::string build;  // without the leading '+'
  std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
// Strict semantic-version parse (no leading zeros, no empty identifiers).
Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct SecurityConfig {
  std::string csp;
  bool dev_csp = false;
  bool freeze_prototype = false;
  bool add_hashes_and_nonces = true;
  bool isolation = false;
  bool custom_headers = false;
  bool asset_protocol = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  bool global_api = true;
  bool tray_icon = false;
  SecurityConfig security;
  // Kept for completeness: a release build always serves the embedded pages,
  // and the packaging values below only matter for other platforms' bundles.
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_bin;
  std::string webview_install_mode;
  bool timestamp_protocol = false;
  bool allow_downgrades = true;
  // Plugin settings by plugin name; holds "updater".
  nlohmann::json plugins = nlohmann::json::object();
};

AppConfig make_app_config();
PackageInfo make_package_info();  // throws if the built-in version does not parse

}  // namespace myrelbrook::config
