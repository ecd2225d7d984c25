/*
 * Pins down the updater's pure bounds helpers. They parse the total out of the probe's
 * Content-Range, check that a write at position plus length stays within 64 bits, the 2 GiB limit
 * and an expected size, and turn I/O errors into user text. Each test walks a table or loop of
 * inputs through one helper and compares the optional, error text or flag it returns, so a new
 * edge case is just another row.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "update/download_bounds.h"
#include "update/error.h"

namespace myrelbrook::update {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

TEST(ProbeContentRange, Table) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> want;
  };
  // Only the exact form "bytes 0-0/" followed by a decimal total is accepted. One leading '+' and
  // leading zeros are allowed, so "+5" and "0005" both give 5. The total must fit 64 bits
  // (18446744073709551615 passes, one more fails) and must not be 0. Any other prefix case, extra
  // spacing, trailing whitespace, '*', sign mix or probe range other than 0-0 gives nullopt.
  const Case cases[] = {
      {"bytes 0-0/1", 1},
      {"bytes 0-0/+5", 5},
      {"bytes 0-0/0005", 5},
      {"bytes 0-0/18446744073709551615", kMax64},
      {"bytes 0-0/18446744073709551616", std::nullopt},
      {"bytes 0-0/0", std::nullopt},
      {"bytes 0-0/", std::nullopt},
      {"bytes 0-0/+", std::nullopt},
      {"bytes 0-0/-", std::nullopt},
      {"bytes 0-0/-5", std::nullopt},
      {"bytes 0-0/+-5", std::nullopt},
      {"bytes 0-0/++5", std::nullopt},
      {"bytes 0-0/5 ", std::nullopt},
      {"bytes 0-0/*", std::nullopt},
      {"Bytes 0-0/5", std::nullopt},
      {"bytes 0-1/5", std::nullopt},
      {"bytes  0-0/5", std::nullopt},
      {" bytes 0-0/5", std::nullopt},
      {"bytes 0-0/5\t", std::nullopt},
      {"", std::nullopt},
      {"bytes 0-0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_probe_content_range(c.value), c.want) << c.value;
  }
}

TEST(DownloadBound, Table) {
  struct Case {
    std::uint64_t position;
    std::uint64_t length;
    std::optional<std::uint64_t> expected;
    std::optional<std::uint64_t> want;
    const char* error;
  };
  // The checks run in a fixed order. 64-bit overflow of position plus length comes first, so
  // kMax64+1 fails that way even with an expected size of 5. Next is the 2 GiB cap on the sum,
  // where exactly 2147483648 passes and one byte more fails. Last is the expected size, so 10+5
  // against 14 fails. The cap applies to the end even at zero length: 3000000000+0 fails while 7+0
  // returns 7.
  const Case cases[] = {
      {0, 2147483648ULL, std::nullopt, 2147483648ULL, nullptr},
      {2147483648ULL, 1, std::nullopt, std::nullopt, "Размер обновления превышает допустимые 2 ГиБ"},
      {kMax64, 1, std::nullopt, std::nullopt, "Размер обновления слишком велик"},
      {kMax64, 1, 5, std::nullopt, "Размер обновления слишком велик"},
      {10, 5, 15, 15, nullptr},
      {10, 5, 14, std::nullopt, "updater origin returned more bytes than expected"},
      {0, 3000000000ULL, 10, std::nullopt, "Размер обновления превышает допустимые 2 ГиБ"},
      {7, 0, std::nullopt, 7, nullptr},
      {7, 0, 7, 7, nullptr},
      {3000000000ULL, 0, std::nullopt, std::nullopt, "Размер обновления превышает допустимые 2 ГиБ"},
  };
  for (const auto& c : cases) {
    auto got = check_download_bound(c.position, c.length, c.expected);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << c.position << "+" << c.length << ": " << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.position << "+" << c.length;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(UpdateIoErrorText, DiskFullThroughTheChain) {
  // The disk-full text must come out whether the OS error is bare, wrapped as an HTTP error, given
  // a path, or both. So the classifier has to see through every layer of wrapping, not just the
  // outer error.
  for (int code : {ENOSPC, EDQUOT}) {
    const UpdateError bare = platform::os_error(code);
    const UpdateError http = platform::wrap_error(ErrorKind::http, "error sending request", bare);
    const UpdateError with_path = platform::path_error(bare, "/tmp/x");
    const UpdateError http_path = platform::wrap_error(ErrorKind::http, "body", with_path);
    for (const auto* error : {&bare, &http, &with_path, &http_path}) {
      EXPECT_EQ(update_io_error_text(*error), kDiskFullText) << code << " " << error->message;
    }
  }
}

TEST(UpdateIoErrorText, OtherErrorsGiveTheirOwnText) {
  const UpdateError denied = platform::os_error(EACCES);
  EXPECT_EQ(update_io_error_text(denied), "Permission denied (os error 13)");
  const UpdateError with_path = platform::path_error(denied, "C:\\x\\y");
  // The path is appended in quotes with its backslashes doubled, so C:\x\y shows as C:\\x\\y after
  // the os error text.
  EXPECT_EQ(update_io_error_text(with_path), "Permission denied (os error 13) at path \"C:\\\\x\\\\y\"");
  const UpdateError decode{ErrorKind::decode, 0, "Invalid padding", nullptr};
  EXPECT_EQ(update_io_error_text(decode), "Invalid padding");
  // An error that merely carries a code of another kind is not a full disk.
  const UpdateError verify{ErrorKind::verify, ENOSPC, "The signature verification failed", nullptr};
  EXPECT_EQ(update_io_error_text(verify), "The signature verification failed");
}

TEST(UpdateIoErrorText, ClassifierCodes) {
  struct Case {
    int code;
    OsCodes codes;
    bool full;
  };
  // The same number can be full under one code set and not the other. 39 counts under windows but
  // not under posix, while ENOSPC and EDQUOT count under posix.
  const Case cases[] = {
      {39, OsCodes::windows, true},     {112, OsCodes::windows, true}, {1295, OsCodes::windows, true},
      {5, OsCodes::windows, false},     {28, OsCodes::windows, false}, {ENOSPC, OsCodes::posix, true},
      {EDQUOT, OsCodes::posix, true},   {EACCES, OsCodes::posix, false}, {39, OsCodes::posix, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_disk_full_os_code(c.code, c.codes), c.full) << c.code;
}

}  // namespace
}  // namespace myrelbrook::update
