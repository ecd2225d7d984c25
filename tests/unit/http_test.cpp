/*
 * Exercises the blocking single-request call http::perform against a scripted local server and,
 * for certificate checks, the HTTPS update service. The scripted server records each raw request
 * it reads and answers with scripted replies. Each test fills a Request, often through get(),
 * calls perform, and checks the returned head, body or error text; where the wire format matters,
 * it also checks the exact bytes the server received. The callbacks on_head, on_body and cancelled
 * let tests stream, abort or cancel a transfer while it runs.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/scripted_server.h"
#include "support/update_service.h"

using namespace myrelbrook;
using namespace std::chrono_literals;
namespace http = myrelbrook::platform::http;
using test::ScriptedReply;
using test::ScriptedServer;

namespace {

// Bounds connecting to 2 s and the whole request to 20 s, so a broken script fails the test
// instead of stalling it.
http::Request get(const ScriptedServer& server, const std::string& path = "/x") {
  http::Request r;
  r.url = server.url(path);
  r.direct = true;
  r.connect_timeout = 2s;
  r.total_timeout = 20s;
  return r;
}

}  // namespace

TEST(Http, CollectsStatusHeadersAndBody) {
  // The reply repeats X-Thing in another case and pads its first value with spaces, so the lookups
  // below test case folding, trimming and order.
  ScriptedServer server(test::reply(201, "hello", {{"X-Thing", "  a b  "}, {"x-thing", "second"}}));
  auto r = get(server);
  r.headers = {{"X-One", "1"}, {"X-Empty", ""}};
  // Suppressing Accept keeps it off the wire, which the exact request text checked at the end
  // depends on.
  r.suppressed_headers = {"Accept"};
  auto res = http::perform(r);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->head.status, 201);
  EXPECT_EQ(res->body, "hello");
  // header() folds case, trims the surrounding spaces and gives the first of the repeated values.
  EXPECT_EQ(res->head.header("x-THING"), "a b");
  // header_values gives every value in the order received.
  EXPECT_EQ(res->head.header_values("X-Thing"), (std::vector<std::string>{"a b", "second"}));
  // A header that is absent gives an empty optional.
  EXPECT_FALSE(res->head.header("missing"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The whole request must be exactly this: Host first, then the caller's headers in the given
  // order, with an empty value written with no space after the colon, and no other header.
  EXPECT_EQ(requests[0], "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                             "\r\nX-One: 1\r\nX-Empty:\r\n\r\n");
}

TEST(Http, PostSendsBodyWithLengthAndCustomMethods) {
  ScriptedServer server(test::reply(200, "ok"));
  auto r = get(server, "/p");
  r.method = "POST";
  r.body = "{\"a\":1}";
  r.suppressed_headers = {"Accept", "Expect"};
  ASSERT_TRUE(http::perform(r).ok());
  r.method = "PUT";
  ASSERT_TRUE(http::perform(r).ok());
  r.method = "POST";
  r.body.reset();
  ASSERT_TRUE(http::perform(r).ok());
  auto req = server.requests();
  ASSERT_EQ(req.size(), 3u);
  EXPECT_TRUE(req[0].starts_with("POST /p HTTP/1.1\r\n"));
  // The 7 bytes of {"a":1} give Content-Length: 7, and the body follows the blank line after the
  // headers.
  EXPECT_NE(req[0].find("Content-Length: 7\r\n"), std::string::npos);
  EXPECT_TRUE(req[0].ends_with("\r\n\r\n{\"a\":1}"));
  EXPECT_TRUE(req[1].starts_with("PUT /p HTTP/1.1\r\n"));
  EXPECT_TRUE(req[1].ends_with("{\"a\":1}"));
  // A POST whose body was reset still sends Content-Length: 0.
  EXPECT_NE(req[2].find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(Http, RefusesOtherSchemes) {
  // Each URL is refused with the same text: other schemes, a URL with no scheme at all, and one
  // whose scheme only begins like http.
  for (std::string url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://x", "127.0.0.1:80/x", "httpx://a"}) {
    http::Request r;
    r.url = url;
    auto res = http::perform(r);
    ASSERT_FALSE(res.ok()) << url;
    EXPECT_NE(res.error().find("Unsupported URL scheme"), std::string::npos);
  }
  http::Request r;
  r.url = "https://127.0.0.1:1/";
  // allow_https false turns https into an unsupported scheme as well.
  r.allow_https = false;
  EXPECT_NE(http::perform(r).error().find("Unsupported URL scheme"), std::string::npos);
}

TEST(Http, RedirectsAreFollowedOnlyWhenAsked) {
  std::vector<ScriptedReply> script;
  ScriptedServer* self = nullptr;
  // The handler needs the server's own URL for Location, but server cannot be named inside its own
  // initialiser, so the handler reads it through self, which is set before any request.
  ScriptedServer server([&](const std::string& raw) {
    if (raw.starts_with("GET /moved")) return test::reply(302, "", {{"Location", self->url("/target")}});
    return test::reply(200, "target");
  });
  self = &server;
  auto r = get(server, "/moved");
  auto res = http::perform(r);
  ASSERT_TRUE(res.ok());
  // Without follow_redirects, the 302 itself is the result and only one request is made.
  EXPECT_EQ(res->head.status, 302);
  EXPECT_EQ(server.requests().size(), 1u);

  r.follow_redirects = true;
  res = http::perform(r);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->head.status, 200);
  EXPECT_EQ(res->body, "target");
  EXPECT_EQ(res->head.header("Location"), std::nullopt);
  // Following costs two more requests, /moved and /target, for three in all; the head is the final
  // response's, so it has no Location.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(Http, StreamsChunkedBodyAndCallbacksCanAbort) {
  // The body arrives as three chunks in chunked encoding: ab, cd and ef.
  ScriptedServer server(test::chunked_reply(200, {"ab", "cd", "ef"}));
  auto r = get(server);
  std::string streamed;
  r.on_body = [&](std::string_view piece) -> http::Verdict {
    streamed += piece;
    return std::nullopt;
  };
  auto res = http::perform(r);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(streamed, "abcdef");
  // When on_body takes the pieces, the result's body stays empty.
  EXPECT_EQ(res->body, "");

  r.on_body = [](std::string_view) -> http::Verdict { return "enough"; };
  // A text returned from on_body ends the transfer, and that text becomes the error.
  EXPECT_EQ(http::perform(r).error(), "enough");

  int heads = 0;
  r.on_body = nullptr;
  // on_head is called once for this response; returning a text from it ends the transfer with that
  // text.
  r.on_head = [&](const http::Head& head) -> http::Verdict {
    ++heads;
    if (head.status == 200 && head.header("Transfer-Encoding") == "chunked") return "head seen";
    return std::nullopt;
  };
  EXPECT_EQ(http::perform(r).error(), "head seen");
  EXPECT_EQ(heads, 1);
}

TEST(Http, RangeHeader) {
  ScriptedServer server(test::reply(206, "xyz"));
  auto r = get(server);
  // range_value(4, 6) must appear on the wire as bytes=4-6.
  r.headers = {{"Range", http::range_value(4, 6)}};
  auto res = http::perform(r);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->head.status, 206);
  EXPECT_NE(server.requests().at(0).find("\r\nRange: bytes=4-6\r\n"), std::string::npos);
}

TEST(Http, CancelStopsAStalledTransfer) {
  // Two 100-byte pieces; stall_after 1 makes the server send the first piece and then hang, so
  // only the cancel can end this within the 60 s bound.
  auto stalled = test::reply(200, std::string(100, 'a') + std::string(100, 'b'));
  stalled = test::split_body(stalled, 100);
  stalled.stall_after = 1;
  ScriptedServer server(stalled);
  std::atomic<bool> cancel{false};
  auto r = get(server);
  r.total_timeout = 60s;
  r.cancelled = [&] { return cancel.load(); };
  // The flag is set only after the server has seen the request plus 100 ms, so cancelled is polled
  // while the transfer is stalled.
  std::thread canceller([&] {
    server.wait_for_requests(1);
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  auto res = http::perform(r);
  canceller.join();
  // A cancelled transfer fails with exactly kCancelledText.
  EXPECT_EQ(res.error(), http::kCancelledText);
}

TEST(Http, TimeoutsAndRefusedConnections) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::chrono::milliseconds idle, total;
    const char* expected;
  };
  auto head_late = test::reply(200, "{}");
  head_late.delay_before_head = 3s;
  auto body_stall = test::split_body(test::reply(200, "0123456789"), 5);
  body_stall.stall_after = 1;
  auto trickle = test::split_body(test::reply(200, std::string(40, 'x')), 1);
  trickle.delay_between_pieces = 30ms;
  // Head late: 150 ms of silence ends it before the head's 3 s delay. Body stall: one 5-byte
  // piece, then silence. Trickle: 40 one-byte pieces 30 ms apart take about 1.2 s, with every gap
  // far below the 1000 ms idle bound, so only the 300 ms total bound ends it.
  std::vector<Case> cases = {
      {"head late", head_late, 150ms, 20s, "no data received for 150 milliseconds"},
      {"body stall", body_stall, 150ms, 20s, "no data received for 150 milliseconds"},
      {"trickle past total", trickle, 1000ms, 300ms, "Timeout was reached"},
  };
  for (auto& c : cases) {
    ScriptedServer server(c.reply);
    auto r = get(server);
    r.idle_timeout = c.idle;
    r.total_timeout = c.total;
    auto res = http::perform(r);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_NE(res.error().find(c.expected), std::string::npos) << c.name << ": " << res.error();
  }

  // Starting a server and destroying it at once leaves a port whose listener is gone, so
  // connecting there is refused.
  std::uint16_t closed_port;
  {
    ScriptedServer server(test::reply(200, ""));
    closed_port = server.port();
  }
  http::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  r.direct = true;
  auto res = http::perform(r);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().find("Couldn't connect to server"), std::string::npos) << res.error();
}

TEST(Http, EarlyCloseIsAnError) {
  auto cut = test::split_body(test::reply(200, "0123456789"), 5);
  // The server closes the connection after the first 5-byte piece of the 10-byte body.
  cut.close_after = 1;
  ScriptedServer server(cut);
  auto res = http::perform(get(server));
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().find("Transferred a partial file"), std::string::npos) << res.error();
}

TEST(Http, ManyThreadsAtOnce) {
  ScriptedServer server([](const std::string& raw) {
    // The path is the second word of the request line: in GET /t3-4 HTTP/1.1 it starts at index 4,
    // after GET and a space, and ends at the next space.
    auto path = raw.substr(4, raw.find(' ', 4) - 4);
    return test::reply(200, path);
  });
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        auto path = "/t" + std::to_string(i) + "-" + std::to_string(j);
        auto res = http::perform(get(server, path));
        if (res.ok() && res->body == path) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads of 5 requests must give 40 replies, each echoing its own path, over 40 connections,
  // one per perform.
  EXPECT_EQ(good.load(), 40);
  EXPECT_EQ(server.connections(), 40);
}

// The update service's certificate comes from the test CA. Trusting that bundle succeeds, while
// trusting another test CA fails with a certificate error; allow_https false refuses the URL
// outright.
TEST(Http, HttpsTrustsOnlyTheGivenCaBundle) {
  test::UpdateService service;
  service.set_scenario({{"routes", {{"/a", {{"body", "secure hello"}, {"type", "text/plain"}}}}}});
  http::Request r;
  r.url = service.url("/a");
  r.direct = true;
  r.total_timeout = 20s;
  r.ca_file = test::test_ca().ca_file().string();
  auto res = http::perform(r);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->head.status, 200);
  EXPECT_EQ(res->body, "secure hello");

  r.ca_file = test::other_test_ca().ca_file().string();
  res = http::perform(r);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().find("certificate"), std::string::npos) << res.error();

  r.ca_file = test::test_ca().ca_file().string();
  r.allow_https = false;
  EXPECT_NE(http::perform(r).error().find("Unsupported URL scheme"), std::string::npos);
}
