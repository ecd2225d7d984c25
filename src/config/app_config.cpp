/*
 * Builds the compiled-in program description: the page's Content-Security-Policy text, the updates
 * base address, a strict semantic-version parser, and the AppConfig and PackageInfo values filled
 * from the header's constants. make_app_config uses content_security_policy and
 * default_updates_url. make_package_info runs kVersion through parse_semver, so a kVersion the
 * parser refuses makes it throw. No function keeps state between calls.
 */
#include "config/app_config.h"

#include <charconv>
#include <stdexcept>

#ifndef MYRELBROOK_UPDATES_HOST
// Used only when the build does not define the host; default_updates_url puts it after the https
// scheme with nothing appended.
#define MYRELBROOK_UPDATES_HOST "updates.myrelbrook.invalid"
#endif

namespace myrelbrook::config {

std::string content_security_policy() {
  // The output keeps this order; connect-src lists the ipc: scheme and kIpcOrigin, the origins the
  // header names for command calls.
  const std::string directives[] = {
      "default-src 'self'",
      "connect-src 'self' ipc: " + std::string(kIpcOrigin),
      "img-src 'self' data: blob:",
      "script-src 'self'",
      "style-src 'self'",
      "font-src 'self'",
      "object-src 'none'",
      "base-uri 'none'",
      "frame-ancestors 'none'",
  };
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::string default_updates_url() { return std::string("https://") + MYRELBROOK_UPDATES_HOST; }

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

namespace {

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Dot-separated identifiers; numeric ones may not have leading zeros (pre-release only).
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  // Each part between dots must be non-empty, so "a..b" and a leading or trailing dot fail. With
  // numeric_rule, "rc.01" fails on "01", while "rc.0" and "rc.01a" pass, because only all-digit
  // parts longer than one character are checked for a leading zero.
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!is_ident_char(c)) return false;
    if (numeric_rule && all_digits(part) && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  // Leading zeros are refused here too ("01" fails, "0" passes). from_chars reports a value above
  // the uint64_t range as an error, so such a number also returns false.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  auto bad = [&] { return make_error("invalid semantic version: " + std::string(text)); };
  SemVer v;
  std::string_view core = text;
  // The '+' is cut first, so a '-' in build metadata is never taken as the pre-release start. For
  // "1.2.3-rc.1+b-7" build is "b-7", pre is "rc.1" and the core is "1.2.3". Only the first '-'
  // splits, so "1.0.0-a-b" gives pre "a-b".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return bad();
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return bad();
    core = core.substr(0, dash);
  }
  auto d1 = core.find('.');
  if (d1 == std::string_view::npos) return bad();
  auto d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return bad();
  if (!parse_number(core.substr(0, d1), v.major) || !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch))
    return bad();
  return v;
}

AppConfig make_app_config() {
  AppConfig c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.global_api = true;
  c.tray_icon = false;
  c.security.csp = content_security_policy();
  c.dev_url = "http://127.0.0.1:41731/";
  c.frontend_dist = "../launcher-dist/public";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.external_bin = {"binaries/myrelbrook-server"};
  c.webview_install_mode = "embedBootstrapper";
  c.timestamp_protocol = false;
  c.allow_downgrades = true;

  nlohmann::json updater = nlohmann::json::object();
  updater["endpoints"] = nlohmann::json::array(
      {default_updates_url() + "/v1/updater/stable/{{target}}/{{arch}}/{{current_version}}"});
  updater["pubkey"] = std::string(kUpdaterPublicKey);
  updater["windows"] = nlohmann::json{{"installMode", "quiet"}};
  c.plugins["updater"] = std::move(updater);
  return c;
}

PackageInfo make_package_info() {
  auto version = parse_semver(kVersion);
  if (!version) throw std::runtime_error(version.error());
  PackageInfo p;
  p.name = std::string(kProductName);
  p.version = std::move(version.value());
  p.authors = "Myrelbrook";
  p.description = "Myrelbrook Minecraft Launcher";
  p.package_name = "myrelbrook-launcher";
  return p;
}

}  // namespace myrelbrook::config
