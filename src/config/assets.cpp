/*
 * Serves the embedded pages. Each AssetTable entry holds a Brotli stream that get decompresses
 * anew on every call. serve_asset maps a request path to a stored file and types it by extension.
 * For HTML it adds the policy, extended with that file's hashes. make_asset_handler wraps
 * serve_asset in a closure that holds a share of the table and its own copy of the policy, so the
 * table lives as long as any handler made from it.
 */
#include "config/assets.h"

#include <brotli/decode.h>

#include <cstdint>
#include <memory>

#include "base/ascii.h"

namespace myrelbrook::config {

// Decodes in 16 KiB rounds and appends whatever each round wrote; the loop continues only while
// the decoder asks for more output room. The unique_ptr destroys the decoder state on every return
// path.
std::optional<std::string> brotli_decode(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t avail_in = stream.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::uint8_t buffer[16384];
  for (;;) {
    std::size_t avail_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return std::nullopt;  // bytes after the end of the stream
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or the stream ends early
  }
}

std::optional<std::string> AssetTable::get(const std::string& path) const {
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return brotli_decode(it->second);
}

std::vector<CspHash> AssetTable::csp_hashes(const std::string& path) const {
  // Table-wide script hashes come first, then the entries for this path; a path without entries
  // gets only the table-wide ones.
  std::vector<CspHash> out = script_hashes;
  if (auto it = page_hashes.find(path); it != page_hashes.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

namespace {

std::string directive_name(const std::string& d) { return d.substr(0, d.find_first_of(" \t")); }

std::string extension_of(const std::string& path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // Only a dot after the last slash counts: "/a.b/c" has no extension, and "/x/App.JS" gives "js".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

}  // namespace

// Hash sources go only into directives named exactly script-src (Script kind) or style-src (Style
// kind); without such a directive those hashes are dropped. Empty pieces, as after a trailing ';',
// are left out. Example: "default-src 'self'; script-src 'self';" with one Script source S gives
// "default-src 'self'; script-src 'self' S".
std::string csp_with_hashes(const std::string& policy, const std::vector<CspHash>& hashes) {
  std::string out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    std::string d(base::ascii::trim(policy.substr(start, end == std::string::npos ? std::string::npos : end - start)));
    if (!d.empty()) {
      const std::string name = directive_name(d);
      for (const auto& h : hashes) {
        if ((name == "script-src" && h.kind == CspHash::Kind::Script) ||
            (name == "style-src" && h.kind == CspHash::Kind::Style))
          d += " " + h.source;
      }
      if (!out.empty()) out += "; ";
      out += d;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::string content_type_for(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {"html", "text/html"},        {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},           {"json", "application/json"},
      {"png", "image/png"},         {"svg", "image/svg+xml"},      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},          {"webp", "image/webp"},
      {"ico", "image/x-icon"},      {"txt", "text/plain"},         {"woff2", "font/woff2"},
      {"woff", "font/woff"},        {"ttf", "font/ttf"},           {"otf", "font/otf"},
  };
  auto it = types.find(extension_of(path));
  // Unlisted or missing extensions are served as application/octet-stream.
  return it == types.end() ? "application/octet-stream" : it->second;
}

platform::AssetResponse serve_asset(const AssetTable& table, const std::string& policy, const std::string& path) {
  std::string p = path;
  // Only one leading slash is removed, and "" or "/" become index.html. For "/about" the
  // candidates are /about, /about.html, /about/index.html and then /index.html, so a path with no
  // match gets the main page.
  if (!p.empty() && p[0] == '/') p.erase(0, 1);
  if (p.empty()) p = "index.html";
  const std::string candidates[] = {"/" + p, "/" + p + ".html", "/" + p + "/index.html", "/index.html"};

  platform::AssetResponse response;
  for (const auto& candidate : candidates) {
    auto bytes = table.get(candidate);
    if (!bytes) continue;
    response.status = 200;
    // The type and the hashes come from the candidate that was found, not from the path that was
    // asked for.
    response.content_type = content_type_for(candidate);
    if (response.content_type == "text/html" && !policy.empty())
      response.headers.emplace_back("Content-Security-Policy",
                                    csp_with_hashes(policy, table.csp_hashes(candidate)));
    response.headers.emplace_back("Access-Control-Allow-Origin", platform::asset_origin());
    response.body = std::move(*bytes);
    return response;
  }
  // Reached only when not even /index.html is in the table.
  response.status = 500;
  response.content_type = "text/plain";
  response.headers.emplace_back("Access-Control-Allow-Origin", platform::asset_origin());
  response.body = "failed to load asset: /" + p;
  return response;
}

platform::AssetHandler make_asset_handler(std::shared_ptr<const AssetTable> table, std::string policy) {
  return [table = std::move(table), policy = std::move(policy)](const std::string& path) {
    return serve_asset(*table, policy, path);
  };
}

}  // namespace myrelbrook::config
