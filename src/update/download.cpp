/*
 * Fetches the installer into the temporary file through one Download object whose transfer
 * callbacks all feed back into its own state. run() sends a one-byte range probe. A 200 reply
 * means the server ignored the range, and the probe itself becomes the single stream written from
 * offset 0. A 206 reply gives the total: the file is sized, split by plan_ranges, and start_more
 * keeps up to kRangesInFlight range attempts going, with failed attempts retried through loop
 * timers. fail() records the first error and cancels every transfer and timer; run() then reports
 * that error, a cancellation, or success once finished_ is set.
 */
#include "update/download.h"

#include <atomic>
#include <memory>

#include "platform/http_status.h"
#include "update/download_bounds.h"
#include "update/error.h"
#include "update/updater.h"

namespace myrelbrook::update {
namespace {

namespace http = platform::http;

// Rejects control characters and any byte above 126 before a Content-Range value is parsed or
// compared.
bool visible_ascii_or_tab(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// The reply's exact body length, when it announces one.
std::optional<std::uint64_t> announced_length(const http::Head& head) {
  // Any Transfer-Encoding header makes the length unknown, even if Content-Length is also present.
  if (head.header("Transfer-Encoding")) return std::nullopt;
  auto value = head.header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    // Saturates instead of overflowing: the check keeps n * 10 + 9 within range, and UINT64_MAX
    // later exceeds kMaxUpdateSize, so the reply is refused as too large.
    if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::span<const std::uint8_t> bytes_of(std::string_view piece) {
  return {reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()};
}

// One download: the probe, then the single stream or the ranges, all driven
// by one transfer loop on the calling thread.
class Download {
 public:
  Download(const DownloadClient& client, const std::string& url, const UpdateTempFile& file,
           const ProgressContext& progress, std::stop_token stop, const DownloadSeams& seams)
      : client_(client),
        url_(url),
        file_(file),
        progress_(progress),
        seams_(seams),
        loop_(client.options, std::move(stop), client.timing.poll) {
    if (!seams_.write_at) seams_.write_at = platform::write_all_at;
    if (!seams_.clock) seams_.clock = std::chrono::steady_clock::now;
  }

  Status run() {
    // A loop that cannot start, for example over an unusable proxy, fails before any request is
    // sent.
    if (auto ready = loop_.ready(); !ready) return ready;
    start_probe();
    if (!loop_.run()) return make_error(kDownloadCancelledText);
    if (failure_) return make_error(*failure_);
    // The loop ended with neither an error nor completion, which is reported as a cancellation.
    if (!finished_) return make_error(kDownloadCancelledText);
    return {};
  }

 private:
  struct Single {
    std::optional<std::uint64_t> expected;
    platform::FileDescriptor fd;
    std::uint64_t count = 0;
    std::unique_ptr<ProgressReporter> reporter;
  };

  struct Attempt {
    std::size_t index = 0;
    unsigned number = 0;  // 0-based
    ByteRange range;
    std::string expected_content_range;
    platform::FileDescriptor fd;
    std::uint64_t count = 0;
  };

  // Only the first error is kept; errors from the transfers this call cancels are ignored.
  void fail(std::string text) {
    if (failure_) return;
    failure_ = std::move(text);
    loop_.cancel_all();
    loop_.cancel_timers();
  }

  void start_probe() {
    http::Transfer t;
    t.url = url_;
    t.headers = {{"Range", "bytes=0-0"}};
    t.on_head = [this](const http::Head& head) { return probe_head(head); };
    t.on_body = [this](std::string_view piece) { return probe_body(piece); };
    t.on_done = [this](Result<http::Head> r) { probe_done(std::move(r)); };
    if (auto id = loop_.start(std::move(t)); !id) fail(id.error());
  }

  http::Verdict probe_head(const http::Head& head) {
    // The server ignored the Range header, so the whole installer follows in this body.
    if (head.status == 200) {
      single_.emplace();
      single_->expected = announced_length(head);
      if (single_->expected && *single_->expected > kMaxUpdateSize) return std::string(kUpdateOver2GiBText);
      single_->reporter = std::make_unique<ProgressReporter>(progress_, single_->expected, seams_.clock);
      auto fd = open_download_file(file_);
      if (!fd) return fd.error();
      single_->fd = std::move(fd.value());
      return std::nullopt;
    }
    // Partial reply: the body is the single probe byte, and Content-Range carries the total size.
    if (head.status == 206) {
      auto value = head.header("Content-Range");
      if (!value || !visible_ascii_or_tab(*value)) return std::string(kInvalidContentRangeText);
      auto total = parse_probe_content_range(*value);
      if (!total) return std::string(kInvalidContentRangeText);
      if (*total > kMaxUpdateSize) return std::string(kUpdateOver2GiBText);
      total_ = *total;
      return std::nullopt;
    }
    // Any other status ends the probe with a text such as "updater download failed with HTTP 404
    // Not Found".
    return download_status_text(head.status);
  }

  http::Verdict probe_body(std::string_view piece) {
    if (single_) {
      // The write offset is the count before this piece, so pieces land back to back from offset
      // 0.
      auto next = check_download_bound(single_->count, piece.size(), single_->expected);
      if (!next) return next.error();
      if (auto w = seams_.write_at(single_->fd, bytes_of(piece), single_->count); !w) {
        return update_io_error_text(w.error());
      }
      single_->count = next.value();
      report_download_progress(*single_->reporter, single_->count, false);
      return std::nullopt;
    }
    // The probe byte itself is not kept; a second byte is already too many.
    probe_count_ += piece.size();
    if (probe_count_ > 1) return std::string(kInvalidProbeBodyText);
    return std::nullopt;
  }

  void probe_done(Result<http::Head> r) {
    if (!r) return fail(r.error());
    if (single_) {
      // An empty body, or a body whose length differs from the announced Content-Length, counts as
      // truncated.
      if (single_->count == 0 || (single_->expected && single_->count != *single_->expected)) {
        return fail(kTruncatedDownloadText);
      }
      // Writes are synchronous: nothing is in flight to flush.
      report_download_progress(*single_->reporter, single_->count, true);
      single_.reset();
      finished_ = true;
      return;
    }
    if (probe_count_ == 0) return fail(kEmptyProbeBodyText);
    // The file is sized to the total first, so ranges can be written at their own offsets in any
    // order.
    if (auto sized = platform::set_file_length(file_.file(), total_); !sized) {
      return fail(update_io_error_text(sized.error()));
    }
    ranges_ = plan_ranges(total_);
    start_more();
  }

  void start_more() {
    // Example: a total of 10 MiB plans three ranges ending at 4 MiB - 1, 8 MiB - 1 and 10 MiB - 1,
    // and all three start at once because the limit is four.
    while (!failure_ && running_ < kRangesInFlight && next_index_ < ranges_.size()) {
      ++running_;
      std::size_t index = next_index_++;
      if (seams_.on_range_start) seams_.on_range_start(index);
      start_attempt(index, 0);
    }
    if (!failure_ && running_ == 0 && next_index_ == ranges_.size()) finished_ = true;
  }

  void start_attempt(std::size_t index, unsigned number) {
    // Shared because the three callbacks and a later retry all need the attempt after this
    // function returns.
    auto a = std::make_shared<Attempt>();
    a->index = index;
    a->number = number;
    a->range = ranges_[index];
    a->expected_content_range = expected_content_range(a->range, total_);
    http::Transfer t;
    t.url = url_;
    t.headers = {{"Range", range_header_value(a->range)}};
    t.on_head = [this, a](const http::Head& head) -> http::Verdict {
      // Each range must come back as 206 with exactly the expected Content-Range, for example
      // "bytes 4194304-8388607/10485760".
      if (head.status != 206) return std::string(kInvalidByteRangeText);
      auto value = head.header("Content-Range");
      if (!value || !visible_ascii_or_tab(*value) || *value != a->expected_content_range) {
        return std::string(kInvalidByteRangeText);
      }
      auto fd = open_download_file(file_);
      if (!fd) return fd.error();
      a->fd = std::move(fd.value());
      return std::nullopt;
    };
    t.on_body = [this, a](std::string_view piece) -> http::Verdict {
      auto next = check_download_bound(a->count, piece.size(), a->range.length());
      if (!next) return next.error();
      if (auto w = seams_.write_at(a->fd, bytes_of(piece), a->range.first + a->count); !w) {
        return update_io_error_text(w.error());
      }
      a->count = next.value();
      return std::nullopt;
    };
    t.on_done = [this, a](Result<http::Head> r) {
      // The descriptor is closed before the outcome is judged, so a retry reopens the file.
      a->fd.reset();
      if (!r) return attempt_failed(*a, r.error());
      if (a->count != a->range.length()) return attempt_failed(*a, kTruncatedDownloadText);
      // completed_ grows only by whole ranges, so progress advances one range at a time.
      std::uint64_t done = completed_.fetch_add(a->range.length()) + a->range.length();
      emit_update_progress(progress_, done, total_);
      // running_ drops only on success; a range being retried keeps its slot, so no new range
      // starts in its place.
      --running_;
      start_more();
    };
    if (auto id = loop_.start(std::move(t)); !id) fail(id.error());
  }

  void attempt_failed(const Attempt& a, const std::string& text) {
    // A full disk fails at once. Otherwise retry_waits[number] applies: 500 ms after the first
    // failure, then 1000 ms, then 2000 ms. A failure of the fourth attempt ends the download.
    if (text == kDiskFullText || a.number + 1 >= kAttemptsPerRange) return fail(text);
    auto wait = client_.timing.retry_waits[a.number];
    if (seams_.on_retry_wait) seams_.on_retry_wait(a.index, a.number + 1, wait);
    std::size_t index = a.index;
    unsigned next = a.number + 1;
    loop_.add_timer(wait, [this, index, next] {
      // Another range may have failed during the wait, so the retry is skipped once a failure is
      // recorded.
      if (!failure_) start_attempt(index, next);
    });
  }

  // These four are held by reference and must outlive run(); download_update keeps them alive for
  // that long.
  const DownloadClient& client_;
  const std::string& url_;
  const UpdateTempFile& file_;
  const ProgressContext& progress_;
  DownloadSeams seams_;
  http::MultiLoop loop_;

  std::optional<std::string> failure_;
  bool finished_ = false;
  std::optional<Single> single_;
  std::uint64_t probe_count_ = 0;
  std::uint64_t total_ = 0;
  std::vector<ByteRange> ranges_;
  std::size_t next_index_ = 0;
  std::size_t running_ = 0;
  std::atomic<std::uint64_t> completed_{0};
};

}  // namespace

Result<DownloadClient> build_download_client(const UpdateRelease& release, const DownloadClientOptions& options) {
  DownloadClient client;
  client.timing = options.timing;
  http::ClientOptions& o = client.options;
  http::Headers headers = release.request.headers;
  auto set_header = [&](const std::string& name, const std::string& value) {
    // Replaces every header that header_name_equals matches with the given name, so the release
    // cannot override these two values.
    std::erase_if(headers, [&](const auto& h) { return http::header_name_equals(h.first, name); });
    headers.emplace_back(name, value);
  };
  set_header("Accept", "application/octet-stream");
  // Nothing is decoded: the bytes on the wire are the installer's bytes.
  set_header("Accept-Encoding", "identity");
  o.user_agent = kUpdaterUserAgent;
  o.headers = std::move(headers);
  o.protocols = "http,https";
  o.connect_timeout = options.timing.connect;
  o.read_timeout = options.timing.read;
  // A time-out carried by the release takes precedence over the configured whole-request limit.
  o.total_timeout = release.request.timeout.value_or(options.timing.whole);
  o.ca_file = options.ca_file;
  // no_proxy is checked first, so it wins over a named proxy; with neither set, proxy_rule keeps
  // its default.
  if (release.request.no_proxy) {
    o.proxy_rule = http::ProxyRule::none;
  } else if (release.request.proxy) {
    o.proxy_rule = http::ProxyRule::named;
    o.proxy = *release.request.proxy;
  }
  // Refuses an unusable proxy address now rather than at the first request.
  std::stop_source unused;
  // This loop is built only to validate the options and is never run.
  http::MultiLoop check(o, unused.get_token());
  if (auto ready = check.ready(); !ready) {
    return make_error(update_io_error_text(platform::ErrorRecord{platform::ErrorKind::http, 0, ready.error(), nullptr}));
  }
  return client;
}

std::vector<ByteRange> plan_ranges(std::uint64_t total) {
  std::vector<ByteRange> out;
  if (total == 0 || total > kMaxUpdateSize) return out;
  // Shifting by 22 divides by kRangeSize (4 MiB) and rounds up. Example: 4194305 bytes give two
  // ranges, [0, 4194303] and [4194304, 4194304].
  std::uint64_t n = (total >> 22) + ((total & (kRangeSize - 1)) != 0 ? 1 : 0);
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t first = i * kRangeSize;
    // Only the last range is shortened, to end at total - 1.
    std::uint64_t last = std::min(first + kRangeSize, total) - 1;
    out.push_back({first, last});
  }
  return out;
}

std::string range_header_value(const ByteRange& range) {
  return "bytes=" + std::to_string(range.first) + "-" + std::to_string(range.last);
}

std::string expected_content_range(const ByteRange& range, std::uint64_t total) {
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(total);
}

std::string download_status_text(long status) {
  // A status with no standard reason phrase gets kUnknownStatusText in its place.
  auto phrase = platform::http::standard_reason_phrase(status);
  return kDownloadFailedPrefix + std::to_string(status) + " " +
         (phrase ? std::string(*phrase) : std::string(kUnknownStatusText));
}

Status download_update(const DownloadClient& client, const std::string& url, const UpdateTempFile& download,
                       const ProgressContext& progress, std::stop_token stop, const DownloadSeams& seams) {
  // The callbacks capture this object, so it must live on this frame for the whole of run().
  Download d(client, url, download, progress, std::move(stop), seams);
  return d.run();
}

}  // namespace myrelbrook::update
