// Progress events: payload, cancel test and the 150 ms throttle, on a fake clock.
#include "update/progress.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace myrelbrook::update {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// Collects each payload sent through the context it builds, and owns the shared cancel generation
// and the fake clock value that tests change by hand.
struct Recorder {
  std::vector<nlohmann::json> events;
  // Starts equal to the 7 the context carries; a fetch_add(1) makes them differ, which the tests
  // treat as cancelled.
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(7);
  TimePoint now{std::chrono::seconds(1000)};

  // The callback checks every event name and keeps the payload; it captures `this`, so the context
  // must not outlive the Recorder.
  ProgressContext context() {
    return ProgressContext{[this](const std::string& name, const nlohmann::json& payload) {
                             EXPECT_EQ(name, "launcher-update-progress");
                             events.push_back(payload);
                           },
                           generation, 7, "stable"};
  }
  // Reads `now` at call time, so editing `now` between reports moves the reporter's clock.
  MonotonicClock clock() {
    return [this] { return now; };
  }
  std::vector<std::uint64_t> counts() const {
    std::vector<std::uint64_t> out;
    for (const auto& e : events) out.push_back(e["downloaded"].get<std::uint64_t>());
    return out;
  }
};

// dump() writes object keys sorted, so these strings also pin the exact key set; a missing total
// is written as null.
TEST(UpdateProgress, PayloadHasThreeSortedKeys) {
  EXPECT_EQ(update_progress_json("stable", 5, 10).dump(), R"({"channel":"stable","downloaded":5,"total":10})");
  EXPECT_EQ(update_progress_json("beta", 0, std::nullopt).dump(), R"({"channel":"beta","downloaded":0,"total":null})");
}

// The bump leaves the shared value at 8 against the context's 7, so the second emit sends nothing.
TEST(UpdateProgress, EmitChecksTheCancelGenerationFirst) {
  Recorder r;
  emit_update_progress(r.context(), 3, 9);
  r.generation->fetch_add(1);
  emit_update_progress(r.context(), 4, 9);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0]["downloaded"], 3);
}

TEST(UpdateProgress, FailedSendIsDropped) {
  // A default context with only `emit` set; the thrown error must not escape emit_update_progress.
  ProgressContext c;
  c.emit = [](const std::string&, const nlohmann::json&) { throw std::runtime_error("no window"); };
  EXPECT_NO_THROW(emit_update_progress(c, 1, std::nullopt));
}

// Each step advances the clock, reports one count and checks the running number of sent events:
// zero and repeated counts are never sent, the first non-zero goes at once, later ones need 150 ms
// since the last sent unless forced.
TEST(UpdateProgress, ThrottleRules) {
  struct Step {
    std::chrono::nanoseconds advance;
    std::uint64_t count;
    bool forced;
    bool sent;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // In the last case count 2 is dropped at 100 ms, count 3 goes 150 ms after count 1, and count 5
  // goes once 149 + 1 ms have passed since count 3.
  const std::vector<Case> cases = {
      {"zero is never sent", {{0ns, 0, false, false}, {0ns, 0, true, false}}},
      {"first non-zero at once", {{0ns, 1, false, true}}},
      {"same count dropped even forced", {{0ns, 5, false, true}, {1s, 5, true, false}}},
      {"149.999999 ms is too soon", {{0ns, 1, false, true}, {149999999ns, 2, false, false}}},
      {"150 ms is enough", {{0ns, 1, false, true}, {150ms, 2, false, true}}},
      {"149 ms forced is sent", {{0ns, 1, false, true}, {149ms, 2, true, true}}},
      {"final forced after a dropped one", {{0ns, 1, false, true}, {10ms, 2, false, false}, {1ms, 3, true, true}}},
      {"spacing counts from the last sent", {{0ns, 1, false, true}, {100ms, 2, false, false}, {50ms, 3, false, true},
                                             {149ms, 4, false, false}, {1ms, 5, false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Recorder and reporter per case keep clock and last-sent state from carrying over.
    Recorder r;
    ProgressReporter reporter(r.context(), 100, r.clock());
    std::size_t sent = 0;
    for (const auto& s : c.steps) {
      r.now += s.advance;
      report_download_progress(reporter, s.count, s.forced);
      if (s.sent) ++sent;
      ASSERT_EQ(r.events.size(), sent) << "at count " << s.count;
      if (s.sent) {
        EXPECT_EQ(r.events.back()["downloaded"], s.count);
      }
    }
  }
}

TEST(UpdateProgress, ClockBeforeTheStartOrTheLastEvent) {
  Recorder r;
  ProgressReporter reporter(r.context(), std::nullopt, r.clock());
  r.now -= 5s;  // before the start: elapsed counts as zero
  report_download_progress(reporter, 1, false);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_TRUE(r.events[0]["total"].is_null());
  r.now += 10s;
  report_download_progress(reporter, 2, false);
  ASSERT_EQ(r.events.size(), 2u);
  r.now -= 1s;  // earlier than the last event: not due
  report_download_progress(reporter, 3, false);
  EXPECT_EQ(r.events.size(), 2u);
}

// After cancelling, neither a 1 s gap nor forcing sends anything; only count 4 from before the
// bump remains.
TEST(UpdateProgress, CancelledReporterSendsNothingNotEvenForced) {
  Recorder r;
  ProgressReporter reporter(r.context(), 10, r.clock());
  report_download_progress(reporter, 4, false);
  r.generation->fetch_add(1);
  r.now += 1s;
  report_download_progress(reporter, 8, false);
  report_download_progress(reporter, 10, true);
  EXPECT_EQ(r.counts(), std::vector<std::uint64_t>{4});
}

}  // namespace
}  // namespace myrelbrook::update
