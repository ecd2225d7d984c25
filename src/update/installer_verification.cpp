/*
 * Verifies a downloaded installer against its signed release with a minisign signature check and a
 * length-then-SHA-256 digest check, alone or together over one read of the file. Both hashes are
 * fed by stream_file, which gives every sink each block in order: normally through ReadPipeline,
 * where a reader thread fills a ring of kReadBuffers blocks while each sink hashes on a thread of
 * its own, and inline on the caller's thread when no thread can start. Legacy signatures are
 * checked over a read-only map instead. File errors become the user's text through
 * update_io_error_text.
 */
#include "update/installer_verification.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "update/error.h"
#include "update/minisign.h"

namespace myrelbrook::update {
namespace {

// Lets unique_ptr free OpenSSL digest contexts, so every return path in sha256_hex and
// Sha256Stream releases its context.
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Each byte becomes two lowercase digits, high nibble first: 0xA7 gives "a7", so a 32-byte SHA-256
// digest gives 64 characters.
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

using ByteSink = std::function<void(std::span<const std::uint8_t>)>;

// Where the checks' bytes come from, and in reads of what size.
struct Source {
  // Borrowed: the reader must outlive every Source built on it, as default_reader's static and a
  // caller's reader during its call do.
  const ContentReader& read;
  // Either kReadBlockSize or the smaller kVerifyBlockSize, so fill always has room for at least
  // one read into a fresh block.
  std::size_t read_size;
};

// Fills `buffer` with reads of source.read_size at `offset` onwards while a
// whole one still fits; `end` is set by a read that gives 0 bytes.
struct Filled {
  std::size_t length = 0;
  bool end = false;
};
platform::IoResult<Filled> fill(const platform::FileDescriptor& file, const Source& source,
                                std::span<std::uint8_t> buffer, std::uint64_t offset) {
  Filled out;
  // A short read leaves less than read_size of room and ends the fill without end. Default source,
  // 100000-byte file: one 1 MiB read returns 100000 and stops; the next fill, at offset 100000,
  // reads 0 and sets end. The 64 KiB seam reads 65536, then 34464, then 0, ending with length
  // 100000 and end set.
  while (buffer.size() - out.length >= source.read_size) {
    auto got = source.read(file, buffer.subspan(out.length, source.read_size), offset + out.length);
    // Bytes already read in this fill are dropped with the error; callers stop there, so no sink
    // sees them.
    if (!got) return std::move(got).error();
    if (*got == 0) {
      out.end = true;
      break;
    }
    out.length += *got;
  }
  return out;
}

// All in turn on the calling thread: only when no thread can be started.
Status stream_inline(const platform::FileDescriptor& file, const Source& source, std::span<const ByteSink> sinks) {
  // Left uninitialized; only the first filled->length bytes, written by reads, ever reach a sink.
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBlockSize);
  for (std::uint64_t offset = 0;;) {
    auto filled = fill(file, source, std::span<std::uint8_t>(buffer.get(), kReadBlockSize), offset);
    if (!filled) return make_error(update_io_error_text(filled.error()));
    const std::span<const std::uint8_t> bytes(buffer.get(), filled->length);
    // The final empty fill feeds no sink, so sinks only ever see non-empty spans.
    if (!bytes.empty()) {
      for (const auto& sink : sinks) sink(bytes);
    }
    offset += filled->length;
    if (filled->end) return {};
  }
}

// A thread of its own reads the file into kReadBuffers buffers in turn while
// the sinks hash the ones already filled, each sink on a thread of its own
// (the first on the caller's), so reading overlaps hashing and two hashes
// over one read cost about the slower of them. A buffer is read into again
// only when every sink is done with it. The first failed read stops the
// reading and the hashing.
class ReadPipeline {
 public:
  // consumed_ starts with one zero counter per sink; the sinks span is borrowed and must outlive
  // run.
  explicit ReadPipeline(std::span<const ByteSink> sinks)
      : sinks_(sinks),
        buffers_(std::make_unique_for_overwrite<std::uint8_t[]>(kReadBuffers * kReadBlockSize)),
        consumed_(sinks.size(), 0) {}

  // nullopt when a thread could not be started (nothing was read then).
  std::optional<Status> run(const platform::FileDescriptor& file, const Source& source) {
    // Declared before the try so that, when a later thread fails to start, returning joins the
    // hashers already running, as jthreads join on destruction.
    std::vector<std::jthread> hashers;
    std::jthread reader;
    try {
      // Sink k > 0 gets its own thread; sink 0 runs in consume(0) on the caller's thread below, so
      // one sink needs only the reader thread.
      for (std::size_t k = 1; k < sinks_.size(); ++k) hashers.emplace_back([this, k] { consume(k); });
      // The reader starts last: when any thread fails to start, nothing has been read and
      // stream_file can restart inline from offset 0.
      reader = std::jthread([this, &file, &source] { produce(file, source); });
    } catch (const std::system_error&) {
      stop();
      return std::nullopt;  // the hashers started see the stop and end
    }
    // consume(0) returns once the reader marked the end or a stop; the joins then wait for the
    // reader and the other sinks' last blocks.
    consume(0);
    reader.join();
    for (auto& h : hashers) h.join();
    // status_ changes only when produce stored a failed read; the lock pairs with that write.
    std::lock_guard lock(mutex_);
    return std::move(status_);
  }

 private:
  // Block b uses ring slot b % kReadBuffers, so blocks 0, 3 and 6 share the first slot; hence
  // produce waits on room_ before reusing one.
  std::span<std::uint8_t> buffer(std::uint64_t block) {
    return {buffers_.get() + (block % kReadBuffers) * kReadBlockSize, kReadBlockSize};
  }

  void produce(const platform::FileDescriptor& file, const Source& source) {
    std::uint64_t offset = 0;
    for (std::uint64_t block = 0;; ++block) {
      {
        std::unique_lock lock(mutex_);
        // The reader stays under kReadBuffers blocks ahead of the slowest sink: to fill block 3 it
        // waits until every sink finished block 0 (3 - 1 < 3). slowest() never exceeds block here,
        // so the subtraction cannot wrap.
        room_.wait(lock, [&] { return stopped_ || block - slowest() < kReadBuffers; });
        if (stopped_) return;
      }
      // The read runs without the lock, so sinks keep hashing the other slots meanwhile.
      auto filled = fill(file, source, buffer(block), offset);
      {
        std::lock_guard lock(mutex_);
        if (!filled) {
          status_ = make_error(update_io_error_text(filled.error()));
          stopped_ = true;
        } else {
          // The empty end-of-file fill is not counted, so produced_ counts only blocks with data
          // and no consumer gets a zero-length span.
          if (filled->length > 0) {
            lengths_[block % kReadBuffers] = filled->length;
            ++produced_;
          }
          done_ = filled->end;
        }
      }
      // notify_all because every sink waits on ready_ for the same block.
      ready_.notify_all();
      if (!filled || filled->end) return;
      offset += filled->length;
    }
  }

  void consume(std::size_t index) {
    for (std::uint64_t block = 0;; ++block) {
      std::size_t length = 0;
      {
        std::unique_lock lock(mutex_);
        // After done_ a consumer still drains every block produced_ counts before returning.
        ready_.wait(lock, [&] { return stopped_ || done_ || produced_ > block; });
        // A stop ends each consumer at once, blocks left or not, since the run has failed.
        if (stopped_ || produced_ <= block) return;
        length = lengths_[block % kReadBuffers];
      }
      // The sink runs outside the lock; its slot cannot be refilled meanwhile because
      // consumed_[index] does not yet count this block.
      sinks_[index](buffer(block).first(length));
      {
        std::lock_guard lock(mutex_);
        consumed_[index] = block + 1;
      }
      // Only the reader waits on room_, so waking one thread is enough.
      room_.notify_one();
    }
  }

  // Called only when a thread fails to start; wakes hashers already waiting on ready_ so they
  // return.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
  }

  // Blocks that every sink is done with.
  std::uint64_t slowest() const {
    // With sinks at 5 and 3 of 6 produced blocks, the result is 3.
    std::uint64_t low = produced_;
    for (auto c : consumed_) low = std::min(low, c);
    return low;
  }

  std::span<const ByteSink> sinks_;
  std::unique_ptr<std::uint8_t[]> buffers_;
  std::array<std::size_t, kReadBuffers> lengths_{};
  // Guards every field below and lengths_; ready_ tells consumers of a new block, the end or a
  // stop, room_ tells the reader a slot is free.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::uint64_t produced_ = 0;
  // consumed_[i] counts blocks sink i has finished; blocks finish in order, so that many leading
  // blocks are free of it.
  std::vector<std::uint64_t> consumed_;
  bool done_ = false;
  // Set by a failed read or stop(); unlike done_ it makes consumers quit without draining.
  bool stopped_ = false;
  Status status_;
};

// Every sink gets the whole file from offset 0, in order, until a read gives 0 bytes.
Status stream_file(const platform::FileDescriptor& file, const Source& source, std::span<const ByteSink> sinks) {
  platform::advise_sequential_reads(file);
  if (!sinks.empty()) {
    ReadPipeline pipeline(sinks);
    // nullopt means no thread started and nothing was read, so the inline pass below starts over
    // from offset 0; it also serves when there are no sinks.
    if (auto status = pipeline.run(file, source)) return *status;
  }
  return stream_inline(file, source, sinks);
}

Status stream_one(const platform::FileDescriptor& file, const Source& source, const ByteSink& sink) {
  return stream_file(file, source, std::span<const ByteSink>(&sink, 1));
}

// Built once on first use as a function-local static, reading through platform::read_at at the
// offset given.
const ContentReader& default_reader() {
  static const ContentReader reader = [](const platform::FileDescriptor& file, std::span<std::uint8_t> buffer,
                                         std::uint64_t offset) { return platform::read_at(file, buffer, offset); };
  return reader;
}

Source read_source() { return {default_reader(), kReadBlockSize}; }
// A given reader fills each 1 MiB block in up to 16 reads of kVerifyBlockSize.
Source seam_source(const ContentReader& read) { return {read, kVerifyBlockSize}; }

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    // Any OpenSSL failure gives an empty string instead of 64 digits.
    return std::string();
  }
  return hex(digest, length);
}

Result<platform::ReadOnlyMap> map_file_readonly(const platform::FileDescriptor& file) {
  auto map = platform::map_readonly(file);
  if (!map) return make_error(update_io_error_text(map.error()));
  return std::move(map).value();
}

namespace {

// The digest check's SHA-256, fed in pieces.
class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    // A failed init or update leaves ok_ false; later updates skip OpenSSL and finish reports a
    // digest mismatch rather than an OpenSSL error.
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void update(std::span<const std::uint8_t> bytes) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
  }
  Status finish(std::string_view expected_sha256) {
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest, &digest_length) != 1) {
      return make_error(kInstallerDigestMismatchText);
    }
    // The comparison is exact: expected_sha256 must be lowercase hex to match.
    if (hex(digest, digest_length) != expected_sha256) return make_error(kInstallerDigestMismatchText);
    return {};
  }

 private:
  MdCtxPtr ctx_;
  bool ok_ = false;
};

// The digest check up to its first read: a handle of its own and the length.
Result<platform::FileDescriptor> open_for_digest(const UpdateTempFile& download, std::uint64_t expected_size) {
  auto handle = open_download_file(download);
  // open_download_file's error is passed on as given; file_length's goes through
  // update_io_error_text.
  if (!handle) return make_error(handle.error());
  auto length = platform::file_length(*handle);
  if (!length) return make_error(update_io_error_text(length.error()));
  if (*length != expected_size) return make_error(kInstallerSizeMismatchText);
  return std::move(handle).value();
}

Status verify_signature(const UpdateTempFile& download, std::string_view public_key_text,
                        std::string_view signature_text, const Source& source) {
  auto pair = parse_minisign_pair(public_key_text, signature_text);
  if (!pair) return pair.failure();
  // A signature made with another key fails before any file is opened or read.
  if (pair->public_key.key_id != pair->signature.key_id) return make_error(kMinisignKeyMismatchText);
  if (pair->signature.prehashed) {
    auto handle = open_download_file(download);
    if (!handle) return handle.failure();
    auto verifier = MinisignStreamVerifier::start(pair->public_key, pair->signature);
    if (!verifier) return make_error(verifier.error());
    auto streamed = stream_one(*handle, source, [&](std::span<const std::uint8_t> bytes) { verifier->update(bytes); });
    if (!streamed) return streamed;
    return verifier->finalize();
  }
  // Legacy signatures sign the content itself: verify over a map of our private file.
  auto map = map_file_readonly(download.file());
  if (!map) return map.failure();
  // The legacy check takes the whole mapped content in one call instead of streaming it.
  return minisign_verify(pair->public_key, pair->signature, map->bytes(), true);
}

Status check_digest(const UpdateTempFile& download, std::uint64_t expected_size, std::string_view expected_sha256,
                    const Source& source) {
  auto handle = open_for_digest(download, expected_size);
  if (!handle) return make_error(handle.error());
  Sha256Stream sha;
  // Even one sink runs the pipeline: a reader thread fills blocks while this thread hashes them.
  auto streamed = stream_one(*handle, source, [&](std::span<const std::uint8_t> bytes) { sha.update(bytes); });
  if (!streamed) return streamed;
  return sha.finish(expected_sha256);
}

InstallerChecks check_both(const UpdateTempFile& download, std::string_view public_key_text,
                           std::string_view signature_text, std::uint64_t expected_size,
                           std::string_view expected_sha256, const Source& source) {
  InstallerChecks out;
  // Parsed and key-matched before the split, so these failures land in signature and leave digest
  // as constructed.
  auto pair = parse_minisign_pair(public_key_text, signature_text);
  if (!pair) {
    out.signature = make_error(pair.error());
    return out;
  }
  if (pair->public_key.key_id != pair->signature.key_id) {
    out.signature = make_error(kMinisignKeyMismatchText);
    return out;
  }
  // Legacy signatures cannot share a streamed pass, so the checks run in turn, verify_signature
  // parsing the pair again, and the digest runs only after a passing signature.
  if (!pair->signature.prehashed) {
    out.signature = verify_signature(download, public_key_text, signature_text, source);
    if (out.signature) out.digest = check_digest(download, expected_size, expected_sha256, source);
    return out;
  }
  // The pass reads through this handle alone; digest_handle below serves only for its length check
  // and its error.
  auto handle = open_download_file(download);
  if (!handle) {
    out.signature = make_error(handle.error());
    return out;
  }
  auto verifier = MinisignStreamVerifier::start(pair->public_key, pair->signature);
  if (!verifier) {
    out.signature = make_error(verifier.error());
    return out;
  }
  // A wrong length leaves the digest out of the pass: it fails without hashing.
  auto digest_handle = open_for_digest(download, expected_size);
  Sha256Stream sha;
  // The verifier is sink 0 and hashes on the calling thread; sha joins as sink 1 only when the
  // length matched. Both are captured by reference and outlive stream_file.
  std::vector<ByteSink> sinks{[&](std::span<const std::uint8_t> bytes) { verifier->update(bytes); }};
  if (digest_handle) sinks.emplace_back([&](std::span<const std::uint8_t> bytes) { sha.update(bytes); });
  // A failed read lands in signature, with digest left as constructed.
  if (auto streamed = stream_file(*handle, source, sinks); !streamed) {
    out.signature = streamed;
    return out;
  }
  out.signature = verifier->finalize();
  if (!out.signature) return out;
  // A failed digest open, a length mismatch included, is reported only here, once the signature
  // has passed.
  out.digest = digest_handle ? sha.finish(expected_sha256) : Status(make_error(digest_handle.error()));
  return out;
}

}  // namespace

Status verify_installer_signature(const UpdateTempFile& download, std::string_view public_key_text,
                                  std::string_view signature_text) {
  // Without a reader the check reads whole 1 MiB blocks through read_source.
  return verify_signature(download, public_key_text, signature_text, read_source());
}

Status verify_installer_signature(const UpdateTempFile& download, std::string_view public_key_text,
                                  std::string_view signature_text, const ContentReader& read) {
  return verify_signature(download, public_key_text, signature_text, seam_source(read));
}

Status check_installer_digest(const UpdateTempFile& download, std::uint64_t expected_size,
                              std::string_view expected_sha256) {
  return check_digest(download, expected_size, expected_sha256, read_source());
}

Status check_installer_digest(const UpdateTempFile& download, std::uint64_t expected_size,
                              std::string_view expected_sha256, const ContentReader& read) {
  return check_digest(download, expected_size, expected_sha256, seam_source(read));
}

InstallerChecks check_installer(const UpdateTempFile& download, std::string_view public_key_text,
                                std::string_view signature_text, std::uint64_t expected_size,
                                std::string_view expected_sha256) {
  return check_both(download, public_key_text, signature_text, expected_size, expected_sha256,
                    read_source());
}

InstallerChecks check_installer(const UpdateTempFile& download, std::string_view public_key_text,
                                std::string_view signature_text, std::uint64_t expected_size,
                                std::string_view expected_sha256, const ContentReader& read) {
  return check_both(download, public_key_text, signature_text, expected_size, expected_sha256, seam_source(read));
}

Result<PreparedUpdate> verify_downloaded_installer(UpdateRelease release, UpdateTempFile download,
                                                   SignedRelease signed_release, std::uint64_t generation,
                                                   std::string public_key_text) {
  // Only the digest check runs here; this form verifies no signature.
  auto checked = check_installer_digest(download, signed_release.size, signed_release.sha256);
  return verify_downloaded_installer(std::move(release), std::move(download), std::move(signed_release), generation,
                                     std::move(public_key_text), std::move(checked));
}

Result<PreparedUpdate> verify_downloaded_installer(UpdateRelease release, UpdateTempFile download,
                                                   SignedRelease signed_release, std::uint64_t generation,
                                                   std::string public_key_text, Status digest_checked) {
  // On failure the arguments go out of scope here, deleting the download.
  if (!digest_checked) return make_error(digest_checked.error());
  // The download moves into the PreparedUpdate, which now owns it instead of this scope.
  return PreparedUpdate(std::move(release), std::move(download), std::move(signed_release),
                        std::move(public_key_text), generation);
}

}  // namespace myrelbrook::update
