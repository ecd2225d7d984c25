/*
 * Drives the command dispatcher against a FakeApp whose URL opener is replaced by a recorder, plus
 * a scripted local HTTP server for the installed-UI command. invoke_handler must claim only its
 * exact command names and give each call a single answer through a responder. That answer may come
 * at once, from a worker, or through the main-thread queue. handle_invoke adds the not-found
 * answer for other names. The login command must validate its url argument, open accepted URLs
 * unchanged and in order, and pass the opener's error on. use_installed_ui must POST an empty
 * object and accept only an object reply.
 */
#include "shell/commands/commands.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/opener.h"
#include "shell/local_server/local_client.h"
#include "support/fake_app.h"
#include "support/scripted_server.h"

using namespace myrelbrook;
using namespace myrelbrook::shell;
using namespace std::chrono_literals;
using json = nlohmann::json;
using test_support::FakeApp;

namespace {

class RecordingOpener : public platform::Opener {
 public:
  // The URL is recorded before the result is chosen, so a failing open still shows up in opened().
  Status open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    // Once fail_with has been called, every later open returns that text as its error.
    if (error_) return make_error(*error_);
    return {};
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  void fail_with(std::string text) { error_ = std::move(text); }

 private:
  // mutable so the const opened() can lock it; opens may come from a thread other than the test's.
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> error_;
};

// Collects the one answer of a call.
struct Answer {
  std::mutex mutex;
  std::vector<Result<json>> results;
  // The responder captures this, so the Answer must outlive any pending call; the tests wait on
  // count() before it goes out of scope.
  platform::Responder responder() {
    return [this](Result<json> r) {
      std::lock_guard lock(mutex);
      results.push_back(std::move(r));
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return results.size();
  }
};

// Every request carries the same fixed label "main" and loopback URL; only the command and its
// arguments vary between tests.
platform::InvokeRequest call(const std::string& command, json args = json::object()) {
  return platform::InvokeRequest{command, std::move(args), "main", "http://127.0.0.1:1/"};
}

struct Fixture : ::testing::Test {
  FakeApp app;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  // Installing the recorder before each test lets every case check exactly which URLs reached the
  // opener.
  void SetUp() override { app.set_opener(opener); }
};

using Dispatcher = Fixture;

TEST_F(Dispatcher, RecognisesOnlyItsOwnNamesExactly) {
  // Both names must be claimed even when their argument is unusable; only the number of answers is
  // checked here.
  for (const char* name : {"open_microsoft_login", "use_installed_ui"}) {
    Answer answer;
    EXPECT_TRUE(invoke_handler(app, call(name, {{"url", "x"}}), answer.responder())) << name;
    // The worker answers later: wait for it before the answer goes away.
    EXPECT_TRUE(app.wait_until([&] { return answer.count() == 1; })) << name;
  }
  // Case changes, a trailing blank, the empty name, an unknown name and near-misses of the update
  // names must all be refused, so matching is exact.
  for (const char* name : {"Open_Microsoft_Login", "USE_INSTALLED_UI", "use_installed_ui ", "", "unknown",
                           "Prepare_launcher_update", "cancel_launcher_update2"}) {
    Answer answer;
    // An acceptable URL is sent so that a wrong match would show up as an opened URL.
    EXPECT_FALSE(invoke_handler(app, call(name, {{"url", "https://login.microsoftonline.com/consumers/oauth2/v2.0/authorize"}}),
                                answer.responder()))
        << name;
    // A refused call gives no answer of its own; the not-found error comes from handle_invoke.
    EXPECT_EQ(answer.count(), 0u) << name;
  }
  // Nothing may have been opened: the first loop's url "x" is not acceptable, and the refused
  // names never ran.
  EXPECT_TRUE(opener->opened().empty());
}

TEST_F(Dispatcher, UnknownNamesGetTheNotFoundAnswer) {
  Answer answer;
  // The count is read at once, so the not-found answer is given before handle_invoke returns.
  handle_invoke(app, call("Use_installed_ui"), answer.responder());
  ASSERT_EQ(answer.count(), 1u);
  ASSERT_FALSE(answer.results[0].ok());
  // The unknown name is echoed exactly as it was sent, case included.
  EXPECT_EQ(answer.results[0].error(), "command Use_installed_ui not found");
}

TEST_F(Dispatcher, UrlArgumentMustBeAString) {
  // A missing key, a number, null and a different key are each rejected with an error that
  // mentions url.
  for (json args : {json::object(), json{{"url", 5}}, json{{"url", nullptr}}, json{{"other", "x"}}}) {
    Answer answer;
    // The argument is checked before any work is queued, so the answer is already there when
    // invoke_handler returns.
    ASSERT_TRUE(invoke_handler(app, call("open_microsoft_login", args), answer.responder()));
    ASSERT_EQ(answer.count(), 1u);
    ASSERT_FALSE(answer.results[0].ok());
    EXPECT_NE(answer.results[0].error().find("url"), std::string::npos) << answer.results[0].error();
  }
  EXPECT_TRUE(opener->opened().empty());
}

struct OpenCase {
  std::string url;
  std::optional<std::string> error;  // none: opened
};

TEST_F(Dispatcher, OpensTrustedTextExactlyAsSent) {
  const std::string base = "https://login.microsoftonline.com/consumers/oauth2/v2.0/authorize";
  // Accepted cases show that the host is matched without regard to case, and that a port, user
  // info, query, fragment, extra path and dot segments resolving to the right path are all
  // allowed. Refused cases cover plain http, a trailing-dot host, another host, a different first
  // path segment, dot segments that leave the path, a leading blank and a tab. Text that does not
  // parse as an absolute URL, an out-of-range port and an empty host give the invalid text rather
  // than the untrusted one.
  const std::vector<OpenCase> cases = {
      {"https://LOGIN.MICROSOFTONLINE.COM/consumers/oauth2/v2.0/authorize?x=1", std::nullopt},
      {"https://login.microsoftonline.com:8443/consumers/oauth2/v2.0/authorize", std::nullopt},
      {"https://u:p@login.microsoftonline.com/consumers/oauth2/v2.0/authorize", std::nullopt},
      {base + "?q=1#f", std::nullopt},
      {base + "/next", std::nullopt},
      {"https://login.microsoftonline.com/a/../consumers/oauth2/v2.0/authorize", std::nullopt},
      {"http://login.microsoftonline.com/consumers/oauth2/v2.0/authorize", "untrusted Microsoft login URL"},
      {"https://login.microsoftonline.com./consumers/oauth2/v2.0/authorize", "untrusted Microsoft login URL"},
      {"https://evil.example/consumers/oauth2/v2.0/authorize", "untrusted Microsoft login URL"},
      {"https://login.microsoftonline.com/organizations/oauth2/v2.0/authorize", "untrusted Microsoft login URL"},
      {base + "/../../x", "untrusted Microsoft login URL"},
      {" " + base, "untrusted Microsoft login URL"},
      {"https://login.microsoftonline.com/consumers/oauth2/v2.0/auth\torize", "untrusted Microsoft login URL"},
      {"/consumers/oauth2/v2.0/authorize", "invalid Microsoft login URL"},
      {"", "invalid Microsoft login URL"},
      {"https://login.microsoftonline.com:70000/consumers/oauth2/v2.0/authorize", "invalid Microsoft login URL"},
      {"https://:443/consumers/oauth2/v2.0/authorize", "invalid Microsoft login URL"},
  };
  // Accepted URLs must reach the opener byte for byte and in case order, so nothing is normalised
  // before opening.
  std::vector<std::string> expected_opened;
  for (const auto& c : cases) {
    Answer answer;
    ASSERT_TRUE(invoke_handler(app, call("open_microsoft_login", {{"url", c.url}}), answer.responder()));
    ASSERT_EQ(answer.count(), 1u) << c.url;
    const auto& r = answer.results[0];
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error(), *c.error) << c.url;
    } else {
      ASSERT_TRUE(r.ok()) << c.url << ": " << r.error();
      EXPECT_TRUE(r.value().is_null());
      expected_opened.push_back(c.url);
    }
  }
  EXPECT_EQ(opener->opened(), expected_opened);
}

TEST_F(Dispatcher, OpenerErrorIsTheAnswer) {
  // The opener's error text must come back as the command's error, unchanged.
  opener->fail_with("Operation not supported");
  Answer answer;
  invoke_handler(app,
                 call("open_microsoft_login", {{"url", "https://login.microsoftonline.com/consumers/oauth2/v2.0/authorize"}}),
                 answer.responder());
  // The count is checked without waiting, so the open runs before invoke_handler returns.
  ASSERT_EQ(answer.count(), 1u);
  ASSERT_FALSE(answer.results[0].ok());
  EXPECT_EQ(answer.results[0].error(), "Operation not supported");
}

const std::string kToken = "0123456789abcdef0123456789abcdef";

// Every scripted reply is a 200 carrying the JSON content type and the API version header.
test::ScriptedReply json_reply(const std::string& body) {
  return test::reply(200, body, {{"Content-Type", "application/json"}, {"x-myrelbrook-api-version", "1"}});
}

// With no server connection registered, the worker answers with the not-ready error text.
TEST_F(Dispatcher, UseInstalledUiWithoutServerIsNotReady) {
  Answer answer;
  ASSERT_TRUE(invoke_handler(app, call("use_installed_ui"), answer.responder()));
  ASSERT_TRUE(app.wait_until([&] { return answer.count() == 1; }));
  ASSERT_FALSE(answer.results[0].ok());
  EXPECT_EQ(answer.results[0].error(), "Локальный сервис лаунчера ещё не готов");
}

TEST_F(Dispatcher, UseInstalledUiPassesTheObjectOn) {
  // The reply's spacing and newline differ from the expected dump, so the object must be parsed
  // and re-serialised, not passed on as text.
  test::ScriptedServer server(json_reply("{ \"phase\" : \"ready\",\n \"releaseId\": \"r-1\" }"));
  register_server_connection(app.state(), ServerConnection{kToken, server.port()});
  // With the main-thread queue on, answers are held until drain() runs them.
  app.set_main_thread_queued(true);
  Answer first;
  Answer second;
  // Two calls are in flight at once, and each must get its own request and its own answer.
  invoke_handler(app, call("use_installed_ui"), first.responder());
  invoke_handler(app, call("use_installed_ui"), second.responder());
  ASSERT_TRUE(server.wait_for_requests(2));
  // Answers wait for the main thread.
  ASSERT_TRUE(app.wait_until([&] {
    app.drain();
    return first.count() == 1 && second.count() == 1;
  }));
  for (Answer* a : {&first, &second}) {
    ASSERT_TRUE(a->results[0].ok()) << a->results[0].error();
    EXPECT_EQ(a->results[0].value().dump(), R"({"phase":"ready","releaseId":"r-1"})");
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    // Each request must start with a POST to the installed-UI path and end with the body {}.
    EXPECT_EQ(r.rfind("POST /api/ui/use-installed ", 0), 0u) << r;
    EXPECT_EQ(r.substr(r.size() - 2), "{}");
  }
}

TEST_F(Dispatcher, UseInstalledUiRefusesANonObject) {
  // An array is valid JSON but not an object, so the command must answer with the bad-reply text.
  test::ScriptedServer server(json_reply("[1,2]"));
  register_server_connection(app.state(), ServerConnection{kToken, server.port()});
  Answer answer;
  invoke_handler(app, call("use_installed_ui"), answer.responder());
  ASSERT_TRUE(app.wait_until([&] { return answer.count() == 1; }));
  ASSERT_FALSE(answer.results[0].ok());
  EXPECT_EQ(answer.results[0].error(), "Лаунчер вернул некорректный ответ. Повторите попытку.");
}

}  // namespace
