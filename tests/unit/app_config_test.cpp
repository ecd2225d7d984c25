/*
 * Checks the launcher's built-in configuration against fixed expectations: product identity, the
 * content security policy, the updater plugin block, the committed minisign public key, package
 * metadata, the semantic-version parser and the embedded icon. Each test calls the config
 * functions directly and compares their output with literal values or with files in the source
 * tree. Changing any shipped setting therefore means changing the matching expectation here in the
 * same step.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <openssl/evp.h>

#include "config/app_config.h"
#include "config/icon.h"

namespace cfg = myrelbrook::config;

TEST(AppConfig, Identity) {
  auto c = cfg::make_app_config();
  EXPECT_EQ(c.product_name, "Myrelbrook Launcher");
  EXPECT_EQ(c.version, "0.6.2");
  EXPECT_EQ(c.identifier, "app.myrelbrook.launcher");
  EXPECT_TRUE(c.global_api);
  EXPECT_TRUE(c.security.add_hashes_and_nonces);
  EXPECT_FALSE(c.security.freeze_prototype);
}

TEST(AppConfig, ContentSecurityPolicy) {
  EXPECT_EQ(cfg::content_security_policy(),
            "default-src 'self'; connect-src 'self' ipc: http://bridge.invalid; img-src 'self' data: blob:; "
            "script-src 'self'; style-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; "
            "frame-ancestors 'none'");
  // The policy stored in the config must be exactly the string content_security_policy() returns,
  // so the two sources of the policy cannot drift apart.
  EXPECT_EQ(cfg::make_app_config().security.csp, cfg::content_security_policy());
}

TEST(AppConfig, UpdaterSettings) {
  auto c = cfg::make_app_config();
  const auto& u = c.plugins.at("updater");
  // Exactly three keys (endpoints, windows, pubkey) are allowed, so any added updater setting
  // fails here until the count and a check for it are added.
  ASSERT_EQ(u.size(), 3u);
  ASSERT_EQ(u.at("endpoints").size(), 1u);
  const std::string endpoint = u.at("endpoints")[0];
  // The endpoint is the default updates URL followed by a path whose {{target}}, {{arch}} and
  // {{current_version}} placeholders stay unexpanded in the config.
  EXPECT_EQ(endpoint, cfg::default_updates_url() + "/v1/updater/stable/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_EQ(u.at("windows"), (nlohmann::json{{"installMode", "quiet"}}));
  EXPECT_EQ(u.at("pubkey"), std::string(cfg::kUpdaterPublicKey));
  // The base has no trailing slash, so joining it with the path that starts with "/v1" gives a
  // single slash and not "//v1".
  EXPECT_NE(cfg::default_updates_url().back(), '/');
}

TEST(AppConfig, UpdaterKeyIsTheCommittedMinisignKey) {
  ASSERT_EQ(cfg::kUpdaterPublicKey.size(), 152u);
  std::ifstream in(std::string(MYRELBROOK_SOURCE_DIR) + "/tools/keys/updater.pub", std::ios::binary);
  ASSERT_TRUE(in);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string file = ss.str();
  // Base64 needs 4 characters per started group of 3 bytes, e.g. a 10-byte file gives 4 * ((10 +
  // 2) / 3) = 16; EVP_EncodeBlock returns the count it wrote, which the resize keeps.
  std::string b64(4 * ((file.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(file.data()), static_cast<int>(file.size()));
  b64.resize(static_cast<std::size_t>(n));
  // The constant is the Base64 of the whole key file, comment line included, not of the bare key
  // bytes.
  EXPECT_EQ(b64, cfg::kUpdaterPublicKey);
  EXPECT_EQ(file.rfind("untrusted comment: minisign public key ", 0), 0u);
}

TEST(AppConfig, PackageInfo) {
  auto p = cfg::make_package_info();
  EXPECT_EQ(p.name, "Myrelbrook Launcher");
  // The version must parse into major, minor and patch with empty pre-release and build parts.
  EXPECT_EQ(p.version, (cfg::SemVer{0, 6, 2, "", ""}));
  EXPECT_EQ(p.version.to_string(), "0.6.2");
  EXPECT_EQ(p.authors, "Myrelbrook");
  EXPECT_EQ(p.description, "Myrelbrook Minecraft Launcher");
  EXPECT_EQ(p.package_name, "myrelbrook-launcher");
}

TEST(AppConfig, SemVerParse) {
  struct C {
    const char* text;
    bool ok;
  };
  // Accepted texts must round-trip unchanged through to_string. Rejected ones cover a missing
  // patch, a leading zero in a core number or a numeric pre-release identifier, an empty
  // pre-release or build part, an empty identifier between dots, a non-digit and a "v" prefix.
  for (const C& c : std::vector<C>{{"0.6.2", true},
                                   {"1.2.3-beta.1+build.5", true},
                                   {"10.20.30", true},
                                   {"1.2", false},
                                   {"01.2.3", false},
                                   {"1.2.3-01", false},
                                   {"1.2.3-", false},
                                   {"1.2.3+", false},
                                   {"1.2.3-a..b", false},
                                   {"1.2.x", false},
                                   {"", false},
                                   {"v1.2.3", false}}) {
    auto r = cfg::parse_semver(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok()) {
      EXPECT_EQ(r->to_string(), c.text);
    }
  }
}

TEST(AppConfig, IconIsOpaque32x32) {
  // 32 x 32 pixels at 4 bytes each gives 4096; the loop starts at index 3 and steps by 4, so it
  // reads only the alpha bytes (3, 7, 11, ...), and each of them must be 255.
  EXPECT_EQ(cfg::kIconRgba.size(), 4096u);
  for (std::size_t i = 3; i < cfg::kIconRgba.size(); i += 4) ASSERT_EQ(cfg::kIconRgba[i], 255) << i;
}
