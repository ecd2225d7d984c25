#include "shell/commands/login_url.h"

#include <gtest/gtest.h>

#include <string>

using namespace myrelbrook::shell;

namespace {

struct LoginCase {
  const char* name;
  std::string url;
  LoginUrlCheck expected;
};

const std::string kBase = "https://login.microsoftonline.com/consumers/oauth2/v2.0/authorize";

class LoginUrlTable : public ::testing::TestWithParam<LoginCase> {};

TEST_P(LoginUrlTable, Decides) {
  const LoginCase& c = GetParam();
  EXPECT_EQ(check_login_url(c.url), c.expected) << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginUrlTable,
    ::testing::Values(
        LoginCase{"plain", kBase + "?client_id=x&state=y", LoginUrlCheck::Trusted},
        LoginCase{"upper_case_host_and_scheme", "HTTPS://LOGIN.MicrosoftOnline.COM/consumers/oauth2/v2.0/authorize",
                  LoginUrlCheck::Trusted},
        LoginCase{"port", "https://login.microsoftonline.com:443/consumers/oauth2/v2.0/authorize", LoginUrlCheck::Trusted},
        LoginCase{"user_and_password", "https://user:secret@login.microsoftonline.com/consumers/oauth2/v2.0/authorize",
                  LoginUrlCheck::Trusted},
        LoginCase{"query_and_fragment", kBase + "?a=b#frag", LoginUrlCheck::Trusted},
        LoginCase{"further_segment", kBase + "/more", LoginUrlCheck::Trusted},
        LoginCase{"dots_into_prefix", "https://login.microsoftonline.com/common/../consumers/./oauth2/v2.0/authorize",
                  LoginUrlCheck::Trusted},
        LoginCase{"encoded_dots_into_prefix",
                  "https://login.microsoftonline.com/x/%2E%2e/consumers/oauth2/v2.0/authorize", LoginUrlCheck::Trusted},
        LoginCase{"backslashes", "https:\\\\login.microsoftonline.com\\consumers\\oauth2\\v2.0\\authorize",
                  LoginUrlCheck::Trusted},
        LoginCase{"http", "http://login.microsoftonline.com/consumers/oauth2/v2.0/authorize", LoginUrlCheck::Untrusted},
        LoginCase{"javascript", "javascript:alert(1)", LoginUrlCheck::Untrusted},
        LoginCase{"trailing_dot_host", "https://login.microsoftonline.com./consumers/oauth2/v2.0/authorize",
                  LoginUrlCheck::Untrusted},
        LoginCase{"other_host", "https://login.example.com/consumers/oauth2/v2.0/authorize", LoginUrlCheck::Untrusted},
        LoginCase{"host_as_user", "https://login.microsoftonline.com@evil.example/consumers/oauth2/v2.0/authorize",
                  LoginUrlCheck::Untrusted},
        LoginCase{"percent_host", "https://login%2Emicrosoftonline.com/consumers/oauth2/v2.0/authorize",
                  LoginUrlCheck::Untrusted},
        LoginCase{"non_ascii_host", "https://login.microsoftonlin\xC3\xA9.com/consumers/oauth2/v2.0/authorize",
                  LoginUrlCheck::Untrusted},
        LoginCase{"bracket_host", "https://[::1]/consumers/oauth2/v2.0/authorize", LoginUrlCheck::Untrusted},
        LoginCase{"other_first_segment", "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
                  LoginUrlCheck::Untrusted},
        LoginCase{"dots_leave_prefix", kBase + "/../../../../common/oauth2/v2.0/authorize", LoginUrlCheck::Untrusted},
        LoginCase{"encoded_dots_leave_prefix", kBase + "/%2e%2E/x", LoginUrlCheck::Untrusted},
        LoginCase{"prefix_encoded", "https://login.microsoftonline.com/consumers/oauth2/v2.0/author%69ze",
                  LoginUrlCheck::Untrusted},
        LoginCase{"outer_space", " " + kBase, LoginUrlCheck::Untrusted},
        LoginCase{"tab_inside", "https://login.microsoftonline.com/consumers/oauth2/v2.0/auth\torize",
                  LoginUrlCheck::Untrusted},
        LoginCase{"lf_inside", "https://login.microsoft\nonline.com/consumers/oauth2/v2.0/authorize",
                  LoginUrlCheck::Untrusted},
        LoginCase{"cr_inside", kBase + "\r", LoginUrlCheck::Untrusted},
        LoginCase{"nul_inside", kBase + std::string(1, '\0') + "x",
                  LoginUrlCheck::Untrusted},
        LoginCase{"relative", "/consumers/oauth2/v2.0/authorize", LoginUrlCheck::Invalid},
        LoginCase{"empty", "", LoginUrlCheck::Invalid},
        LoginCase{"blank_only", "  \t ", LoginUrlCheck::Invalid},
        LoginCase{"bad_port", "https://login.microsoftonline.com:99999/consumers/oauth2/v2.0/authorize",
                  LoginUrlCheck::Invalid},
        LoginCase{"letters_in_port", "https://login.microsoftonline.com:44a/consumers/oauth2/v2.0/authorize",
                  LoginUrlCheck::Invalid},
        LoginCase{"empty_host", "https://:443/consumers/oauth2/v2.0/authorize", LoginUrlCheck::Invalid},
        LoginCase{"slashes_then_host", "https:///consumers/oauth2/v2.0/authorize", LoginUrlCheck::Untrusted},
        LoginCase{"only_user", "https://user@/consumers/oauth2/v2.0/authorize", LoginUrlCheck::Invalid},
        LoginCase{"forbidden_host_char", "https://login<microsoftonline.com/consumers/oauth2/v2.0/authorize",
                  LoginUrlCheck::Invalid},
        // Where the shared reader alone would decide otherwise: the host and the
        // raw text as written keep their own rules.
        LoginCase{"mixed_case_scheme", "HtTpS://login.microsoftonline.com/consumers/oauth2/v2.0/authorize",
                  LoginUrlCheck::Trusted},
        LoginCase{"default_port_leading_zero", "https://login.microsoftonline.com:0443/consumers/oauth2/v2.0/authorize",
                  LoginUrlCheck::Trusted},
        LoginCase{"other_port", "https://login.microsoftonline.com:8443/consumers/oauth2/v2.0/authorize",
                  LoginUrlCheck::Trusted},
        LoginCase{"empty_port", "https://login.microsoftonline.com:/consumers/oauth2/v2.0/authorize",
                  LoginUrlCheck::Trusted},
        LoginCase{"userinfo_with_at_and_percent",
                  "https://a%20b:c@d@login.microsoftonline.com/consumers/oauth2/v2.0/authorize", LoginUrlCheck::Trusted},
        LoginCase{"userinfo_names_other_host", "https://evil.example:x@login.microsoftonline.com@evil.example/consumers",
                  LoginUrlCheck::Untrusted},
        LoginCase{"one_backslash_then_slashes", "https:\\//login.microsoftonline.com/consumers/oauth2/v2.0/authorize",
                  LoginUrlCheck::Trusted},
        LoginCase{"no_slashes", "https:login.microsoftonline.com/consumers/oauth2/v2.0/authorize",
                  LoginUrlCheck::Trusted},
        LoginCase{"tab_in_scheme", "ht\ttps://login.microsoftonline.com/consumers/oauth2/v2.0/authorize",
                  LoginUrlCheck::Untrusted},
        LoginCase{"newline_in_host", "https://login.microsoftonline\n.com/consumers/oauth2/v2.0/authorize",
                  LoginUrlCheck::Untrusted},
        LoginCase{"percent_encoded_letter_in_host", "https://%6Cogin.microsoftonline.com/consumers/oauth2/v2.0/authorize",
                  LoginUrlCheck::Untrusted},
        LoginCase{"lone_percent_in_host", "https://login%.microsoftonline.com/consumers/oauth2/v2.0/authorize",
                  LoginUrlCheck::Untrusted},
        LoginCase{"bracket_inside_host", "https://login[.microsoftonline.com/consumers/oauth2/v2.0/authorize",
                  LoginUrlCheck::Untrusted},
        LoginCase{"unreadable_ipv6", "https://[zz]/consumers/oauth2/v2.0/authorize", LoginUrlCheck::Untrusted},
        LoginCase{"ipv4_forms", "https://0x7f.1/consumers/oauth2/v2.0/authorize", LoginUrlCheck::Untrusted},
        LoginCase{"number_beyond_ipv4", "https://1.2.3.4.5/consumers/oauth2/v2.0/authorize", LoginUrlCheck::Untrusted},
        LoginCase{"bad_port_after_unread_host", "https://login.microsoftonlin\xC3\xA9.com:99999/consumers",
                  LoginUrlCheck::Invalid},
        LoginCase{"bad_port_after_percent_host", "https://login%2Emicrosoftonline.com:x/consumers",
                  LoginUrlCheck::Invalid},
        LoginCase{"http_without_host", "http://:1/consumers/oauth2/v2.0/authorize", LoginUrlCheck::Untrusted},
        LoginCase{"caret_in_host", "https://login^microsoftonline.com/consumers/oauth2/v2.0/authorize",
                  LoginUrlCheck::Invalid},
        LoginCase{"space_in_host", "https://login microsoftonline.com/consumers/oauth2/v2.0/authorize",
                  LoginUrlCheck::Invalid}),
    [](const ::testing::TestParamInfo<LoginCase>& info) { return std::string(info.param.name); });

TEST(HttpsUrlParse, NormalisesHostAndPath) {
  auto parsed = parse_https_url("  HTTPS://Ex.AMPLE:8443/a/./b/../c d/%7e?q#f ");
  ASSERT_EQ(parsed.outcome, UrlParse::Parsed);
  EXPECT_EQ(parsed.scheme, "https");
  EXPECT_EQ(parsed.url->host, "ex.ample");
  EXPECT_EQ(parsed.url->path, "/a/c%20d/%7e");
}

TEST(HttpsUrlParse, TrailingDotsLeaveAnEmptySegment) {
  EXPECT_EQ(parse_https_url("https://h/a/b/..").url->path, "/a/");
  EXPECT_EQ(parse_https_url("https://h/a/.").url->path, "/a/");
  EXPECT_EQ(parse_https_url("https://h").url->path, "/");
  EXPECT_EQ(parse_https_url("https://h/../..").url->path, "/");
}

}  // namespace
