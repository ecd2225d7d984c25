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

using ByteSink = std::function<void(std::span<const std::uint8_t>)>;

// Reads the file from `offset` (0: the whole file) in 64 KiB blocks until a read gives 0 bytes.
Status stream_file_inline(const platform::FileDescriptor& file, const ContentReader& read,
                          std::span<const ByteSink> sinks, std::uint64_t offset = 0) {
  std::vector<std::uint8_t> buffer(kVerifyBlockSize);
  for (;;) {
    auto got = read(file, std::span<std::uint8_t>(buffer), offset);
    if (!got) return make_error(update_io_error_text(got.error()));
    if (*got == 0) return {};
    for (const auto& sink : sinks) sink(std::span<const std::uint8_t>(buffer.data(), *got));
    offset += *got;
  }
}

// The same reads, but each sink hashes on a thread of its own from a small ring
// of slots the reading thread fills: the copies out of the page cache overlap
// the hashing, and two hashes over one read cost about the slower of them.
// Every read is still one block of kVerifyBlockSize at the next offset.
class SharedStream {
 public:
  static constexpr std::size_t kSlots = 4;
  static constexpr std::size_t kSlotSize = 16 * kVerifyBlockSize;

  explicit SharedStream(std::span<const ByteSink> sinks)
      : sinks_(sinks), buffer_(kSlots * kSlotSize), consumed_(sinks.size(), 0) {}

  // nullopt when a thread could not be started (nothing was read then).
  std::optional<Status> run(const platform::FileDescriptor& file, const ContentReader& read) {
    std::vector<std::thread> workers;
    try {
      for (std::size_t k = 0; k < sinks_.size(); ++k) workers.emplace_back([this, k] { consume(k); });
    } catch (const std::system_error&) {
      finish(true);
      for (auto& w : workers) w.join();
      return std::nullopt;
    }
    Status status = produce(file, read);
    finish(!status.ok());
    for (auto& w : workers) w.join();
    return status;
  }

 private:
  Status produce(const platform::FileDescriptor& file, const ContentReader& read) {
    std::uint64_t offset = 0;
    for (std::uint64_t slot = 0;; ++slot) {
      {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return slot - slowest() < kSlots; });
      }
      std::uint8_t* base = buffer_.data() + (slot % kSlots) * kSlotSize;
      std::size_t filled = 0;
      bool end = false;
      while (kSlotSize - filled >= kVerifyBlockSize) {
        auto got = read(file, std::span<std::uint8_t>(base + filled, kVerifyBlockSize), offset);
        if (!got) return make_error(update_io_error_text(got.error()));
        if (*got == 0) {
          end = true;
          break;
        }
        filled += *got;
        offset += *got;
      }
      if (filled > 0) {
        std::lock_guard lock(mutex_);
        lengths_[slot % kSlots] = filled;
        ++produced_;
      }
      ready_.notify_all();
      if (end) return {};
    }
  }

  void consume(std::size_t index) {
    for (std::uint64_t slot = 0;; ++slot) {
      std::size_t length = 0;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return aborted_ || produced_ > slot || done_; });
        if (aborted_ || produced_ <= slot) return;
        length = lengths_[slot % kSlots];
      }
      sinks_[index](std::span<const std::uint8_t>(buffer_.data() + (slot % kSlots) * kSlotSize, length));
      {
        std::lock_guard lock(mutex_);
        consumed_[index] = slot + 1;
      }
      room_.notify_one();
    }
  }

  void finish(bool abort) {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      aborted_ = abort;
    }
    ready_.notify_all();
  }

  std::uint64_t slowest() const {
    std::uint64_t low = produced_;
    for (auto c : consumed_) low = std::min(low, c);
    return low;
  }

  std::span<const ByteSink> sinks_;
  std::vector<std::uint8_t> buffer_;
  std::array<std::size_t, kSlots> lengths_{};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::uint64_t produced_ = 0;
  std::vector<std::uint64_t> consumed_;
  bool done_ = false;
  bool aborted_ = false;
};

Status stream_file(const platform::FileDescriptor& file, const ContentReader& read, std::span<const ByteSink> sinks) {
  if (sinks.empty()) return stream_file_inline(file, read, sinks);
  SharedStream shared(sinks);
  if (auto status = shared.run(file, read)) return *status;
  return stream_file_inline(file, read, sinks);
}

// Hands `bytes` to the sink 1 KiB at a time, asking the CPU each time for the
// kilobyte 4 KiB ahead: the hashes then run over bytes coming from memory
// about as fast as over bytes already in the cache. (The CPU's own prefetch
// stops at each 4 KiB page.)
void feed_prefetched(std::span<const std::uint8_t> bytes, const ByteSink& sink) {
  constexpr std::size_t kPiece = 1024;
  constexpr std::size_t kAhead = 4 * kPiece;
  constexpr std::size_t kLine = 64;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
#if defined(__GNUC__) || defined(__clang__)
    const std::size_t ahead = at + kAhead;
    const std::size_t end = std::min(ahead + kPiece, bytes.size());
    for (std::size_t line = ahead; line < end; line += kLine) __builtin_prefetch(bytes.data() + line, 0, 2);
#endif
    sink(bytes.subspan(at, std::min(kPiece, bytes.size() - at)));
  }
}

// Fills a map's page tables step by step on a thread of its own, ahead of the
// hashes, so that they never stop for page faults. It stops at the first step
// it cannot fill (the file shrank, the disk failed); the hashes read that
// step and the rest instead, where a touch of the map would raise SIGBUS.
class PrefaultAhead {
 public:
  static constexpr std::size_t kStep = 64 * platform::kPrefaultAlignment;  // 4 MiB

  explicit PrefaultAhead(const platform::ReadOnlyMap& map) : map_(map) {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error&) {
      inline_ = true;
    }
  }

  // Whether the step at `offset` (a multiple of kStep) is filled; waits for it.
  bool filled(std::size_t offset) {
    const std::size_t end = offset + std::min(kStep, map_.size() - offset);
    if (inline_) return platform::prefault_readonly(map_, offset, end - offset).ok();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return filled_ >= end || failed_; });
    return filled_ >= end;
  }

 private:
  void run(const std::stop_token& stop) {
    for (std::size_t at = 0; at < map_.size() && !stop.stop_requested();) {
      const std::size_t length = std::min(kStep, map_.size() - at);
      const bool ok = platform::prefault_readonly(map_, at, length).ok();
      {
        std::lock_guard lock(mutex_);
        if (ok) filled_ = at + length;
        failed_ = !ok;
      }
      changed_.notify_all();
      if (!ok) return;
      at += length;
    }
  }

  const platform::ReadOnlyMap& map_;
  bool inline_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t filled_ = 0;
  bool failed_ = false;
  std::jthread thread_;  // last: joined before the rest goes
};

// The whole file for one sink, straight from a read-only map of it: no copies
// and no hand-over of buffers. From the first step that cannot be filled the
// rest comes from reads, which then give exactly what the reads alone would.
// Past the mapped length reads go on until one gives 0 bytes, as they do alone.
Status stream_mapped(const platform::ReadOnlyMap& map, PrefaultAhead& prefault, const platform::FileDescriptor& file,
                     const ContentReader& read, const ByteSink& sink) {
  const auto bytes = map.bytes();
  std::size_t at = 0;
  while (at < bytes.size() && prefault.filled(at)) {
    const std::size_t length = std::min(PrefaultAhead::kStep, bytes.size() - at);
    feed_prefetched(bytes.subspan(at, length), sink);
    at += length;
  }
  return stream_file_inline(file, read, std::span<const ByteSink>(&sink, 1), at);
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

namespace {

// The digest check's SHA-256, fed in pieces.
class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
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
  if (!handle) return make_error(handle.error());
  auto length = platform::file_length(*handle);
  if (!length) return make_error(update_io_error_text(length.error()));
  if (*length != expected_size) return make_error(kInstallerSizeMismatchText);
  return std::move(handle).value();
}

// Where the checks' bytes come from: the reads alone (the test seam), or a
// read-only map with the reads as its fallback (the checks as they run).
struct Source {
  const ContentReader& read;
  bool mapped;
};

// One sink over the whole file.
Status stream_one(const platform::FileDescriptor& file, const Source& source, const ByteSink& sink) {
  if (source.mapped) {
    if (auto map = platform::map_readonly(file)) {
      platform::advise_sequential(*map);
      PrefaultAhead prefault(*map);
      return stream_mapped(*map, prefault, file, source.read, sink);
    }
  }
  return stream_file(file, source.read, std::span<const ByteSink>(&sink, 1));
}

Status verify_signature(const UpdateTempFile& download, std::string_view public_key_text,
                        std::string_view signature_text, const Source& source) {
  auto pair = parse_minisign_pair(public_key_text, signature_text);
  if (!pair) return pair.failure();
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
  return minisign_verify(pair->public_key, pair->signature, map->bytes(), true);
}

Status check_digest(const UpdateTempFile& download, std::uint64_t expected_size, std::string_view expected_sha256,
                    const Source& source) {
  auto handle = open_for_digest(download, expected_size);
  if (!handle) return make_error(handle.error());
  Sha256Stream sha;
  auto streamed = stream_one(*handle, source, [&](std::span<const std::uint8_t> bytes) { sha.update(bytes); });
  if (!streamed) return streamed;
  return sha.finish(expected_sha256);
}

// Both hashes over one map, each on a thread of its own, so the pair takes
// about as long as the slower hash. Each hash falls back to its own reads, so
// each gets the result it would get alone.
struct MappedPair {
  Status signature;
  Status digest;
};
std::optional<MappedPair> stream_pair_mapped(const platform::FileDescriptor& file,
                                             const platform::FileDescriptor& digest_file, const Source& source,
                                             const ByteSink& signature_sink, const ByteSink& digest_sink) {
  auto map = platform::map_readonly(file);
  if (!map) return std::nullopt;
  platform::advise_sequential(*map);
  PrefaultAhead prefault(*map);
  MappedPair out;
  std::optional<std::jthread> digest;
  try {
    digest.emplace([&] { out.digest = stream_mapped(*map, prefault, digest_file, source.read, digest_sink); });
  } catch (const std::system_error&) {
    // No thread: the two in turn, as they would run alone.
  }
  out.signature = stream_mapped(*map, prefault, file, source.read, signature_sink);
  if (digest) {
    digest->join();
  } else {
    out.digest = stream_mapped(*map, prefault, digest_file, source.read, digest_sink);
  }
  return out;
}

InstallerChecks check_both(const UpdateTempFile& download, std::string_view public_key_text,
                           std::string_view signature_text, std::uint64_t expected_size,
                           std::string_view expected_sha256, const Source& source) {
  InstallerChecks out;
  auto pair = parse_minisign_pair(public_key_text, signature_text);
  if (!pair) {
    out.signature = make_error(pair.error());
    return out;
  }
  if (pair->public_key.key_id != pair->signature.key_id) {
    out.signature = make_error(kMinisignKeyMismatchText);
    return out;
  }
  if (!pair->signature.prehashed) {
    out.signature = verify_signature(download, public_key_text, signature_text, source);
    if (out.signature) out.digest = check_digest(download, expected_size, expected_sha256, source);
    return out;
  }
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
  const ByteSink signature_sink = [&](std::span<const std::uint8_t> bytes) { verifier->update(bytes); };
  const ByteSink digest_sink = [&](std::span<const std::uint8_t> bytes) { sha.update(bytes); };
  Status digest_streamed;
  std::optional<MappedPair> mapped;
  if (source.mapped && digest_handle) {
    mapped = stream_pair_mapped(*handle, *digest_handle, source, signature_sink, digest_sink);
  }
  if (mapped) {
    if (!mapped->signature) {
      out.signature = std::move(mapped->signature);
      return out;
    }
    digest_streamed = std::move(mapped->digest);
  } else if (!digest_handle && source.mapped) {
    if (auto streamed = stream_one(*handle, source, signature_sink); !streamed) {
      out.signature = streamed;
      return out;
    }
  } else {
    std::vector<ByteSink> sinks{signature_sink};
    if (digest_handle) sinks.push_back(digest_sink);
    if (auto streamed = stream_file(*handle, source.read, sinks); !streamed) {
      out.signature = streamed;
      return out;
    }
  }
  out.signature = verifier->finalize();
  if (!out.signature) return out;
  if (!digest_handle) {
    out.digest = make_error(digest_handle.error());
  } else if (!digest_streamed) {
    out.digest = std::move(digest_streamed);
  } else {
    out.digest = sha.finish(expected_sha256);
  }
  return out;
}

}  // namespace

Status verify_installer_signature(const UpdateTempFile& download, std::string_view public_key_text,
                                  std::string_view signature_text) {
  return verify_signature(download, public_key_text, signature_text, {default_reader(), true});
}

Status verify_installer_signature(const UpdateTempFile& download, std::string_view public_key_text,
                                  std::string_view signature_text, const ContentReader& read) {
  return verify_signature(download, public_key_text, signature_text, {read, false});
}

Status check_installer_digest(const UpdateTempFile& download, std::uint64_t expected_size,
                              std::string_view expected_sha256) {
  return check_digest(download, expected_size, expected_sha256, {default_reader(), true});
}

Status check_installer_digest(const UpdateTempFile& download, std::uint64_t expected_size,
                              std::string_view expected_sha256, const ContentReader& read) {
  return check_digest(download, expected_size, expected_sha256, {read, false});
}

InstallerChecks check_installer(const UpdateTempFile& download, std::string_view public_key_text,
                                std::string_view signature_text, std::uint64_t expected_size,
                                std::string_view expected_sha256) {
  return check_both(download, public_key_text, signature_text, expected_size, expected_sha256,
                    {default_reader(), true});
}

InstallerChecks check_installer(const UpdateTempFile& download, std::string_view public_key_text,
                                std::string_view signature_text, std::uint64_t expected_size,
                                std::string_view expected_sha256, const ContentReader& read) {
  return check_both(download, public_key_text, signature_text, expected_size, expected_sha256, {read, false});
}

Result<PreparedUpdate> verify_downloaded_installer(UpdateRelease release, UpdateTempFile download,
                                                   SignedRelease signed_release, std::uint64_t generation,
                                                   std::string public_key_text) {
  auto checked = check_installer_digest(download, signed_release.size, signed_release.sha256);
  return verify_downloaded_installer(std::move(release), std::move(download), std::move(signed_release), generation,
                                     std::move(public_key_text), std::move(checked));
}

Result<PreparedUpdate> verify_downloaded_installer(UpdateRelease release, UpdateTempFile download,
                                                   SignedRelease signed_release, std::uint64_t generation,
                                                   std::string public_key_text, Status digest_checked) {
  // On failure the arguments go out of scope here, deleting the download.
  if (!digest_checked) return make_error(digest_checked.error());
  return PreparedUpdate(std::move(release), std::move(download), std::move(signed_release),
                        std::move(public_key_text), generation);
}

}  // namespace myrelbrook::update
