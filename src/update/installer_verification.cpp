#include "update/installer_verification.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "update/error.h"
#include "update/minisign.h"

namespace myrelbrook::update {
namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

std::string hex(const std::uint8_t* bytes, std::size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t k = 0; k < length; ++k) {
    out.push_back(kHex[bytes[k] >> 4]);
    out.push_back(kHex[bytes[k] & 0xF]);
  }
  return out;
}

// Reads the whole file from offset 0 in 64 KiB blocks until a read gives 0 bytes.
template <class Sink>
Status stream_file(const platform::FileDescriptor& file, const ContentReader& read, Sink&& sink) {
  std::vector<std::uint8_t> buffer(kVerifyBlockSize);
  std::uint64_t offset = 0;
  for (;;) {
    auto got = read(file, std::span<std::uint8_t>(buffer), offset);
    if (!got) return make_error(update_io_error_text(got.error()));
    if (*got == 0) return {};
    sink(std::span<const std::uint8_t>(buffer.data(), *got));
    offset += *got;
  }
}

const ContentReader& default_reader() {
  static const ContentReader reader = [](const platform::FileDescriptor& file, std::span<std::uint8_t> buffer,
                                         std::uint64_t offset) { return platform::read_at(file, buffer, offset); };
  return reader;
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return std::string();
  }
  return hex(digest, length);
}

Result<platform::ReadOnlyMap> map_file_readonly(const platform::FileDescriptor& file) {
  auto map = platform::map_readonly(file);
  if (!map) return make_error(update_io_error_text(map.error()));
  return std::move(map).value();
}

Status verify_installer_signature(const UpdateTempFile& download, std::string_view public_key_text,
                                  std::string_view signature_text) {
  return verify_installer_signature(download, public_key_text, signature_text, default_reader());
}

Status verify_installer_signature(const UpdateTempFile& download, std::string_view public_key_text,
                                  std::string_view signature_text, const ContentReader& read) {
  auto pair = parse_minisign_pair(public_key_text, signature_text);
  if (!pair) return pair.failure();
  if (pair->public_key.key_id != pair->signature.key_id) return make_error(kMinisignKeyMismatchText);
  if (pair->signature.prehashed) {
    auto handle = open_download_file(download);
    if (!handle) return handle.failure();
    auto verifier = MinisignStreamVerifier::start(pair->public_key, pair->signature);
    if (!verifier) return verifier.failure();
    auto streamed = stream_file(*handle, read, [&](std::span<const std::uint8_t> bytes) { verifier->update(bytes); });
    if (!streamed) return streamed;
    return verifier->finalize();
  }
  // Legacy signatures sign the content itself: verify over a map of our private file.
  auto map = map_file_readonly(download.file());
  if (!map) return map.failure();
  return minisign_verify(pair->public_key, pair->signature, map->bytes(), true);
}

Status check_installer_digest(const UpdateTempFile& download, std::uint64_t expected_size,
                              std::string_view expected_sha256) {
  return check_installer_digest(download, expected_size, expected_sha256, default_reader());
}

Status check_installer_digest(const UpdateTempFile& download, std::uint64_t expected_size,
                              std::string_view expected_sha256, const ContentReader& read) {
  auto handle = open_download_file(download);
  if (!handle) return handle.failure();
  auto length = platform::file_length(*handle);
  if (!length) return make_error(update_io_error_text(length.error()));
  if (*length != expected_size) return make_error(kInstallerSizeMismatchText);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return make_error(kInstallerDigestMismatchText);
  }
  bool digest_ok = true;
  auto streamed = stream_file(*handle, read, [&](std::span<const std::uint8_t> bytes) {
    digest_ok = digest_ok && EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) == 1;
  });
  if (!streamed) return streamed;
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (!digest_ok || EVP_DigestFinal_ex(ctx.get(), digest, &digest_length) != 1) {
    return make_error(kInstallerDigestMismatchText);
  }
  if (hex(digest, digest_length) != expected_sha256) return make_error(kInstallerDigestMismatchText);
  return {};
}

Result<PreparedUpdate> verify_downloaded_installer(UpdateRelease release, UpdateTempFile download,
                                                   SignedRelease signed_release, std::uint64_t generation,
                                                   std::string public_key_text) {
  auto checked = check_installer_digest(download, signed_release.size, signed_release.sha256);
  // On failure the arguments go out of scope here, deleting the download.
  if (!checked) return checked.failure();
  return PreparedUpdate(std::move(release), std::move(download), std::move(signed_release),
                        std::move(public_key_text), generation);
}

}  // namespace myrelbrook::update
