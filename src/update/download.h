#pragma once
// The installer download: a one-byte probe, then the file in 4 MiB ranges
// (four at a time, each tried up to four times) or as one stream, into the
// temporary download, with progress events.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/io_error.h"
#include "base/result.h"
#include "platform/http_multi.h"
#include "platform/update_files.h"
#include "update/progress.h"
#include "update/release.h"
#include "update/temp_file.h"

namespace myrelbrook::update {

inline constexpr std::uint64_t kRangeSize = 4194304;  // 4 MiB
inline constexpr std::size_t kRangesInFlight = 4;
inline constexpr unsigned kAttemptsPerRange = 4;
inline constexpr std::chrono::milliseconds kDownloadTimeout{900000};

inline constexpr const char* kDownloadFailedPrefix = "updater download failed with HTTP ";
inline constexpr const char* kUnknownStatusText = "<unknown status code>";
inline constexpr const char* kInvalidContentRangeText = "updater origin returned an invalid content range";
inline constexpr const char* kInvalidProbeBodyText = "updater origin returned an invalid probe body";
inline constexpr const char* kEmptyProbeBodyText = "updater origin returned an empty probe body";
inline constexpr const char* kInvalidByteRangeText = "updater origin returned an invalid byte range";
inline constexpr const char* kTruncatedDownloadText = "updater origin returned a truncated download";
inline constexpr const char* kDownloadCancelledText = "updater download cancelled";

struct DownloadTiming {
  std::chrono::milliseconds connect{15000};
  // No byte for this long, waiting for the head or between pieces, ends a request.
  std::chrono::milliseconds read{30000};
  // Whole request, unless the release carries its own time-out.
  std::chrono::milliseconds whole{kDownloadTimeout};
  // Longest wait of the transfer loop; bounds how late a cancel is noticed.
  std::chrono::milliseconds poll{250};
  // Before the 2nd, 3rd and 4th attempt of a range.
  std::array<std::chrono::milliseconds, 3> retry_waits{std::chrono::milliseconds(500),
                                                       std::chrono::milliseconds(1000),
                                                       std::chrono::milliseconds(2000)};
};

// Settings of the download's requests; one per preparation.
struct DownloadClient {
  platform::http::ClientOptions options;
  DownloadTiming timing;
};

// What tests may change; nothing in the product sets these.
struct DownloadClientOptions {
  std::optional<std::string> ca_file;
  DownloadTiming timing;
};

// Product token, Accept, Accept-Encoding identity, the three time limits and
// the proxy rule of the release. Errors are texts of update_io_error_text.
Result<DownloadClient> build_download_client(const UpdateRelease& release, const DownloadClientOptions& options = {});

// One range [first, last] of the file.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t length() const { return last - first + 1; }
};
// The ranges of a total of 1 to 2 GiB bytes (at most 512); empty otherwise.
std::vector<ByteRange> plan_ranges(std::uint64_t total);
// "bytes=<first>-<last>"
std::string range_header_value(const ByteRange& range);
// "bytes <first>-<last>/<total>"
std::string expected_content_range(const ByteRange& range, std::uint64_t total);
// "updater download failed with HTTP 404 Not Found"
std::string download_status_text(long status);

// Test seams: the write of one piece and a witness of each retry wait.
using WriteAt = std::function<platform::IoResult<void>(const platform::FileDescriptor& file,
                                                       std::span<const std::uint8_t> bytes, std::uint64_t offset)>;
struct DownloadSeams {
  WriteAt write_at;  // default: platform::write_all_at
  std::function<void(std::size_t range_index, unsigned failed_attempt, std::chrono::milliseconds wait)> on_retry_wait;
  std::function<void(std::size_t range_index)> on_range_start;
  MonotonicClock clock;  // default: std::chrono::steady_clock::now
};

// Fetches the installer at `url` into `download`. Returns when done, on the
// first failure, or within one poll interval of a stop request (every
// request is then dropped and its connection closed).
Status download_update(const DownloadClient& client, const std::string& url, const UpdateTempFile& download,
                       const ProgressContext& progress, std::stop_token stop = {}, const DownloadSeams& seams = {});

}  // namespace myrelbrook::update
