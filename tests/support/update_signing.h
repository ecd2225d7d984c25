#pragma once
// Test helpers for the self-update: a scratch folder and Debian's minisign
// run at test time over keys made at run time.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_tree.h"

namespace myrelbrook::testing {

using ScratchDir = test::ScratchDir;

struct MinisignKeyFiles {
  std::filesystem::path public_key;
  std::filesystem::path secret_key;
};

// A passwordless test key pair made once per build folder (never a product key).
MinisignKeyFiles test_signing_key();
// A new passwordless key pair in `dir`.
MinisignKeyFiles generate_signing_key(const std::filesystem::path& dir);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string base64(std::string_view bytes);

// The Base64 text of a public-key file, as the launcher holds its key.
std::string public_key_text(const MinisignKeyFiles& key);
// Signs `file` with minisign (prehashed, or legacy with `legacy`) and returns
// the signature file's text.
std::string sign_file(const MinisignKeyFiles& key, const std::filesystem::path& file, bool legacy);
// Signs bytes; the signature file's text.
std::string sign_bytes(const MinisignKeyFiles& key, std::string_view bytes, bool legacy);
// minisign -V's verdict.
bool minisign_accepts(const MinisignKeyFiles& key, const std::filesystem::path& file, std::string_view signature);

}  // namespace myrelbrook::testing
