/*
 * Tests the loopback client against ScriptedServer, which serves scripted reply bytes and records
 * every raw request. They cover how requests are built and what bytes go on the wire, proxy and
 * redirect refusal, the order of reply checks (version header, apiVersion member, status, error
 * member), the health probe's size and identity rules, transport failures, gating on registration,
 * and claim sequence and reply validation. SwitchableServer lets one server change its reply
 * between calls. Registered puts a ServerConnection into a fresh ManagedState, which
 * post_local_json reads, while the health probes take token and port directly.
 */
#include "shell/local_server/local_client.h"
#include "update/install_claim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "support/scripted_server.h"

using namespace myrelbrook;
using namespace myrelbrook::shell;
using namespace std::chrono_literals;
using json = nlohmann::json;
using test::ScriptedReply;
using test::ScriptedServer;

namespace {

// Registered with every server; the tests compare it verbatim inside the Cookie header.
const std::string kToken = "0123456789abcdef0123456789abcdef";
// The exact error text the client returns for a reply it cannot accept: a non-object body, a wrong
// instance id, or a bad claim value.
const std::string kInvalid = "Лаунчер вернул некорректный ответ. Повторите попытку.";

struct Registered {
  platform::ManagedState state;
  // Registration happens in the constructor, before any request can be made through this state.
  explicit Registered(std::uint16_t port) { register_server_connection(state, ServerConnection{kToken, port}); }
};

// A reply whose head carries the version header when `version` is set.
ScriptedReply json_reply(int status, const std::string& body, std::optional<std::string> version = "1") {
  test::Headers headers = {{"Content-Type", "application/json"}};
  // With std::nullopt the reply has no version header at all, which ReplyChecksInOrder expects the
  // client to accept.
  if (version) headers.emplace_back("x-myrelbrook-api-version", *version);
  return test::reply(status, body, headers);
}

// A server whose reply can be changed between requests.
class SwitchableServer {
 public:
  // The handler runs on the server's thread and reads reply_ under the mutex, so set() from the
  // test thread does not race with it. server_ is declared last, so it is built after mutex_ and
  // reply_ and destroyed before them.
  SwitchableServer()
      : server_([this](const std::string&) {
          std::lock_guard lock(mutex_);
          return reply_;
        }) {}
  void set(ScriptedReply r) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(r);
  }
  ScriptedServer& server() { return server_; }

 private:
  std::mutex mutex_;
  ScriptedReply reply_;
  ScriptedServer server_;
};

}  // namespace

TEST(LocalClient, DefaultTimings) {
  LocalClientTiming t;
  EXPECT_EQ(t.connect, 2000ms);
  EXPECT_EQ(t.read, 15000ms);
  EXPECT_EQ(t.total, 30000ms);
  EXPECT_EQ(t.probe_total, 200ms);
  auto r = build_local_request(ServerConnection{kToken, 4242}, update::kClaimRoute);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->url, "http://127.0.0.1:4242/api/launcher-update/claim");
  EXPECT_EQ(r->method, "POST");
  EXPECT_FALSE(r->follow_redirects);
  EXPECT_FALSE(r->allow_https);
  EXPECT_TRUE(r->direct);
}

TEST(LocalClient, ExactRequestHeadsAndBodies) {
  // The same 200 reply answers all four requests.
  ScriptedServer server(json_reply(200, R"({"ok":true})"));
  Registered reg(server.port());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  // The expected header order is Host, the version header, then Cookie; body requests append
  // Content-Type and Content-Length after these.
  const std::string common = "x-myrelbrook-api-version: 1\r\nCookie: myrelbrook_desktop=" + kToken + "\r\n";

  // A std::nullopt body turns the request into a GET with no Content-Type or Content-Length.
  ASSERT_TRUE(post_local_json(reg.state, kStartupStatusRoute, std::nullopt).ok());
  ASSERT_TRUE(post_local_json(reg.state, kUseInstalledRoute, json::object()).ok());
  // A null member is written as null: {"releaseId":null} is 1 + 11 + 1 + 4 + 1 = 18 bytes,
  // matching the Content-Length below.
  ASSERT_TRUE(post_local_json(reg.state, kRejectRoute, json{{"releaseId", nullptr}}).ok());
  // Members are written in sorted key order and "ё" stays as raw UTF-8 bytes. Only the tail is
  // compared, so its Content-Length is not spelled out.
  ASSERT_TRUE(post_local_json(reg.state, update::kClaimRoute, json{{"sequence", 7}, {"b", "ё"}, {"a", 1}}).ok());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], "GET /api/ui/startup-status HTTP/1.1\r\n" + host + common + "\r\n");
  EXPECT_EQ(requests[1], "POST /api/ui/use-installed HTTP/1.1\r\n" + host + common +
                             "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(requests[2], "POST /api/ui/reject HTTP/1.1\r\n" + host + common +
                             "Content-Type: application/json\r\nContent-Length: 18\r\n\r\n{\"releaseId\":null}");
  EXPECT_TRUE(requests[3].ends_with("\r\n\r\n{\"a\":1,\"b\":\"ё\",\"sequence\":7}"));
}

// The proxy variables are set for the whole process and removed only after both calls. The
// counting listener must see no connection while the server sees one per call.
TEST(LocalClient, ProxyVariablesAreIgnored) {
  test::CountingListener proxy;
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  const char* names[] = {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"};
  for (auto name : names) ::setenv(name, address.c_str(), 1);
  ScriptedServer server(json_reply(200, "{}"));
  Registered reg(server.port());
  auto reply = post_local_json(reg.state, kUseInstalledRoute, json::object());
  auto health = probe_local_health(kToken, server.port(), "id", {.probe_total = 2000ms});
  for (auto name : names) ::unsetenv(name);
  EXPECT_TRUE(reply.ok()) << reply.error();
  // "{}" is a 200 but not a health reply, so the probe fails with kInvalid, which shows it reached
  // the real server.
  EXPECT_EQ(health.error(), kInvalid);
  EXPECT_EQ(proxy.connections(), 0);
  EXPECT_EQ(server.connections(), 2);
}

TEST(LocalClient, RedirectIsNotFollowed) {
  SwitchableServer s;
  Registered reg(s.server().port());
  struct Case {
    std::string body;
    std::string expected;
  };
  // A 302 counts as a non-2xx refusal: with no error member it gives kRejectedText, and with one
  // it gives that member's text.
  for (const auto& c : {Case{"{}", kRejectedText}, Case{R"({"error":"moved away"})", "moved away"}}) {
    auto r = json_reply(302, c.body);
    // The Location line goes right after the status line (first CRLF + 2) and points at this same
    // server, so following it would show up as a recorded "GET /target".
    r.head.insert(r.head.find("\r\n") + 2, "Location: " + s.server().url("/target") + "\r\n");
    s.set(r);
    auto reply = post_local_json(reg.state, kUseInstalledRoute, json::object());
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), c.expected);
  }
  for (const auto& raw : s.server().requests()) EXPECT_FALSE(raw.starts_with("GET /target")) << raw;
  // One request per case: nothing was retried or followed.
  EXPECT_EQ(s.server().requests().size(), 2u);
}

TEST(LocalClient, ReplyChecksInOrder) {
  SwitchableServer s;
  Registered reg(s.server().port());
  // The header must be exactly "1" ("01" fails) or absent.
  const std::vector<std::optional<std::string>> headers = {"1", "01", "2", std::nullopt};
  // apiVersion member text (empty: absent) and whether it passes as 1.
  const std::vector<std::pair<std::string, bool>> versions = {
      {"1", true}, {"1.0", true}, {"\"1\"", false}, {"true", false}, {"2", false}, {"null", false}, {"", true}};
  const std::vector<int> statuses = {200, 201, 302, 400, 500};
  int checked = 0;
  // 5 statuses × 4 headers × 7 apiVersion forms × 4 error forms = 560 replies. Expected order: any
  // version failure wins; otherwise 2xx succeeds; otherwise a string error member gives its text
  // (even an empty one); anything else gives kRejectedText.
  for (int status : statuses) {
    for (const auto& header : headers) {
      const bool header_ok = !header || *header == "1";
      for (const auto& [version, version_ok] : versions) {
        // The error member is absent, a string, an empty string, or a number; the number 5 is not
        // a string, so it falls through to kRejectedText.
        for (std::string error : {"", R"("error":"boom")", R"("error":"")", R"("error":5)"}) {
          std::string body = "{";
          if (!version.empty()) body += "\"apiVersion\":" + version;
          // The comma is added only when apiVersion was written; e.g. an empty version with the
          // "boom" error gives {"error":"boom"}.
          if (!error.empty()) body += (body.size() > 1 ? "," : "") + error;
          body += "}";
          s.set(json_reply(status, body, header));
          auto reply = post_local_json(reg.state, kStartupStatusRoute, std::nullopt);
          std::string expected;
          bool ok = false;
          // E.g. status 200, header "2", apiVersion 1 gives kVersionMismatchText even though the
          // status is a success.
          if (!header_ok || !version_ok) {
            expected = kVersionMismatchText;
          } else if (status >= 200 && status < 300) {
            ok = true;
          } else if (error == R"("error":"boom")") {
            expected = "boom";
          } else if (error == R"("error":"")") {
            expected = "";
          } else {
            expected = kRejectedText;
          }
          ASSERT_EQ(reply.ok(), ok) << status << " " << header.value_or("-") << " " << body;
          if (ok) {
            // On success the whole parsed body comes back unchanged.
            EXPECT_EQ(*reply, json::parse(body));
          } else {
            EXPECT_EQ(reply.error(), expected) << status << " " << header.value_or("-") << " " << body;
          }
          ++checked;
        }
      }
    }
  }
  EXPECT_EQ(checked, 5 * 4 * 7 * 4);

  // Bodies that are not objects, or not JSON at all.
  for (int status : {200, 500}) {
    // Valid JSON that is not an object is kInvalid whatever the status.
    for (std::string body : {"[1]", "3", "\"text\"", "null"}) {
      s.set(json_reply(status, body));
      EXPECT_EQ(post_local_json(reg.state, kStartupStatusRoute, std::nullopt).error(), kInvalid) << body;
    }
    // Empty, truncated, or trailing-garbage bodies fail with the JSON library's parse_error text
    // passed through unchanged.
    for (std::string body : {"", "{\"a\":", "{} trailing"}) {
      s.set(json_reply(status, body));
      auto reply = post_local_json(reg.state, kStartupStatusRoute, std::nullopt);
      ASSERT_FALSE(reply.ok());
      EXPECT_TRUE(reply.error().starts_with("[json.exception.parse_error.101]")) << reply.error();
    }
    // The header check wins over a broken body.
    s.set(json_reply(status, "{broken", "2"));
    EXPECT_EQ(post_local_json(reg.state, kStartupStatusRoute, std::nullopt).error(), kVersionMismatchText);
  }
  // Chunked replies read the same.
  s.set(test::chunked_reply(200, {"{\"apiVer", "sion\":1,", "\"x\":[1,2]}"}));
  // The chunk boundaries fall inside the "apiVersion" key, so the body must be reassembled before
  // it is parsed.
  auto reply = post_local_json(reg.state, kStartupStatusRoute, std::nullopt);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ((*reply)["x"], json({1, 2}));
}

TEST(LocalClient, HealthProbe) {
  SwitchableServer s;
  const std::string id = "instance-1";
  const auto ok_body = [&](const std::string& ready) {
    return R"({"apiVersion":1,"instanceId":")" + id + R"(","ready":)" + ready + "}";
  };
  // Pads with trailing spaces to exactly `size` bytes, which JSON allows, so only the size limit
  // decides the case; `size` must be at least the unpadded body's length.
  auto padded = [&](size_t size) {
    std::string body = ok_body("true");
    return body + std::string(size - body.size(), ' ');
  };
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::string expected_id;
    std::optional<bool> ready;  // none: the error below
    std::string error;
  };
  auto slow = json_reply(200, ok_body("true"));
  // The head is held back 1.5 s, well past the default 200 ms probe_total.
  slow.delay_before_head = 1500ms;
  // 4096 bytes pass and 4097 fail, whether sent whole, in 7 pieces, or as chunks of 2000 + 2097.
  // Unlike the route calls, the probe requires apiVersion to be the integer 1 (1.0 or absent is
  // kInvalid), a boolean ready, and an instanceId equal to a non-empty expected id. A 204 or 500
  // gives kNotConfirmedText, while a version header of 2 gives mismatch even on a 500.
  const std::vector<Case> cases = {
      {"ready", json_reply(200, ok_body("true")), id, true, ""},
      {"not ready", json_reply(200, ok_body("false")), id, false, ""},
      {"204", json_reply(204, ""), id, std::nullopt, kNotConfirmedText},
      {"500", json_reply(500, ok_body("true")), id, std::nullopt, kNotConfirmedText},
      {"4096", json_reply(200, padded(4096)), id, true, ""},
      {"4097", json_reply(200, padded(4097)), id, std::nullopt, kHealthTooLargeText},
      {"4096 in pieces", test::split_body(json_reply(200, padded(4096)), 7), id, true, ""},
      {"4097 in pieces", test::split_body(json_reply(200, padded(4097)), 7), id, std::nullopt, kHealthTooLargeText},
      {"4097 chunked", test::chunked_reply(200, {padded(2000), std::string(2097, ' ')}), id, std::nullopt,
       kHealthTooLargeText},
      {"ready as text", json_reply(200, ok_body("\"true\"")), id, std::nullopt, kInvalid},
      {"other instance", json_reply(200, ok_body("true")), "instance-2", std::nullopt, kInvalid},
      {"empty expected id", json_reply(200, R"({"apiVersion":1,"instanceId":"","ready":true})"), "", std::nullopt,
       kInvalid},
      {"apiVersion 1.0", json_reply(200, R"({"apiVersion":1.0,"instanceId":"instance-1","ready":true})"), id,
       std::nullopt, kInvalid},
      {"apiVersion absent", json_reply(200, R"({"instanceId":"instance-1","ready":true})"), id, std::nullopt,
       kInvalid},
      {"apiVersion 2", json_reply(200, R"({"apiVersion":2,"instanceId":"instance-1","ready":true})"), id,
       std::nullopt, kVersionMismatchText},
      {"header 2", json_reply(200, ok_body("true"), "2"), id, std::nullopt, kVersionMismatchText},
      {"header 2 on 500", json_reply(500, "", "2"), id, std::nullopt, kVersionMismatchText},
      {"not an object", json_reply(200, "[]"), id, std::nullopt, kInvalid},
      {"slow", slow, id, std::nullopt, "Timeout was reached"},
  };
  for (const auto& c : cases) {
    s.set(c.reply);
    // Only the slow case keeps the real 200 ms limit: a loaded machine must not fail the others.
    LocalClientTiming timing;
    if (c.name != "slow") timing.probe_total = 10000ms;
    // The blocking variant takes the port first and the token second, the reverse of
    // probe_local_health.
    auto r = probe_local_health_blocking(s.server().port(), kToken, c.expected_id, timing);
    if (c.ready) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.ready) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // Only the prefix is fixed; the transport appends its own detail.
      if (c.error == "Timeout was reached") {
        EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
      } else {
        EXPECT_EQ(r.error(), c.error) << c.name;
      }
    }
  }
  // The first recorded request is the probe; it carries the same Host, version and Cookie headers
  // as the route calls, and no body.
  auto raw = s.server().requests().at(0);
  EXPECT_EQ(raw, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.server().port()) +
                     "\r\nx-myrelbrook-api-version: 1\r\nCookie: myrelbrook_desktop=" + kToken + "\r\n\r\n");
}

TEST(LocalClient, TransportFailures) {
  // read is the longest gap allowed with no data and total caps the whole exchange; 200 ms of
  // silence trips the first two cases.
  const LocalClientTiming quick{.connect = 1000ms, .read = 200ms, .total = 5000ms, .probe_total = 200ms};
  auto stalled_head = json_reply(200, "{}");
  stalled_head.delay_before_head = 3000ms;
  auto stalled_body = test::split_body(json_reply(200, R"({"a":"0123456789"})"), 5);
  // Only the first piece is sent before the connection goes silent, so the read limit fires
  // mid-body.
  stalled_body.stall_after = 1;
  auto trickle = test::split_body(json_reply(200, "{\"a\":\"" + std::string(60, 'x') + "\"}"), 1);
  // Pieces arrive every 20 ms, so the 1000 ms read limit never trips and only the 300 ms total
  // does.
  trickle.delay_between_pieces = 20ms;
  auto cut = test::split_body(json_reply(200, R"({"a":"0123456789"})"), 5);
  // The connection closes after the first piece, before the declared length has arrived.
  cut.close_after = 1;
  struct Case {
    const char* name;
    ScriptedReply reply;
    LocalClientTiming timing;
    std::string error_start;
  };
  const Case cases[] = {
      {"stalled head", stalled_head, quick, "Timeout was reached: no data received for 200 milliseconds"},
      {"stalled body", stalled_body, quick, "Timeout was reached: no data received for 200 milliseconds"},
      {"trickle past total", trickle, {.read = 1000ms, .total = 300ms}, "Timeout was reached: Operation timed out"},
      {"early close", cut, quick, "Transferred a partial file"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.reply);
    Registered reg(server.port());
    auto reply = post_local_json(reg.state, kStartupStatusRoute, std::nullopt, c.timing);
    ASSERT_FALSE(reply.ok()) << c.name;
    EXPECT_TRUE(reply.error().starts_with(c.error_start)) << c.name << ": " << reply.error();
  }

  std::uint16_t closed;
  {
    // The server is destroyed at the end of this block, so its port has no listener when the
    // requests below are made.
    ScriptedServer gone(json_reply(200, "{}"));
    closed = gone.port();
  }
  Registered reg(closed);
  auto reply = post_local_json(reg.state, kStartupStatusRoute, std::nullopt, quick);
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().starts_with("Couldn't connect to server")) << reply.error();
  // With default timings a refused connection still fails at once rather than waiting for a
  // timeout.
  auto health = probe_local_health(kToken, closed, "id");
  EXPECT_TRUE(health.error().starts_with("Couldn't connect to server")) << health.error();
}

// Without a registration the client answers kNotReadyText and never connects. The first
// registration wins: a second one returns false and requests still reach the first server.
TEST(LocalClient, NotReadyBeforeRegistration) {
  ScriptedServer server(json_reply(200, "{}"));
  platform::ManagedState state;
  auto reply = post_local_json(state, kUseInstalledRoute, json::object());
  EXPECT_EQ(reply.error(), kNotReadyText);
  EXPECT_EQ(server.connections(), 0);
  EXPECT_TRUE(register_server_connection(state, ServerConnection{kToken, server.port()}));
  EXPECT_FALSE(register_server_connection(state, ServerConnection{"other", 1}));
  EXPECT_TRUE(post_local_json(state, kUseInstalledRoute, json::object()).ok());
  EXPECT_EQ(server.connections(), 1);
}

// A sequence passes only as an integer from 1 up to 9007199254740991 (2^53 − 1) that equals the
// expected value. A float form such as 3.0, a string, a negative value, null, an absent member, or
// a different number all give kInvalid.
TEST(LocalClient, ClaimSequence) {
  struct Case {
    std::string sequence;  // JSON text; empty: absent
    std::uint64_t expected;
    bool ok;
  };
  const Case cases[] = {
      {"1", 1, true},
      {"9007199254740991", 9007199254740991ULL, true},
      {"0", 0, false},
      {"9007199254740992", 9007199254740992ULL, false},
      {"3.0", 3, false},
      {"\"3\"", 3, false},
      {"-1", static_cast<std::uint64_t>(-1), false},
      {"4", 3, false},
      {"", 3, false},
      {"null", 3, false},
  };
  for (const auto& c : cases) {
    // An empty sequence text means a body with no sequence member at all.
    std::string body = c.sequence.empty() ? R"({"released":true})" : R"({"sequence":)" + c.sequence + "}";
    auto s = update::check_claim_sequence(json::parse(body), c.expected);
    EXPECT_EQ(s.ok(), c.ok) << body;
    if (!c.ok) {
      EXPECT_EQ(s.error(), kInvalid) << body;
    }
  }
  // The reply's apiVersion is checked too: 2 is a mismatch, 1.0 passes.
  EXPECT_EQ(update::check_claim_sequence(json::parse(R"({"sequence":1,"apiVersion":2})"), 1).error(), kVersionMismatchText);
  EXPECT_EQ(update::check_claim_sequence(json::parse(R"({"sequence":1,"apiVersion":1.0})"), 1).ok(), true);
  EXPECT_EQ(update::check_claim_sequence(json::parse("[1]"), 1).error(), kInvalid);
}

// When allowed is true, the lease must be a string that is neither empty nor all whitespace
// (U+00A0, U+3000 and U+2029 count as whitespace), and it is returned unchanged. When allowed is
// false, the lease must be absent or null and the result is an empty optional. A non-boolean or
// missing allowed is invalid.
TEST(LocalClient, ClaimReply) {
  struct Case {
    std::string members;  // besides "sequence":3
    std::optional<std::optional<std::string>> result;  // none: invalid
  };
  using L = std::optional<std::string>;
  const Case cases[] = {
      {R"("allowed":true,"lease":"abc")", L("abc")},
      {R"("allowed":true,"lease":"  a b\t")", L("  a b\t")},
      {R"("allowed":true,"lease":" ")", std::nullopt},
      {R"("allowed":true,"lease":"\u00a0")", std::nullopt},
      {R"("allowed":true,"lease":"\u3000\t\n\u2029")", std::nullopt},
      {R"("allowed":true,"lease":"\u3000x\u00a0")", L("\u3000x\u00a0")},
      {R"("allowed":true,"lease":"")", std::nullopt},
      {R"("allowed":true,"lease":null)", std::nullopt},
      {R"("allowed":true)", std::nullopt},
      {R"("allowed":true,"lease":5)", std::nullopt},
      {R"("allowed":false)", L()},
      {R"("allowed":false,"lease":null)", L()},
      {R"("allowed":false,"lease":"abc")", std::nullopt},
      {R"("allowed":false,"lease":"")", std::nullopt},
      {R"("allowed":"true","lease":"abc")", std::nullopt},
      {R"("allowed":1,"lease":"abc")", std::nullopt},
      {R"("lease":"abc")", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string body = R"({"sequence":3,)" + c.members + "}";
    auto r = update::check_claim_reply(json::parse(body), 3);
    if (c.result) {
      ASSERT_TRUE(r.ok()) << body;
      EXPECT_EQ(*r, *c.result) << body;
    } else {
      ASSERT_FALSE(r.ok()) << body;
      EXPECT_EQ(r.error(), kInvalid) << body;
    }
  }
  // A mismatched sequence is invalid even when the lease is fine.
  EXPECT_EQ(update::check_claim_reply(json::parse(R"({"sequence":4,"allowed":true,"lease":"x"})"), 3).error(), kInvalid);
}

// An absent apiVersion or the number 1 (1.0 included) passes, any other value is a mismatch, and a
// body that is not an object is kInvalid.
TEST(LocalClient, ApiVersionCheck) {
  EXPECT_TRUE(check_api_version(json::object()).ok());
  EXPECT_TRUE(check_api_version(json::parse(R"({"apiVersion":1})")).ok());
  EXPECT_TRUE(check_api_version(json::parse(R"({"apiVersion":1.0})")).ok());
  for (auto v : {"\"1\"", "true", "2", "null", "0.9999", "[1]"}) {
    EXPECT_EQ(check_api_version(json::parse(std::string(R"({"apiVersion":)") + v + "}")).error(),
              kVersionMismatchText)
        << v;
  }
  for (auto v : {"[]", "1", "\"x\"", "null"}) EXPECT_EQ(check_api_version(json::parse(v)).error(), kInvalid) << v;
}
