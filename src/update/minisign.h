#pragma once
// Minisign public keys and signatures read from their file texts, verified
// with Ed25519 (legacy: over the message; prehashed: over its BLAKE2b-512).
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace myrelbrook::update {

inline constexpr const char* kMinisignInvalidEncodingText = "Invalid encoding in minisign data";
inline constexpr const char* kMinisignUnsupportedAlgorithmText =
    "This signature algorithm is not supported by this implementation";
inline constexpr const char* kMinisignKeyMismatchText =
    "The signature was created with a different key than the one provided";
inline constexpr const char* kMinisignVerificationFailedText = "The signature verification failed";

struct MinisignPublicKey {
  std::string comment;
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  std::string comment;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
  bool prehashed = false;
};

struct MinisignPair {
  MinisignPublicKey public_key;
  MinisignSignature signature;
};

// Parse the text of a minisign public-key file / signature file.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// Both inputs are the Base64 text of a whole minisign file. The key is taken
// first, so a bad key hides a bad signature.
Result<MinisignPair> parse_minisign_pair(std::string_view public_key_text, std::string_view signature_text);

// One-shot verification over the whole message: key ids, the signature
// (legacy ones only when `allow_legacy`) and the global signature.
Status minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::span<const std::uint8_t> message, bool allow_legacy = true);
inline Status minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                              std::string_view message, bool allow_legacy = true) {
  return minisign_verify(key, signature,
                         std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()),
                                                       message.size()),
                         allow_legacy);
}

// Streaming verification of a prehashed signature: feed the content in
// pieces, then finalise.
class MinisignStreamVerifier {
 public:
  // Fails on differing key ids or a legacy signature.
  static Result<MinisignStreamVerifier> start(const MinisignPublicKey& key, const MinisignSignature& signature);
  MinisignStreamVerifier(MinisignStreamVerifier&&) noexcept;
  MinisignStreamVerifier& operator=(MinisignStreamVerifier&&) noexcept;
  ~MinisignStreamVerifier();

  void update(std::span<const std::uint8_t> bytes);
  Status finalize();

 private:
  struct State;
  explicit MinisignStreamVerifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace myrelbrook::update
