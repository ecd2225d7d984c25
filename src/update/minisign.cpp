/*
 * Reads minisign public-key and signature files into fixed-size byte fields and verifies them with
 * OpenSSL's Ed25519. The text is split into lines, the second line is Base64-decoded, and its
 * bytes are sliced into algorithm, key id and key or signature. Verification first compares key
 * ids. It then checks the Ed25519 signature over either the raw message (legacy) or its
 * BLAKE2b-512 digest (prehashed), and finally the global signature over the signature plus the
 * trusted comment. The streaming verifier owns copies of the key and signature and must be driven
 * as start, any number of update calls, then one finalize; a failure at any step is kept and
 * reported by finalize.
 */
#include "update/minisign.h"

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "update/base64_text.h"

namespace myrelbrook::update {
namespace {

constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";

// Lines split at LF with a CR before it dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Empty lines in the middle are kept so line indexes stay fixed; only an empty piece after the
  // final LF is dropped, so "a\nb\n" and "a\nb" both give two lines and empty text gives none.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (last) {
      if (!line.empty()) lines.push_back(line);
      break;
    }
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Callers check the decoded length (42 or 74) first, so both indexes are in range; 'd' marks a
// legacy signature and 'D' a prehashed one, and public keys are accepted with either.
bool known_algorithm(const std::string& bytes) {
  return bytes[0] == 'E' && (bytes[1] == 'd' || bytes[1] == 'D');
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// `signature` must point at 64 bytes; every OpenSSL failure, including a key it cannot load, comes
// back as a plain false.
bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, const std::uint8_t* signature,
                    const std::uint8_t* message, std::size_t length) {
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // A null message pointer is refused by some providers even for length 0.
  static const std::uint8_t kEmpty = 0;
  return EVP_DigestVerify(ctx.get(), signature, 64, length == 0 ? &kEmpty : message, length) == 1;
}

// The signed bytes are the 64 signature bytes followed by the trusted comment without its prefix,
// so any change to the comment line fails here even when the main signature holds.
bool global_signature_ok(const MinisignPublicKey& key, const MinisignSignature& signature) {
  std::vector<std::uint8_t> signed_bytes(signature.signature.begin(), signature.signature.end());
  signed_bytes.insert(signed_bytes.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  return ed25519_verify(key.key, signature.global_signature.data(), signed_bytes.data(), signed_bytes.size());
}

// `message` is the file content for legacy signatures and the 64-byte BLAKE2b digest for prehashed
// ones; both failures give the same text, so the caller cannot tell which signature failed.
Status finish(const MinisignPublicKey& key, const MinisignSignature& signature, const std::uint8_t* message,
              std::size_t length) {
  if (!ed25519_verify(key.key, signature.signature.data(), message, length)) {
    return make_error(kMinisignVerificationFailedText);
  }
  if (!global_signature_ok(key, signature)) return make_error(kMinisignVerificationFailedText);
  return {};
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() < 2) return make_error(kMinisignInvalidEncodingText);
  // The second line must decode to 42 bytes: 2 algorithm, 8 key id, 32 Ed25519 key. Length is
  // checked before the algorithm, so a wrong-size key reports an encoding error even with an
  // unknown algorithm.
  auto bytes = decode_base64(lines[1]);
  if (!bytes || bytes->size() != 42) return make_error(kMinisignInvalidEncodingText);
  if (!known_algorithm(*bytes)) return make_error(kMinisignUnsupportedAlgorithmText);
  MinisignPublicKey key;
  key.comment = std::string(lines[0]);
  std::memcpy(key.algorithm.data(), bytes->data(), 2);
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() < 4) return make_error(kMinisignInvalidEncodingText);
  auto sig = decode_base64(lines[1]);
  // 74 bytes: 2 algorithm, 8 key id, 64 signature.
  if (!sig || sig->size() != 74) return make_error(kMinisignInvalidEncodingText);
  if (lines[2].substr(0, kTrustedCommentPrefix.size()) != kTrustedCommentPrefix) {
    return make_error(kMinisignInvalidEncodingText);
  }
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return make_error(kMinisignInvalidEncodingText);
  // The algorithm is judged only after all four lines parse, so any malformed line is reported
  // before an unsupported algorithm.
  if (!known_algorithm(*sig)) return make_error(kMinisignUnsupportedAlgorithmText);
  MinisignSignature out;
  out.comment = std::string(lines[0]);
  out.prehashed = (*sig)[1] == 'D';
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  out.trusted_comment = std::string(lines[2].substr(kTrustedCommentPrefix.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Result<MinisignPair> parse_minisign_pair(std::string_view public_key_text, std::string_view signature_text) {
  // Each input is Base64 of a whole file, decoded to text before the line parser sees it; the key
  // is fully parsed before the signature is even decoded.
  auto key_text = decode_base64_utf8(public_key_text);
  if (!key_text) return key_text.failure();
  auto key = parse_minisign_public_key(*key_text);
  if (!key) return key.failure();
  auto sig_text = decode_base64_utf8(signature_text);
  if (!sig_text) return sig_text.failure();
  auto sig = parse_minisign_signature(*sig_text);
  if (!sig) return sig.failure();
  return MinisignPair{std::move(key).value(), std::move(sig).value()};
}

Status minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::span<const std::uint8_t> message, bool allow_legacy) {
  // The key-id test comes before the legacy test, so a legacy signature from another key gives the
  // mismatch text.
  if (key.key_id != signature.key_id) return make_error(kMinisignKeyMismatchText);
  if (!signature.prehashed) {
    if (!allow_legacy) return make_error(kMinisignUnsupportedAlgorithmText);
    return finish(key, signature, message.data(), message.size());
  }
  // Prehashed signatures use the streaming path with the whole message as one piece; start repeats
  // the key-id test, which has already passed here.
  auto verifier = MinisignStreamVerifier::start(key, signature);
  if (!verifier) return verifier.failure();
  verifier->update(message);
  return verifier->finalize();
}

// Held behind a pointer so the verifier moves cheaply; key and signature are copies, so the
// caller's objects may go away after start.
struct MinisignStreamVerifier::State {
  MinisignPublicKey key;
  MinisignSignature signature;
  MdCtxPtr digest;
  // Sticky: once set, update ignores input and finalize returns the verification failure without
  // finishing the digest.
  bool failed = false;
};

MinisignStreamVerifier::MinisignStreamVerifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
MinisignStreamVerifier::MinisignStreamVerifier(MinisignStreamVerifier&&) noexcept = default;
MinisignStreamVerifier& MinisignStreamVerifier::operator=(MinisignStreamVerifier&&) noexcept = default;
MinisignStreamVerifier::~MinisignStreamVerifier() = default;

Result<MinisignStreamVerifier> MinisignStreamVerifier::start(const MinisignPublicKey& key,
                                                             const MinisignSignature& signature) {
  if (key.key_id != signature.key_id) return make_error(kMinisignKeyMismatchText);
  if (!signature.prehashed) return make_error(kMinisignUnsupportedAlgorithmText);
  auto state = std::make_unique<State>();
  state->key = key;
  state->signature = signature;
  // A context that cannot be created or initialised does not fail start; it marks the state
  // failed, so the error surfaces at finalize.
  state->digest.reset(EVP_MD_CTX_new());
  if (!state->digest || EVP_DigestInit_ex(state->digest.get(), EVP_blake2b512(), nullptr) != 1) {
    state->failed = true;
  }
  return MinisignStreamVerifier(std::move(state));
}

void MinisignStreamVerifier::update(std::span<const std::uint8_t> bytes) {
  // Empty pieces never reach OpenSSL.
  if (state_->failed || bytes.empty()) return;
  if (EVP_DigestUpdate(state_->digest.get(), bytes.data(), bytes.size()) != 1) state_->failed = true;
}

Status MinisignStreamVerifier::finalize() {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // BLAKE2b-512 yields 64 bytes; any other length counts as failure instead of being passed to the
  // signature check.
  if (state_->failed || EVP_DigestFinal_ex(state_->digest.get(), digest, &length) != 1 || length != 64) {
    return make_error(kMinisignVerificationFailedText);
  }
  return finish(state_->key, state_->signature, digest, length);
}

}  // namespace myrelbrook::update
