// The multi-transfer loop against the stand-in update service.
#include "platform/http_multi.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/update_service.h"

namespace myrelbrook::platform::http {
namespace {

using namespace std::chrono_literals;
using test::UpdateService;

// Every test here starts from these options: the test CA's bundle for HTTPS trust, a 5 s read
// time-out and a 30 s total bound, so a transfer that hangs ends with an error instead of blocking
// the test.
ClientOptions test_options() {
  ClientOptions o;
  o.ca_file = test::test_ca().ca_file().string();
  o.read_timeout = 5s;
  o.total_timeout = 30s;
  return o;
}

// done stays empty until on_done fires, so an empty done after run() means the transfer never
// ended; body gathers every piece on_body was given, in order.
struct Outcome {
  std::optional<Result<Head>> done;
  std::string body;
};

// Both callbacks write into out by reference, so out must stay alive and in place until the loop
// has run; an empty Verdict from on_body lets the transfer go on.
Transfer collect(const std::string& url, Outcome& out, Headers headers = {}) {
  Transfer t;
  t.url = url;
  t.headers = std::move(headers);
  t.on_body = [&out](std::string_view piece) -> Verdict {
    out.body.append(piece);
    return std::nullopt;
  };
  t.on_done = [&out](Result<Head> r) { out.done.emplace(std::move(r)); };
  return t;
}

// Three transfers share one run; a fourth, started after that run returned, must be served on one
// of the connections the first three used, as the service logs a conn id per request.
TEST(HttpMulti, FetchesWithDefaultHeadersAndReusesConnections) {
  UpdateService service;
  service.set_scenario({{"routes", {{"/a", {{"body", "hello"}, {"type", "text/plain"}}}}}});
  ClientOptions o = test_options();
  o.user_agent = "agent/1";
  o.headers = {{"Accept", "application/octet-stream"}, {"Accept-Encoding", "identity"}};
  std::stop_source stop;
  MultiLoop loop(o, stop.get_token());
  std::vector<Outcome> outs(3);
  // start queues a transfer and reports whether it was accepted; outcomes are read only after
  // run() has returned.
  for (auto& out : outs) ASSERT_TRUE(loop.start(collect(service.url("/a"), out)).ok());
  // No stop is requested, so true is expected; the stop test expects false.
  EXPECT_TRUE(loop.run());
  for (auto& out : outs) {
    ASSERT_TRUE(out.done && out.done->ok()) << (out.done ? out.done->error() : "no end");
    EXPECT_EQ((*out.done)->status, 200);
    EXPECT_EQ(out.body, "hello");
  }
  // A transfer started after the others ended reuses a pooled connection.
  Outcome later;
  ASSERT_TRUE(loop.start(collect(service.url("/a"), later)).ok());
  EXPECT_TRUE(loop.run());
  // Waits for all four log entries, so the checks do not outrun the service's logging.
  auto log = service.wait_for_log(4);
  ASSERT_EQ(log.size(), 4u);
  // The log keys headers in lower case; the user agent and default headers from the options must
  // reach the request.
  EXPECT_EQ(log[0]["headers"]["user-agent"], "agent/1");
  EXPECT_EQ(log[0]["headers"]["accept"], "application/octet-stream");
  EXPECT_EQ(log[0]["headers"]["accept-encoding"], "identity");
  std::set<int> earlier;
  // The connection ids of the first three requests; any of them may be the one the fourth reuses.
  for (int i = 0; i < 3; ++i) earlier.insert(log[static_cast<std::size_t>(i)]["conn"].get<int>());
  EXPECT_TRUE(earlier.count(log[3]["conn"].get<int>()));
}

// The expected outcomes set the redirect limit: 10 hops succeed and 11 fail with a text naming
// redirects. A redirect to a file: or ftp: URL fails with a text naming that scheme.
TEST(HttpMulti, RedirectRules) {
  UpdateService service;
  service.set_scenario({{"routes",
                         {{"/ok", {{"body", "fine"}}},
                          {"/to-file", {{"redirect", "file:///etc/passwd"}}},
                          {"/to-ftp", {{"redirect", "ftp://127.0.0.1/x"}}}}}});
  struct Case {
    std::string path;
    bool ok;
    std::string error_part;
  };
  std::vector<Case> cases = {
      {"/hop/2/ok", true, ""},
      {"/hop/10/ok", true, ""},
      {"/hop/11/ok", false, "redirects"},
      {"/to-file", false, "file"},
      {"/to-ftp", false, "ftp"},
  };
  for (const auto& c : cases) {
    std::stop_source stop;
    // A new loop per path keeps the cases apart.
    MultiLoop loop(test_options(), stop.get_token());
    Outcome out;
    ASSERT_TRUE(loop.start(collect(service.url(c.path), out)).ok());
    // run()'s result is not checked: a refused redirect still ends the transfer through on_done,
    // and that outcome is what each case checks.
    loop.run();
    ASSERT_TRUE(out.done) << c.path;
    EXPECT_EQ(out.done->ok(), c.ok) << c.path << ": " << (out.done->ok() ? "" : out.done->error());
    if (c.ok) {
      EXPECT_EQ(out.body, "fine");
    } else {
      EXPECT_NE(out.done->error().find(c.error_part), std::string::npos) << out.done->error();
    }
  }
}

// With protocols set to https, a plain http URL must end in an error; only the failure is checked,
// so no server is started.
TEST(HttpMulti, HttpsOnlyRefusesPlainHttp) {
  std::stop_source stop;
  ClientOptions o = test_options();
  o.protocols = "https";
  MultiLoop loop(o, stop.get_token());
  Outcome out;
  ASSERT_TRUE(loop.start(collect("http://127.0.0.1:9/x", out)).ok());
  loop.run();
  ASSERT_TRUE(out.done);
  EXPECT_FALSE(out.done->ok());
}

TEST(HttpMulti, ReadTimeoutEndsAStalledTransfer) {
  UpdateService service;
  // stallAfterBytes 3 makes the service send 012 of its ten bytes and then go silent.
  service.set_scenario({{"routes", {{"/stall", {{"body", "0123456789"}, {"stallAfterBytes", 3}}}}}});
  // The time-out runs from the start, so it also bounds connecting and the
  // service's first bytes: 2 s left too little room for a service held up on
  // a busy machine, and the transfer ended before "012" arrived.
  ClientOptions o = test_options();
  o.read_timeout = 5s;
  std::stop_source stop;
  MultiLoop loop(o, stop.get_token());
  Outcome out;
  ASSERT_TRUE(loop.start(collect(service.url("/stall"), out)).ok());
  loop.run();
  ASSERT_TRUE(out.done);
  ASSERT_FALSE(out.done->ok());
  // The error must equal the text read_timeout_text builds from the same option value.
  EXPECT_EQ(out.done->error(), read_timeout_text(o.read_timeout));
  // Bytes delivered before the stall still reach on_body.
  EXPECT_EQ(out.body, "012");
}

// 100000 chunks of 100 bytes at one per 50 ms would take about 5000 s, so both transfers are still
// running when the stop arrives.
TEST(HttpMulti, StopClosesEveryConnection) {
  UpdateService service;
  service.set_scenario({{"routes", {{"/slow", {{"bodyRepeat", {{"count", 100000}}}, {"chunkSize", 100},
                                               {"chunkDelayMs", 50}}}}}});
  // Only the stop may end these transfers: their time-outs outlast the
  // stopper's wait, however slowly a busy machine sets the connections up.
  ClientOptions o = test_options();
  o.read_timeout = 60s;
  o.total_timeout = 120s;
  std::stop_source stop;
  MultiLoop loop(o, stop.get_token());
  std::vector<Outcome> outs(2);
  for (auto& out : outs) ASSERT_TRUE(loop.start(collect(service.url("/slow"), out)).ok());
  bool both_active = false;
  // The stopper waits until the service reports both transfers active, so the stop lands on open
  // connections, then requests it from outside the loop's thread.
  std::thread stopper([&] {
    both_active = service.wait_for_active(2);
    stop.request_stop();
  });
  // A stopped run returns false.
  EXPECT_FALSE(loop.run());
  stopper.join();
  EXPECT_TRUE(both_active);
  // Stopped transfers get no on_done call.
  for (auto& out : outs) EXPECT_FALSE(out.done.has_value());
  auto log = service.wait_for_log(2, 20s);
  ASSERT_EQ(log.size(), 2u);
  // Each connection must be logged as ended by the client going away.
  for (auto& e : log) EXPECT_EQ(e["end"], "client-gone");
}

}  // namespace
}  // namespace myrelbrook::platform::http
