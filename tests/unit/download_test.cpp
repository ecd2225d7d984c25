// The installer download against the stand-in update service and its fault knobs.
#include "update/download.h"

#include <gtest/gtest.h>

#include <array>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "support/update_service.h"
#include "update/download_bounds.h"
#include "update/error.h"

namespace myrelbrook::update {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::UpdateService;

constexpr const char* kPath = "/installer.bin";

// Each test gets its own update service, a temp cache directory for the downloaded file and a list
// of progress payloads. The list is written under mutex_ and read back through events().
class DownloadTest : public ::testing::Test {
 protected:
  struct Run {
    Status status;
    std::string bytes;
  };

  // Three retry waits give up to four attempts per range; the bad-range test sees four requests
  // and three waits. The short waits keep retry tests quick, while the 5 s read and 60 s whole
  // limits stay well above what a passing download needs.
  static DownloadTiming fast_timing() {
    DownloadTiming t;
    t.retry_waits = {5ms, 10ms, 20ms};
    t.read = 5s;
    t.whole = 60s;
    return t;
  }

  // Every progress payload is stored. generation_ is shared with the download; the cancel test
  // advances it before stopping, after which no event may appear.
  ProgressContext progress() {
    return ProgressContext{[this](const std::string&, const json& payload) {
                             std::lock_guard lock(mutex_);
                             events_.push_back(payload);
                           },
                           generation_, 0, "stable"};
  }

  std::vector<json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Builds a client that trusts the test CA file, with the release's request headers and the given
  // timing.
  DownloadClient client(const DownloadTiming& timing, const UpdateRelease& release = {}) {
    auto c = build_download_client(release, DownloadClientOptions{test::test_ca().ca_file().string(), timing});
    EXPECT_TRUE(c.ok());
    return c.value();
  }

  // Serves `content` at kPath with the given knobs.
  void serve(const std::string& content, json knobs = json::object()) {
    // Each call replaces the whole scenario, so knobs from an earlier serve never carry over to
    // the next download in the same test.
    knobs["path"] = service_.write_file("installer.bin", content).string();
    service_.set_scenario({{"files", {{kPath, knobs}}}});
  }

  Run download(const DownloadSeams& seams = {}, const DownloadTiming& timing = fast_timing(),
               std::stop_token stop = {}, const UpdateRelease& release = {}) {
    // The file is read back even when the download failed. This lets tests tell a file never sized
    // (0 bytes) from one sized after the probe.
    auto file = create_update_temp_file(cache_.path());
    EXPECT_TRUE(file.ok());
    Run run{download_update(client(timing, release), service_.url(kPath), *file, progress(), stop, seams), ""};
    run.bytes = test::read_file_bytes(file->file_path());
    return run;
  }

  // Picks the logged requests that carried exactly this Range header; used to count attempts on
  // one range.
  std::vector<json> range_log(const std::string& range) {
    std::vector<json> out;
    for (auto& e : service_.log()) {
      if (e["range"] == range) out.push_back(e);
    }
    return out;
  }

  UpdateService service_;
  test::TempDir cache_;
  std::mutex mutex_;
  std::vector<json> events_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Ranges are inclusive first-last pieces of 4194304 bytes. 4194305 bytes gives 0-4194303 plus the
// one-byte 4194304-4194304. 2147483648 bytes gives 512 pieces, the last being
// 2143289344-2147483647. Zero bytes and anything above 2 GiB give an empty plan.
TEST(RangePlan, FourMebibytePiecesUpToTwoGibibytes) {
  EXPECT_TRUE(plan_ranges(0).empty());
  ASSERT_EQ(plan_ranges(1).size(), 1u);
  EXPECT_EQ(range_header_value(plan_ranges(1)[0]), "bytes=0-0");
  ASSERT_EQ(plan_ranges(4194304).size(), 1u);
  EXPECT_EQ(plan_ranges(4194304)[0].last, 4194303u);
  auto two = plan_ranges(4194305);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(range_header_value(two[1]), "bytes=4194304-4194304");
  EXPECT_EQ(expected_content_range(two[1], 4194305), "bytes 4194304-4194304/4194305");
  auto full = plan_ranges(2147483648ULL);
  ASSERT_EQ(full.size(), 512u);
  EXPECT_EQ(full.back().first, 2143289344u);
  EXPECT_EQ(full.back().last, 2147483647u);
  EXPECT_TRUE(plan_ranges(2147483649ULL).empty());
}

// The phrase comes from the client's own table, not the server's reply. 418 and 599 both get
// "<unknown status code>", and a reply whose reason is "Nope" still reads as Not Found.
TEST(DownloadStatusText, UsesOurOwnPhrases) {
  EXPECT_EQ(download_status_text(404), "updater download failed with HTTP 404 Not Found");
  EXPECT_EQ(download_status_text(416), "updater download failed with HTTP 416 Range Not Satisfiable");
  EXPECT_EQ(download_status_text(599), "updater download failed with HTTP 599 <unknown status code>");
  EXPECT_EQ(download_status_text(418), "updater download failed with HTTP 418 <unknown status code>");
}

TEST_F(DownloadTest, RangedSizes) {
  // The sizes are one byte, exactly one piece, one piece plus a byte, and several pieces with a
  // short last one.
  for (std::uint64_t total : {1ULL, 4194304ULL, 4194305ULL, 10000000ULL}) {
    SCOPED_TRACE(total);
    events_.clear();
    std::string content = test::pattern_bytes(total, static_cast<unsigned>(total));
    serve(content);
    std::size_t before = service_.log().size();
    auto run = download();
    ASSERT_TRUE(run.status.ok()) << run.status.error();
    EXPECT_TRUE(run.bytes == content);
    auto ranges = plan_ranges(total);
    // Expected: one probe plus one request per planned range. Requests run concurrently, so their
    // log order is not fixed and they are compared as a set. For a total of 1, the probe and the
    // single range are both "bytes=0-0 bytes 0-0/1"; the set holds that once while mine still
    // counts two.
    auto log = service_.wait_for_log(before + 1 + ranges.size());
    std::vector<json> mine(log.begin() + static_cast<std::ptrdiff_t>(before), log.end());
    ASSERT_EQ(mine.size(), 1 + ranges.size());
    std::set<std::string> seen;
    for (auto& e : mine) {
      EXPECT_EQ(e["status"], 206);
      seen.insert(e["range"].get<std::string>() + " " + e["contentRange"].get<std::string>());
    }
    std::set<std::string> want = {"bytes=0-0 bytes 0-0/" + std::to_string(total)};
    for (auto& r : ranges) want.insert(range_header_value(r) + " " + expected_content_range(r, total));
    EXPECT_EQ(seen, want);
    // There is one progress event per finished range. Each carries the total, and downloaded never
    // goes back and ends at the full size.
    auto ev = events();
    ASSERT_EQ(ev.size(), ranges.size());
    std::uint64_t last = 0;
    for (auto& e : ev) {
      EXPECT_EQ(e["total"], total);
      EXPECT_GE(e["downloaded"].get<std::uint64_t>(), last);
      last = e["downloaded"].get<std::uint64_t>();
    }
    EXPECT_EQ(last, total);
  }
}

TEST_F(DownloadTest, ProbeRepliesThatEndTheDownload) {
  struct Case {
    std::string name;
    json probe;
    std::string text;
  };
  // Every case fails at the probe. That means no events, an empty file because it was never sized,
  // and exactly one logged request.
  const std::vector<Case> cases = {
      {"no Content-Range", {{"contentRange", nullptr}}, kInvalidContentRangeText},
      {"unknown total", {{"contentRange", "bytes 0-0/*"}}, kInvalidContentRangeText},
      {"zero total", {{"contentRange", "bytes 0-0/0"}}, kInvalidContentRangeText},
      {"other prefix", {{"contentRange", "items 0-0/1000"}}, kInvalidContentRangeText},
      {"other range", {{"contentRange", "bytes 0-1/5"}}, kInvalidContentRangeText},
      {"over 2 GiB", {{"contentRange", "bytes 0-0/2147483649"}}, kUpdateOver2GiBText},
      {"empty probe body", {{"probeBody", 0}}, kEmptyProbeBodyText},
      {"two probe bytes", {{"probeBody", 2}}, kInvalidProbeBodyText},
      {"404", {{"status", 404}, {"reason", "Nope"}}, "updater download failed with HTTP 404 Not Found"},
      {"599", {{"status", 599}}, "updater download failed with HTTP 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the probe reply is altered; the rest of the 1000-byte file would otherwise download
    // normally.
    serve(test::pattern_bytes(1000), {{"ranges", {{"bytes=0-0", c.probe}}}});
    std::size_t before = service_.log().size();
    auto run = download();
    ASSERT_FALSE(run.status.ok());
    EXPECT_EQ(run.status.error(), c.text);
    // Nothing was sized or written, and no range was asked for.
    EXPECT_EQ(run.bytes.size(), 0u);
    auto log = service_.wait_for_log(before + 1);
    EXPECT_EQ(log.size(), before + 1);
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(DownloadTest, ServerIgnoringRangesIsReadAsOneStream) {
  std::string content = test::pattern_bytes(300000, 3);
  // With ranges ignored, the probe's reply is the whole body, sent without a length in 50000-byte
  // chunks. The client reads it as the download instead of asking for pieces, so only the probe is
  // logged and every event has a null total.
  serve(content, {{"ignoreRange", true}, {"contentLength", nullptr}, {"chunkSize", 50000}});
  auto run = download();
  ASSERT_TRUE(run.status.ok()) << run.status.error();
  EXPECT_TRUE(run.bytes == content);
  auto ev = events();
  ASSERT_FALSE(ev.empty());
  for (auto& e : ev) EXPECT_TRUE(e["total"].is_null());
  EXPECT_EQ(ev.back()["downloaded"], content.size());
  auto log = service_.wait_for_log(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["range"], "bytes=0-0");

  // With a length, every event carries it.
  events_.clear();
  serve(content, {{"ignoreRange", true}});
  run = download();
  ASSERT_TRUE(run.status.ok()) << run.status.error();
  EXPECT_TRUE(run.bytes == content);
  for (auto& e : events()) EXPECT_EQ(e["total"], content.size());

  // An empty body from a range-ignoring server is reported as a truncated download, not as
  // success.
  serve("", {{"ignoreRange", true}});
  run = download();
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error(), kTruncatedDownloadText);
}

TEST_F(DownloadTest, ContentEncodingLabelChangesNothing) {
  std::string content = test::pattern_bytes(5000, 9);
  // The gzip label is not acted on: the saved bytes are the raw bytes sent, on both the ranged and
  // the single-stream path. Every request asks for identity encoding.
  serve(content, {{"headers", {{"Content-Encoding", "gzip"}}}});
  auto run = download();
  ASSERT_TRUE(run.status.ok()) << run.status.error();
  EXPECT_TRUE(run.bytes == content);
  serve(content, {{"headers", {{"Content-Encoding", "gzip"}}}, {"ignoreRange", true}});
  run = download();
  ASSERT_TRUE(run.status.ok()) << run.status.error();
  EXPECT_TRUE(run.bytes == content);
  for (auto& e : service_.log()) {
    EXPECT_EQ(e["headers"]["user-agent"], "myrelbrook-launcher-updater/1");
    EXPECT_EQ(e["headers"]["accept"], "application/octet-stream");
    EXPECT_EQ(e["headers"]["accept-encoding"], "identity");
  }
}

TEST_F(DownloadTest, ReleaseHeadersJoinAndMayNameTheirUserAgent) {
  serve(test::pattern_bytes(10));
  UpdateRelease release;
  // The release's User-Agent replaces the default and extra headers are added, but Accept stays
  // application/octet-stream whatever the release sets.
  release.request.headers = {{"User-Agent", "custom/2"}, {"X-Extra", "1"}, {"Accept", "text/html"}};
  auto run = download({}, fast_timing(), {}, release);
  ASSERT_TRUE(run.status.ok()) << run.status.error();
  for (auto& e : service_.log()) {
    EXPECT_EQ(e["headers"]["user-agent"], "custom/2");
    EXPECT_EQ(e["headers"]["x-extra"], "1");
    EXPECT_EQ(e["headers"]["accept"], "application/octet-stream");
  }
}

TEST_F(DownloadTest, BadRangeRepliesAreRetriedWithGrowingWaits) {
  struct Case {
    std::string name;
    json knobs;
    bool default_waits;
  };
  // A 1000-byte file plans a single range, bytes=0-999. The probe gets a normal reply and every
  // request for that range gets the faulty one, so all four attempts fail.
  const std::vector<Case> cases = {
      {"range answered 200", {{"status", 200}}, true},
      {"Content-Range in other case", {{"contentRange", "Bytes 0-999/1000"}}, false},
      {"Content-Range with a blank", {{"contentRange", "bytes  0-999/1000"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(test::pattern_bytes(1000), {{"ranges", {{"bytes=0-0", json::object()}, {"*", c.knobs}}}});
    std::size_t before_all = service_.log().size();
    std::size_t before = range_log("bytes=0-999").size();
    std::vector<std::chrono::milliseconds> waits;
    DownloadSeams seams;
    seams.on_retry_wait = [&](std::size_t, unsigned, std::chrono::milliseconds w) { waits.push_back(w); };
    DownloadTiming timing = fast_timing();
    // Only the 200 case uses the default waits, which are checked to be 500, 1000 and 2000 ms; the
    // other cases keep the fast waits.
    if (c.default_waits) timing.retry_waits = DownloadTiming{}.retry_waits;
    auto run = download(seams, timing);
    ASSERT_FALSE(run.status.ok());
    EXPECT_EQ(run.status.error(), kInvalidByteRangeText);
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>(timing.retry_waits.begin(), timing.retry_waits.end())));
    if (c.default_waits) {
      EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 2000ms}));
    }
    // The probe plus four attempts makes five log entries. The waits reported through
    // on_retry_wait match the configured list in order.
    service_.wait_for_log(before_all + 5);
    EXPECT_EQ(range_log("bytes=0-999").size(), before + 4);
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(DownloadTest, DropsAreRetried) {
  std::string content = test::pattern_bytes(10000, 4);
  // The knobs array applies per attempt. Two attempts drop after 100 bytes and the third
  // completes; only the completed range yields a progress event.
  serve(content, {{"ranges", {{"bytes=0-9999", json::array({{{"dropAfterBytes", 100}}, {{"dropAfterBytes", 100}}, json::object()})}}}});
  auto run = download();
  ASSERT_TRUE(run.status.ok()) << run.status.error();
  EXPECT_TRUE(run.bytes == content);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["downloaded"], 10000);
  service_.wait_for_log(4);
  auto attempts = range_log("bytes=0-9999");
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[0]["end"], "dropped");
  EXPECT_EQ(attempts[2]["end"], "complete");
}

TEST_F(DownloadTest, FourDropsGiveTheFourthText) {
  // Attempts drop after 100, 200, 300 and 400 bytes, so the last leaves 10000 - 400 = 9600 bytes
  // missing. Finding 9600 in the error shows the reported text comes from the fourth attempt.
  serve(test::pattern_bytes(10000, 5),
        {{"ranges", {{"bytes=0-9999", json::array({{{"dropAfterBytes", 100}}, {{"dropAfterBytes", 200}},
                                                   {{"dropAfterBytes", 300}}, {{"dropAfterBytes", 400}}})}}}});
  auto run = download();
  ASSERT_FALSE(run.status.ok());
  // Only the last attempt's own wording survives.
  EXPECT_NE(run.status.error().find("9600"), std::string::npos) << run.status.error();
  // A range that never completed reports no progress at all.
  EXPECT_TRUE(events().empty());
}

TEST_F(DownloadTest, RangeLengthFaults) {
  struct Case {
    std::string name;
    json knobs;
    std::string text;
  };
  // Three bytes more than asked for, or a lengthless reply that stops at 600 of 1000 bytes, each
  // fails the range with its own text.
  const std::vector<Case> cases = {
      {"extra bytes", {{"extraBytes", 3}, {"chunkSize", 400}}, kMoreBytesThanExpectedText},
      {"short, close-delimited", {{"contentLength", nullptr}, {"truncateBytes", 600}}, kTruncatedDownloadText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(test::pattern_bytes(1000, 6), {{"ranges", {{"bytes=0-999", c.knobs}}}});
    auto run = download();
    ASSERT_FALSE(run.status.ok());
    EXPECT_EQ(run.status.error(), c.text);
    // The overflowing piece never reached the file: it keeps its planned size.
    EXPECT_EQ(run.bytes.size(), 1000u);
  }
}

TEST_F(DownloadTest, StalledReplyHitsTheReadTimeout) {
  // The probe reply is held for 60 s, so the 300 ms read limit expires first and its text becomes
  // the result.
  serve(test::pattern_bytes(1000), {{"ranges", {{"bytes=0-0", {{"delayMs", 60000}}}}}});
  DownloadTiming timing = fast_timing();
  timing.read = 300ms;
  auto run = download({}, timing);
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error(), platform::http::read_timeout_text(300ms));
}

TEST_F(DownloadTest, AtMostFourAtOnceInIncreasingOrder) {
  // Six full pieces and a 7-byte tail make seven ranges. Slow 262144-byte chunks keep several in
  // flight, so the limit of four concurrent requests is actually reached.
  const std::uint64_t total = 6 * kRangeSize + 7;
  std::string content = test::pattern_bytes(total, 8);
  serve(content, {{"ranges", {{"bytes=0-0", json::object()}, {"*", {{"chunkSize", 262144}, {"chunkDelayMs", 5}}}}}});
  std::vector<std::size_t> starts;
  DownloadSeams seams;
  seams.on_range_start = [&](std::size_t i) { starts.push_back(i); };
  auto run = download(seams);
  ASSERT_TRUE(run.status.ok()) << run.status.error();
  EXPECT_TRUE(run.bytes == content);
  // Ranges start in plan order, and the log holds the probe plus seven requests.
  EXPECT_EQ(starts, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
  auto log = service_.wait_for_log(8);
  EXPECT_LE(service_.max_concurrent(), 4);
  // Every range was asked for exactly once.
  std::multiset<std::string> asked;
  for (auto& e : log) asked.insert(e["range"].get<std::string>());
  for (auto& r : plan_ranges(total)) EXPECT_EQ(asked.count(range_header_value(r)), 1u);
  auto ev = events();
  ASSERT_EQ(ev.size(), 7u);
  // Downloaded strictly grows across the seven events, one per completed range.
  for (std::size_t i = 1; i < ev.size(); ++i) EXPECT_GT(ev[i]["downloaded"], ev[i - 1]["downloaded"]);
}

TEST_F(DownloadTest, DiskFullFailsAtOnceAndDropsTheOthers) {
  // Eight ranges are planned; the write seam fails every write landing in the second piece with
  // ENOSPC.
  const std::uint64_t total = 7 * kRangeSize + 1;
  serve(test::pattern_bytes(total, 10),
        {{"ranges", {{"bytes=0-0", json::object()}, {"*", {{"chunkSize", 65536}, {"chunkDelayMs", 20}}}}}});
  std::vector<std::size_t> starts;
  int retries = 0;
  DownloadSeams seams;
  seams.on_range_start = [&](std::size_t i) { starts.push_back(i); };
  seams.on_retry_wait = [&](std::size_t, unsigned, std::chrono::milliseconds) { ++retries; };
  seams.write_at = [](const platform::FileDescriptor& fd, std::span<const std::uint8_t> bytes,
                      std::uint64_t offset) -> platform::IoResult<void> {
    if (offset >= kRangeSize && offset < 2 * kRangeSize) return platform::os_error(ENOSPC);
    return platform::write_all_at(fd, bytes, offset);
  };
  auto run = download(seams);
  ASSERT_FALSE(run.status.ok());
  // Disk full is never retried and ends the download at once. Only the first four ranges ever
  // started, so later ones sent no request and are absent from the log. The started ones are cut
  // off and logged as client-gone.
  EXPECT_EQ(run.status.error(), kDiskFullText);
  EXPECT_EQ(retries, 0);
  EXPECT_EQ(starts, (std::vector<std::size_t>{0, 1, 2, 3}));
  // A range whose request had not gone out yet leaves no trace at all.
  auto log = service_.wait_for_log(5, 2s);
  // The count runs from the probe plus the failing range up to the probe plus all four started
  // ranges, depending on how far each request got before the failure.
  ASSERT_GE(log.size(), 2u);
  ASSERT_LE(log.size(), 5u);
  for (auto& e : log) {
    if (e["range"] != "bytes=0-0") {
      EXPECT_EQ(e["end"], "client-gone") << e.dump();
    }
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(DownloadTest, CancelStopsEverythingAndNoEventFollows) {
  const std::uint64_t total = 3 * kRangeSize;
  serve(test::pattern_bytes(total, 11),
        {{"ranges", {{"bytes=0-0", json::object()}, {"*", {{"chunkSize", 16384}, {"chunkDelayMs", 20}}}}}});
  // Cancel once every range is under way, so each request reached the service.
  std::array<std::atomic<bool>, 3> writing{};
  DownloadSeams seams;
  seams.write_at = [&](const platform::FileDescriptor& fd, std::span<const std::uint8_t> bytes,
                       std::uint64_t offset) {
    // offset / kRangeSize maps each write to range index 0, 1 or 2, marking that range as
    // receiving body bytes.
    writing[offset / kRangeSize] = true;
    return platform::write_all_at(fd, bytes, offset);
  };
  std::stop_source stop;
  // Waits up to 30 s for all three flags, then bumps the shared generation, and only after that
  // requests stop.
  std::thread canceller([&] {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(writing[0] && writing[1] && writing[2]) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    generation_->fetch_add(1);
    stop.request_stop();
  });
  auto run = download(seams, fast_timing(), stop.get_token());
  canceller.join();
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error(), kDownloadCancelledText);
  // Four entries: the probe plus three range requests, each cut off while its body was still being
  // sent.
  auto log = service_.wait_for_log(4, 20s);
  ASSERT_EQ(log.size(), 4u);
  for (auto& e : log) {
    if (e["range"] != "bytes=0-0") {
      EXPECT_EQ(e["end"], "client-gone") << e.dump();
    }
  }
  // The 200 ms pause catches any event a worker might emit after the download returned; none may
  // appear, before or after.
  std::size_t seen = events().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events().size(), seen);
  EXPECT_EQ(seen, 0u);
}

}  // namespace
}  // namespace myrelbrook::update

namespace myrelbrook::update {
namespace {

// The child half of the tmpfs run below: only does something when the parent
// started it inside its private mount namespace.
TEST(DownloadDiskFullChild, RealSmallTmpfs) {
  // The parent passes the tmpfs mount, the file URL and the CA file through these variables. In a
  // normal run they are unset and the test skips.
  const char* dir = std::getenv("MYRELBROOK_TEST_TMPFS_DIR");
  const char* url = std::getenv("MYRELBROOK_TEST_TMPFS_URL");
  const char* ca = std::getenv("MYRELBROOK_TEST_TMPFS_CA");
  if (dir == nullptr || url == nullptr || ca == nullptr) GTEST_SKIP() << "only run by DownloadDiskFull.RealSmallTmpfs";
  auto file = create_update_temp_file(dir);
  ASSERT_TRUE(file.ok()) << file.error();
  DownloadTiming timing;
  timing.retry_waits = {std::chrono::milliseconds(5), std::chrono::milliseconds(5), std::chrono::milliseconds(5)};
  auto client = build_download_client(UpdateRelease{}, DownloadClientOptions{std::string(ca), timing});
  ASSERT_TRUE(client.ok());
  int retries = 0;
  DownloadSeams seams;
  seams.on_retry_wait = [&](std::size_t, unsigned, std::chrono::milliseconds) { ++retries; };
  auto run = download_update(*client, url, *file, ProgressContext{}, {}, seams);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error(), kDiskFullText);
  EXPECT_EQ(retries, 0);
}

TEST(DownloadDiskFull, RealSmallTmpfs) {
  // Mounting a tmpfs needs root and a private mount namespace from unshare -m, so the mount
  // disappears with the child and the host's mounts are untouched. Without either, the test skips.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private tmpfs";
  if (std::system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no private mount namespace here";
  UpdateService service;
  // 3 MiB into a 1 MiB file system: sizing the sparse file works, writing does not.
  auto path = service.write_file("big.bin", test::pattern_bytes(3 * 1024 * 1024, 12));
  service.set_scenario({{"files", {{"/big.bin", {{"path", path.string()}}}}}});
  test::TempDir mount_point;
  test::TempDir out;
  std::string output = (out.path() / "child.txt").string();
  // The buffer is zeroed and readlink gets one byte less than its size, so the path it writes
  // always ends in a terminator.
  char self[4096] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // Runs this same test binary through unshare with the three variables set. It mounts a 1 MiB
  // tmpfs at mount_point inside the new namespace, execs only the child test there and sends all
  // its output to child.txt.
  std::string cmd = "MYRELBROOK_TEST_TMPFS_DIR='" + mount_point.path().string() + "' MYRELBROOK_TEST_TMPFS_URL='" +
                    service.url("/big.bin") + "' MYRELBROOK_TEST_TMPFS_CA='" + test::test_ca().ca_file().string() +
                    "' unshare -m sh -c \"mount -t tmpfs -o size=1m tmpfs '" + mount_point.path().string() +
                    "' && exec '" + self + "' --gtest_filter=DownloadDiskFullChild.RealSmallTmpfs\" > '" + output +
                    "' 2>&1";
  int status = std::system(cmd.c_str());
  std::string text = test::read_file_bytes(output);
  EXPECT_EQ(status, 0) << text;
  // Exit status 0 alone would also pass a skipped child, so the output must also show one passed
  // test and no SKIPPED.
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
  EXPECT_EQ(text.find("SKIPPED"), std::string::npos) << text;
}

}  // namespace
}  // namespace myrelbrook::update
