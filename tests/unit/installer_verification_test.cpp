/*
 * Tests the checks on a downloaded installer: the signature check in prehashed and legacy form,
 * the size and SHA-256 digest check, the single pass that runs both, and the step that turns a
 * verified download into a prepared install or deletes it. The fixture writes content into a fresh
 * UpdateTempFile through its own descriptor. The checks read that descriptor by offset, optionally
 * through a ContentReader seam that tests use to count reads, check offsets, cut the file short or
 * fail a read. One-pass results must match the two checks run in turn, with the signature's text
 * ahead of the digest's, and the signature verdict must agree with minisign's.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "support/update_signing.h"
#include "update/error.h"
#include "update/installer_verification.h"
#include "update/temp_file.h"

namespace fs = std::filesystem;

namespace myrelbrook::update {
namespace {

namespace t = myrelbrook::testing;

// Content is 200000 bytes from a fixed-seed generator, the same on every run and spread over
// several read blocks.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = t::test_signing_key();
    std::mt19937 rng(1);
    content_.resize(200000);
    for (auto& c : content_) c = static_cast<char>(rng());
  }

  // A temporary download holding `bytes`, written through its own descriptor,
  // which is left at the end of the file.
  UpdateTempFile download_with(const std::string& bytes) {
    // Each call makes a new temporary file under cache, which leftover_dirs counts.
    auto made = create_update_temp_file(scratch_.path() / "cache");
    EXPECT_TRUE(made.ok());
    // The write leaves the descriptor's offset at the end, so a check reading from the current
    // position would see nothing.
    EXPECT_EQ(::write(made->file().get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return std::move(made).value();
  }

  // legacy picks the legacy signature form over the prehashed one; the result is base64 text, as
  // the checks take it.
  std::string signature_of(const std::string& bytes, bool legacy) { return t::base64(t::sign_bytes(key_, bytes, legacy)); }

  // Counts the entries in the cache folder, or zero when it does not exist yet, to tell whether a
  // download's folder was deleted.
  int leftover_dirs() {
    int n = 0;
    if (!fs::exists(scratch_.path() / "cache")) return 0;
    for (const auto& entry : fs::directory_iterator(scratch_.path() / "cache")) {
      (void)entry;
      ++n;
    }
    return n;
  }

  t::ScratchDir scratch_;
  t::MinisignKeyFiles key_;
  std::string content_;
};

// A signature in either form over the exact bytes verifies.
TEST_F(Installer, SignatureKinds) {
  for (bool legacy : {false, true}) {
    UpdateTempFile download = download_with(content_);
    auto verified = verify_installer_signature(download, t::public_key_text(key_), signature_of(content_, legacy));
    EXPECT_TRUE(verified.ok()) << legacy << ": " << verified.error();
  }
}

TEST_F(Installer, OneChangedByteFailsTheSignature) {
  std::string changed = content_;
  // Flips one bit of byte 100000, in the middle of the content.
  changed[100000] ^= 1;
  for (bool legacy : {false, true}) {
    UpdateTempFile download = download_with(changed);
    auto verified = verify_installer_signature(download, t::public_key_text(key_), signature_of(content_, legacy));
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.error(), "The signature verification failed");
  }
  UpdateTempFile download = download_with(changed);
  // The size still matches, so the digest check reads the file and then fails on the hash.
  auto digest = check_installer_digest(download, content_.size(),
                                       sha256_hex({reinterpret_cast<const std::uint8_t*>(content_.data()), content_.size()}));
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error(), "Хеш установщика не совпадает с подписанным описанием");
}

// The signature is made with key_, but the public key given is other's. The mismatch is found from
// the signature alone, so no content read is made.
TEST_F(Installer, OtherKeyFailsWithoutReading) {
  t::ScratchDir dir;
  auto other = t::generate_signing_key(dir.path());
  UpdateTempFile download = download_with(content_);
  int reads = 0;
  ContentReader counting = [&](const platform::FileDescriptor& f, std::span<std::uint8_t> b, std::uint64_t o) {
    ++reads;
    return platform::read_at(f, b, o);
  };
  auto verified = verify_installer_signature(download, t::public_key_text(other), signature_of(content_, false), counting);
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error(), "The signature was created with a different key than the one provided");
  EXPECT_EQ(reads, 0);
}

// A wrong size fails with the size text without reading. The right digest in upper case fails only
// after reading, so the comparison does not fold case.
TEST_F(Installer, DigestChecks) {
  const std::string digest = sha256_hex({reinterpret_cast<const std::uint8_t*>(content_.data()), content_.size()});
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::uint64_t size;
    std::string sha;
    const char* error;
    bool reads;
  };
  const Case cases[] = {
      {content_.size(), digest, nullptr, true},
      {content_.size() + 1, digest, "Размер установщика не совпадает с подписанным описанием", false},
      {content_.size() - 1, digest, "Размер установщика не совпадает с подписанным описанием", false},
      {content_.size(), upper, "Хеш установщика не совпадает с подписанным описанием", true},
  };
  for (const auto& c : cases) {
    UpdateTempFile download = download_with(content_);
    int reads = 0;
    // Starts at 1, so that 0 afterwards proves the first read asked for offset 0.
    std::uint64_t first_offset = 1;
    ContentReader counting = [&](const platform::FileDescriptor& f, std::span<std::uint8_t> b, std::uint64_t o) {
      if (reads++ == 0) first_offset = o;
      // Every read through the seam asks for a whole kVerifyBlockSize buffer.
      EXPECT_EQ(b.size(), kVerifyBlockSize);
      return platform::read_at(f, b, o);
    };
    auto got = check_installer_digest(download, c.size, c.sha, counting);
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    } else {
      EXPECT_TRUE(got.ok()) << got.error();
    }
    EXPECT_EQ(reads > 0, c.reads);
    // The write descriptor stands at the end; the check reads from the start.
    if (c.reads) {
      EXPECT_EQ(first_offset, 0u);
    }
  }
}

TEST_F(Installer, ChecksReadTheDownloadedBytesWhateverNowCarriesTheName) {
  UpdateTempFile download = download_with(content_);
  const std::string digest = sha256_hex({reinterpret_cast<const std::uint8_t*>(content_.data()), content_.size()});
  // The file is renamed away and another of the same size takes its name.
  const fs::path moved = download.dir() / "moved-away";
  // The downloaded file leaves the name, and a same-size file of R bytes takes it; a check that
  // went by path would now see the R file.
  fs::rename(download.file_path(), moved);
  std::string replacement(content_.size(), 'R');
  {
    std::ofstream out(download.file_path(), std::ios::binary);
    out << replacement;
  }
  for (bool legacy : {false, true}) {
    // Both signature forms still verify the downloaded bytes, so the checks read the download's
    // own file rather than whatever holds its name.
    auto verified = verify_installer_signature(download, t::public_key_text(key_), signature_of(content_, legacy));
    EXPECT_TRUE(verified.ok()) << legacy << ": " << verified.error();
  }
  EXPECT_TRUE(check_installer_digest(download, content_.size(), digest).ok());
  // A writer reaches the downloaded file too, and the replacement is never touched.
  auto writer = open_download_file(download);
  ASSERT_TRUE(writer.ok()) << writer.error();
  // open_download_file reached the moved file: flipping its first byte breaks the digest, while
  // the file now holding the name stays all R.
  const std::uint8_t byte = static_cast<std::uint8_t>(content_[0] ^ 1);
  ASSERT_TRUE(platform::write_all_at(*writer, {&byte, 1}, 0).ok());
  EXPECT_FALSE(check_installer_digest(download, content_.size(), digest).ok());
  std::ifstream moved_in(moved, std::ios::binary);
  EXPECT_EQ(static_cast<std::uint8_t>(moved_in.get()), byte);
  std::ifstream in(download.file_path(), std::ios::binary);
  std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(now, replacement);
}

TEST_F(Installer, EmptyDownloadPassesBothSignatureKindsAndTheDigest) {
  UpdateTempFile download = download_with("");
  // Zero bytes are valid content for both signature forms and for the digest of nothing.
  EXPECT_TRUE(verify_installer_signature(download, t::public_key_text(key_), signature_of("", true)).ok());
  EXPECT_TRUE(verify_installer_signature(download, t::public_key_text(key_), signature_of("", false)).ok());
  EXPECT_TRUE(check_installer_digest(download, 0, sha256_hex({})).ok());
  // Mapping an empty file succeeds with size 0.
  auto map = map_file_readonly(download.file());
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->size(), 0u);
}

TEST_F(Installer, VerifiedDownloadBecomesPreparedOrIsDeleted) {
  const std::string digest = sha256_hex({reinterpret_cast<const std::uint8_t*>(content_.data()), content_.size()});
  {
    UpdateRelease release;
    release.version = "0.6.3";
    // A passing download becomes a prepared install that carries the generation and public key
    // given here, with its file still in place.
    auto prepared = verify_downloaded_installer(std::move(release), download_with(content_),
                                                SignedRelease{"stable", "id", digest, content_.size()}, 7, "key");
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    EXPECT_EQ(prepared->generation, 7u);
    EXPECT_EQ(prepared->public_key, "key");
    EXPECT_TRUE(fs::exists(prepared->download.file_path()));
    // One folder exists while prepared is alive; leaving the scope destroys prepared, and its
    // folder goes with it.
    EXPECT_EQ(leftover_dirs(), 1);
  }
  EXPECT_EQ(leftover_dirs(), 0);
  // An expected size one byte over the content makes verification fail, and the download is
  // deleted at once.
  auto failed = verify_downloaded_installer(UpdateRelease{}, download_with(content_),
                                            SignedRelease{"stable", "id", digest, content_.size() + 1}, 7, "key");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(leftover_dirs(), 0);
}

// Both checks over one read: the text reported is the one the signature check
// then the digest check would give in turn.
TEST_F(Installer, OnePassReportsInTheChecksOrder) {
  // 6 MiB plus 123 random bytes from another fixed seed, so the file spans many read blocks and
  // ends with a short one.
  std::string large(6 * 1024 * 1024 + 123, '\0');
  std::mt19937 rng(2);
  for (auto& c : large) c = static_cast<char>(rng());
  const char* kSignatureFailed = "The signature verification failed";
  const char* kOtherKey = "The signature was created with a different key than the one provided";
  const char* kSize = "Размер установщика не совпадает с подписанным описанием";
  const char* kDigest = "Хеш установщика не совпадает с подписанным описанием";
  t::ScratchDir dir;
  auto other = t::generate_signing_key(dir.path());
  enum class Sig { good, bad_content, other_key };
  struct Case {
    const char* name;
    const std::string* content;
    Sig signature;
    bool legacy;
    int size_delta;
    bool wrong_sha;
    const char* error;  // nullptr: both pass
  };
  const Case cases[] = {
      {"both pass", &content_, Sig::good, false, 0, false, nullptr},
      {"both pass, legacy", &content_, Sig::good, true, 0, false, nullptr},
      {"both pass, many slots", &large, Sig::good, false, 0, false, nullptr},
      {"signature fails alone", &content_, Sig::bad_content, false, 0, false, kSignatureFailed},
      {"signature fails alone, many slots", &large, Sig::bad_content, false, 0, false, kSignatureFailed},
      {"digest fails alone", &content_, Sig::good, false, 0, true, kDigest},
      {"digest fails alone, legacy", &content_, Sig::good, true, 0, true, kDigest},
      {"digest fails alone, many slots", &large, Sig::good, false, 0, true, kDigest},
      {"size fails alone", &content_, Sig::good, false, 1, false, kSize},
      {"size fails alone, shorter", &large, Sig::good, false, -1, false, kSize},
      {"both fail: signature first", &content_, Sig::bad_content, false, 0, true, kSignatureFailed},
      {"both fail, legacy", &content_, Sig::bad_content, true, 0, true, kSignatureFailed},
      {"signature and size fail", &content_, Sig::bad_content, false, 1, false, kSignatureFailed},
      {"other key and digest fail", &content_, Sig::other_key, false, 0, true, kOtherKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& bytes = *c.content;
    std::string signed_bytes = bytes;
    // Flipping one bit a third of the way in makes the signature cover bytes other than those the
    // file holds.
    if (c.signature == Sig::bad_content) signed_bytes[signed_bytes.size() / 3] ^= 0x10;
    // For other_key, the signature comes from the other key but is checked against key_'s public
    // key.
    const auto& signer = c.signature == Sig::other_key ? other : key_;
    const std::string signature = t::base64(t::sign_bytes(signer, signed_bytes, c.legacy));
    std::string sha = sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    // Replaces the first hex digit with a different one, so the digest cannot match.
    if (c.wrong_sha) sha[0] = sha[0] == '0' ? '1' : '0';
    // A size_delta of +1 or -1 moves the expected size one byte off the real size.
    const std::uint64_t size = bytes.size() + c.size_delta;
    UpdateTempFile download = download_with(bytes);

    std::uint64_t next_offset = 0;
    int reads = 0;
    // Counts reads; for prehashed signatures, each read must start where the previous one ended,
    // so the file is read once straight through.
    ContentReader counting = [&](const platform::FileDescriptor& f, std::span<std::uint8_t> b, std::uint64_t o) {
      ++reads;
      EXPECT_EQ(b.size(), kVerifyBlockSize);
      if (!c.legacy) {
        EXPECT_EQ(o, next_offset);
      }
      auto got = platform::read_at(f, b, o);
      // A failed read leaves next_offset where it was.
      if (got) next_offset = o + *got;
      return got;
    };
    auto checks = check_installer(download, t::public_key_text(key_), signature, size, sha, counting);
    // The signature's text if it failed, else the digest's, else nothing.
    const std::string reported = !checks.signature ? checks.signature.error()
                                 : !checks.digest  ? checks.digest.error()
                                                   : std::string();
    EXPECT_EQ(reported, c.error ? c.error : "");

    // The same as the two checks in turn.
    auto alone = verify_installer_signature(download, t::public_key_text(key_), signature);
    std::string in_turn = alone.ok() ? "" : alone.error();
    if (alone.ok()) {
      auto digest = check_installer_digest(download, size, sha);
      if (!digest.ok()) in_turn = digest.error();
    }
    EXPECT_EQ(reported, in_turn);
    // A prehashed signature reads the file once, to its end.
    if (!c.legacy && c.signature != Sig::other_key) {
      EXPECT_EQ(next_offset, bytes.size());
      // Not for the other-key or legacy cases: full blocks, then one short read, then one read
      // giving 0. With 64 KiB blocks, 200000 bytes take 3 full reads, one of 3392 bytes and one
      // empty: 3 + 2 = 5.
      EXPECT_EQ(reads, static_cast<int>(bytes.size() / kVerifyBlockSize) + 2);
    }
  }
}

TEST_F(Installer, OnePassReadFailureIsTheSignaturesAndStopsTheReads) {
  // 3 MiB of x, 48 blocks of 64 KiB, so the 20th read falls well inside the file.
  std::string large(3 * 1024 * 1024, 'x');
  UpdateTempFile download = download_with(large);
  const std::string sha = sha256_hex({reinterpret_cast<const std::uint8_t*>(large.data()), large.size()});
  int reads = 0;
  ContentReader failing = [&](const platform::FileDescriptor& f, std::span<std::uint8_t> b,
                              std::uint64_t o) -> platform::IoResult<std::size_t> {
    // The 20th read goes through an empty FileDescriptor and fails.
    if (++reads == 20) return platform::read_at(platform::FileDescriptor(), b, o);
    return platform::read_at(f, b, o);
  };
  auto checks = check_installer(download, t::public_key_text(key_), signature_of(large, false), large.size(), sha,
                                failing);
  // The failure counts against the signature, and the 20th read is the last.
  EXPECT_FALSE(checks.signature.ok());
  EXPECT_EQ(reads, 20);
}

// The checks as they run (large reads into buffers in turn) give the texts
// of the checks in turn and of the 64 KiB reads through the seam, whichever
// of them fails.
TEST_F(Installer, ChecksAsTheyRunReportWhatTheSeamReports) {
  // More read blocks than buffers, the last one short.
  std::string large(4 * 1024 * 1024 + 4097, '\0');
  std::mt19937 rng(3);
  for (auto& c : large) c = static_cast<char>(rng());
  const char* kSignatureFailed = "The signature verification failed";
  const char* kSize = "Размер установщика не совпадает с подписанным описанием";
  const char* kDigest = "Хеш установщика не совпадает с подписанным описанием";
  struct Case {
    const char* name;
    const std::string* content;
    bool bad_signature;
    bool legacy;
    int size_delta;
    bool wrong_sha;
    const char* error;  // nullptr: both pass
  };
  // Empty content is one of the cases.
  const std::string empty;
  const Case cases[] = {
      {"both pass", &large, false, false, 0, false, nullptr},
      {"both pass, small", &content_, false, false, 0, false, nullptr},
      {"both pass, empty", &empty, false, false, 0, false, nullptr},
      {"both pass, legacy", &content_, false, true, 0, false, nullptr},
      {"signature fails alone", &large, true, false, 0, false, kSignatureFailed},
      {"digest fails alone", &large, false, false, 0, true, kDigest},
      {"digest fails alone, legacy", &content_, false, true, 0, true, kDigest},
      {"size fails alone", &large, false, false, 1, false, kSize},
      {"size fails alone, shorter", &large, false, false, -1, false, kSize},
      {"signature and digest fail", &large, true, false, 0, true, kSignatureFailed},
      {"signature and digest fail, legacy", &content_, true, true, 0, true, kSignatureFailed},
      {"signature and size fail", &large, true, false, 1, false, kSignatureFailed},
  };
  // A seam that only passes reads on, so any difference from the calls without it comes from how
  // the checks read, not from what they read.
  const ContentReader reads = [](const platform::FileDescriptor& f, std::span<std::uint8_t> b, std::uint64_t o) {
    return platform::read_at(f, b, o);
  };
  // The signature's text first, then the digest's, or empty when both pass.
  auto reported = [](const InstallerChecks& checks) {
    return !checks.signature ? checks.signature.error() : !checks.digest ? checks.digest.error() : std::string();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& bytes = *c.content;
    std::string signed_bytes = bytes;
    // Appending ! to the signed bytes makes the signature cover content one byte longer than the
    // file.
    if (c.bad_signature) signed_bytes.push_back('!');
    const std::string signature = signature_of(signed_bytes, c.legacy);
    std::string sha = sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (c.wrong_sha) sha[0] = sha[0] == '0' ? '1' : '0';
    const std::uint64_t size = bytes.size() + c.size_delta;
    UpdateTempFile download = download_with(bytes);
    const std::string key = t::public_key_text(key_);

    // Without a reader, the checks read as they run; the result must be the case's text and must
    // equal the result through the seam.
    const std::string one_pass = reported(check_installer(download, key, signature, size, sha));
    EXPECT_EQ(one_pass, c.error ? c.error : "");
    EXPECT_EQ(one_pass, reported(check_installer(download, key, signature, size, sha, reads)));
    auto alone = verify_installer_signature(download, key, signature);
    EXPECT_EQ(alone.ok(), verify_installer_signature(download, key, signature, reads).ok());
    auto digest = check_installer_digest(download, size, sha);
    auto digest_over_reads = check_installer_digest(download, size, sha, reads);
    EXPECT_EQ(digest.ok() ? "" : digest.error(), digest_over_reads.ok() ? "" : digest_over_reads.error());
    // The single pass gives the signature's failure if there is one, else the digest's.
    EXPECT_EQ(one_pass, !alone ? alone.error() : !digest ? digest.error() : std::string());
  }
}

// A file cut short while the checks read it gives the texts of a short
// content (a read gives 0 bytes early), never a signal.
TEST_F(Installer, FileShrinkingDuringTheChecksGivesTheTextsOfTheReads) {
  // Five read blocks plus 777 random bytes; the seam below truncates the file before a chosen
  // read.
  std::string large(5 * kReadBlockSize + 777, '\0');
  std::mt19937 rng(4);
  for (auto& c : large) c = static_cast<char>(rng());
  const std::string sha = sha256_hex({reinterpret_cast<const std::uint8_t*>(large.data()), large.size()});
  const std::string key = t::public_key_text(key_);
  const std::string signature = signature_of(large, false);
  const char* kSignatureFailed = "The signature verification failed";
  enum class Check { digest, signature, both };
  struct Case {
    const char* name;
    Check check;
    int cut_at_read;        // the read before which the file is cut
    std::uint64_t cut_to;   // its new length
    const char* error;
  };
  const Case cases[] = {
      {"digest, cut to nothing before the first read", Check::digest, 1, 0,
       "Хеш установщика не совпадает с подписанным описанием"},
      {"digest, cut in a later block", Check::digest, 40, 3 * kReadBlockSize / 2,
       "Хеш установщика не совпадает с подписанным описанием"},
      {"signature, cut in the first block", Check::signature, 3, 1000, kSignatureFailed},
      {"signature, cut behind the reads", Check::signature, 60, kReadBlockSize, kSignatureFailed},
      {"both, the signature's text first", Check::both, 20, 2 * kReadBlockSize + 1, kSignatureFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateTempFile download = download_with(large);
    int reads = 0;
    std::uint64_t last_offset = 0;
    ContentReader cutting = [&](const platform::FileDescriptor& f, std::span<std::uint8_t> b, std::uint64_t o) {
      if (++reads == c.cut_at_read) {
        // The cut goes through the same descriptor the checks read, before this read runs.
        EXPECT_EQ(::ftruncate(f.get(), static_cast<off_t>(c.cut_to)), 0);
      }
      // Reads step by kVerifyBlockSize, so the last read lands at the later of the new end and
      // where read cut_at_read starts. With 64 KiB blocks, a cut to 1000 before read 3 gives
      // max(1000, 131072) = 131072, where the read gives 0 bytes.
      last_offset = o;
      return platform::read_at(f, b, o);
    };
    std::string reported;
    switch (c.check) {
      case Check::digest: {
        auto got = check_installer_digest(download, large.size(), sha, cutting);
        reported = got.ok() ? "" : got.error();
        break;
      }
      case Check::signature: {
        auto got = verify_installer_signature(download, key, signature, cutting);
        reported = got.ok() ? "" : got.error();
        break;
      }
      case Check::both: {
        auto got = check_installer(download, key, signature, large.size(), sha, cutting);
        reported = !got.signature ? got.signature.error() : !got.digest ? got.digest.error() : "";
        break;
      }
    }
    EXPECT_EQ(reported, c.error);
    // The reads went on to the one that gave 0 bytes, at the new end.
    EXPECT_EQ(last_offset, std::max<std::uint64_t>(c.cut_to, static_cast<std::uint64_t>(c.cut_at_read - 1) *
                                                                  kVerifyBlockSize));
  }
}

// The same without the seam: the file is cut from another thread while the
// checks run. Where the cut lands is left to the scheduler; the outcome is
// one of the texts above, and the process gets no signal.
TEST_F(Installer, FileShrinkingUnderTheChecksAsTheyRunGivesNoSignal) {
  // Twelve read blocks of random bytes; a second thread truncates the file while check_installer
  // reads it.
  std::string large(12 * kReadBlockSize, '\0');
  std::mt19937 rng(5);
  for (auto& c : large) c = static_cast<char>(rng());
  const std::string sha = sha256_hex({reinterpret_cast<const std::uint8_t*>(large.data()), large.size()});
  const std::string key = t::public_key_text(key_);
  const std::string signature = signature_of(large, false);
  // Cuts to nothing, to just past the first read block, and to seven blocks.
  for (std::uint64_t cut_to : {std::uint64_t{0}, std::uint64_t{kReadBlockSize + 5}, std::uint64_t{7 * kReadBlockSize}}) {
    SCOPED_TRACE(cut_to);
    UpdateTempFile download = download_with(large);
    auto writer = open_download_file(download);
    ASSERT_TRUE(writer.ok()) << writer.error();
    // The writer truncates the downloaded file itself; whether this lands before, during or after
    // the reads is up to the scheduler.
    std::thread cut([&] { EXPECT_EQ(::ftruncate(writer->get(), static_cast<off_t>(cut_to)), 0); });
    auto both = check_installer(download, key, signature, large.size(), sha);
    cut.join();
    const std::string reported = !both.signature ? both.signature.error() : !both.digest ? both.digest.error() : "";
    // Either the cut missed the reads and both checks pass, or the signature's text is reported,
    // never the digest's.
    EXPECT_TRUE(reported.empty() || reported == "The signature verification failed") << reported;
    // Cut for certain now: each check alone gives the text of the short content.
    auto verified = verify_installer_signature(download, key, signature);
    EXPECT_EQ(verified.ok() ? "" : verified.error(), "The signature verification failed");
    // The expected size is now cut_to, so the size check passes and the shorter content's hash
    // differs; for a cut to 0, the full content's digest never equals that of nothing.
    auto digest = check_installer_digest(download, cut_to, sha);
    EXPECT_EQ(digest.ok() ? "" : digest.error(), "Хеш установщика не совпадает с подписанным описанием");
  }
}

// A read that fails ends the check with its text (the disk-full text for a
// full disk) and no further read; in one pass the failure is the signature's.
TEST_F(Installer, FailedReadGivesItsTextAndEndsTheReads) {
  std::string large(4 * kReadBlockSize + 10, '\0');
  std::mt19937 rng(6);
  for (auto& c : large) c = static_cast<char>(rng());
  const std::string sha = sha256_hex({reinterpret_cast<const std::uint8_t*>(large.data()), large.size()});
  const std::string key = t::public_key_text(key_);
  const std::string signature = signature_of(large, false);
  struct Case {
    int code;
    int fail_at_read;
    std::string text;
  };
  // ENOSPC and EDQUOT both give kDiskFullText; other codes give os_error_text of the code.
  const Case cases[] = {
      {EIO, 1, platform::os_error_text(EIO)},
      {EIO, 35, platform::os_error_text(EIO)},
      {ENOSPC, 17, kDiskFullText},
      {EDQUOT, 50, kDiskFullText},
      {EBADF, 66, platform::os_error_text(EBADF)},  // the zero read at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " at read " + std::to_string(c.fail_at_read));
    UpdateTempFile download = download_with(large);
    int reads = 0;
    ContentReader failing = [&](const platform::FileDescriptor& f, std::span<std::uint8_t> b,
                                std::uint64_t o) -> platform::IoResult<std::size_t> {
      // The failing read returns the error without touching the file.
      if (++reads == c.fail_at_read) return platform::os_error(c.code);
      return platform::read_at(f, b, o);
    };
    auto digest = check_installer_digest(download, large.size(), sha, failing);
    EXPECT_EQ(digest.ok() ? "" : digest.error(), c.text);
    // The check stops at the failing read.
    EXPECT_EQ(reads, c.fail_at_read);
    // The count restarts for each check, so each one must stop at the same read number.
    reads = 0;
    auto verified = verify_installer_signature(download, key, signature, failing);
    EXPECT_EQ(verified.ok() ? "" : verified.error(), c.text);
    EXPECT_EQ(reads, c.fail_at_read);
    reads = 0;
    auto both = check_installer(download, key, signature, large.size(), sha, failing);
    // In one pass, a failed read is reported as the signature's failure.
    EXPECT_EQ(both.signature.ok() ? "" : both.signature.error(), c.text);
    EXPECT_EQ(reads, c.fail_at_read);
  }
}

// Six variants are each checked against three signatures of the original file: prehashed, legacy,
// and prehashed by another key. Our verdict must equal minisign's for every pair, 18 in all.
TEST_F(Installer, AgreesWithMinisign) {
  t::ScratchDir dir;
  auto other = t::generate_signing_key(dir.path());
  const fs::path original = dir.path() / "installer";
  t::write_file(original, content_);
  const std::string prehashed = t::sign_file(key_, original, false);
  const std::string legacy = t::sign_file(key_, original, true);
  const std::string foreign = t::sign_file(other, original, false);
  struct Variant {
    const char* name;
    std::string bytes;
  };
  std::string first = content_, middle = content_, last = content_;
  // A high bit in the first byte, a low bit in the middle and another in the last, so changes at
  // both ends and in the middle are covered.
  first[0] ^= 0x80;
  middle[content_.size() / 2] ^= 0x01;
  last[content_.size() - 1] ^= 0x40;
  const Variant variants[] = {
      {"intact", content_},
      {"first byte", first},
      {"middle byte", middle},
      {"last byte", last},
      {"truncated", content_.substr(0, content_.size() - 1)},
      {"extended", content_ + "x"},
  };
  for (const auto& v : variants) {
    const fs::path file = dir.path() / "candidate";
    // minisign reads the variant from disk, while our check reads a fresh download of the same
    // bytes.
    t::write_file(file, v.bytes);
    for (const std::string* sig : {&prehashed, &legacy, &foreign}) {
      UpdateTempFile download = download_with(v.bytes);
      const bool ours = verify_installer_signature(download, t::public_key_text(key_), t::base64(*sig)).ok();
      EXPECT_EQ(ours, t::minisign_accepts(key_, file, *sig)) << v.name;
    }
  }
}

}  // namespace
}  // namespace myrelbrook::update
