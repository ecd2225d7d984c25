// build_updater and the update check against the stand-in update service.
#include "update/updater.h"

#include <gtest/gtest.h>

#include "config/native_context.h"
#include "support/fake_app.h"
#include "support/update_service.h"
#include "update/settings.h"

namespace myrelbrook::update {
namespace {

using test::UpdateService;
using test_support::FakeApp;

// The colons in this id are expected as %3A in the switch query.
constexpr const char* kReleaseId = "launcher-v0.6.2:44603157386-1:linux-x86_64";

config::NativeContext test_context(const std::string& updates_url) {
  config::NativeContext c;
  c.binary_channel = "stable";
  c.release_id = kReleaseId;
  // This key text is only expected to come back unchanged through install_context.
  c.updater_public_key = "dGVzdCBrZXk=";
  c.updates_url = updates_url;
  c.current_version = "0.6.2";
  c.target = "linux-x86_64";
  return c;
}

// Trusts only the given CA through the facility's ca_file, so a service certificate from another
// CA fails the check.
std::unique_ptr<FakeApp> make_app(const config::NativeContext& context,
                                  const test::TestCa& trusted = test::test_ca()) {
  auto app = std::make_unique<FakeApp>();
  app->state().manage(std::make_shared<config::NativeContext>(context));
  platform::UpdaterFacilityOptions options;
  options.ca_file = trusted.ca_file().string();
  app->set_updater(std::make_shared<platform::UpdaterFacility>(options));
  return app;
}

// Counts non-overlapping matches by resuming after each one: "aaa" with "aa" gives 1.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Each case breaks a different rule, and the expected text shows which check runs first. "linux"
// lacks an arch and fails on platform even though "Stable" is also invalid. "Stable" and the empty
// channel fail on channel before the http URL is judged. ftp fails as an address, "u.example"
// fails during URL parsing, and only a valid channel with an http URL reaches the
// insecure-endpoint text, on both stable and beta.
TEST(BuildUpdater, ChecksRunInOrder) {
  struct Case {
    std::string target;
    std::string channel;
    std::string url;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"linux", "Stable", "https://u.example", "Некорректная платформа обновления"},
      {"linux-x86_64", "Stable", "http://u.example", "Неизвестный канал обновлений лаунчера"},
      {"linux-x86_64", "", "https://u.example", "Неизвестный канал обновлений лаунчера"},
      {"linux-x86_64", "stable", "ftp://u.example", "Некорректный адрес сервиса обновлений"},
      {"linux-x86_64", "stable", "u.example", "relative URL without a base"},
      {"linux-x86_64", "stable", "http://u.example", kInsecureEndpointText},
      {"linux-x86_64", "beta", "http://u.example/base/", kInsecureEndpointText},
  };
  for (const auto& c : cases) {
    auto context = test_context(c.url);
    context.target = c.target;
    auto app = make_app(context);
    auto setup = build_updater(*app, c.channel);
    ASSERT_FALSE(setup.ok()) << c.target << " " << c.channel << " " << c.url;
    EXPECT_EQ(setup.error(), c.text);
  }
}

// The base URL's query and fragment are dropped, its path "base/" is kept, and
// v1/updater/channel/os/arch/version is appended. Stable matches the context's channel, so it gets
// no query and no comparator. Beta is a switch, so it gains the intent and releaseId query and a
// comparator.
TEST(BuildUpdater, SwitchingAddsQueryAndComparator) {
  auto app = make_app(test_context("https://u.example/base/?q=1#f"));
  auto stable = build_updater(*app, "stable");
  ASSERT_TRUE(stable.ok()) << stable.error();
  EXPECT_EQ(stable->os, "linux");
  EXPECT_EQ(stable->arch, "x86_64");
  ASSERT_EQ(stable->updater.endpoints().size(), 1u);
  EXPECT_EQ(stable->updater.endpoints()[0], "https://u.example/base/v1/updater/stable/linux/x86_64/0.6.2");
  EXPECT_FALSE(stable->updater.has_version_comparator());
  // The check timeout is 30000 ms.
  EXPECT_EQ(stable->updater.timeout(), std::chrono::milliseconds(30000));

  auto beta = build_updater(*app, "beta");
  ASSERT_TRUE(beta.ok()) << beta.error();
  EXPECT_EQ(beta->updater.endpoints()[0],
            "https://u.example/base/v1/updater/beta/linux/x86_64/0.6.2"
            "?intent=switch&releaseId=launcher-v0.6.2%3A44603157386-1%3Alinux-x86_64");
  EXPECT_TRUE(beta->updater.has_version_comparator());
  EXPECT_EQ(beta->updater.install_context()->public_key, "dGVzdCBrZXk=");
}

// Extra fields such as "notes" and "pub_date" must not stop the reply from being read.
nlohmann::json release_json(const std::string& version) {
  return {{"version", version},
          {"url", "https://downloads.example/launcher-0.6.3.bin"},
          {"signature", "c2lnbmF0dXJl"},
          {"notes", "ignored"},
          {"pub_date", "2026-01-01T00:00:00Z"}};
}

// With error set, the check must fail with the prefix plus that text. Otherwise an empty version
// means no release, and a non-empty version means that release at url.
struct CheckCase {
  std::string name;
  nlohmann::json release;  // the scenario's release knobs
  std::string channel = "stable";
  // Expected: an error text after the prefix, or a version (empty: no release).
  std::optional<std::string> error;
  std::string version;
  std::string url = "https://downloads.example/launcher-0.6.3.bin";
};

TEST(UpdateCheck, AgainstTheStandInService) {
  UpdateService service;
  auto app = make_app(test_context(service.base_url()));

  std::string exactly_1mib = release_json("0.6.3").dump();
  // Inserted just after "{": the 7 characters of "pad":" plus the 2 of ", account for the 9, so
  // the reply becomes exactly kMaxReleaseReplyBytes long and must still be accepted.
  exactly_1mib.insert(1, "\"pad\":\"" + std::string(kMaxReleaseReplyBytes - exactly_1mib.size() - 9, 'x') + "\",");
  ASSERT_EQ(exactly_1mib.size(), kMaxReleaseReplyBytes);
  std::string over_1mib = exactly_1mib;
  // Offset 8 is just past {"pad":" , so one more x goes inside the string, keeping valid JSON at
  // one byte over the limit.
  over_1mib.insert(8, "x");
  // 128 nested empty arrays, expected to be refused when the reply is read.
  std::string depth_128 = std::string(128, '[') + std::string(128, ']');
  nlohmann::json with_platforms = release_json("0.6.3");
  // The linux-x86_64 entry's url overrides the top-level one, and the windows entry is ignored for
  // this target.
  with_platforms["platforms"] = {{"linux-x86_64", {{"url", "https://mirror.example/p.bin"}, {"signature", "cA=="}}},
                                 {"windows-x86_64", {{"url", "https://mirror.example/w.exe"}}}};
  nlohmann::json no_url = release_json("0.6.3");
  no_url.erase("url");
  nlohmann::json no_signature = release_json("0.6.3");
  no_signature.erase("signature");
  nlohmann::json platform_without_url = release_json("0.6.3");
  // A platform entry without a url fails as "url not set" even though the top-level url is
  // present.
  platform_without_url["platforms"] = {{"linux-x86_64", {{"signature", "cA=="}}}};

  // "same" and "older" give no release on stable, yet on beta the switch comparator accepts 0.6.1.
  // The prefixes "v" and "vv" both parse as 0.6.3. A status of 500 fails as invalid release JSON
  // despite its valid body.
  const std::vector<CheckCase> cases = {
      {"204", {{"status", 204}}, "stable", std::nullopt, ""},
      {"newer", {{"json", release_json("0.6.3")}}, "stable", std::nullopt, "0.6.3"},
      {"same", {{"json", release_json("0.6.2")}}, "stable", std::nullopt, ""},
      {"older", {{"json", release_json("0.6.1")}}, "stable", std::nullopt, ""},
      {"v prefix", {{"json", release_json("v0.6.3")}}, "stable", std::nullopt, "0.6.3"},
      {"vv prefix", {{"json", release_json("vv0.6.3")}}, "stable", std::nullopt, "0.6.3"},
      {"older, switching", {{"json", release_json("0.6.1")}}, "beta", std::nullopt, "0.6.1"},
      {"platforms entry", {{"json", with_platforms}}, "stable", std::nullopt, "0.6.3", "https://mirror.example/p.bin"},
      {"exactly 1 MiB", {{"body", exactly_1mib}}, "stable", std::nullopt, "0.6.3"},
      {"no url", {{"json", no_url}}, "stable", std::string(kUrlNotSetText), ""},
      {"platform entry without url", {{"json", platform_without_url}}, "stable", std::string(kUrlNotSetText), ""},
      {"no signature", {{"json", no_signature}}, "stable", std::string(kSignatureNotSetText), ""},
      {"status 500", {{"status", 500}, {"json", release_json("0.6.3")}}, "stable",
       std::string(kInvalidReleaseJsonText), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One service and app serve every case: only the scenario changes, and the updater is rebuilt
    // because the channel varies.
    service.set_scenario({{"release", c.release}});
    auto setup = build_updater(*app, c.channel);
    ASSERT_TRUE(setup.ok()) << setup.error();
    auto result = setup->updater.check();
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), kCheckErrorPrefix + *c.error);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error();
    if (c.version.empty()) {
      EXPECT_FALSE(result->has_value());
      continue;
    }
    ASSERT_TRUE(result->has_value());
    const UpdateRelease& release = **result;
    EXPECT_EQ(release.version, c.version);
    EXPECT_EQ(release.download_url.serialize(), c.url);
    EXPECT_TRUE(release.raw_json.is_object());
    // A release from the check carries an empty request: no headers, timeout or proxy.
    EXPECT_TRUE(release.request.headers.empty());
    EXPECT_FALSE(release.request.timeout.has_value());
    EXPECT_FALSE(release.request.proxy.has_value());
    EXPECT_FALSE(release.request.no_proxy);
    // Compared as void pointers: the release must hold the same facility object the updater's
    // install context uses.
    EXPECT_EQ(release.facility, std::static_pointer_cast<const void>(setup->updater.install_context()));
  }

  // Replies the reader refuses: only the start of the text is ours to fix.
  const std::vector<std::pair<std::string, nlohmann::json>> refused = {
      {"not json", {{"body", "<html>not json</html>"}}},
      {"1 MiB + 1", {{"body", over_1mib}}},
      {"depth 128", {{"body", depth_128}}},
      {"not an object", {{"body", "[1,2]"}}},
      {"version not semver", {{"json", release_json("six")}}},
      {"url unparsable", {{"json", {{"version", "0.6.3"}, {"url", "no scheme"}, {"signature", "x"}}}}},
  };
  for (const auto& [name, knobs] : refused) {
    SCOPED_TRACE(name);
    service.set_scenario({{"release", knobs}});
    auto setup = build_updater(*app, "stable");
    ASSERT_TRUE(setup.ok());
    auto result = setup->updater.check();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind(std::string(kCheckErrorPrefix) + kDeserializePrefix, 0), 0u) << result.error();
    EXPECT_EQ(count_of(result.error(), kCheckErrorPrefix), 1u);
  }

  // The log covers every case above. Its first entry is the "204" stable request, with no query
  // and the JSON accept and updater user-agent headers.
  auto log = service.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["path"], "/v1/updater/stable/linux/x86_64/0.6.2");
  EXPECT_EQ(log[0]["query"], "");
  EXPECT_EQ(log[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(log[0]["headers"]["user-agent"], kUpdaterUserAgent);
  // The switch request comes from the "older, switching" case on beta.
  bool saw_switch = false;
  for (const auto& e : log) {
    if (e["path"] == "/v1/updater/beta/linux/x86_64/0.6.2") {
      EXPECT_EQ(e["query"], "intent=switch&releaseId=launcher-v0.6.2%3A44603157386-1%3Alinux-x86_64");
      saw_switch = true;
    }
  }
  EXPECT_TRUE(saw_switch);
}

TEST(UpdateCheck, RedirectsFollowOnlyHttps) {
  UpdateService service;
  auto app = make_app(test_context(service.base_url()));
  // A redirect chain through relative paths that ends on a valid release must succeed.
  service.set_scenario({{"release", {{"redirect", "/hop/1/ok"}}},
                        {"routes", {{"/ok", {{"json", release_json("0.6.3")}}}}}});
  auto setup = build_updater(*app, "stable");
  ASSERT_TRUE(setup.ok());
  auto two_hops = setup->updater.check();
  ASSERT_TRUE(two_hops.ok()) << two_hops.error();
  ASSERT_TRUE(two_hops->has_value());

  // An absolute http redirect to the same port is refused, and the prefix is not doubled in the
  // error.
  service.set_scenario({{"release", {{"redirect", "http://127.0.0.1:" + std::to_string(service.port()) + "/ok"}}}});
  auto to_http = setup->updater.check();
  ASSERT_FALSE(to_http.ok());
  EXPECT_EQ(count_of(to_http.error(), kCheckErrorPrefix), 1u);

  // A longer chain must fail with an error that names redirects.
  service.set_scenario({{"release", {{"redirect", "/hop/10/ok"}}},
                        {"routes", {{"/ok", {{"json", release_json("0.6.3")}}}}}});
  auto eleven = setup->updater.check();
  ASSERT_FALSE(eleven.ok());
  EXPECT_NE(eleven.error().find("redirect"), std::string::npos) << eleven.error();
}

TEST(UpdateCheck, CertificateFromAnotherCaFails) {
  // The service's certificate comes from a CA the app does not trust. The handshake fails before
  // any request arrives, so the log stays empty.
  UpdateService service(test::other_test_ca());
  service.set_scenario({{"release", {{"json", release_json("0.6.3")}}}});
  auto app = make_app(test_context(service.base_url()));
  auto setup = build_updater(*app, "stable");
  ASSERT_TRUE(setup.ok());
  auto result = setup->updater.check();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind(kCheckErrorPrefix, 0), 0u);
  EXPECT_EQ(count_of(result.error(), kCheckErrorPrefix), 1u);
  EXPECT_NE(result.error().find("certificate"), std::string::npos) << result.error();
  EXPECT_TRUE(service.log().empty());
}

TEST(UpdateCheck, StopAbandonsTheRequest) {
  UpdateService service;
  // The 60000 ms delay keeps the request open until stop is requested.
  service.set_scenario({{"release", {{"json", release_json("0.6.3")}, {"delayMs", 60000}}}});
  auto app = make_app(test_context(service.base_url()));
  auto setup = build_updater(*app, "stable");
  ASSERT_TRUE(setup.ok());
  std::stop_source stop;
  bool active = false;
  // Stop is requested even if waiting for the active request fails, so check always returns.
  // active is read only after join.
  std::thread stopper([&] {
    active = service.wait_for_active(1);
    stop.request_stop();
  });
  auto result = setup->updater.check(stop.get_token());
  stopper.join();
  EXPECT_TRUE(active);
  EXPECT_FALSE(result.ok());
  auto log = service.wait_for_log(1);
  ASSERT_EQ(log.size(), 1u);
  // The service records that the client left before the reply was sent.
  EXPECT_EQ(log[0]["end"], "client-gone");
}

TEST(AcceptAnyVersion, AnswersTrue) {
  UpdateRelease release;
  // Even a default release with a high version is accepted.
  EXPECT_TRUE(accept_any_version(SemVer::parse("9.9.9").value(), release));
}

}  // namespace
}  // namespace myrelbrook::update
