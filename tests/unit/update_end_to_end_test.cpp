// From the update check to a verified installer, against the stand-in update
// service over TLS trusted only through SSL_CERT_FILE, as any OpenSSL program.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/native_context.h"
#include "support/fake_app.h"
#include "support/update_service.h"
#include "support/update_signing.h"
#include "update/canonical_json.h"
#include "update/download.h"
#include "update/installer_verification.h"
#include "update/release_descriptor.h"
#include "update/temp_file.h"
#include "update/updater.h"

namespace myrelbrook::update {
namespace {

using nlohmann::json;

// Hashes with EVP_Digest, which sets n to the digest length (32 bytes for SHA-256), then writes
// each byte as two lowercase hex digits, giving 64 characters that must match the manifest's
// "sha256" field.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High nibble first: a byte 0x3c becomes "3" then "c".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Saves any prior value before overwriting, because setenv with overwrite flag 1 replaces it
  // unconditionally.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // Restores the saved value, or removes the variable if it was unset at construction, so later
  // tests see the environment as it was.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Holds the caller's pointer rather than a copy, so the name must outlive this object; the
  // string literals passed here do.
  const char* name_;
  // Empty means the variable did not exist when the scope began.
  std::optional<std::string> old_;
};

class UpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = testing::test_signing_key();
    // The size matters: the ranged-request count checked later is derived from it through
    // plan_ranges.
    installer_ = test::pattern_bytes(10000000, 21);
    auto path = service_.write_file("installer.bin", installer_);
    std::string url = service_.url("/installer.bin");
    json manifest = {{"schema", 1},         {"kind", "launcher-binary"}, {"channel", "stable"},
                     {"target", "linux"},   {"arch", "x86_64"},          {"version", "0.6.3"},
                     {"url", url},          {"sha256", sha256_hex(installer_)},
                     {"releaseId", "launcher-v0.6.3:1-1:linux-x86_64"}, {"size", installer_.size()}};
    // The descriptor signature is made over the canonical JSON text, not over a dump of the
    // manifest, so verification depends on the same canonical form.
    std::string canonical;
    ASSERT_TRUE(write_canonical_json(manifest, canonical).ok());
    json reply = {{"version", "0.6.3"},
                  {"url", url},
                  {"signature", testing::base64(testing::sign_file(key_, path, false))},
                  {"descriptor",
                   {{"manifest", manifest}, {"signature", testing::base64(testing::sign_bytes(key_, canonical, false))}}}};
    // Kept so the second download can reuse the same file settings with one extra setting added.
    file_knobs_ = {{"path", path.string()}};
    service_.set_scenario({{"release", {{"json", reply}}}, {"files", {{"/installer.bin", file_knobs_}}}});

    context_.binary_channel = "stable";
    // The installed version 0.6.2 is below the manifest's 0.6.3, so the stable check reports an
    // update.
    context_.release_id = "launcher-v0.6.2:44603157386-1:linux-x86_64";
    context_.updater_public_key = testing::public_key_text(key_);
    context_.updates_url = service_.base_url();
    context_.current_version = "0.6.2";
    context_.target = "linux-x86_64";
    // The product's own facility: no CA option, the system trust path.
    app_.state().manage(std::make_shared<config::NativeContext>(context_));
  }

  // Downloads the release into a fresh temporary download and verifies it.
  void download_and_verify(const UpdateRelease& release, const SignedRelease& signed_release) {
    // A fresh temp file per call, so the second download in a test does not append to the first.
    auto temp = create_update_temp_file(cache_.path());
    ASSERT_TRUE(temp.ok()) << temp.error();
    auto client = build_download_client(release);
    ASSERT_TRUE(client.ok()) << client.error();
    std::vector<json> events;
    // Collects every progress payload; only the last one is checked, and it must report the full
    // installer size.
    ProgressContext progress{[&](const std::string&, const json& p) { events.push_back(p); }, nullptr, 0, "stable"};
    auto done = download_update(*client, release.download_url.serialize(), *temp, progress);
    ASSERT_TRUE(done.ok()) << done.error();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["downloaded"], installer_.size());
    // Two independent checks: the reply's signature over the downloaded file, and the size and
    // digest taken from the verified descriptor.
    auto signature = verify_installer_signature(*temp, context_.updater_public_key, release.signature);
    EXPECT_TRUE(signature.ok()) << signature.error();
    auto digest = check_installer_digest(*temp, signed_release.size, signed_release.sha256);
    EXPECT_TRUE(digest.ok()) << digest.error();
  }

  test::UpdateService service_;
  test::TempDir cache_;
  test_support::FakeApp app_;
  config::NativeContext context_;
  testing::MinisignKeyFiles key_;
  std::string installer_;
  json file_knobs_;
};

TEST_F(UpdateEndToEnd, CheckDescriptorAndBothDownloadModes) {
  // Set before build_updater and check, and held until the end, so the check and both downloads
  // trust the test CA through SSL_CERT_FILE.
  ScopedEnv trust("SSL_CERT_FILE", test::test_ca().ca_file().string());
  auto setup = build_updater(app_, "stable");
  ASSERT_TRUE(setup.ok()) << setup.error();
  auto checked = setup->updater.check();
  ASSERT_TRUE(checked.ok()) << checked.error();
  ASSERT_TRUE(checked->has_value());
  const UpdateRelease& release = **checked;
  auto signed_release = verify_release_descriptor(release, "stable", UpdateTarget{setup->os, setup->arch}, context_);
  ASSERT_TRUE(signed_release.ok()) << signed_release.error();
  EXPECT_EQ(signed_release->size, installer_.size());

  download_and_verify(release, *signed_release);
  // Counted before the scenario changes, so only 206 replies from the first download are included;
  // the expected count is one more than the ranges plan_ranges yields.
  std::size_t ranged = 0;
  for (const auto& e : service_.log()) {
    if (e["path"] == "/installer.bin" && e["status"] == 206) ++ranged;
  }
  EXPECT_EQ(ranged, 1 + plan_ranges(installer_.size()).size());

  // The same file once more, from an origin that ignores ranges.
  json single = file_knobs_;
  // The origin now ignores Range, and the download must still deliver bytes that pass both
  // signature and digest checks.
  single["ignoreRange"] = true;
  service_.set_scenario({{"files", {{"/installer.bin", single}}}});
  download_and_verify(release, *signed_release);
}

TEST_F(UpdateEndToEnd, WithoutTheTestCaTheCheckNamesTheCertificate) {
  // An empty bundle: nothing but the system store, which knows no test CA.
  std::string empty = (cache_.path() / "none.pem").string();
  testing::write_file(empty, "");
  ScopedEnv trust("SSL_CERT_FILE", empty);
  auto setup = build_updater(app_, "stable");
  ASSERT_TRUE(setup.ok()) << setup.error();
  auto checked = setup->updater.check();
  ASSERT_FALSE(checked.ok());
  // rfind with position 0 succeeds only at index 0, so this asserts the error starts with the
  // check prefix.
  EXPECT_EQ(checked.error().rfind(kCheckErrorPrefix, 0), 0u);
  // The word "certificate" must reach the error text, not just a generic failure.
  EXPECT_NE(checked.error().find("certificate"), std::string::npos) << checked.error();
}

}  // namespace
}  // namespace myrelbrook::update
