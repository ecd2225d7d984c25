/*
 * Makes minisign key pairs and signatures by running the minisign command through std::system,
 * with every path single-quoted and output discarded. One shared key lives in the build folder;
 * the other helpers sign a file or an in-memory message and return the signature text, or ask
 * minisign itself whether a signature verifies.
 */
#include "support/update_signing.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "update/base64_text.h"

namespace fs = std::filesystem;

namespace myrelbrook::testing {
namespace {

std::string quote(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    // A ' closes the quote, adds an escaped quote and reopens it, so the path stays one shell
    // word.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

void run(const std::string& command) {
  // Any nonzero exit status throws, with the full command in the message.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

}  // namespace

MinisignKeyFiles test_signing_key() {
  // One key pair per build folder, made on first use. Parallel test processes
  // each make theirs in a private folder and publish it with one rename; the
  // first rename wins and the others use it.
  const fs::path dir = fs::path(MYRELBROOK_BINARY_DIR) / "test-signing-key";
  const MinisignKeyFiles key{dir / "test.pub", dir / "test.key"};
  // Both files present means an earlier run or a parallel process has already published the key.
  if (fs::exists(key.public_key) && fs::exists(key.secret_key)) return key;
  std::string pattern = (fs::path(MYRELBROOK_BINARY_DIR) / "test-signing-key.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const fs::path staging = pattern;
  // -W leaves the secret key without a password, so signing never prompts.
  run("minisign -G -W -f -p " + quote(staging / "test.pub") + " -s " + quote(staging / "test.key") +
      " >/dev/null 2>&1");
  std::error_code error;
  // Renaming onto a folder that already holds the key fails; the losing process deletes its
  // staging copy and uses the winner's files.
  fs::rename(staging, dir, error);
  if (error) fs::remove_all(staging, error);
  if (!fs::exists(key.public_key) || !fs::exists(key.secret_key)) throw std::runtime_error("no test signing key");
  return key;
}

MinisignKeyFiles generate_signing_key(const fs::path& dir) {
  MinisignKeyFiles key{dir / "other.pub", dir / "other.key"};
  // -f overwrites any other.pub and other.key already in dir.
  run("minisign -G -W -f -p " + quote(key.public_key) + " -s " + quote(key.secret_key) + " >/dev/null 2>&1");
  return key;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string base64(std::string_view bytes) { return update::encode_base64(bytes); }

// Encodes the whole public key file, not just its key line.
std::string public_key_text(const MinisignKeyFiles& key) { return base64(read_file(key.public_key)); }

std::string sign_file(const MinisignKeyFiles& key, const fs::path& file, bool legacy) {
  const fs::path sig = file.string() + ".minisig";
  // legacy adds -l; stdin from /dev/null keeps minisign from waiting on the terminal.
  run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + quote(key.secret_key) + " -m " + quote(file) +
      " -x " + quote(sig) + " </dev/null >/dev/null 2>&1");
  std::string text = read_file(sig);
  fs::remove(sig);
  return text;
}

std::string sign_bytes(const MinisignKeyFiles& key, std::string_view bytes, bool legacy) {
  ScratchDir dir;
  const fs::path file = dir.path() / "message";
  write_file(file, bytes);
  return sign_file(key, file, legacy);
}

bool minisign_accepts(const MinisignKeyFiles& key, const fs::path& file, std::string_view signature) {
  ScratchDir dir;
  const fs::path sig = dir.path() / "signature.minisig";
  write_file(sig, signature);
  // Any nonzero exit, a bad signature included, gives false rather than throwing.
  return std::system(("minisign -V -q -p " + quote(key.public_key) + " -m " + quote(file) + " -x " + quote(sig) +
                      " >/dev/null 2>&1")
                         .c_str()) == 0;
}

}  // namespace myrelbrook::testing
