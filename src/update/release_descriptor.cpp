/*
 * Checks a release's signed descriptor against the release the updater facility reported and
 * returns the manifest's verified channel, id, hash and size. The manifest's minisign signature is
 * checked with the updater key from the native context before any manifest field is used. Each
 * field is then compared with the reply, the requested channel and the target. Checks run in a
 * fixed order, and the first one to fail decides the error text.
 */
#include "update/release_descriptor.h"

#include "update/canonical_json.h"
#include "update/minisign.h"
#include "update/semver.h"

namespace myrelbrook::update {
namespace {

// A non-empty string member, or nullptr.
const std::string* string_member(const nlohmann::json& object, const char* key) {
  // The pointer refers into `object`, so it stays valid only while that JSON value lives
  // unchanged.
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  const auto& text = it->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

bool lower_hex_64(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    // Only lowercase hex passes; an upper-case digest of the right length is refused.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<std::string> read_release_url(const nlohmann::json& manifest) {
  const std::string* url = string_member(manifest, "url");
  if (url == nullptr) return make_error(std::string(kManifestMissingPrefix) + "url");
  return *url;
}

Result<std::uint64_t> read_release_size(const nlohmann::json& manifest) {
  auto it = manifest.find("size");
  // Negative numbers, floats such as 5.0 and strings are refused; the accepted range is 1 to
  // 2147483648 bytes, 2 GiB inclusive.
  if (it == manifest.end() || !it->is_number_unsigned()) return make_error(kBadReleaseSizeText);
  const auto size = it->get<std::uint64_t>();
  if (size < 1 || size > 2147483648ULL) return make_error(kBadReleaseSizeText);
  return size;
}

std::string descriptor_signature_error(std::string_view minisign_message) {
  return std::string(kDescriptorSignaturePrefix) + std::string(minisign_message);
}

Result<SignedRelease> verify_release_descriptor(const UpdateRelease& release, std::string_view channel,
                                                const UpdateTarget& target, const config::NativeContext& context) {
  const nlohmann::json& reply = release.raw_json;
  if (!reply.is_object() || !reply.contains("descriptor")) return make_error(kNoDescriptorText);
  const nlohmann::json& descriptor = reply["descriptor"];
  if (!descriptor.is_object()) return make_error(kNoManifestText);
  auto manifest_it = descriptor.find("manifest");
  if (manifest_it == descriptor.end() || !manifest_it->is_object()) return make_error(kNoManifestText);
  const nlohmann::json& manifest = *manifest_it;
  const std::string* signature_text = string_member(descriptor, "signature");
  if (signature_text == nullptr) return make_error(kNoSignatureText);

  // The public key comes from the native context, never from the reply; the signature text is
  // Base64 of a whole signature file.
  auto pair = parse_minisign_pair(context.updater_public_key, *signature_text);
  if (!pair) return pair.failure();

  std::string canonical;
  // The signature is checked over the text write_canonical_json produces from the parsed manifest,
  // not over the reply's own bytes.
  auto written = write_canonical_json(manifest, canonical);
  if (!written) return written.failure();

  // Legacy signatures are allowed here; on failure, minisign's text is kept after the descriptor
  // prefix.
  auto verified = minisign_verify(pair->public_key, pair->signature, canonical, true);
  if (!verified) return make_error(descriptor_signature_error(verified.error()));

  // The reply's version is compared only after verification, against the version the facility
  // reported.
  auto reply_version = reply.find("version");
  if (reply_version == reply.end() || !reply_version->is_string() ||
      reply_version->get_ref<const std::string&>() != release.version) {
    return make_error(kReplyVersionMismatchText);
  }

  auto schema = manifest.find("schema");
  if (schema == manifest.end() || !schema->is_number_unsigned() || schema->get<std::uint64_t>() != 1) {
    return make_error(kManifestMismatchText);
  }
  // For target "linux-x86_64" the manifest needs target "linux" and arch "x86_64"; a missing or
  // empty field names its key, and a different value gives the mismatch text.
  const std::pair<const char*, std::string_view> expected[] = {
      {"kind", "launcher-binary"}, {"channel", channel},          {"target", target.os},
      {"arch", target.arch},       {"version", release.version},
  };
  for (const auto& [key, want] : expected) {
    const std::string* value = string_member(manifest, key);
    if (value == nullptr) return make_error(std::string(kManifestMissingPrefix) + key);
    if (*value != want) return make_error(kManifestMismatchText);
  }
  auto url_text = read_release_url(manifest);
  if (!url_text) return url_text.failure();
  auto url = base::WebUrl::parse(*url_text);
  if (!url) return url.failure();
  // Both URLs go through parse and serialize before the comparison, so they are not compared as
  // raw text.
  if (url->serialize() != release.download_url.serialize()) return make_error(kManifestMismatchText);

  if (!SemVer::parse(release.version)) return make_error(kBadReleaseVersionText);

  const std::string* sha256 = string_member(manifest, "sha256");
  if (sha256 == nullptr) return make_error(std::string(kManifestMissingPrefix) + "sha256");
  if (!lower_hex_64(*sha256)) return make_error(kBadReleaseSha256Text);

  const std::string* release_id = string_member(manifest, "releaseId");
  if (release_id == nullptr) return make_error(std::string(kManifestMissingPrefix) + "releaseId");

  auto size = read_release_size(manifest);
  if (!size) return size.failure();

  // The channel returned is the argument, which the loop has already found equal to the
  // manifest's.
  return SignedRelease{std::string(channel), *release_id, *sha256, *size};
}

}  // namespace myrelbrook::update
