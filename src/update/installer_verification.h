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
// The checks read the file in blocks this large, a few of them in turn: a
// thread of its own reads the next while the current one is hashed.
inline constexpr std::size_t kReadBlockSize = 1024 * 1024;
inline constexpr std::size_t kReadBuffers = 3;

// The checks' reads. As the checks run, each is one pread of kReadBlockSize;
// the forms given a reader (a seam for tests) read through it in pieces of
// kVerifyBlockSize instead. Either way from offset 0, each read at the next
// offset, until a read gives 0 bytes.
using ContentReader = std::function<platform::IoResult<std::size_t>(
    const platform::FileDescriptor& file, std::span<std::uint8_t> buffer, std::uint64_t offset)>;

// A read-only map of the whole file (the legacy signature and the hand-over
// check work over one); errors through update_io_error_text.
Result<platform::ReadOnlyMap> map_file_readonly(const platform::FileDescriptor& file);

// The release's minisign signature over the file (prehashed: streamed through
// a descriptor of its own; legacy: over a map).
Status verify_installer_signature(const UpdateTempFile& download, std::string_view public_key_text,
                                  std::string_view signature_text);
Status verify_installer_signature(const UpdateTempFile& download, std::string_view public_key_text,
                                  std::string_view signature_text, const ContentReader& read);

// Length (before any content is read), then SHA-256 of the content streamed
// from offset 0.
Status check_installer_digest(const UpdateTempFile& download, std::uint64_t expected_size,
                              std::string_view expected_sha256);
Status check_installer_digest(const UpdateTempFile& download, std::uint64_t expected_size,
                              std::string_view expected_sha256, const ContentReader& read);

// Both checks over one pass of the file, each hash on a thread of its own
// over the same buffers, with the results each would give run alone. digest
// holds only when signature succeeded; a signature error (a failed read
// among them) comes first, as when the two run one after the other.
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
