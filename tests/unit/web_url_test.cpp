/*
 * Table-driven tests for WebUrl origin handling. Each case must parse with WebUrl::parse before
 * anything is compared. The first test checks same_origin on pairs of URLs, and the second checks
 * effective_port and the written origin() string.
 */
#include <gtest/gtest.h>

#include "base/web_url.h"

namespace myrelbrook::base {
namespace {

TEST(WebUrlOrigin, SameSchemeHostAndEffectivePort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/api?x#y", true},
      {"http://example.com/", "http://EXAMPLE.com:80/x", true},
      {"https://example.com/", "https://example.com:443", true},
      {"http://127.0.0.1:8080/", "http://127.1:8080/", true},
      {"http://127.0.0.1:8080/", "http://0x7f.0.0.1:8080/", true},
      {"http://[::1]:8080/", "http://[0:0::1]:8080/", true},
      {"myrelbrook://ui/startup.html", "myrelbrook://ui", true},
      {"http://user@example.com/", "http://example.com/", true},
      {"http://example.com/", "https://example.com/", false},
      {"http://example.com/", "http://example.com:8080/", false},
      {"http://example.com:443/", "https://example.com/", false},
      {"http://127.0.0.1:8080/", "http://127.0.0.2:8080/", false},
      {"http://localhost:8080/", "http://127.0.0.1:8080/", false},
      {"http://localhost./", "http://localhost/", false},
      {"myrelbrook://ui/", "myrelbrook://UI/", false},
      {"myrelbrook://ui/", "myrelbrook://ui:1/", false},
      {"myrelbrook://ui/", "myrelbrook:ui/", false},
      {"about:blank", "about:blank", false},
  };
  for (const auto& c : cases) {
    auto a = WebUrl::parse(c.a);
    auto b = WebUrl::parse(c.b);
    ASSERT_TRUE(a.ok() && b.ok()) << c.a << " / " << c.b;
    EXPECT_EQ(same_origin(*a, *b), c.same) << c.a << " / " << c.b;
    // Calling again with swapped arguments checks that the relation is symmetric.
    EXPECT_EQ(same_origin(*b, *a), c.same) << c.b << " / " << c.a;
  }
}

TEST(WebUrlOrigin, EffectivePortAndWrittenOrigin) {
  struct Case {
    const char* url;
    int port;  // -1: none
    const char* origin;
  };
  // Special schemes get default ports (http 80, wss 443). Custom schemes and file write their
  // origin as "null", yet an explicit port such as 7 is still reported.
  const Case cases[] = {
      {"http://example.com/", 80, "http://example.com"},
      {"https://example.com:8443/", 8443, "https://example.com:8443"},
      {"wss://example.com/", 443, "wss://example.com"},
      {"myrelbrook://ui/x", -1, "null"},
      {"myrelbrook://ui:7/x", 7, "null"},
      {"file:///x", -1, "null"},
  };
  for (const auto& c : cases) {
    auto url = WebUrl::parse(c.url);
    ASSERT_TRUE(url.ok()) << c.url;
    auto port = url->effective_port();
    // An empty optional becomes -1 to match the table's marker for no port.
    EXPECT_EQ(port ? int{*port} : -1, c.port) << c.url;
    EXPECT_EQ(url->origin(), c.origin) << c.url;
  }
}

}  // namespace
}  // namespace myrelbrook::base
