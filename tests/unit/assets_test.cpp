/*
 * Tests the build-time asset generator, a Node script run through the shell, together with the
 * runtime table that serves its output. Each test runs the generator into a fresh TempDir with a
 * fixed SOURCE_DATE_EPOCH and reads back the JSON side file it writes. load_json then rebuilds an
 * AssetTable from that file's Brotli streams and CSP hashes. expect_well_formed holds the rules
 * every table must keep. The tests then cover lookups and fallbacks in serve_asset, corrupt
 * streams, reproducible builds, refused inputs, the --site output folder and the compiled product
 * table, which must equal a fresh rebuild byte for byte.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "config/app_config.h"
#include "config/assets.h"

namespace cfg = myrelbrook::config;
namespace fs = std::filesystem;

namespace {

// The small web tree that most tests feed to the generator in place of the real web folder.
const std::string kFixture = std::string(MYRELBROOK_SOURCE_DIR) + "/tests/fixtures/assets";
const std::string kEpoch = "1763510400";  // 2025-11-19T00:00:00Z

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string sha256_raw(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string hex(const std::string& raw) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string unbase64(const std::string& text) {
  // The buffer allows 3 bytes per 4 characters plus slack, since the exact length is only known
  // after decoding.
  std::string out(3 * text.size() / 4 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock returns a negative count when the text is not valid Base64.
  if (n < 0) throw std::runtime_error("bad base64");
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding positions as output bytes, so one byte is dropped for each
  // trailing '='; a last group ending in "==" reports 3 bytes and is cut to 1.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// Each instance owns a unique folder under the system temp directory, named from a random number
// and a process-wide counter so that several instances in one test never collide; the destructor
// removes it recursively and ignores errors.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("assets-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string quote(const std::string& s) {
  std::string out = "'";
  // Wraps the text in single quotes for the shell and turns each embedded quote into '\'' (close,
  // escaped quote, reopen), so it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the generator; the exit code, and stderr left in `log`.
int run_generator(const fs::path& web, const fs::path& out_dir, const std::string& build_number = "44599191055",
                  const std::string& epoch = kEpoch, const std::string& extra = "") {
  // stderr is redirected into a log file in out_dir so callers can print it on failure; `extra` is
  // appended raw, so callers quote its values themselves, as the --site calls do.
  std::string cmd = "SOURCE_DATE_EPOCH=" + quote(epoch) + " " + quote(MYRELBROOK_NODE) + " " +
                    quote(std::string(MYRELBROOK_SOURCE_DIR) + "/tools/build-assets.mjs") + " --web " +
                    quote(web.string()) + " --out " + quote((out_dir / "table.cpp").string()) + " --json " +
                    quote((out_dir / "table.json").string()) + " --build-number " + quote(build_number) + extra +
                    " 2>" + quote((out_dir / "log").string());
  int status = std::system(cmd.c_str());
  // A child killed by a signal gives -1 instead of an exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Generated {
  cfg::AssetTable table;
  std::map<std::string, std::string> sources;  // path -> decoded bytes as the generator saw them
};

Generated load_json(const fs::path& file) {
  auto j = nlohmann::json::parse(read_file(file));
  // table.files holds string_views, so the decoded streams live in a shared map that the table
  // keeps alive through `storage`; map nodes never move, so the views stay valid for as long as
  // any copy of the table holds the pointer.
  auto storage = std::make_shared<std::map<std::string, std::string>>();
  Generated g;
  for (auto& [path, entry] : j.at("files").items()) {
    (*storage)[path] = unbase64(entry.at("brotli").get<std::string>());
    g.sources[path] = unbase64(entry.at("source").get<std::string>());
  }
  // The views are taken only after every stream has been inserted, and they point into the shared
  // map, not into the JSON.
  for (const auto& [path, stream] : *storage) g.table.files.emplace(path, std::string_view(stream));
  // Every hash from the JSON is tagged as a script hash, in the order the generator wrote them.
  for (const auto& h : j.at("scriptHashes")) g.table.script_hashes.push_back({cfg::CspHash::Kind::Script, h});
  for (auto& [page, list] : j.at("pageHashes").items()) {
    auto& v = g.table.page_hashes[page];
    for (const auto& h : list) v.push_back({cfg::CspHash::Kind::Script, h});
  }
  g.table.storage = storage;
  return g;
}

Generated build_fixture(const TempDir& dir) {
  // EXPECT and not ASSERT because the helper returns a value; the generator log is printed when
  // the exit code is not zero.
  EXPECT_EQ(run_generator(kFixture, dir.path()), 0) << read_file(dir.path() / "log");
  return load_json(dir.path() / "table.json");
}

// Returns an empty string for an absent header, so tests compare with "" to check that a header is
// missing.
std::string header(const myrelbrook::platform::AssetResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

std::vector<std::string> bundle_paths(const cfg::AssetTable& t) {
  std::vector<std::string> out;
  // Matches only root-level names made of a lowercase stem, a dash, 16 lowercase hex digits and
  // ".js", which is how the generator names bundles.
  static const std::regex re(R"(^/[a-z0-9_-]+-[0-9a-f]{16}\.js$)");
  for (const auto& [p, _] : t.files)
    if (std::regex_match(p, re)) out.push_back(p);
  return out;
}

// What must hold for any generated table.
void expect_well_formed(const cfg::AssetTable& table, const std::map<std::string, std::string>& sources,
                        const fs::path& web) {
  // Every entry decodes to the generator's source; files not made by it equal the web folder's.
  for (const auto& [path, stream] : table.files) {
    auto decoded = cfg::brotli_decode(stream);
    ASSERT_TRUE(decoded) << path;
    EXPECT_EQ(*decoded, sources.at(path)) << path;
    // The generator writes ui-version.json, every HTML page and the hashed bundles itself; every
    // other file is copied, so its bytes must equal the web folder's file at the same path without
    // the leading slash.
    const bool generated = path == "/ui-version.json" || path.ends_with(".html") ||
                           std::regex_match(path, std::regex(R"(^/.*-[0-9a-f]{16}\.js$)"));
    if (!generated) {
      EXPECT_EQ(*decoded, read_file(web / path.substr(1))) << path;
    }
  }
  // Names end in their hash; the CSP hashes are the scripts' SHA-256 in file-name order.
  auto bundles = bundle_paths(table);
  // One CSP hash per bundle, paired by index with the order in which bundle_paths lists the
  // bundles.
  ASSERT_EQ(bundles.size(), table.script_hashes.size());
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    const std::string bytes = *table.get(bundles[i]);
    const std::string digest = sha256_raw(bytes);
    // The last 19 characters are 16 hex digits plus ".js", so substr(size - 19, 16) takes the hash
    // in the name, and it must equal the first 16 hex digits of the content's SHA-256.
    EXPECT_EQ(bundles[i].substr(bundles[i].size() - 19, 16), hex(digest).substr(0, 16));
    EXPECT_EQ(table.script_hashes[i].source, "'sha256-" + base64(digest) + "'");
    // "'sha256-" is 8 characters, a 32-byte digest takes 44 Base64 characters, and the closing
    // quote adds 1: 53 in all.
    EXPECT_EQ(table.script_hashes[i].source.size(), 53u);
  }
  // Every page points at an existing bundle and keeps no inline code.
  for (const auto& [page, hashes] : table.page_hashes) {
    // Pages carry no hashes of their own, because inline code is refused at build time.
    EXPECT_TRUE(hashes.empty()) << page;
    const std::string html = *table.get(page);
    std::smatch m;
    std::string rest = html;
    // Every module script src must name a file in the table; searching again in the suffix of each
    // match walks all script tags in the page.
    while (std::regex_search(rest, m, std::regex(R"(<script type="module" src="([^"]+)\")"))) {
      EXPECT_TRUE(table.files.count("/" + m[1].str())) << page << " -> " << m[1];
      rest = m.suffix();
    }
    // No path into the source folder may be left in a page after bundling.
    EXPECT_EQ(html.find("src/"), std::string::npos) << page;
  }
  // ui-version.json: one compact line; releaseId over the other files.
  const std::string version = *table.get("/ui-version.json");
  std::smatch m;
  // The version is "ui-", an 8-digit date, 12 hex digits and an 11-digit build number, and the
  // whole file is one line with no blanks.
  ASSERT_TRUE(std::regex_match(
      version, m,
      std::regex(R"re(^\{"schema":1,"version":"ui-([0-9]{8})-([0-9a-f]{12})-([0-9]{11})","releaseId":"([0-9a-f]{64})","apiVersion":1\}$)re")))
      << version;
  // The 12 hex digits in the version are the first 12 of releaseId.
  EXPECT_EQ(m[2].str(), m[4].str().substr(0, 12));
  std::string acc;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // releaseId is recomputed as one SHA-256 over every other file in table order, each fed as path,
  // NUL, decimal byte count, NUL and then the bytes, e.g. "/app.css" NUL "17" NUL before a 17-byte
  // file; ui-version.json is skipped because it holds the result.
  for (const auto& [path, stream] : table.files) {
    if (path == "/ui-version.json") continue;
    const std::string bytes = *cfg::brotli_decode(stream);
    const std::string head = path + std::string(1, '\0') + std::to_string(bytes.size()) + std::string(1, '\0');
    EVP_DigestUpdate(ctx, head.data(), head.size());
    EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  EXPECT_EQ(m[4].str(), hex(std::string(reinterpret_cast<char*>(md), len)));
}

}  // namespace

TEST(Assets, FixtureTableIsWellFormed) {
  TempDir dir;
  auto g = build_fixture(dir);
  expect_well_formed(g.table, g.sources, kFixture);
  auto bundles = bundle_paths(g.table);
  // The fixture yields two bundles, listed app first and startup second.
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(bundles[0].rfind("/app-", 0), 0u);
  EXPECT_EQ(bundles[1].rfind("/startup-", 0), 0u);
  EXPECT_EQ(g.table.files.size(), 9u);
  // The module source is bundled, so its own path is not published in the table.
  EXPECT_EQ(g.table.files.count("/src/app.js"), 0u);
  // The bundle carries the imported module.
  EXPECT_NE(g.table.get(bundles[0])->find("Привет"), std::string::npos);
  const std::string version = *g.table.get("/ui-version.json");
  EXPECT_EQ(version.rfind(R"({"schema":1,"version":"ui-20251119-)", 0), 0u) << version;
  EXPECT_NE(version.find(R"(-44599191055","releaseId":")"), std::string::npos) << version;
}

TEST(Assets, ServiceLookupAndFallbacks) {
  TempDir dir;
  auto g = build_fixture(dir);
  const std::string policy = cfg::content_security_policy();
  const std::string index = *g.table.get("/index.html");
  // For HTML, both script hashes are inserted after script-src 'self', each preceded by a space,
  // in the order of table.script_hashes.
  const std::string hashes = " " + g.table.script_hashes[0].source + " " + g.table.script_hashes[1].source;
  const std::string csp = "default-src 'self'; connect-src 'self' ipc: http://bridge.invalid; img-src 'self' data: "
                          "blob:; script-src 'self'" + hashes +
                          "; style-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; "
                          "frame-ancestors 'none'";
  const std::string app_js = bundle_paths(g.table)[0].substr(1);

  struct Case {
    std::string path;
    std::string body_of;  // table path whose bytes answer
    std::string type;
  };
  // The empty path, "/" and unknown paths fall back to index.html; "startup" without an extension
  // resolves to startup.html and "docs" to docs/index.html, while "fonts", a folder with no index
  // page, falls back to index.html too.
  for (const Case& c : std::vector<Case>{{"", "/index.html", "text/html"},
                                         {"/", "/index.html", "text/html"},
                                         {"index.html", "/index.html", "text/html"},
                                         {"missing.css", "/index.html", "text/html"},
                                         {"/fonts", "/index.html", "text/html"},
                                         {"fonts", "/index.html", "text/html"},
                                         {"startup", "/startup.html", "text/html"},
                                         {"/startup.html", "/startup.html", "text/html"},
                                         {"docs", "/docs/index.html", "text/html"},
                                         {"data.json", "/data.json", "application/json"},
                                         {"ui-version.json", "/ui-version.json", "application/json"},
                                         {"app.css", "/app.css", "text/css"},
                                         {"fonts/README.txt", "/fonts/README.txt", "text/plain"},
                                         {app_js, "/" + app_js, "text/javascript"}}) {
    auto r = cfg::serve_asset(g.table, policy, c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    EXPECT_EQ(r.body, *g.table.get(c.body_of)) << c.path;
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "myrelbrook://ui") << c.path;
    // Every answer carries the same CORS origin, but only HTML answers carry the policy header.
    EXPECT_EQ(header(r, "Content-Security-Policy"), c.type == "text/html" ? csp : "") << c.path;
  }
  // The handler form answers the same and decodes on every call.
  auto handler = cfg::make_asset_handler(std::make_shared<const cfg::AssetTable>(g.table), policy);
  EXPECT_EQ(handler("").body, index);
  EXPECT_EQ(handler("").body, index);
}

TEST(Assets, NothingToAnswerGives500) {
  TempDir dir;
  auto g = build_fixture(dir);
  const std::string policy = cfg::content_security_policy();
  const std::string_view good = g.table.files.at("/app.css");
  const std::string_view corrupt = "\x1b\xff\xff\xff not brotli";
  // The first 10 bytes of a valid stream make a truncated stream.
  std::string truncated(g.table.files.at("/index.html").substr(0, 10));

  // No index.html at all.
  cfg::AssetTable no_index;
  no_index.files.emplace("/app.css", good);
  EXPECT_EQ(cfg::serve_asset(no_index, policy, "app.css").status, 200);
  // Without index.html, the root and every path that would fall back answer 500 as plain text with
  // a non-empty message, while a file that is present still answers 200.
  for (const std::string path : {"", "/", "missing.css", "fonts"}) {
    auto r = cfg::serve_asset(no_index, policy, path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_FALSE(r.body.empty());
  }
  // Corrupt streams, with every fallback failing.
  for (std::string_view bad : {corrupt, std::string_view(truncated)}) {
    cfg::AssetTable t;
    t.files.emplace("/index.html", bad);
    t.files.emplace("/app.css", bad);
    EXPECT_EQ(cfg::serve_asset(t, policy, "").status, 500);
    EXPECT_EQ(cfg::serve_asset(t, policy, "app.css").status, 500);
    EXPECT_FALSE(cfg::brotli_decode(bad).has_value());
  }
  // A corrupt file with a good index falls back to the index.
  cfg::AssetTable t;
  t.files.emplace("/index.html", g.table.files.at("/index.html"));
  t.files.emplace("/app.css", corrupt);
  // A corrupt file is treated like a missing one, so the good index answers in its place as HTML.
  auto r = cfg::serve_asset(t, policy, "app.css");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html");
  // Bytes after the end of a stream are corruption too.
  std::string trailing(good);
  trailing += "x";
  // Even one extra byte after a complete stream must make decoding fail.
  EXPECT_FALSE(cfg::brotli_decode(trailing).has_value());
}

TEST(Assets, TwoBuildsAreIdentical) {
  TempDir a, b, c;
  ASSERT_EQ(run_generator(kFixture, a.path()), 0);
  ASSERT_EQ(run_generator(kFixture, b.path()), 0);
  // Two runs with the same inputs, date and build number must give byte-identical C++ and JSON
  // output.
  EXPECT_EQ(read_file(a.path() / "table.cpp"), read_file(b.path() / "table.cpp"));
  EXPECT_EQ(read_file(a.path() / "table.json"), read_file(b.path() / "table.json"));
  // Another build number changes only the release description.
  ASSERT_EQ(run_generator(kFixture, c.path(), "12"), 0);
  auto ga = load_json(a.path() / "table.json");
  auto gc = load_json(c.path() / "table.json");
  for (const auto& [path, source] : ga.sources) {
    if (path == "/ui-version.json") {
      // Build number 12 is zero-padded to 11 digits in the version string.
      EXPECT_NE(gc.sources.at(path).find("-00000000012\""), std::string::npos);
    } else {
      EXPECT_EQ(gc.sources.at(path), source) << path;
    }
  }
}

TEST(Assets, GeneratorRefusesInlineCodeAndBadInput) {
  const std::string head = "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>";
  const std::string tail = "<script type=\"module\" src=\"src/startup.js\"></script></body></html>";
  struct Case {
    std::string name;
    std::string body;
    std::string build_number;
    bool ok;
  };
  // Each body sits between a head and a tail that imports an existing module. Refused: inline
  // scripts, a script with both src and text, style elements or attributes in any case, quoted or
  // not, event handlers, javascript: URLs even with a leading blank and mixed case, links to
  // missing local files, and build numbers too long or not numeric. Accepted: comments, javascript
  // text in other attributes, fragment, remote and rooted links, and an image whose
  // percent-encoded name, query and fragment resolve to "img/a b.png".
  for (const Case& c : std::vector<Case>{
           {"plain", "<p>ok</p>", "1", true},
           {"comment", "<!-- <script>x()</script> <style></style> -->", "1", true},
           {"inline script", "<script>alert(1)</script>", "1", false},
           {"inline module", "<script type=\"module\">import './x.js'</script>", "1", false},
           {"src and text", "<script src=\"a.js\">alert(1)</script>", "1", false},
           {"style element", "<STYLE>p { color: red }</STYLE>", "1", false},
           {"style attribute", "<p style=\"color: red\">x</p>", "1", false},
           {"style attribute unquoted", "<p STYLE=color:red>x</p>", "1", false},
           {"handler", "<button onclick=\"go()\">x</button>", "1", false},
           {"javascript url", "<a href=\"javascript:go()\">x</a>", "1", false},
           {"javascript url in a form", "<form action=\" JavaScript:go()\"></form>", "1", false},
           {"javascript text elsewhere", "<p title=\"javascript: a language\">x</p>", "1", true},
           {"missing entry", "<script type=\"module\" src=\"src/none.js\"></script>", "1", false},
           {"stylesheet", "<link rel=\"stylesheet\" href=\"app.css\">", "1", true},
           {"missing stylesheet", "<link rel=\"stylesheet\" href=\"missing.css\">", "1", false},
           {"image with query and fragment", "<img src=\"./img/a%20b.png?v=1#x\" alt=\"\">", "1", true},
           {"missing image", "<img src=\"img/none.png\" alt=\"\">", "1", false},
           {"classic script naming no file", "<script src=\"lib.js\"></script>", "1", false},
           {"fragment, remote and rooted links",
            "<a href=\"#top\">x</a><a href=\"https://example.test/x.css\">x</a><link rel=\"icon\" href=\"/abs.png\">",
            "1", true},
           {"build number too long", "<p>ok</p>", "123456789012", false},
           {"build number not a number", "<p>ok</p>", "12a", false},
       }) {
    // Fresh folders for each case keep earlier outputs and logs from leaking into the next case.
    TempDir web, out;
    write_file(web.path() / "startup.html", head + c.body + tail);
    write_file(web.path() / "src/startup.js", "export const x = 1;\n");
    write_file(web.path() / "app.css", "p { margin: 0 }\n");
    write_file(web.path() / "img/a b.png", "not really a picture");
    EXPECT_EQ(run_generator(web.path(), out.path(), c.build_number) == 0, c.ok)
        << c.name << ": " << read_file(out.path() / "log");
  }
  // ui-version.json is the generator's own.
  TempDir web, out;
  write_file(web.path() / "ui-version.json", "{}");
  // A web tree that ships its own ui-version.json is refused.
  EXPECT_NE(run_generator(web.path(), out.path()), 0);
}

TEST(Assets, SiteFolderHoldsTheBuiltFilesAndReplacesAnEarlierBuild) {
  TempDir out, web;
  const fs::path site = out.path() / "site";
  auto files_of = [](const fs::path& dir) {
    std::map<std::string, std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) found["/" + fs::relative(e.path(), dir).generic_string()] = read_file(e.path());
    return found;
  };
  ASSERT_EQ(run_generator(kFixture, out.path(), "1", kEpoch, " --site " + quote(site.string())), 0)
      << read_file(out.path() / "log");
  // The site folder holds exactly the table's files with their decoded bytes, with nothing missing
  // and nothing extra.
  EXPECT_EQ(files_of(site), load_json(out.path() / "table.json").sources);

  // Another tree into the same folder: nothing of the first build stays.
  write_file(web.path() / "startup.html", "<!doctype html><p>x</p><script type=\"module\" src=\"src/startup.js\"></script>");
  write_file(web.path() / "src/startup.js", "export const y = 2;\n");
  ASSERT_EQ(run_generator(web.path(), out.path(), "1", kEpoch, " --site " + quote(site.string())), 0)
      << read_file(out.path() / "log");
  EXPECT_EQ(files_of(site), load_json(out.path() / "table.json").sources);
  // The fixture's index.html is gone after the second build, whose tree has none.
  EXPECT_FALSE(fs::exists(site / "index.html"));

  // A folder that is not a built site is left alone.
  const fs::path other = out.path() / "other";
  write_file(other / "keep.txt", "mine");
  // A folder that holds no earlier build is refused, and its contents stay as they were.
  EXPECT_NE(run_generator(web.path(), out.path(), "1", kEpoch, " --site " + quote(other.string())), 0);
  EXPECT_EQ(read_file(other / "keep.txt"), "mine");
}

TEST(Assets, ProductTable) {
  const cfg::AssetTable table = cfg::embedded_asset_table();
  ASSERT_TRUE(table.files.count("/startup.html"));
  ASSERT_TRUE(table.files.count("/ui-version.json"));
  ASSERT_TRUE(table.files.count("/myrelbrook-logo.png"));

  // Rebuild from the sources with the compiled table's date and build number: same bytes.
  const std::string version = *table.get("/ui-version.json");
  std::smatch m;
  // Captures the year, month and day of the version date and its 11-digit build number.
  ASSERT_TRUE(std::regex_search(version, m, std::regex(R"re("ui-([0-9]{4})([0-9]{2})([0-9]{2})-[0-9a-f]{12}-([0-9]{11})")re")));
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  // timegm reads the fields as UTC, giving midnight of that date as the epoch for the rebuild.
  const std::string epoch = std::to_string(timegm(&tm));
  // stoull drops the padding, so "00000000012" is passed back as "12".
  const std::string build_number = std::to_string(std::stoull(m[4]));

  TempDir dir;
  const fs::path web = std::string(MYRELBROOK_SOURCE_DIR) + "/web";
  ASSERT_EQ(run_generator(web, dir.path(), build_number, epoch), 0) << read_file(dir.path() / "log");
  auto fresh = load_json(dir.path() / "table.json");
  // The rebuild must have the same paths with identical Brotli streams, then the same script
  // hashes in the same order.
  ASSERT_EQ(fresh.table.files.size(), table.files.size());
  for (const auto& [path, stream] : fresh.table.files) {
    ASSERT_TRUE(table.files.count(path)) << path;
    EXPECT_EQ(table.files.at(path), stream) << path;
  }
  ASSERT_EQ(fresh.table.script_hashes.size(), table.script_hashes.size());
  for (std::size_t i = 0; i < table.script_hashes.size(); ++i)
    EXPECT_EQ(fresh.table.script_hashes[i].source, table.script_hashes[i].source);
  EXPECT_EQ(table.page_hashes.size(), fresh.table.page_hashes.size());

  // The compiled table must satisfy the same rules as a fixture build, with copied files compared
  // against the real web folder.
  expect_well_formed(table, fresh.sources, web);

  // The 25 files of the product, the two bundles named by their hash.
  std::vector<std::string> paths;
  for (const auto& [path, _] : table.files)
    paths.push_back(std::regex_replace(path, std::regex(R"(-[0-9a-f]{16}\.js$)"), "-<hash>.js"));
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "/THIRD_PARTY_NOTICES.txt",     "/app-<hash>.js",
                       "/app.css",                     "/auth.css",
                       "/fonts.css",                   "/fonts/OFL-JetBrains-Mono.txt",
                       "/fonts/OFL.txt",               "/fonts/README.txt",
                       "/fonts/jetbrains-mono-regular.woff2", "/fonts/manrope-cyrillic-ext.woff2",
                       "/fonts/manrope-cyrillic.woff2", "/fonts/manrope-latin-ext.woff2",
                       "/fonts/manrope-latin.woff2",   "/index.html",
                       "/launcher-download.css",       "/myrelbrook-logo.png",
                       "/profile-picker.css",          "/selection.css",
                       "/settings.css",                "/skin.css",
                       "/startup-<hash>.js",           "/startup.css",
                       "/startup.html",                "/ui-version.json",
                       "/window-controls.css",
                   }));

  // A path the table lacks answers the launcher interface, as HTML with its policy.
  for (const std::string missing : {"missing.css", "fonts", "/src/app.js"}) {
    auto r = cfg::serve_asset(table, cfg::content_security_policy(), missing);
    EXPECT_EQ(r.status, 200) << missing;
    EXPECT_EQ(r.content_type, "text/html") << missing;
    EXPECT_EQ(r.body, *table.get("/index.html")) << missing;
    EXPECT_FALSE(header(r, "Content-Security-Policy").empty()) << missing;
  }

  // The start-up page: its policy names every script hash.
  auto r = cfg::serve_asset(table, cfg::content_security_policy(), "startup.html");
  ASSERT_EQ(r.status, 200);
  const std::string csp = header(r, "Content-Security-Policy");
  for (const auto& h : table.script_hashes) EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << h.source;
  for (const auto& h : table.script_hashes) EXPECT_NE(csp.find(h.source), std::string::npos);
  // The start-up page must keep these element ids and its busy marker.
  for (const char* id : {"id=\"heading\"", "id=\"message\"", "id=\"details\"", "aria-busy=\"true\""})
    EXPECT_NE(r.body.find(id), std::string::npos) << id;
}
