#pragma once
// Checks that the downloaded installer is the one the signed release names.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/update_files.h"
#include "update/prepared_update.h"
#include "update/release.h"
#include "update/temp_file.h"

namespace myrelbrook::update {

inline constexpr const char* kInstallerSizeMismatchText = "Размер установщика не совпадает с подписанным описанием";
inline constexpr const char* kInstallerDigestMismatchText = "Хеш установщика не совпадает с подписанным описанием";

inline constexpr std::size_t kVerifyBlockSize = 65536;

// The checks' reads. The forms given one read through it alone (a seam for
// tests); the others hash over a read-only map of the file and read through
// it only what the map cannot serve (a file that shrank, a failing disk) and
// the read that gives 0 bytes at the end, so their results are the same.
using ContentReader = std::function<platform::IoResult<std::size_t>(
    const platform::FileDescriptor& file, std::span<std::uint8_t> buffer, std::uint64_t offset)>;

// A read-only map of the whole file; errors through update_io_error_text.
Result<platform::ReadOnlyMap> map_file_readonly(const platform::FileDescriptor& file);

// The release's minisign signature over the file (prehashed: streamed through
// a descriptor of its own, in 64 KiB reads or over a map of it; legacy: over a map).
Status verify_installer_signature(const UpdateTempFile& download, std::string_view public_key_text,
                                  std::string_view signature_text);
Status verify_installer_signature(const UpdateTempFile& download, std::string_view public_key_text,
                                  std::string_view signature_text, const ContentReader& read);

// Length (before any content is read), then SHA-256 from offset 0, in 64 KiB
// reads or over a map.
Status check_installer_digest(const UpdateTempFile& download, std::uint64_t expected_size,
                              std::string_view expected_sha256);
Status check_installer_digest(const UpdateTempFile& download, std::uint64_t expected_size,
                              std::string_view expected_sha256, const ContentReader& read);

// Both checks over one pass of the file (over a map: each hash on a thread of
// its own), with the results each would give run alone. digest holds only
// when signature succeeded; a signature error comes first, as when the two
// run one after the other.
struct InstallerChecks {
  Status signature;
  Status digest;
};
InstallerChecks check_installer(const UpdateTempFile& download, std::string_view public_key_text,
                                std::string_view signature_text, std::uint64_t expected_size,
                                std::string_view expected_sha256);
InstallerChecks check_installer(const UpdateTempFile& download, std::string_view public_key_text,
                                std::string_view signature_text, std::uint64_t expected_size,
                                std::string_view expected_sha256, const ContentReader& read);

// The digest check, then the PreparedUpdate holding everything it was given;
// on failure everything is dropped, the temporary download included.
Result<PreparedUpdate> verify_downloaded_installer(UpdateRelease release, UpdateTempFile download,
                                                   SignedRelease signed_release, std::uint64_t generation,
                                                   std::string public_key_text);
// The same with the digest check's result already taken (by check_installer).
Result<PreparedUpdate> verify_downloaded_installer(UpdateRelease release, UpdateTempFile download,
                                                   SignedRelease signed_release, std::uint64_t generation,
                                                   std::string public_key_text, Status digest_checked);

// SHA-256 of bytes as 64 lowercase hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace myrelbrook::update
