/*
 * Tests verify_release_descriptor on replies built in memory. The fixture signs the canonical JSON
 * of a manifest with a test key, wraps manifest and signature under "descriptor" in a reply,
 * parses that strictly into UpdateRelease::raw_json and checks it for the stable channel and the
 * build's target. Cases cover both signature kinds, a foreign key, members changed after signing,
 * reformatted input, the structure error texts, noncanonical numbers, the reply version and each
 * manifest field rule.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/native_context.h"
#include "shell/startup/setup.h"
#include "support/update_signing.h"
#include "update/canonical_json.h"
#include "update/release_descriptor.h"
#include "update/release_endpoint.h"
#include "update/strict_json.h"

namespace myrelbrook::update {
namespace {

namespace t = myrelbrook::testing;

// The manifest's url is checked against the download_url that release_for parses from this same
// text.
const char* kInstallerUrl = "https://downloads.example/launcher/0.6.3/setup";

// A manifest that passes; BothSignatureKindsPass reads its releaseId, sha256 and size back from
// the result.
nlohmann::json good_manifest() {
  return nlohmann::json{{"schema", 1},
                        {"kind", "launcher-binary"},
                        {"channel", "stable"},
                        {"target", "linux"},
                        {"arch", "x86_64"},
                        {"version", "0.6.3"},
                        {"url", kInstallerUrl},
                        {"sha256", std::string(64, 'a')},
                        {"releaseId", "launcher-v0.6.3:1-1:linux-x86_64"},
                        {"size", 1048576}};
}

class Descriptor : public ::testing::Test {
 protected:
  // The context's updater public key is replaced by the test key's, so only signatures made with
  // key_ verify unless another key is passed to sign().
  void SetUp() override {
    key_ = t::test_signing_key();
    context_ = shell::build_native_context(shell::SetupInput{}, Error{"no resources"}, shell::DataRoot{});
    context_.updater_public_key = t::public_key_text(key_);
  }

  // Signs the canonical bytes of `signed_manifest` (or the raw text when given).
  std::string sign(const nlohmann::json& signed_manifest, bool legacy = false, const t::MinisignKeyFiles* key = nullptr) {
    // `legacy` selects the other signature kind sign_bytes produces, and `key` overrides the
    // fixture key; a failed canonical write is only EXPECTed and then signs whatever text was
    // written.
    std::string canonical;
    EXPECT_TRUE(write_canonical_json(signed_manifest, canonical).ok());
    return t::base64(t::sign_bytes(key ? *key : key_, canonical, legacy));
  }

  // Only the reply's version can differ from the fixed release fields, which ReplyVersion relies
  // on; release.signature holds a placeholder, since the tests show the signature inside raw_json
  // is the one checked.
  UpdateRelease release_for(nlohmann::json manifest, const std::string& signature, const char* version = "0.6.3") {
    UpdateRelease release;
    release.version = "0.6.3";
    release.download_url = *base::WebUrl::parse(kInstallerUrl);
    release.signature = "unused";
    const nlohmann::json reply = {{"version", version},
                                  {"descriptor", {{"manifest", std::move(manifest)}, {"signature", signature}}}};
    // Numbers as the reader holds them: non-negative integers unsigned.
    release.raw_json = *parse_strict_json(reply.dump());
    return release;
  }

  // Splits the context's target into os and arch, then verifies for the stable channel.
  Result<SignedRelease> check(const UpdateRelease& release) {
    auto target = split_update_target(std::string_view(context_.target));
    EXPECT_TRUE(target.ok());
    return verify_release_descriptor(release, "stable", *target, context_);
  }

  // The manifest with one member changed, signed as it is.
  std::string verdict(const std::function<void(nlohmann::json&)>& change) {
    // Returns "ok" or the error text, so table cases compare a single string.
    nlohmann::json manifest = good_manifest();
    change(manifest);
    auto got = check(release_for(manifest, sign(manifest)));
    return got ? std::string("ok") : got.error();
  }

  t::MinisignKeyFiles key_;
  config::NativeContext context_;
};

TEST_F(Descriptor, BothSignatureKindsPass) {
  for (bool legacy : {false, true}) {
    // Each pass signs afresh; channel, release id, sha256 and size come back from the signed
    // manifest.
    auto got = check(release_for(good_manifest(), sign(good_manifest(), legacy)));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->channel, "stable");
    EXPECT_EQ(got->release_id, "launcher-v0.6.3:1-1:linux-x86_64");
    EXPECT_EQ(got->sha256, std::string(64, 'a'));
    EXPECT_EQ(got->size, 1048576u);
  }
}

// Another key's signature fails with its own text; changing even a non-required member such as
// "notes" after signing breaks verification; the signed manifest sent with other spacing and
// member order still passes.
TEST_F(Descriptor, OtherKeyAndChangedMembers) {
  t::ScratchDir dir;
  auto other = t::generate_signing_key(dir.path());
  auto by_other = check(release_for(good_manifest(), sign(good_manifest(), false, &other)));
  ASSERT_FALSE(by_other.ok());
  EXPECT_EQ(by_other.error(),
            "Invalid release descriptor signature: The signature was created with a different key than the one provided");

  nlohmann::json signed_manifest = good_manifest();
  signed_manifest["notes"] = "first";
  const std::string signature = sign(signed_manifest);
  nlohmann::json changed = signed_manifest;
  changed["notes"] = "second";
  auto tampered = check(release_for(changed, signature));
  ASSERT_FALSE(tampered.ok());
  EXPECT_EQ(tampered.error(), "Invalid release descriptor signature: The signature verification failed");

  // The manifest as sent, with blanks and another member order, still passes.
  const std::string sent = R"({ "url" : "https://downloads.example/launcher/0.6.3/setup", "size": 1048576,
    "sha256": ")" + std::string(64, 'a') + R"(", "schema":1, "releaseId": "launcher-v0.6.3:1-1:linux-x86_64",
    "notes": "first", "version": "0.6.3", "arch": "x86_64", "target":"linux", "channel":"stable",
    "kind": "launcher-binary" })";
  // The "extra" member in descriptor and "other" at top level lie outside the manifest and do not
  // affect the result.
  auto reply = parse_strict_json(R"({"version":"0.6.3","descriptor":{"manifest":)" + sent +
                                 R"(,"signature":")" + signature + R"(","extra":1},"other":true})");
  ASSERT_TRUE(reply.ok()) << reply.error();
  // Only raw_json is swapped for the hand-written reply; the other release fields still come from
  // release_for.
  UpdateRelease release = release_for(good_manifest(), signature);
  release.raw_json = *reply;
  auto got = check(release);
  EXPECT_TRUE(got.ok()) << got.error();
}

// Each case replaces only raw_json, so the text comes from the descriptor's structure alone: a
// missing descriptor gives the no-descriptor text, a null, array, empty or string-manifest
// descriptor the no-manifest text, a missing, empty or numeric signature the no-signature text.
// The last signature has a newline (symbol 10) after its first 10 characters, hence "symbol 10,
// offset 10".
TEST_F(Descriptor, StructureTexts) {
  const std::string signature = sign(good_manifest());
  struct Case {
    nlohmann::json reply;
    const char* error;
  };
  const Case cases[] = {
      {nlohmann::json::object(), "У релиза отсутствует подписанное описание"},
      {nlohmann::json::array(), "У релиза отсутствует подписанное описание"},
      {{{"descriptor", nullptr}}, "Signed release descriptor has no manifest"},
      {{{"descriptor", nlohmann::json::array()}}, "Signed release descriptor has no manifest"},
      {{{"descriptor", nlohmann::json::object()}}, "Signed release descriptor has no manifest"},
      {{{"descriptor", {{"manifest", "x"}, {"signature", signature}}}}, "Signed release descriptor has no manifest"},
      {{{"descriptor", {{"manifest", nlohmann::json::object()}}}}, "Signed release descriptor has no signature"},
      {{{"descriptor", {{"manifest", nlohmann::json::object()}, {"signature", ""}}}},
       "Signed release descriptor has no signature"},
      {{{"descriptor", {{"manifest", nlohmann::json::object()}, {"signature", 5}}}},
       "Signed release descriptor has no signature"},
      {{{"descriptor", {{"manifest", nlohmann::json::object()}, {"signature", signature.substr(0, 10) + "\n"}}}},
       "Invalid symbol 10, offset 10."},
  };
  for (const auto& c : cases) {
    UpdateRelease release = release_for(good_manifest(), signature);
    release.raw_json = *parse_strict_json(c.reply.dump());
    auto got = check(release);
    ASSERT_FALSE(got.ok()) << c.reply.dump();
    EXPECT_EQ(got.error(), c.error) << c.reply.dump();
  }
  // An empty manifest signed as it is fails on schema.
  auto empty = check(release_for(nlohmann::json::object(), sign(nlohmann::json::object())));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "Подписанное описание не соответствует выбранному обновлению");
}

// The 1.0 stays a float in the strict parse and fails with the number text although the signature
// covers a different manifest, so the number check runs before verification.
TEST_F(Descriptor, NoncanonicalNumberComesBeforeVerification) {
  auto reply = parse_strict_json(R"({"version":"0.6.3","descriptor":{"manifest":{"schema":1.0},"signature":")" +
                                 sign(good_manifest()) + R"("}})");
  ASSERT_TRUE(reply.ok());
  UpdateRelease release = release_for(good_manifest(), "");
  release.raw_json = *reply;
  auto got = check(release);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Release manifest contains a noncanonical number");
}

// A "v" prefix in the reply version fails its own comparison; the same prefix inside the signed
// manifest only gives the general mismatch text.
TEST_F(Descriptor, ReplyVersion) {
  auto v_prefixed = check(release_for(good_manifest(), sign(good_manifest()), "v0.6.3"));
  ASSERT_FALSE(v_prefixed.ok());
  EXPECT_EQ(v_prefixed.error(), "Версия ответа не совпадает с подписанным релизом");
  EXPECT_EQ(verdict([](auto& m) { m["version"] = "v0.6.3"; }), "Подписанное описание не соответствует выбранному обновлению");
}

// Each case changes one member and re-signs, so verification passes and only the field rules
// decide.
TEST_F(Descriptor, ManifestFacts) {
  const std::string mismatch = "Подписанное описание не соответствует выбранному обновлению";
  const std::string missing = "В описании релиза отсутствует ";
  const std::string bad_size = "Некорректный размер подписанного релиза";
  const std::string bad_sha = "Некорректный SHA-256 подписанного релиза";
  struct Case {
    std::function<void(nlohmann::json&)> change;
    std::string want;
  };
  // Schema must be the number 1; kind, arch, url and releaseId must be non-empty strings, kind
  // matching exactly; sha256 is 64 lowercase hex; size is an integer from 1 to 2147483648; a
  // relative url reports the URL parser's own text; extra members are accepted.
  const Case cases[] = {
      {[](auto& m) { m["schema"] = 2; }, mismatch},
      {[](auto& m) { m["schema"] = "1"; }, mismatch},
      {[](auto& m) { m.erase("schema"); }, mismatch},
      {[](auto& m) { m.erase("kind"); }, missing + "kind"},
      {[](auto& m) { m["kind"] = ""; }, missing + "kind"},
      {[](auto& m) { m["kind"] = "Launcher-binary"; }, mismatch},
      {[](auto& m) {
         // With both kind and sha256 bad the mismatch text wins, so kind is checked before sha256.
         m["kind"] = "x";
         m["sha256"] = "ABC";
       },
       mismatch},
      {[](auto& m) { m["channel"] = "beta"; }, mismatch},
      {[](auto& m) { m["target"] = "windows"; }, mismatch},
      {[](auto& m) { m["arch"] = 64; }, missing + "arch"},
      {[](auto& m) { m["url"] = "HTTPS://DOWNLOADS.example:443/launcher/0.6.3/setup"; }, "ok"},
      {[](auto& m) { m["url"] = "https://downloads.example/launcher/0.6.3/other"; }, mismatch},
      {[](auto& m) { m["url"] = "/launcher/0.6.3/setup"; }, "relative URL without a base"},
      {[](auto& m) { m.erase("url"); }, missing + "url"},
      {[](auto& m) { m["sha256"] = std::string(64, 'A'); }, bad_sha},
      {[](auto& m) { m["sha256"] = std::string(63, 'a'); }, bad_sha},
      {[](auto& m) { m["sha256"] = std::string(65, 'a'); }, bad_sha},
      {[](auto& m) { m.erase("sha256"); }, missing + "sha256"},
      {[](auto& m) { m["releaseId"] = ""; }, missing + "releaseId"},
      {[](auto& m) { m["size"] = 0; }, bad_size},
      {[](auto& m) { m["size"] = -1; }, bad_size},
      {[](auto& m) { m["size"] = 1; }, "ok"},
      {[](auto& m) { m["size"] = 2147483648ULL; }, "ok"},
      {[](auto& m) { m["size"] = 2147483649ULL; }, bad_size},
      {[](auto& m) { m["size"] = "1048576"; }, bad_size},
      {[](auto& m) { m.erase("size"); }, bad_size},
      {[](auto& m) { m["extra"] = {1, 2, 3}; }, "ok"},
  };
  // The index goes in the message since the lambdas cannot be printed.
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    EXPECT_EQ(verdict(cases[k].change), cases[k].want) << "case " << k;
  }
}

TEST_F(Descriptor, ReleaseVersionMustBeSemVer) {
  // Manifest, reply and release all say 0.6, so the versions agree and only the semver rule can
  // fail.
  nlohmann::json manifest = good_manifest();
  manifest["version"] = "0.6";
  UpdateRelease release = release_for(manifest, sign(manifest), "0.6");
  release.version = "0.6";
  auto got = check(release);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Некорректная версия подписанного релиза");
}

}  // namespace
}  // namespace myrelbrook::update
