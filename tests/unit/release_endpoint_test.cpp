/*
 * Tests the URL parser and the update address built from the build's native context. WebUrl cases
 * fix its normalisation and each error text. plan_release_endpoint cases show the base path kept,
 * query and fragment dropped, and channel, os, arch and version appended under /v1/updater, with
 * beta marked as switching and the release id sent in the query. The last tests cover splitting
 * the target, segment encoding, and SemVer parsing and precedence.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/web_url.h"
#include "config/native_context.h"
#include "shell/startup/setup.h"
#include "update/release_endpoint.h"
#include "update/semver.h"

namespace myrelbrook::update {
namespace {

// The build's own context, with the base address under test.
config::NativeContext build_context(std::string updates_url) {
  // Only updates_url is set; target and release id stay the build's own, which the address tests
  // expect to be linux and x86_64.
  shell::SetupInput input;
  input.updates_url = std::move(updates_url);
  return shell::build_native_context(input, Error{"no resources"}, shell::DataRoot{});
}

// The context's release id written as a form value: its colons as %3A.
std::string encoded_release_id() {
  std::string out;
  // Only colons are replaced; Addresses checks the result holds exactly two % signs, so the id has
  // two colons.
  for (char c : build_context("").release_id) out += c == ':' ? std::string("%3A") : std::string(1, c);
  return out;
}

TEST(WebUrl, ParseAndSerialize) {
  struct Case {
    const char* input;
    const char* want;  // serialised form, or the error text when `error`
    bool error;
  };
  const Case cases[] = {
      {"https://example.com", "https://example.com/", false},
      {"HTTPS://EXAMPLE.com:443/a/./b/../c", "https://example.com/a/c", false},
      {"http://example.com:80/", "http://example.com/", false},
      {"http://example.com:8080/x?q=1#f", "http://example.com:8080/x?q=1#f", false},
      {"  https://example.com/a b\t\n ", "https://example.com/a%20b", false},
      {"https://example.com/%2e/x/%2E%2e/y", "https://example.com/y", false},
      {"https://example.com/a/..", "https://example.com/", false},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b", false},
      {"https://user:pw@example.com/", "https://user:pw@example.com/", false},
      {"https://:pw@example.com/", "https://:pw@example.com/", false},
      {"https://192.168.0.1/", "https://192.168.0.1/", false},
      {"https://0x7f.1/", "https://127.0.0.1/", false},
      {"https://3232235521/", "https://192.168.0.1/", false},
      {"https://[::1]:8443/", "https://[::1]:8443/", false},
      {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/", false},
      {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/", false},
      {"https://example.com/{}?a='b'", "https://example.com/%7B%7D?a=%27b%27", false},
      {"https://ex%41mple.com/", "https://example.com/", false},
      {"mailto:someone", "mailto:someone", false},
      {"example.com/x", "relative URL without a base", true},
      {"/x", "relative URL without a base", true},
      {"", "relative URL without a base", true},
      {"https://", "empty host", true},
      {"https:///x", "https://x/", false},
      {"https://user@:8080/", "empty host", true},
      {"https://example.com:65536/", "invalid port number", true},
      {"https://example.com:8x/", "invalid port number", true},
      {"https://256.0.0.1/", "invalid IPv4 address", true},
      {"https://1.2.3.4.5/", "invalid IPv4 address", true},
      {"https://0x100000000/", "invalid IPv4 address", true},
      {"https://[::1/", "invalid IPv6 address", true},
      {"https://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address", true},
      {"https://[::1::2]/", "invalid IPv6 address", true},
      {"https://exa mple.com/", "invalid domain character", true},
      {"https://exa%25mple.com/", "invalid domain character", true},
      {"https://b\xC3\xBC" "cher.example/", "invalid international domain name", true},
  };
  for (const auto& c : cases) {
    auto got = base::WebUrl::parse(c.input);
    if (c.error) {
      // The message is built only when the assertion fails, i.e. when parsing succeeded, so
      // dereferencing `got` there is valid and shows what came out.
      ASSERT_FALSE(got.ok()) << c.input << " gave " << got->serialize();
      EXPECT_EQ(got.error(), c.want) << c.input;
    } else {
      // Likewise the error text is read only when parsing failed.
      ASSERT_TRUE(got.ok()) << c.input << ": " << got.error();
      EXPECT_EQ(got->serialize(), c.want) << c.input;
    }
  }
}

TEST(ReleaseEndpoint, Addresses) {
  struct Case {
    const char* base;
    const char* channel;
    const char* want;
  };
  const std::string switching = "?intent=switch&releaseId=" + encoded_release_id();
  EXPECT_EQ(std::count(switching.begin(), switching.end(), '%'), 2);
  // With or without a trailing slash the base path is kept once; query and fragment are dropped;
  // scheme and host are lowercased and the default port removed.
  const Case cases[] = {
      {"https://updates.example", "stable", "https://updates.example/v1/updater/stable/linux/x86_64/0.6.2"},
      {"https://updates.example/", "stable", "https://updates.example/v1/updater/stable/linux/x86_64/0.6.2"},
      {"https://updates.example/base", "stable", "https://updates.example/base/v1/updater/stable/linux/x86_64/0.6.2"},
      {"https://updates.example/base/", "stable", "https://updates.example/base/v1/updater/stable/linux/x86_64/0.6.2"},
      {"https://updates.example/updates/?x=1#frag", "stable",
       "https://updates.example/updates/v1/updater/stable/linux/x86_64/0.6.2"},
      {"HTTPS://Updates.Example:443", "stable", "https://updates.example/v1/updater/stable/linux/x86_64/0.6.2"},
      {"http://127.0.0.1:8080", "stable", "http://127.0.0.1:8080/v1/updater/stable/linux/x86_64/0.6.2"},
  };
  for (const auto& c : cases) {
    auto got = plan_release_endpoint(build_context(c.base), c.channel);
    ASSERT_TRUE(got.ok()) << c.base << ": " << got.error();
    EXPECT_EQ(got->address, c.want) << c.base;
    EXPECT_FALSE(got->switching);
    EXPECT_EQ(got->target.os, "linux");
    EXPECT_EQ(got->target.arch, "x86_64");
  }
  // The switching query follows the path; the base's own query and fragment are still dropped.
  auto beta = plan_release_endpoint(build_context("https://updates.example/?q#f"), "beta");
  ASSERT_TRUE(beta.ok());
  EXPECT_TRUE(beta->switching);
  EXPECT_EQ(beta->address, "https://updates.example/v1/updater/beta/linux/x86_64/0.6.2" + switching);
}

// Non-http(s) schemes and any user or password give the address text, and parser errors pass
// through unchanged. The last cases show the order: a bad target is reported before a bad channel
// or base, and an empty target gives the unsupported-platform text.
TEST(ReleaseEndpoint, Failures) {
  struct Case {
    const char* base;
    const char* target;
    const char* channel;
    const char* error;
  };
  const Case cases[] = {
      {"ftp://updates.example", "linux-x86_64", "stable", "Некорректный адрес сервиса обновлений"},
      {"https://user@updates.example", "linux-x86_64", "stable", "Некорректный адрес сервиса обновлений"},
      {"https://:secret@updates.example", "linux-x86_64", "stable", "Некорректный адрес сервиса обновлений"},
      {"mailto:updates@example", "linux-x86_64", "stable", "Некорректный адрес сервиса обновлений"},
      {"updates.example", "linux-x86_64", "stable", "relative URL without a base"},
      {"https://updates.example:99999", "linux-x86_64", "stable", "invalid port number"},
      {"https://300.1.1.1", "linux-x86_64", "stable", "invalid IPv4 address"},
      {"https://[1::2::3]", "linux-x86_64", "stable", "invalid IPv6 address"},
      {"https://updates.example", "linux-x86_64", "Stable", "Неизвестный канал обновлений лаунчера"},
      {"https://updates.example", "linux-x86_64", "", "Неизвестный канал обновлений лаунчера"},
      {"https://updates.example", "linuxx86_64", "Stable", "Некорректная платформа обновления"},
      {"https://updates.example", "", "", "Платформа не поддерживает обновление лаунчера"},
      {"not a url", "linuxx86_64", "stable", "Некорректная платформа обновления"},
  };
  for (const auto& c : cases) {
    auto context = build_context(c.base);
    // The target is overridden after the context is built, so only it and the base vary.
    context.target = c.target;
    auto got = plan_release_endpoint(context, c.channel);
    ASSERT_FALSE(got.ok()) << c.base << " " << c.target << " " << c.channel;
    EXPECT_EQ(got.error(), c.error) << c.base << " " << c.target << " " << c.channel;
  }
}

// The split happens at the first hyphen, so "linux-x86-64" gives linux and x86-64; "-" gives two
// empty parts without failing.
TEST(ReleaseEndpoint, TargetSplit) {
  auto two = split_update_target(std::string_view("linux-x86-64"));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->os, "linux");
  EXPECT_EQ(two->arch, "x86-64");
  auto empty_parts = split_update_target(std::string_view("-"));
  ASSERT_TRUE(empty_parts.ok());
  EXPECT_EQ(empty_parts->os, "");
  EXPECT_EQ(empty_parts->arch, "");
  // Segments are encoded so that no value adds a segment of its own.
  auto odd = release_endpoint_address("https://u.example", "stable", {"a/b", ".."}, "1?x", false, "");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(*odd, "https://u.example/v1/updater/stable/a%2Fb/1%3Fx");
}

// No "v" prefix, no leading zeros in core numbers or numeric pre-release parts (build metadata may
// have them), exactly three core numbers, no empty pre-release parts.
TEST(SemVer, ParseCompareWrite) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {{"0.6.3", true},        {"1.2.3-beta.1+build.5", true}, {"v0.6.3", false},
                        {"01.2.3", false},      {"1.2", false},                 {"1.2.3-", false},
                        {"1.2.3-01", false},    {"1.2.3+01", true},             {"1.2.3.4", false},
                        {"1.2.3-a..b", false},  {"", false}};
  for (const auto& c : cases) EXPECT_EQ(SemVer::parse(c.text).ok(), c.ok) << c.text;
  EXPECT_EQ(SemVer::parse("1.2.3-beta.1+build.5")->to_string(), "1.2.3-beta.1+build.5");
  // Precedence: numeric parts compare as numbers (beta.2 before beta.11), numeric before
  // alphanumeric, a shorter prefix first, and any pre-release below the release.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",     "1.0.0"};
  for (std::size_t k = 0; k + 1 < std::size(ordered); ++k) {
    EXPECT_TRUE(compare_precedence(*SemVer::parse(ordered[k]), *SemVer::parse(ordered[k + 1])) < 0) << ordered[k];
  }
  EXPECT_TRUE(compare_precedence(*SemVer::parse("0.6.3"), *SemVer::parse("0.6.2")) > 0);
  // Build metadata is ignored in precedence.
  EXPECT_TRUE(compare_precedence(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b")) == 0);
}

}  // namespace
}  // namespace myrelbrook::update
